// The template language: one table of template -> page per construct, one of execution errors,
// one of parse errors.

#include <gtest/gtest.h>

#include <thread>

#include "htmltemplate/test_support.h"

namespace htmltemplate {
namespace {

using testing::render;

// Builds the record that the tables below run against. Zero, F, Empty, Nil and None are the false
// values, one per kind, while the others give true values, lists and nested records. Expected
// pages depend on these values: L having three items is what makes "{{.L | len}}" print 3 and the
// recursion case print 321, so changing a field means going through the tables that read it.
Value data() {
  return Value::record({
      {"Name", Value::text("arp")},
      {"N", Value::integer(3)},
      {"Neg", Value::integer(-7)},
      {"U", Value::unsigned_integer(7)},
      {"Zero", Value::integer(0)},
      {"T", Value::boolean(true)},
      {"F", Value::boolean(false)},
      {"Empty", Value::text("")},
      {"Nil", Value()},
      {"L", Value::list({Value::integer(1), Value::integer(2), Value::integer(3)})},
      {"None", Value::list({})},
      {"Words", Value::list({Value::text("a"), Value::text("b")})},
      {"Rec", Value::record({{"Inner", Value::text("in")}})},
      {"Hosts", testing::two_hosts()},
  });
}

// One template and the exact page it must give. The name only labels a failure, and a case here
// must succeed, since check wants an empty error.
struct Case {
  const char* name;
  std::string text;
  std::string want;
};

// N is deduced from the array, so a table can grow without a count to update. The data is built
// once per table, but render parses each text afresh as "t.html", so variables and definitions
// from one case can't reach the next.
template <size_t N>
void check(const Case (&cases)[N]) {
  const Value d = data();
  for (const auto& c : cases) {
    auto r = render(c.text, d);
    // A parse failure leaves the page empty, so comparing the error as well shows why the page is
    // wrong. EXPECT lets the rest of the table run after a failure.
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.page, c.want) << c.name;
  }
}

// A minus sign trims only when a blank stands between it and the rest of the action. "{{- .Name}}"
// takes away the blank, newline and tab before it, giving "aarp", whereas "{{-3}}" is a negative
// number. The two markup cases check that a tag or attribute cut up by comments is still read as
// one.
TEST(Language, TextCommentsAndTrimming) {
  const Case cases[] = {
      {"plain text", "a b\n", "a b\n"},
      {"comment", "a{{/* c\nd */}}b", "ab"},
      {"trim left", "a \n\t{{- .Name}}", "aarp"},
      {"trim right", "{{.Name -}} \n b", "arpb"},
      {"trim both around a comment", "a \n {{- /* c */ -}} \n b", "ab"},
      // Text on both sides of comments and definitions is joined into one piece of text.
      {"text joined across comments", "a{{/* c */}}b{{/* d */}}c{{/* e */}}", "abc"},
      {"text joined across a definition",
       "<p>{{/* c */}}a{{define \"x\"}}<b>{{.}}</b>{{end}}b{{/* d */}}</p>", "<p>ab</p>"},
      {"markup split by comments stays markup", "<b{{/* c */}} class=\"{{/* d */}}x\">y</b>",
       "<b class=\"x\">y</b>"},
      {"a minus sign is no trim marker", "{{-3}}", "-3"},
      {"a brace alone is text", "a { b } c {", "a { b } c {"},
  };
  check(cases);
}

TEST(Language, Arguments) {
  const Case cases[] = {
      {"dot", "{{.N}}", "3"},
      {"field chain", "{{.Rec.Inner}}", "in"},
      {"dollar", "{{with .Rec}}{{$.Name}}/{{.Inner}}{{end}}", "arp/in"},
      {"variable with fields", "{{$r := .Rec}}{{$r.Inner}}", "in"},
      {"string escapes", R"({{"a\tb\x41\u00e9\"\\"}})", "a\tbA\xc3\xa9&#34;\\"},
      {"raw string", "{{`a\\n`}}", "a\\n"},
      {"integers", "{{0}} {{-12}} {{0x1F}} {{18446744073709551615}}",
       "0 -12 31 18446744073709551615"},
      {"booleans", "{{true}} {{false}}", "true false"},
      {"nil prints nothing", "[{{print nil}}]", "[]"},
      {"unsigned and signed fields", "{{.U}} {{.Neg}}", "7 -7"},
      {"parenthesised pipeline", "{{(len .L)}}", "3"},
      {"field of a parenthesised pipeline", "{{(index .Hosts 1).Ip}}", "192.0.2.3"},
      {"a list prints its items", "{{.L}} {{.Words}}", "[1 2 3] [a b]"},
      {"a record prints its values", "{{.Rec}}", "{in}"},
      {"a host prints like the host-list line", "{{index .Hosts 0}}",
       "{0  192.0.2.2 00:50:c2:92:a0:01 Rohde&amp;Schwarz Topex SA 2024-03-05 14:07:09 0}"},
  };
  check(cases);
}

// A piped value is added after the written arguments, so "x" | printf "%s-%s" "a" formats a, then
// x. := makes a variable in the current scope and = changes one that already exists. That is why
// the shadowing case prints 2 inside and 1 outside, while assigning in the range leaves 3, the
// last item, in the outer $n.
TEST(Language, PipelinesAndVariables) {
  const Case cases[] = {
      {"pipe into a function", "{{.L | len}}", "3"},
      {"the piped value comes last", R"({{"x" | printf "%s-%s" "a"}})", "a-x"},
      {"chain of pipes", R"({{.Name | printf "<%s>" | len}})", "5"},
      {"declare", "{{$x := 1}}{{$x}}", "1"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"a declaration prints nothing", "[{{$x := .Name}}]", "[]"},
      {"inner scope shadows", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"assignment reaches the outer variable", "{{$n := 0}}{{range .L}}{{$n = .}}{{end}}{{$n}}",
       "3"},
      {"variable in the condition is seen in both branches",
       "{{if $x := .Zero}}a{{$x}}{{else}}b{{$x}}{{end}}", "b0"},
      {"$ in a defined template is its own data",
       R"({{define "d"}}{{$}}/{{.}}{{end}}{{template "d" .N}})", "3/3"},
  };
  check(cases);
}

// In the truth case, digits mark branches that must not run and letters those that must, so a
// wrong page shows which value was misjudged. break and continue both act before the item is
// printed, giving "1" and "13". A template called without data gets null, which prints nothing.
// The recursion prints the lengths 3, 2 and 1 and stops because the empty list is false.
TEST(Language, Control) {
  const Case cases[] = {
      {"if true", "{{if .T}}y{{end}}", "y"},
      {"truth of values",
       "{{if .F}}1{{end}}{{if .Zero}}2{{end}}{{if .Empty}}3{{end}}{{if .None}}4{{end}}{{if "
       ".Nil}}5{{end}}"
       "{{if .N}}a{{end}}{{if .Name}}b{{end}}{{if .L}}c{{end}}{{if .Rec}}d{{end}}{{if .U}}e{{end}}",
       "abcde"},
      {"else", "{{if .F}}y{{else}}n{{end}}", "n"},
      {"else if chain", "{{if .F}}1{{else if .Zero}}2{{else if .N}}3{{else}}4{{end}}", "3"},
      {"else if falls to else", "{{if .F}}1{{else if .Zero}}2{{else}}4{{end}}", "4"},
      {"with sets the dot", "{{with .Rec}}{{.Inner}}{{end}}", "in"},
      {"with else", "{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"range", "{{range .L}}<{{.}}>{{end}}", "<1><2><3>"},
      {"range with index and element", "{{range $i, $e := .Words}}{{$i}}={{$e}};{{end}}",
       "0=a;1=b;"},
      {"range with one variable: the element", "{{range $e := .Words}}{{$e}}{{end}}", "ab"},
      {"range else on an empty list", "{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"range over null is empty", "{{range .Nil}}x{{else}}empty{{end}}", "empty"},
      {"break", "{{range .L}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"continue", "{{range .L}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"range of hosts", "{{range .Hosts}}{{.Ip}} {{end}}", "192.0.2.2 192.0.2.3 "},
      {"define and template", R"({{define "t"}}[{{.}}]{{end}}{{template "t" 5}}{{template "t"}})",
       "[5][]"},
      {"block defines and calls", R"({{block "b" .Name}}[{{.}}]{{end}})", "[arp]"},
      {"recursion",
       R"({{define "r"}}{{if .}}{{len .}}{{template "r" slice . 1}}{{end}}{{end}}{{template "r" .L}})",
       "321"},
  };
  check(cases);
}

// The early-stop cases put an index of 99 into a three-item list in the operand that must be
// skipped, so evaluating it would fail the page. Text is measured and indexed in bytes: é has
// length 2, and index 0 of "arp" is 97. 18446744073709551609 is 2^64-7, the bit pattern of -7, so
// eq has to take the sign into account. Padding counts characters instead, so é in %3s gets two
// blanks.
TEST(Language, Functions) {
  const Case cases[] = {
      {"and yields the deciding operand", "{{and 1 .Name}} {{and .Zero .Name}}", "arp 0"},
      {"or yields the deciding operand", "{{or .Empty .Name}} {{or .Zero .F}}", "arp false"},
      {"and stops early", "{{and .Zero (index .L 99)}}", "0"},
      {"or stops early", "{{or .N (index .L 99)}}", "3"},
      {"not", "{{not .Zero}} {{not .Name}}", "true false"},
      {"len", "{{len .Name}} {{len .L}} {{len .Rec}} {{len \"\xc3\xa9\"}}", "3 3 1 2"},
      {"index of list, text and record",
       R"({{index .L 2}} {{index .Name 0}} {{index .Rec "Inner"}})", "3 97 in"},
      {"index twice", "{{index .Hosts 1 \"Ip\"}}", "192.0.2.3"},
      {"index with no key", "{{index .N}}", "3"},
      {"slice list", "{{slice .L 1}} {{slice .L 0 2}} {{slice .L 1 2 3}} {{slice .L}}",
       "[2 3] [1 2] [2] [1 2 3]"},
      {"slice text", "{{slice .Name 1}} {{slice .Name 0 2}}", "rp ar"},
      {"eq", "{{eq .N 3}} {{eq .N 1 2 3}} {{eq .Name \"arp\"}} {{eq .T true}} {{eq .Nil nil}}",
       "true true true true true"},
      {"eq mixes signed and unsigned", "{{eq .U 7}} {{eq .Neg 18446744073709551609}}",
       "true false"},
      {"ne", "{{ne .N 3}} {{ne .Name \"x\"}}", "false true"},
      {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt .Neg .U}} {{ge .U .N}} {{lt \"a\" \"b\"}}",
       "true true false true true"},
      {"print puts blanks between non-texts", R"({{print 1 2 "a" "b" 3}})", "1 2ab3"},
      {"println", R"({{println 1 "a"}})", "1 a\n"},
      {"printf verbs", R"({{printf "%s|%d|%v|%x|%X|%%" "a" -5 .L 255 "hi"}})",
       "a|-5|[1 2 3]|ff|6869|%"},
      {"printf widths",
       R"({{printf "[%5d][%-5s][%05d][%3s][%.2s][%x]" 42 "ab" -42 "\u00e9" "abc" -255}})",
       "[   42][ab   ][-0042][  \xc3\xa9][ab][-ff]"},
      {"printf of a record", R"({{printf "%v" .Rec}})", "{in}"},
  };
  check(cases);
}

TEST(Language, ExecutionErrorsStopThePageThere) {
  // The page and the error are both compared whole, so a change to the wording of a message has to
  // be made here too.
  struct ErrCase {
    const char* name;
    std::string text;
    std::string want_page;
    std::string want_error;
  } cases[] = {
      {"a field the record lacks", "before\n{{range .Hosts}}<{{.Ip}}>{{.Nope}}{{end}}",
       "before\n<192.0.2.2>", R"(t.html:2: executing "t.html": record has no field "Nope")"},
      {"a field of text", "{{.Name.X}}", "",
       R"(t.html:1: executing "t.html": can't read field "X" of text)"},
      {"a field of null", "{{.Nil.X}}", "",
       R"(t.html:1: executing "t.html": can't read field "X" of null)"},
      {"range over a number", "{{range .N}}{{end}}", "",
       R"(t.html:1: executing "t.html": range can't iterate over integer)"},
      {"index out of range", "a{{index .L 3}}", "a",
       R"(t.html:1: executing "t.html": index out of range: 3)"},
      {"index of a record by number", "{{index .Rec 0}}", "",
       R"(t.html:1: executing "t.html": index of record needs text, not integer)"},
      {"slice out of range", "{{slice .L 2 1}}", "",
       R"(t.html:1: executing "t.html": slice indices out of order)"},
      {"len of a number", "{{len .N}}", "", R"(t.html:1: executing "t.html": len of integer)"},
      {"incomparable", R"({{eq .N "3"}})", "",
       R"(t.html:1: executing "t.html": incompatible types for comparison: integer and text)"},
      {"ordering booleans", "{{lt .T .F}}", "",
       R"(t.html:1: executing "t.html": can't order boolean and boolean)"},
      {"printf missing argument", R"({{printf "%d %d" 1}})", "",
       R"(t.html:1: executing "t.html": printf: missing argument for %d)"},
      {"printf extra argument", R"({{printf "%d" 1 2}})", "",
       R"(t.html:1: executing "t.html": printf: more arguments than verbs)"},
      {"printf %d of text", R"({{printf "%d" "a"}})", "",
       R"(t.html:1: executing "t.html": printf: %d needs an integer, not text)"},
      {"printf unknown verb", R"({{printf "%q" "a"}})", "",
       R"(t.html:1: executing "t.html": printf: unknown verb %q)"},
      {"printf width too large", R"({{printf "%10001d" 1}})", "",
       R"(t.html:1: executing "t.html": printf: width too large)"},
      {"in a called template: its own name and line",
       "{{define \"inner\"}}\n\n{{.Nope}}{{end}}a{{template \"inner\" .Rec}}", "a\n\n",
       R"(t.html:3: executing "inner": record has no field "Nope")"},
      {"endless recursion", R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})", "",
       R"(t.html:1: executing "r": templates nested too deeply)"},
  };
  const Value d = data();
  for (const auto& c : cases) {
    // render returns parse and execution errors in the same field. A case that failed to parse
    // would still be noticed, because its message lacks the 'executing "..."' part wanted here.
    auto r = render(c.text, d);
    EXPECT_EQ(r.page, c.want_page) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
  }
}

// A failed write has to end the run with an error of its own instead of letting the range go on.
// The loop would produce 100 items of 9000 bytes, 900000 in all, and the width of 9000 stays below
// the 10001 that printf rejects in the table above.
TEST(Language, AFailingWriterStopsExecution) {
  auto p = parse_sources({{"t.html", "{{range .}}{{printf \"%9000s\" \"x\"}}{{end}}"}});
  // ASSERT is needed because the set is dereferenced below, which must not happen after a failed
  // parse.
  ASSERT_TRUE(p.set) << p.error;
  List many(100, Value::integer(1));
  testing::PageWriter w;
  // The first write succeeds and the second is refused. PageWriter counts only successful writes,
  // so the count must still be 1 at the end.
  w.fail_after = 1;
  std::string err = execute(*p.set, "t.html", Value::list(many), w);
  EXPECT_EQ(err, R"(t.html:1: executing "t.html": writing the page failed)");
  EXPECT_EQ(w.writes, 1);
  // Had the engine collected the whole page and written it in one go, that single write would have
  // succeeded and the size would equal the product. Being smaller shows that output leaves in
  // pieces.
  EXPECT_LT(w.page.size(), 100u * 9000u);
}

TEST(Language, ParseErrors) {
  std::string deep_ifs;
  // These ifs are never closed, yet the wanted error is the nesting one. The depth limit therefore
  // has to act while the structures are being opened, before the end of the text is reached.
  for (int i = 0; i < 600; ++i) deep_ifs += "{{if .T}}";
  // The parentheses are balanced around a valid number, so depth is the only thing wrong with this
  // text.
  const std::string deep_parens = "{{" + std::string(600, '(') + "1" + std::string(600, ')') + "}}";
  struct ErrCase {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"unclosed action", "a\n{{.Name", "t.html:2: unclosed action"},
      {"unclosed action in a string", "{{\"abc}}", "t.html:1: unterminated quoted string"},
      {"unclosed raw string", "{{`abc}}", "t.html:1: unterminated raw string"},
      {"unclosed comment", "{{/* abc }}", "t.html:1: unclosed comment"},
      {"comment with more in the action", "{{/* c */ .Name}}",
       "t.html:1: comment ends before the closing delimiter"},
      {"unknown function", "{{nope 1}}", R"(t.html:1: function "nope" not defined)"},
      {"end without opener", "a\nb\n{{end}}", "t.html:3: unexpected {{end}}"},
      {"else without opener", "{{else}}", "t.html:1: unexpected {{else}}"},
      {"if without end", "{{if .T}}\nx", "t.html:1: unexpected end of file: {{if}} has no {{end}}"},
      {"define without end", "{{define \"x\"}}y",
       "t.html:1: unexpected end of file: {{define}} has no {{end}}"},
      {"two elses", "{{range .L}}{{else}}{{else}}{{end}}",
       "t.html:1: {{range}} has more than one {{else}}"},
      {"else if in with", "{{with .N}}{{else if .T}}{{end}}", "t.html:1: {{else if}} in {{with}}"},
      {"missing condition", "{{if}}{{end}}", "t.html:1: missing value for if"},
      {"empty action", "{{}}", "t.html:1: missing value for command"},
      {"undefined variable", "{{$x}}", R"(t.html:1: undefined variable "$x")"},
      {"assignment to an undefined variable", "{{$y = 1}}", R"(t.html:1: undefined variable "$y")"},
      {"variable out of its scope", "{{if .T}}{{$x := 1}}{{end}}{{$x}}",
       R"(t.html:1: undefined variable "$x")"},
      {"break outside range", "{{break}}", "t.html:1: {{break}} outside {{range}}"},
      {"continue in range else", "{{range .L}}{{else}}{{continue}}{{end}}",
       "t.html:1: {{continue}} outside {{range}}"},
      {"break in a block inside range", "{{range .L}}{{block \"b\" .}}{{break}}{{end}}{{end}}",
       "t.html:1: {{break}} outside {{range}}"},
      {"template name not quoted", "{{template .Name}}",
       "t.html:1: {{template}} needs a quoted template name"},
      {"nested define", "{{if .T}}{{define \"x\"}}{{end}}{{end}}",
       "t.html:1: unexpected {{define}}: definitions only at the top level"},
      {"wrong argument count", "{{len 1 2}}",
       "t.html:1: wrong number of arguments for len: want 1, got 2"},
      {"wrong argument count with a pipe", "{{1 | not 2}}",
       "t.html:1: wrong number of arguments for not: want 1, got 2"},
      {"too few arguments", "{{printf}}",
       "t.html:1: wrong number of arguments for printf: want at least 1, got 0"},
      {"argument to a non-function", "{{.Name .N}}",
       "t.html:1: can't give an argument to a non-function"},
      {"pipe into a non-function", "{{1 | .Name}}",
       "t.html:1: can't pipe a value into a non-function"},
      {"function as an argument", "{{print len}}",
       R"(t.html:1: function "len" used as an argument; put it in parentheses)"},
      {"nil as a command", "{{nil}}", "t.html:1: nil is not a command"},
      {"float", "{{1.5}}", "t.html:1: floating-point numbers are not supported: 1.5"},
      {"number out of range", "{{99999999999999999999}}",
       "t.html:1: number out of range: 99999999999999999999"},
      {"bad number", "{{12ab}}", "t.html:1: bad number syntax: 12ab"},
      {"character constant", "{{'a'}}", "t.html:1: character constants are not supported"},
      {"keyword in a command", "{{print if}}", R"(t.html:1: unexpected keyword "if" in command)"},
      {"stray token", "{{.Name )}}", "t.html:1: unexpected \")\" in operand"},
      {"unexpected character", "{{.Name ; 1}}", "t.html:1: unexpected ';' in action"},
      {"missing space", "{{print \"a\"\"b\"}}", "t.html:1: missing space before string"},
      {"junk after end", "{{if .T}}{{end x}}", R"(t.html:1: unexpected "x" in {{end}})"},
      {"line of a later action", "a\n{{if .T}}\n{{.Name}}\n{{nope}}{{end}}",
       R"(t.html:4: function "nope" not defined)"},
      {"line inside a multi-line action", "{{print\n\n  nope}}",
       R"(t.html:3: function "nope" not defined)"},
      {"too deep", deep_ifs, "t.html:1: structures nested too deeply"},
      {"too many parentheses", deep_parens, "t.html:1: parentheses nested too deeply"},
  };
  for (const auto& c : cases) {
    // The source has a directory in its path while the wanted messages begin with "t.html", so
    // this also checks that only the last part of the path is shown.
    auto p = parse_sources({{"dir/t.html", c.text}});
    EXPECT_FALSE(p.set) << c.name;
    EXPECT_EQ(p.error, c.want) << c.name;
  }
}

// Eight threads run one set over one value at the same time, with no lock. Execution must
// therefore keep its working state out of both, and a mix-up would show as a page that differs
// from the wanted one.
TEST(Language, ConcurrentExecutionsShareSetAndData) {
  auto p =
      parse_sources({{"t.html", "{{range .}}<tr><td>{{.Ip}}</td><td>{{.Hw}}</td></tr>\n{{end}}"}});
  ASSERT_TRUE(p.set) << p.error;
  const Set set = *p.set;
  const Value hosts = testing::two_hosts();
  const std::string want =
      "<tr><td>192.0.2.2</td><td>Rohde&amp;Schwarz Topex SA</td></tr>\n"
      "<tr><td>192.0.2.3</td><td>(Unknown: locally administered)</td></tr>\n";
  std::vector<std::thread> threads;
  // Each thread adds to its own element, and the vector has its full size before the first thread
  // starts. No element is shared or moved, so plain ints are enough.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference, so those locals have to outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        testing::PageWriter w;
        // The thread only counts good pages, and the check is left to the main thread.
        if (execute(set, "t.html", hosts, w).empty() && w.page == want) ++good[t];
      }
    });
  }
  // Joining comes before the counts are read. It also keeps the captured locals alive until the
  // last thread is done with them.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 200) << "thread " << t;
}

}  // namespace
}  // namespace htmltemplate
