// Contextual escaping: for each kind of place in a page, hostile values and the exact bytes that
// must come out; then how the context is followed through markup, scripts, branches and calls,
// and the templates whose context can't be worked out.

#include <gtest/gtest.h>

#include "htmltemplate/test_support.h"

namespace htmltemplate {
namespace {

using testing::render;

const std::string kScript = "<script>alert(1)</script>";
// Closes a double-quoted attribute and its tag, then brings an element with a handler. It shows
// whether both the quote and the brackets are dealt with.
const std::string kBreakOut = "\"><img src=x onerror=alert(1)>";
// A browser ends a script element at this end tag even inside a string literal, so quoting alone
// doesn't contain it.
const std::string kEndScript = "</script><script>alert(1)</script>";
const std::string kEndStyle = "</style>";
const std::string kJsUrl = "javascript:alert(1)";
const std::string kQuotes = "'\"\\`";
// U+2028 and, below, U+2029: JavaScript counts both as line terminators, while in HTML text they
// are ordinary characters.
const std::string kLineSep = "\xe2\x80\xa8";
const std::string kParaSep = "\xe2\x80\xa9";
// The accented letter is two bytes of UTF-8, c3 a9. It must come through as it is in text, scripts
// and CSS strings, and as %C3%A9 in a URL.
const std::string kAccent = "El\xc3\xa9tricos";
// The length is given because a plain literal would stop at the NUL.
const std::string kNul("a\0b", 3);
const std::string kFffd = "\xef\xbf\xbd";

struct Case {
  std::string value;
  std::string want;  // the page
};

// Renders `tmpl` (with {{.}} as the value's place) for each value.
void check(const std::string& tmpl, const std::vector<Case>& cases) {
  // Uses EXPECT throughout, so one wrong value doesn't hide the results of the others. Each value
  // goes in as text; numbers, lists and records need a direct call of render.
  for (const auto& c : cases) {
    auto r = render(tmpl, Value::text(c.value));
    EXPECT_EQ(r.error, "") << tmpl << " <- " << c.value;
    EXPECT_EQ(r.page, c.want) << tmpl << " <- " << c.value;
  }
}

// Angle brackets, ampersands and both quotes become references, and a NUL becomes U+FFFD.
// Backslash and backtick stay, as does a javascript URL, since none of them means anything in
// text.
TEST(Escape, HtmlText) {
  check("<p>{{.}}</p>",
        {
            {kScript, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
            {kBreakOut, "<p>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</p>"},
            {kEndScript, "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
            {kEndStyle, "<p>&lt;/style&gt;</p>"},
            {kJsUrl, "<p>javascript:alert(1)</p>"},
            {kQuotes, "<p>&#39;&#34;\\`</p>"},
            {"a&b", "<p>a&amp;b</p>"},
            {kLineSep, "<p>" + kLineSep + "</p>"},
            {kAccent, "<p>" + kAccent + "</p>"},
            {kNul, "<p>a" + kFffd + "b</p>"},
        });
}

// In these two elements a browser decodes references but sees no tag except the element's own end
// tag, so escaping the value's "<" is what keeps it inside.
TEST(Escape, Rcdata) {
  check("<title>{{.}}</title>",
        {
            {kScript, "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
            {"</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
        });
  check("<textarea>{{.}}</textarea>",
        {{"</textarea><script>alert(1)</script>",
          "<textarea>&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"}});
  // Markup inside RCDATA is text: no comment is left out there.
  check("<textarea><!-- {{.}} --></textarea>",
        {{"<b>", "<textarea><!-- &lt;b&gt; --></textarea>"}});
}

TEST(Escape, AttributeValues) {
  check("<p title=\"{{.}}\">",
        {
            {kBreakOut, "<p title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"},
            {kQuotes, "<p title=\"&#39;&#34;\\`\">"},
            {kNul, "<p title=\"a" + kFffd + "b\">"},
            {kAccent, "<p title=\"" + kAccent + "\">"},
        });
  // The single quote goes as &#39;, so the attempt to add a second attribute stays part of the
  // title.
  check("<p title='{{.}}'>",
        {{kBreakOut, "<p title='&#34;&gt;&lt;img src=x onerror=alert(1)&gt;'>"},
         {"' onclick='x", "<p title='&#39; onclick=&#39;x'>"}});
  // Without quotes a blank ends the value, so blanks, tabs and line feeds turn into references
  // too, along with "=" and the backtick: "a b" comes out as a&#32;b. An empty value prints
  // nothing at all.
  check("<p title={{.}}>",
        {
            {kBreakOut, "<p title=&#34;&gt;&lt;img&#32;src&#61;x&#32;onerror&#61;alert(1)&gt;>"},
            {"a b\tc\nd", "<p title=a&#32;b&#9;c&#10;d>"},
            {kQuotes, "<p title=&#39;&#34;\\&#96;>"},
            {"", "<p title=>"},
        });
  // A value after "=" with blanks before it is unquoted too.
  check("<p title= {{.}}>", {{"x y", "<p title= x&#32;y>"}});
}

// A value used as a name is held to a list of a different kind from escaping: a plain name passes
// in lower case, and one that would give its value a meaning of its own (handler, URL, style,
// srcdoc) becomes ZunsafeZ. So do names with a blank and the empty name. data-x passes where
// data-url doesn't, so the prefix alone settles nothing.
TEST(Escape, AttributeNames) {
  check("<p {{.}}=\"v\">", {
                               {"title", "<p title=\"v\">"},
                               {"TITLE", "<p title=\"v\">"},
                               {"data-x", "<p data-x=\"v\">"},
                               {"onclick", "<p ZunsafeZ=\"v\">"},
                               {"ONLOAD", "<p ZunsafeZ=\"v\">"},
                               {"href", "<p ZunsafeZ=\"v\">"},
                               {"style", "<p ZunsafeZ=\"v\">"},
                               {"srcdoc", "<p ZunsafeZ=\"v\">"},
                               {"data-url", "<p ZunsafeZ=\"v\">"},
                               {"a b", "<p ZunsafeZ=\"v\">"},
                               {kBreakOut, "<p ZunsafeZ=\"v\">"},
                               {"", "<p ZunsafeZ=\"v\">"},
                           });
  check("<input {{.}}>", {{"checked", "<input checked>"}});
  // The value of a named-by-data attribute is a plain value, whatever the name was.
  auto r = render("<p {{.N}}=\"{{.V}}\">",
                  Value::record({{"N", Value::text("onclick")}, {"V", Value::text(kJsUrl)}}));
  // The javascript text is kept here. It is harmless as a plain value just because the name that
  // would have made it run was replaced, so the two rules depend on each other.
  EXPECT_EQ(r.page, "<p ZunsafeZ=\"javascript:alert(1)\">");
}

TEST(Escape, UrlAtTheStart) {
  // A value that starts the URL chooses its scheme. Of the schemes tried here http, https and
  // mailto pass; the others turn the whole value into "#unsafe", and neither capitals, a leading
  // blank nor a tab in the middle hides them. What passes is percent-encoded where needed, and
  // then escaped for the attribute, hence the &amp;. Percent signs already there stay, even in the
  // malformed %zz.
  check("<a href=\"{{.}}\">",
        {
            {kJsUrl, "<a href=\"#unsafe\">"},
            {"JavaScript:alert(1)", "<a href=\"#unsafe\">"},
            {" javascript:alert(1)", "<a href=\"#unsafe\">"},
            {"java\tscript:alert(1)", "<a href=\"#unsafe\">"},
            {"data:text/html;base64,PHNjcmlwdD4=", "<a href=\"#unsafe\">"},
            {"vbscript:x", "<a href=\"#unsafe\">"},
            {"http://example.com/a b?q=1&r=2#f",
             "<a href=\"http://example.com/a%20b?q=1&amp;r=2#f\">"},
            {"HTTPS://example.com/", "<a href=\"HTTPS://example.com/\">"},
            {"mailto:a@b.test", "<a href=\"mailto:a@b.test\">"},
            {"/rel?x=\"y\"", "<a href=\"/rel?x=%22y%22\">"},
            {kBreakOut, "<a href=\"%22%3E%3Cimg%20src=x%20onerror=alert%281%29%3E\">"},
            {kAccent, "<a href=\"El%C3%A9tricos\">"},
            {kNul, "<a href=\"a%00b\">"},
            {"%41%zz", "<a href=\"%41%zz\">"},
            {"", "<a href=\"\">"},
        });
  // The element name is made up, so the attribute's name alone brings on the URL rules, also with
  // a data- or xlink: prefix and in capitals.
  for (std::string attr : {"src", "action", "formaction", "cite", "poster", "background", "data",
                           "data-url", "xlink:href", "icon", "imageuri", "SRC"}) {
    check("<x " + attr + "=\"{{.}}\">", {{kJsUrl, "<x " + attr + "=\"#unsafe\">"}});
  }
}

TEST(Escape, UrlParts) {
  // After "?q=" the value is one piece of a query, so the characters that would split it are
  // encoded as well: "&" as %26, "=" as %3D, "/" as %2F. No scheme check is needed this far into a
  // URL, and the javascript text merely has its colon encoded.
  check("<a href=\"/s?q={{.}}\">",
        {
            {"a b&c=d/e?#", "<a href=\"/s?q=a%20b%26c%3Dd%2Fe%3F%23\">"},
            {kJsUrl, "<a href=\"/s?q=javascript%3Aalert%281%29\">"},
            {kAccent, "<a href=\"/s?q=El%C3%A9tricos\">"},
            {kBreakOut, "<a href=\"/s?q=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\">"},
        });
  // In the path "/" and "?" keep their meaning and only what can't stand in a URL is encoded. The
  // colon may stay, because the text's leading slash already rules out a scheme.
  check("<a href=\"/hosts/{{.}}\">", {{"a b/c?d", "<a href=\"/hosts/a%20b/c?d\">"},
                                      {kJsUrl, "<a href=\"/hosts/javascript:alert%281%29\">"}});
  // Text before the value may still be the start of a scheme: its colon goes encoded.
  check("<a href=\"java{{.}}\">", {{"script:alert(1)", "<a href=\"javascript%3Aalert%281%29\">"}});
  // Two layers apply in turn: the blank becomes %20 by the URL rules, then "=" and "&" become
  // references because the attribute has no quotes.
  check("<a href={{.}}>",
        {{"/a?b=c&d=e f", "<a href=/a?b&#61;c&amp;d&#61;e%20f>"}, {kJsUrl, "<a href=#unsafe>"}});
  check("<a href='{{.}}'>", {{"/x'y", "<a href='/x%27y'>"}});
  // After a value the URL goes on in its path.
  auto r = render("<a href=\"{{.}}/{{.}}\">", Value::text("a b?"));
  // The "?" that comes from the first value isn't looked at: the second value is still treated as
  // path, so its own "?" stays unencoded.
  EXPECT_EQ(r.page, "<a href=\"a%20b?/a%20b?\">");
}

TEST(Escape, ScriptValues) {
  const std::string t = "<script>var x = {{.}};</script>";
  check(
      t,
      {
          {kEndScript,
           "<script>var x = "
           "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
          {"\"; alert(1); \"", "<script>var x = \"\\u0022; alert(1); \\u0022\";</script>"},
          {kQuotes, "<script>var x = \"\\u0027\\u0022\\u005c\\u0060\";</script>"},
          {kLineSep + kParaSep, "<script>var x = \"\\u2028\\u2029\";</script>"},
          {kNul, "<script>var x = \"a\\u0000b\";</script>"},
          {kAccent, "<script>var x = \"" + kAccent + "\";</script>"},
          {"${x}", "<script>var x = \"\\u0024\\u007bx}\";</script>"},
          {"line\nbreak", "<script>var x = \"line\\u000abreak\";</script>"},
          {"<!--", "<script>var x = \"\\u003c!--\";</script>"},
          {"a&b", "<script>var x = \"a\\u0026b\";</script>"},
      });
  // Values that aren't text keep their type. A number, true or null stands between blanks so that
  // it can't join its neighbours; a minus right before -1 would otherwise read as "--". Lists and
  // records print as JSON, with the texts inside them escaped like a single one.
  struct Typed {
    Value v;
    std::string want;
  } typed[] = {
      {Value::integer(42), "<script>var x =  42 ;</script>"},
      {Value::integer(-1), "<script>var x =  -1 ;</script>"},
      {Value::unsigned_integer(7), "<script>var x =  7 ;</script>"},
      {Value::boolean(true), "<script>var x =  true ;</script>"},
      {Value(), "<script>var x =  null ;</script>"},
      {Value::list({Value::integer(1), Value::text("</script>")}),
       "<script>var x = [1,\"\\u003c/script\\u003e\"];</script>"},
      {testing::host(1, "", "192.0.2.2", "00:50:c2:92:a0:01", "Rohde&Schwarz",
                     "2024-03-05 14:07:09", 0),
       "<script>var x = {\"Id\":1,\"Name\":\"\",\"Ip\":\"192.0.2.2\",\"Mac\":\"00:50:c2:92:a0:01\","
       "\"Hw\":\"Rohde\\u0026Schwarz\",\"Date\":\"2024-03-05 14:07:09\",\"Known\":0};</script>"},
  };
  for (const auto& c : typed) EXPECT_EQ(render(t, c.v).page, c.want);
}

TEST(Escape, ScriptStringsAndRegexps) {
  // The quotes are the template's own here, so the value adds none and only its characters are
  // escaped. The same value printed outside a string would get quotes as well.
  check("<script>var s = \"{{.}}\";</script>",
        {{kEndScript,
          "<script>var s = "
          "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
         {"\"\n", "<script>var s = \"\\u0022\\u000a\";</script>"}});
  // The surrounding quote makes no difference to the escapes: single and double quotes are both
  // replaced whichever one encloses the value.
  check("<script>var s = '{{.}}';</script>",
        {{"';alert(1);'", "<script>var s = '\\u0027;alert(1);\\u0027';</script>"}});
  check("<script>var s = `{{.}}`;</script>",
        {{"${alert(1)}`", "<script>var s = `\\u0024\\u007balert(1)}\\u0060`;</script>"}});
  // A '$' of the text and a '{' of the value must not open an expression.
  check("<script>var s = `${{.}}`;</script>",
        {{"{alert(1)}", "<script>var s = `$\\u007balert(1)}`;</script>"}});
  // The value is to match literally, so "." and "*" get a backslash, and so does "/", which would
  // end the expression. An empty value can't be left empty: two slashes in a row would open a line
  // comment, so an empty group is printed.
  check("<script>var r = /{{.}}/;</script>",
        {
            {"a.b*", "<script>var r = /a\\.b\\*/;</script>"},
            {"", "<script>var r = /(?:)/;</script>"},
            {"/", "<script>var r = /\\//;</script>"},
            {kEndScript,
             "<script>var r = "
             "/\\u003c\\/script\\u003e\\u003cscript\\u003ealert\\(1\\)\\u003c\\/script\\u003e/;</"
             "script>"},
        });
}

TEST(Escape, ScriptAttributes) {
  check("<button onclick=\"f({{.}})\">", {{kBreakOut,
                                           "<button onclick=\"f(&#34;\\u0022\\u003e\\u003cimg "
                                           "src=x onerror=alert(1)\\u003e&#34;)\">"}});
  EXPECT_EQ(render("<button onclick=\"f({{.}})\">", Value::integer(5)).page,
            "<button onclick=\"f( 5 )\">");
  // A reference such as &#39; wouldn't do here, since the browser decodes it before the script is
  // read and the string would end; the JavaScript escape survives that decoding.
  check("<button onclick=\"f('{{.}}')\">",
        {{"');alert(1);//", "<button onclick=\"f('\\u0027);alert(1);//')\">"}});
  // Character references are decoded before the script is followed: this is a string.
  check("<button onclick=\"f(&quot;{{.}}&quot;)\">",
        {{"\"", "<button onclick=\"f(&quot;\\u0022&quot;)\">"}});
  // In an unquoted attribute the blank inside the literal has to become a reference too, or the
  // handler would stop at it.
  check("<button onclick={{.}}>", {{"a b", "<button onclick=&#34;a&#32;b&#34;>"}});
}

TEST(Escape, Css) {
  // Outside strings a CSS value isn't escaped but judged: it passes unchanged as a whole or is
  // replaced by ZunsafeZ. Words, numbers, units, colours and comma lists pass. Parentheses,
  // quotes, semicolons and angle brackets as in an end tag are refused. An empty value passes and
  // prints nothing.
  check("<style>p { color: {{.}} }</style>",
        {
            {"red", "<style>p { color: red }</style>"},
            {"#fff", "<style>p { color: #fff }</style>"},
            {"1.5em", "<style>p { color: 1.5em }</style>"},
            {"-2px", "<style>p { color: -2px }</style>"},
            {"50%", "<style>p { color: 50% }</style>"},
            {"10px solid #abc", "<style>p { color: 10px solid #abc }</style>"},
            {"Arial, sans-serif", "<style>p { color: Arial, sans-serif }</style>"},
            {"expression(alert(1))", "<style>p { color: ZunsafeZ }</style>"},
            {"red;background:url(javascript:alert(1))", "<style>p { color: ZunsafeZ }</style>"},
            {kEndStyle, "<style>p { color: ZunsafeZ }</style>"},
            {"url(x)", "<style>p { color: ZunsafeZ }</style>"},
            {"\"x\"", "<style>p { color: ZunsafeZ }</style>"},
            {"", "<style>p { color:  }</style>"},
        });
  // The same filter works in a style attribute, so the quote that would close the attribute is
  // refused rather than escaped.
  check("<p style=\"color: {{.}}\">",
        {{"red", "<p style=\"color: red\">"}, {kBreakOut, "<p style=\"color: ZunsafeZ\">"}});
  // Selectors, declarations and such pass; what could leave the place or call doesn't.
  check("<style>{{.}}</style>",
        {
            {"#my-ID", "<style>#my-ID</style>"},
            {".my_class", "<style>.my_class</style>"},
            {"a > b:hover, c[d=e]", "<style>a > b:hover, c[d=e]</style>"},
            {"12px/1.5 sans-serif !important", "<style>12px/1.5 sans-serif !important</style>"},
            {"x: ExPrEsSiOn", "<style>ZunsafeZ</style>"},
            {"URL(x)", "<style>ZunsafeZ</style>"},
            {"rgb(1, 2, 3)", "<style>ZunsafeZ</style>"},
            {"ur\\6c(x)", "<style>ZunsafeZ</style>"},
            {"a /* b", "<style>ZunsafeZ</style>"},
            {"*", "<style>ZunsafeZ</style>"},
            {"a/", "<style>ZunsafeZ</style>"},
            {"a{b", "<style>ZunsafeZ</style>"},
            {"}", "<style>ZunsafeZ</style>"},
            {"a;b", "<style>ZunsafeZ</style>"},
            {"'", "<style>ZunsafeZ</style>"},
            {"`", "<style>ZunsafeZ</style>"},
            {"<!--", "<style>ZunsafeZ</style>"},
            {kNul, "<style>ZunsafeZ</style>"},
            {kAccent, "<style>ZunsafeZ</style>"},
        });
  // At the start of a style attribute a value may be a whole declaration, but the semicolon that
  // would begin a second one gets it refused.
  check("<p style=\"{{.}}\">", {{"color: red", "<p style=\"color: red\">"},
                                {"color: red; x: y", "<p style=\"ZunsafeZ\">"}});
  // Passing the CSS filter doesn't replace the attribute's own escaping: the accepted blank still
  // becomes a reference.
  check("<p style={{.}}>", {{"color: red", "<p style=color:&#32;red>"}});
  // Inside a CSS string characters are escaped as a backslash and hex digits. A blank follows
  // where the next character would be read as part of the number: the quote in a"b becomes \22 and
  // a blank, because "b" is a hex digit, while \2f before "style" needs none. Browsers swallow
  // that blank.
  check("<style>p { font-family: \"{{.}}\" }</style>",
        {
            {"a\"b", "<style>p { font-family: \"a\\22 b\" }</style>"},
            {kEndStyle, "<style>p { font-family: \"\\3c\\2fstyle\\3e\" }</style>"},
            {"a\\b", "<style>p { font-family: \"a\\5c b\" }</style>"},
            {"a\nb", "<style>p { font-family: \"a\\a b\" }</style>"},
            {kNul, "<style>p { font-family: \"a\\0 b\" }</style>"},
            {kAccent, "<style>p { font-family: \"" + kAccent + "\" }</style>"},
        });
  // Inside url() the URL rules apply. The closing parenthesis and the blank are percent-encoded
  // because either would end an unquoted url().
  check("<p style=\"background: url({{.}})\">",
        {
            {kJsUrl, "<p style=\"background: url(#unsafe)\">"},
            {"/img/a b.png", "<p style=\"background: url(/img/a%20b.png)\">"},
            {"/a) b", "<p style=\"background: url(/a%29%20b)\">"},
        });
  // A CSS string may be used as a URL: one of another scheme than http, https or mailto goes.
  check("<a style=\"background: '{{.}}'\">",
        {
            {"vbscript:alert(1)", "<a style=\"background: '#unsafe'\">"},
            {kJsUrl, "<a style=\"background: '#unsafe'\">"},
            {" JavaScript:alert(1)", "<a style=\"background: '#unsafe'\">"},
            {"java\tscript:alert(1)", "<a style=\"background: '#unsafe'\">"},
            {"data:text/html,x", "<a style=\"background: '#unsafe'\">"},
            {"https://a.test/", "<a style=\"background: 'https\\3a\\2f\\2f a.test\\2f'\">"},
            {"mailto:a@b.test", "<a style=\"background: 'mailto\\3a a@b.test'\">"},
            {"14:07:09", "<a style=\"background: '14\\3a 07\\3a 09'\">"},
            {"a b: c", "<a style=\"background: 'a b\\3a  c'\">"},
        });
  check("<style>@import \"{{.}}\";</style>", {{kJsUrl, "<style>@import \"#unsafe\";</style>"}});
  // With quotes inside url() it is still a URL, so the quote goes as %27 and not as a CSS escape.
  check("<style>p { background: url('{{.}}') }</style>",
        {{"/x'y", "<style>p { background: url('/x%27y') }</style>"}});
  // The part of the URL is followed inside CSS too: after "?" the quote is encoded as part of the
  // query.
  check("<style>p { background: url(\"/i?{{.}}\") }</style>",
        {{"a\"b", "<style>p { background: url(\"/i?a%22b\") }</style>"}});
}

TEST(Escape, HtmlCommentsAndSrcdoc) {
  // The comment is dropped from the output together with the value in it, so nothing has to be
  // escaped there.
  check("<p><!-- {{.}} --></p>", {{kScript, "<p></p>"}});
  // The first short form closes right after its opening dashes, the second with one dash more, and
  // the last ends in "--!>". Browsers take each as a complete comment, so the letters after them
  // are text and have to survive.
  check("a<!-- secret -->b<!-->c<!--->d<!-- x --!>e", {{"", "abcde"}});
  check("a<!-- {{.}}\n{{.}} -->b", {{kScript, "ab"}});
  // srcdoc holds a document within an attribute, so "<" is escaped twice: first to &lt; for the
  // inner text, then to &amp;lt; for the attribute. The browser undoes one layer for the attribute
  // and the inner document shows the other as text.
  check("<iframe srcdoc=\"{{.}}\"></iframe>",
        {{kScript,
          "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\"></iframe>"}});
}

// In each row the text before the value decides the place, and the form in which the value comes
// out shows which place was assumed. After "a /" the value "b" gets quotes, so the slash was taken
// for a division; after "return /" a "." gets a backslash, so it was taken for a regular
// expression. A mistake would give the wrong kind of escaping without any error.
TEST(Escape, ContextIsFollowedThroughTheMarkup) {
  struct Track {
    const char* name;
    std::string tmpl;
    std::string value;
    std::string want;
  } cases[] = {
      {"line comment", "<script>// {{.}}\nvar x = {{.}};</script>", "a\nb",
       "<script>// \nvar x = \"a\\u000ab\";</script>"},
      {"block comment", "<script>/* {{.}} */</script>", "*/alert(1)/*", "<script>/*  */</script>"},
      {"HTML-like comment in a script", "<script><!-- {{.}}\n</script>", "x",
       "<script><!-- \n</script>"},
      {"CSS comment", "<style>/* {{.}} */</style>", "*/", "<style>/*  */</style>"},
      {"division", "<script>var x = a / {{.}};</script>", "b",
       "<script>var x = a / \"b\";</script>"},
      {"regexp after a keyword", "<script>function f(){return /{{.}}/}</script>", ".",
       "<script>function f(){return /\\./}</script>"},
      {"division after a parenthesis", "<script>(a) / {{.}}</script>", "b",
       "<script>(a) / \"b\"</script>"},
      {"regexp with a class", "<script>x = /[/]{{.}}/</script>", "+",
       "<script>x = /[/]\\+/</script>"},
      {"template literal expression", "<script>var t = `a${ {{.}} }b{{.}}`;</script>", "x",
       "<script>var t = `a${ \"x\" }bx`;</script>"},
      {"braces inside a template expression", "<script>`${ {a: {{.}}} }{{.}}`</script>", "x",
       "<script>`${ {a: \"x\"} }x`</script>"},
      {"a script ends even inside a string", "<script>var s = \"</script><p>{{.}}</p>", "<b>",
       "<script>var s = \"</script><p>&lt;b&gt;</p>"},
      {"end tag in any case", "<SCRIPT>x</SCRIPT ><p>{{.}}", "<b>",
       "<SCRIPT>x</SCRIPT ><p>&lt;b&gt;"},
      {"a longer name is no end tag", "<script>var s = \"</scripty>{{.}}\"</script>", "\"",
       "<script>var s = \"</scripty>\\u0022\"</script>"},
      {"script type attribute", "<script type=\"text/javascript\">var x = {{.}};</script>", "a",
       "<script type=\"text/javascript\">var x = \"a\";</script>"},
      {"a style ends", "<style>p{}</style>{{.}}", "<b>", "<style>p{}</style>&lt;b&gt;"},
      {"an event attribute ends at its quote", "<a onclick=\"x()\" title=\"{{.}}\">", "\"",
       "<a onclick=\"x()\" title=\"&#34;\">"},
      {"unquoted attributes in a row", "<a href=/x title={{.}}>", "a b",
       "<a href=/x title=a&#32;b>"},
      {"a self-closing slash", "<br/><p title=\"{{.}}\"/>", "<", "<br/><p title=\"&lt;\"/>"},
      {"text that only looks like a tag", "a < b {{.}} <3 </ x>", "<", "a < b &lt; <3 </ x>"},
      {"doctype", "<!DOCTYPE html><p>{{.}}", "<", "<!DOCTYPE html><p>&lt;"},
      {"a '<' before an action that isn't markup", "a <{{if .}} b{{end}}{{.}}", "<", "a < b&lt;"},
      {"a '<' in a script before an action", "<script>x = a <{{if .}} b{{end}}</script>", "x",
       "<script>x = a < b</script>"},
      {"an optional attribute", "<input {{if .}}checked{{end}}>", "x", "<input checked>"},
      {"an optional attribute with its blank", "<div{{if .}} class=\"on\"{{end}} id=\"d\">", "x",
       "<div class=\"on\" id=\"d\">"},
  };
  for (const auto& c : cases) {
    auto r = render(c.tmpl, Value::text(c.value));
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.page, c.want) << c.name;
  }
}

TEST(Escape, AValueAfterAnOpenAngleBracketStartsNoMarkup) {
  struct Guard {
    std::string tmpl;
    std::string value;
    std::string want;
  } cases[] = {
      {"<{{.}}>", "img src=x onerror=alert(1)", "<&#105;mg src=x onerror=alert(1)>"},
      {"<{{.}}>", "192.0.2.2", "<192.0.2.2>"},
      {"<{{.}}", "!--", "<&#33;--"},
      {"</{{.}}>", "p", "</&#112;>"},
      {"<{{.}}{{.}}>", "", "<>"},
      {"<script>var s = \"</scr{{.}}\";</script>", "ipt x",
       "<script>var s = \"</scr\\u0069pt x\";</script>"},
      {"<script>var s = `</{{.}}`;</script>", "script",
       "<script>var s = `</\\u0073cript`;</script>"},
      {"<style>p { font-family: \"</{{.}}\" }</style>", "style x",
       "<style>p { font-family: \"</\\73 tyle x\" }</style>"},
      {"<style>p { color: </{{.}} }</style>", "style", "<style>p { color: </\\73 tyle }</style>"},
      {"<textarea></{{.}}</textarea>", "textarea", "<textarea></&#116;extarea</textarea>"},
  };
  for (const auto& c : cases) {
    auto r = render(c.tmpl, Value::text(c.value));
    EXPECT_EQ(r.error, "") << c.tmpl;
    EXPECT_EQ(r.page, c.want) << c.tmpl;
  }
}

// One definition is printed in four places and escaped differently in each, so the escaping
// belongs to the call and can't be settled once per template. A change that kept a single result
// per name would break this test.
TEST(Escape, ATemplateCalledFromSeveralContexts) {
  auto r = render(
      "{{define \"v\"}}{{.}}{{end}}"
      "<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\">x</a>"
      "<script>var v = {{template \"v\" .}};</script><p style=\"color: {{template \"v\" .}}\">",
      Value::text(kJsUrl));
  EXPECT_EQ(r.error, "");
  // The same value comes out unchanged in text, as "#unsafe" in the link, as a string literal in
  // the script and as ZunsafeZ in the style.
  EXPECT_EQ(r.page,
            "<p>javascript:alert(1)</p><a href=\"#unsafe\">x</a>"
            "<script>var v = \"javascript:alert(1)\";</script><p style=\"color: ZunsafeZ\">");
}

// A loop body may run any number of times, so its end has to be in the same context as its start;
// branches have to agree where they meet. Where {{break}} leaves in the middle of the body, the
// context at that point has to agree with the one after the loop, and here both are HTML text.
TEST(Escape, LoopsAndBranchesThatSettle) {
  struct Track {
    const char* name;
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"a loop of values in a script", "<script>var a = [{{range .}}{{.}},{{end}}];</script>",
       "<script>var a = [\"a\",\"b\",];</script>"},
      {"values back to back in a script", "<script>{{range .}}{{.}}{{end}}</script>",
       "<script>\"a\"\"b\"</script>"},
      {"break leaves the loop", "{{range .}}<b>{{if eq . \"b\"}}{{break}}{{end}}{{.}}</b>{{end}}",
       "<b>a</b><b>"},
      {"branches joining the URL path", "<a href=\"/x{{if .}}/y{{end}}/{{index . 0}}\">",
       "<a href=\"/x/y/a\">"},
  };
  // A non-empty list counts as true for {{if .}}, and {{index . 0}} picks "a" from it.
  const Value list = Value::list({Value::text("a"), Value::text("b")});
  for (const auto& c : cases) {
    auto r = render(c.tmpl, list);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.page, c.want) << c.name;
  }
}

// Each template has a spot where two readings are possible. In the one with {{else}}, a slash
// after "x =" starts a regular expression, but after plain "x" it divides. In the one with an
// optional "?q=", the value would be encoded as path or as query. Such a template is refused
// rather than guessed at, with the name and line of the template that holds the text.
TEST(Escape, WhenTheContextCantBeWorkedOutNothingIsWritten) {
  struct Bad {
    const char* name;
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"branches end in different contexts", "<p>{{if .}}<a href=\"{{end}}x\">",
       "t.html:1: escaping \"t.html\": {{if}}: branches end in different contexts: a URL at its "
       "start in a "
       "double-quoted attribute and HTML text"},
      {"a loop body that doesn't end where it starts", "{{range .}}<a href=\"{{.}}{{end}}",
       "t.html:1: escaping \"t.html\": {{range}}: the loop body ends in a URL after a value in its "
       "scheme in a "
       "double-quoted attribute, not where it starts, in HTML text"},
      {"a URL scheme from a value", "<a href=\"{{.}}:x\">",
       "t.html:1: escaping \"t.html\": a URL scheme can't be built from a value"},
      {"a URL whose part is unknown", "<a href=\"/x{{if .}}?q={{end}}{{.}}\">",
       "t.html:1: escaping \"t.html\": can't tell which part of a URL a value goes into (in a URL "
       "in an unknown "
       "part in a double-quoted attribute)"},
      {"an attribute name split by an action", "<a h{{if .}}ref{{end}}=\"x\">",
       "t.html:1: escaping \"t.html\": an attribute name can't be split by an action"},
      {"a value continuing an attribute name", "<a href{{.}}>",
       "t.html:1: escaping \"t.html\": a value can't continue an attribute name (in an attribute "
       "name)"},
      {"a value continuing a tag name", "<scr{{.}}ipt>",
       "t.html:1: escaping \"t.html\": a value can't continue a tag name (in a tag name)"},
      {"an optional attribute name then '='", "<input {{if .}}checked{{end}}=\"{{.}}\">",
       "t.html:1: escaping \"t.html\": branches end both inside a tag and after an attribute name, "
       "so what "
       "follows is ambiguous"},
      {"division or regexp", "<script>{{if .}}x = {{else}}x{{end}}/ 2</script>",
       "t.html:1: escaping \"t.html\": a '/' here could start a division or a regular expression"},
      {"an escape split by an action", "<script>var s = \"\\{{.}}\"</script>",
       "t.html:1: escaping \"t.html\": an escape sequence can't be split by an action"},
      {"a recursive template that moves the context",
       "{{define \"r\"}}<b>{{if .}}{{template \"r\" .}}{{end}}<script>{{end}}{{template \"r\" .}}",
       "t.html:1: escaping \"r\": recursive template ends in JavaScript in <script> but starts in "
       "HTML text"},
      {"a tag begun before a branch", "<{{if .}}a href=\"{{.}}\"{{end}}>",
       "t.html:1: escaping \"t.html\": a tag can't be split by an action"},
      {"a comment begun before an action", "<!-{{if .}}->{{end}}",
       "t.html:1: escaping \"t.html\": a tag can't be split by an action"},
      {"an end tag finished by text after a branch", "<style>p{}</{{if .}}style>{{end}}",
       "t.html:1: escaping \"t.html\": a tag can't be split by an action"},
      {"a script with a comment and a nested script tag",
       "<script><!-- <script></script> {{.}} --></script>",
       "t.html:1: escaping \"t.html\": a script holding \"<!--\" and then \"<script\" can't be "
       "followed"},
      {"in a called template: its own name and line",
       "{{define \"c\"}}\n<a href=\"{{.}}:\">{{end}}{{template \"c\" .}}",
       "t.html:2: escaping \"c\": a URL scheme can't be built from a value"},
  };
  for (const auto& c : cases) {
    auto r = render(c.tmpl, Value::text("x"));
    EXPECT_EQ(r.error, c.want) << c.name;
    // Counts the writes and doesn't just compare the page: the error has to come before the first
    // byte goes out, even where plain text precedes the trouble.
    EXPECT_EQ(r.writes, 0) << c.name;
  }
}

// The text is followed as it is written, without its comments: a "<" that would join what comes
// after a comment goes escaped, and markup a browser reads up to ">" is followed to there.
TEST(Escape, StrippedCommentsJoinNoMarkup) {
  const std::string kSplit = "t.html:1: escaping \"t.html\": a tag can't be split by an action";
  // Leaving out a comment brings its neighbours together: "<", a comment and then "b" would become
  // the start of a tag that the browser never saw in the template. Writing the first "<" as &lt;
  // avoids that. Where an {{if}} stands between the "<" and the comment, the "<" isn't rewritten,
  // so a letter from the text is refused and a letter from a value goes as a reference, "b" as
  // &#98;.
  struct Join {
    const char* name;
    std::string tmpl;
    std::string value;
    std::string want;  // the page, or the error when it starts with "t.html:"
  } cases[] = {
      {"text after a comment", "a<<!-- -->b", "", "a&lt;b"},
      {"a tag with a handler", "<<!-- -->b onmouseover={{.}}>x</b>", "alert(1)",
       "&lt;b onmouseover=alert(1)>x</b>"},
      {"a script", "<<!-- -->script>{{.}}</script>", "alert(1)", "&lt;script>alert(1)</script>"},
      {"an end tag after two comments", "<<!-- a --><!-- b -->/p>{{.}}", "<b>", "&lt;/p>&lt;b&gt;"},
      {"a comment", "<<!-- -->!-- {{.}} -->", "<b>", "&lt;!-- &lt;b&gt; -->"},
      {"a value after the comment", "<<!-- -->{{.}}>", "img src=x onerror=alert(1)",
       "&lt;img src=x onerror=alert(1)>"},
      {"a value inside the comment", "<<!-- {{.}} -->b", "x", "&lt;b"},
      {"a '<' that starts nothing stays", "a< <!-- -->b", "", "a< b"},
      {"a '<' before a branch, then a comment, then a letter", "<{{if .}}{{end}}<!-- -->b>", "x",
       kSplit},
      {"a '<' before a branch, then a comment, then a value", "<{{if .}}{{end}}<!-- -->{{.}}", "b",
       "<&#98;"},
      {"a '<' before a branch, then a comment that spans an action",
       "<{{if .}}{{end}}<!-- {{.}} -->b>", "x", kSplit},
      {"a bogus comment hides a script tag", "</ <script>>{{.}}", "<b>", "</ <script>>&lt;b&gt;"},
      {"a declaration hides a script tag", "<!x <script>>{{.}}", "<b>", "<!x <script>>&lt;b&gt;"},
      {"a processing instruction hides a script tag", "<?x <script>>{{.}}", "<b>",
       "<?x <script>>&lt;b&gt;"},
      {"a comment inside a declaration is written", "<!x <!-- a -->{{.}}", "<b>",
       "<!x <!-- a -->&lt;b&gt;"},
      {"an empty end tag is nothing", "</>{{.}}", "<b>", "</>&lt;b&gt;"},
      {"a value after '</' makes a bogus comment", "</{{.}} <script>{{.}}</script>", "x",
       "</&#120; <script>x</script>"},
      {"a value after '<!' makes no comment", "<!{{.}}>", "--", "<!&#45;->"},
      {"'<!' before a branch, then '--'", "<!{{if .}}{{end}}-- x -->", "x", kSplit},
  };
  for (const auto& c : cases) {
    auto r = render(c.tmpl, Value::text(c.value));
    // The prefix tells the two kinds of row apart, so an expected page must never begin with it.
    if (c.want.starts_with("t.html:")) {
      EXPECT_EQ(r.error, c.want) << c.name;
      EXPECT_EQ(r.writes, 0) << c.name;
    } else {
      EXPECT_EQ(r.error, "") << c.name;
      EXPECT_EQ(r.page, c.want) << c.name;
    }
  }
}

TEST(Escape, MalformedAttributesAreRefused) {
  // The character at fault stands in the template's own text in every row, next to a value or not.
  // The rows cover unquoted values, tag names and attribute names, and the message says which of
  // these it was.
  struct Bad {
    std::string tmpl;
    std::string want;  // the error, after the template's name
  } cases[] = {
      {"<input value=onclick=>", "an unquoted attribute value can't hold '='"},
      {"<a class=`foo>", "an unquoted attribute value can't hold '`'"},
      {"<a title=a\"b>", "an unquoted attribute value can't hold '\"'"},
      {"<a title=a'b>", "an unquoted attribute value can't hold \"'\""},
      {"<a title=a<b>", "an unquoted attribute value can't hold '<'"},
      {"<a title=={{.}}>", "an unquoted attribute value can't hold '='"},
      {"<a title={{.}}x=y>", "an unquoted attribute value can't hold '='"},
      {"<a=foo>", "a tag name can't hold '='"},
      {"<a/=foo>", "an attribute name can't hold '='"},
      {"<a \"b\"=c>", "an attribute name can't hold '\"'"},
      {"<a b'c>", "an attribute name can't hold \"'\""},
      {"<a b<c>", "an attribute name can't hold '<'"},
      {"<a href=\"x\"<!-- -->>", "an attribute name can't hold '<'"},
  };
  for (const auto& c : cases) {
    auto r = render(c.tmpl, Value::text("x"));
    EXPECT_EQ(r.error, "t.html:1: escaping \"t.html\": " + c.want) << c.tmpl;
    EXPECT_EQ(r.writes, 0) << c.tmpl;
  }
  // The name may come from a called template, which is followed in the tag it is called in.
  auto r = render("{{define \"y\"}} foo<b{{end}}<div{{template \"y\"}}>");
  // The error names "y", where the character stands, and not the page that calls it.
  EXPECT_EQ(r.error, "t.html:1: escaping \"y\": an attribute name can't hold '<'");
  EXPECT_EQ(r.writes, 0);
  // Character references and values may hold them.
  check("<a title=a&#61;b&quot;{{.}}>",
        {{"=\"'<`", "<a title=a&#61;b&quot;&#61;&#34;&#39;&lt;&#96;>"}});
}

// Branches that end one between attributes and one after an attribute name join where what
// follows reads the same after both.
TEST(Escape, ConditionalAttributes) {
  // Printed raw in an unquoted attribute, this would end at the first blank and add a handler that
  // fires by itself. In the pages below its blanks and "=" turn into references there, while
  // inside double quotes they may stay.
  const Value hostile = Value::text("x onfocus=alert(1) autofocus");
  struct Join {
    const char* name;
    std::string tmpl;
    // Both outputs are listed because the text after the branch is escaped once for both ways
    // through it. It has to be right whether an attribute name or nothing came before.
    std::string want_on, want_off;  // with .C true and false
  } cases[] = {
      {"an attribute after an optional one", "<input {{if .C}}checked {{end}}name={{.V}}>",
       "<input checked name=x&#32;onfocus&#61;alert(1)&#32;autofocus>",
       "<input name=x&#32;onfocus&#61;alert(1)&#32;autofocus>"},
      {"a blank after the optional one", "<input {{if .C}}checked{{end}} title=\"{{.V}}\">",
       "<input checked title=\"x onfocus=alert(1) autofocus\">",
       "<input  title=\"x onfocus=alert(1) autofocus\">"},
      {"an attribute named by a value", "<input {{if .C}}checked {{end}}{{.V}}>",
       "<input checked ZunsafeZ>", "<input ZunsafeZ>"},
      {"names of different kinds, then the tag ends",
       "<a {{if .C}}href{{else}}title{{end}}>{{.V}}</a>",
       "<a href>x onfocus=alert(1) autofocus</a>", "<a title>x onfocus=alert(1) autofocus</a>"},
      {"a self-closing tag", "<br {{if .C}}class {{end}}/>{{.V}}",
       "<br class />x onfocus=alert(1) autofocus", "<br />x onfocus=alert(1) autofocus"},
  };
  for (const auto& c : cases) {
    // With .C true the tag stands after "checked ", with false it stands between attributes. A
    // blank or a new name reads the same after both, which is why these templates are accepted.
    for (bool on : {true, false}) {
      auto r = render(c.tmpl, Value::record({{"C", Value::boolean(on)}, {"V", hostile}}));
      EXPECT_EQ(r.error, "") << c.name;
      EXPECT_EQ(r.page, on ? c.want_on : c.want_off) << c.name << (on ? " (on)" : " (off)");
    }
  }
  // Attribute names from a loop.
  auto r = render("<input {{range .}}{{.}} {{end}}>",
                  Value::list({Value::text("checked"), Value::text("onclick")}));
  EXPECT_EQ(r.error, "");
  // The body prints a blank after each name, so names from successive rounds can't run together;
  // the last one leaves the blank before the bracket. The handler's name is replaced as it would
  // be outside a loop.
  EXPECT_EQ(r.page, "<input checked ZunsafeZ >");

  // After "checked " an "=" would give that attribute a value, but with the branch not taken there
  // is no name for it to belong to. Text or a value that directly follows the name has the same
  // trouble, as it might lengthen the name or start a new one.
  const std::string kAmbiguous =
      "t.html:1: escaping \"t.html\": branches end both inside a tag and after an attribute name, "
      "so what follows is ambiguous";
  struct Bad {
    std::string tmpl;
    std::string want;
  } bad[] = {
      {"<input {{if .C}}checked {{end}}=\"{{.V}}\">", kAmbiguous},
      {"<input {{if .C}}checked{{end}}name=n>", kAmbiguous},
      {"<a {{if .C}}href {{else}}title {{end}}=\"{{.V}}\">", kAmbiguous},
      {"<a{{if .C}} {{end}}href=\"{{.V}}\">", kAmbiguous},
      {"<input {{if .C}}checked{{end}}{{.V}}>",
       "t.html:1: escaping \"t.html\": a value can't stand where branches end both inside a tag "
       "and after an attribute name (in a tag or an attribute name)"},
  };
  for (const auto& c : bad) {
    // One setting of .C will do: the error comes from comparing both branches, not from the branch
    // that would run.
    auto r = render(c.tmpl, Value::record({{"C", Value::boolean(true)}, {"V", hostile}}));
    EXPECT_EQ(r.error, c.want) << c.tmpl;
    EXPECT_EQ(r.writes, 0) << c.tmpl;
  }
}

// Guards against too much strictness. The script has arrow functions, a spread, a regular
// expression next to a template literal and a comment, and the row has optional attributes before
// other attributes. The context must be followed through all of it without a refusal.
TEST(Escape, AnOrdinaryPageStillRenders) {
  const std::string page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:image/svg+xml,%3Csvg%3E%3C/svg%3E">
<!-- the table sorts by address -->
<script>
function ip(r) { return r.cells[0].textContent.split('.').reduce((a, b) => a * 256 + +b, 0); }
const rows = [...document.querySelectorAll('#hosts tbody tr')];
rows.sort((a, b) => ip(a) < ip(b) ? -1 : 1).forEach(r => r.parentNode.appendChild(r));
if (rows.length > 1 && /^\d+$/.test(`${rows.length}`)) { /* sorted */ }
</script></head><body>
<table id=hosts><tbody>{{range .}}<tr{{if .Known}} class="known"{{end}} data-ip={{.Ip}}>
<td><input type=checkbox {{if .Known}}checked {{end}}disabled>{{.Ip}}</td><td>{{.Hw}}</td></tr>
{{end}}</tbody></table></body></html>
)";
  auto r = render(page, testing::two_hosts());
  ASSERT_EQ(r.error, "");
  // This is the row of a host that isn't known, so neither the class nor "checked" may appear, and
  // the text around the skipped branches must close up without a gap. The ampersand in the
  // hardware text shows that values are still escaped.
  EXPECT_NE(r.page.find("<tr data-ip=192.0.2.2>\n<td><input type=checkbox disabled>192.0.2.2</td>"
                        "<td>Rohde&amp;Schwarz Topex SA</td></tr>"),
            std::string::npos);
  // The template's HTML comment must be gone from the page.
  EXPECT_EQ(r.page.find("<!--"), std::string::npos);
}

// A page that stops inside a tag, an attribute or a script would leave whatever follows it in an
// unknown place, so it is refused. In the row with the regular expression, the backslash escapes
// the "]", so the class is still open and the slash after it doesn't end the expression.
TEST(Escape, APageEndsInHtmlText) {
  struct Bad {
    std::string tmpl;
    // Completes the sentence built below, so it has to match the wording of the message exactly.
    std::string context;  // as the error names it
  } cases[] = {
      {"<a b=1 c={{.}}", "an attribute value in an unquoted attribute"},
      {"<script>foo();", "JavaScript in <script>"},
      {"<a", "a tag name"},
      {"<a ", "a tag"},
      {"<a onclick=\"/foo[\\]/", "a JavaScript regular expression in a double-quoted attribute"},
      {"<p title='x", "an attribute value in a single-quoted attribute"},
      {"<style>p { color: red", "CSS in <style>"},
      {"<title>x", "the text of <title>"},
      {"a<!-- x", "an HTML comment"},
      {"<!-- {{.}} --><textarea>", "the text of <textarea>"},
      {"{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}/x",
       "a URL in its path in a double-quoted attribute"},
  };
  for (const auto& c : cases) {
    auto r = render(c.tmpl, Value::text("<b>"));
    EXPECT_EQ(r.error,
              "t.html:1: escaping \"t.html\": the page ends in " + c.context + ", not in HTML text")
        << c.tmpl;
    // The end of the page is judged before anything is written, so even a template that goes wrong
    // only at its last character puts out nothing.
    EXPECT_EQ(r.writes, 0) << c.tmpl;
  }
  // A called template is analysed where it is called, and may end anywhere; so may a template
  // that isn't the page.
  auto p = parse_sources({{"t.html",
                           "{{define \"open\"}}<a href=\"{{end}}{{define \"close\"}}\">{{end}}"
                           "{{template \"open\"}}/h?q={{.}}{{template \"close\"}}{{.}}</a>"}});
  // Stops the test on a parse error, because the calls below dereference the set.
  ASSERT_TRUE(p.set) << p.error;
  testing::PageWriter w;
  EXPECT_EQ(execute(*p.set, "t.html", Value::text("a b"), w), "");
  // The context travels through both calls: "open" ends inside the link's URL, "/h?q=" moves on to
  // the query, so the first value has its blank as %20. "close" ends the tag, and the second value
  // is text with its blank kept.
  EXPECT_EQ(w.page, "<a href=\"/h?q=a%20b\">a b</a>");
  // The same set run with "open" as the page is refused, though it was fine as a called template:
  // the rule about the end applies to whichever template is executed.
  EXPECT_EQ(execute(*p.set, "open", Value::text("a b"), w),
            "t.html:1: escaping \"open\": the page ends in a URL at its start in a double-quoted "
            "attribute, not in HTML text");
  // Text that a browser ends as text: a "<" at the very end starts nothing.
  check("a <{{.}}", {{"b", "a <&#98;"}, {"", "a <"}});
}

}  // namespace
}  // namespace htmltemplate
