// The parser: tokens -> trees. Variables are resolved to frame slots here, and function names
// and argument counts are checked, so the executor meets no unknown name.

#include <charconv>
#include <cstring>

#include "htmltemplate/lex.h"
#include "htmltemplate/tree.h"

namespace htmltemplate::internal {

namespace {

// Turns one file's tokens into trees by recursive descent, checking names and argument counts on
// the way. The entry function lexes the text and hands the tokens to a single-use parser, whose
// list parser calls the control, call and pipeline parsers, which call back into it for nested
// bodies. Errors travel by return value plus one stored message: the first failure is kept and
// everything unwinds. Trees hold views into the source text or into the shared deque of made
// strings, so both must outlive the trees. Finished definitions are appended to the output before
// the file's own tree.
struct FuncInfo {
  const char* name;
  Func func;
  // Both limits count a value piped into the function as one argument, so a call after "|" may be
  // written with one argument fewer.
  int min_args;
  int max_args;  // -1: no upper bound
};

// Searched by name when an operand is parsed and by enum value when arguments are counted, so each
// function needs exactly one row with a distinct name and a distinct enum value.
constexpr FuncInfo kFuncs[] = {
    {"and", Func::And, 1, -1},       {"or", Func::Or, 1, -1},
    {"not", Func::Not, 1, 1},        {"len", Func::Len, 1, 1},
    {"index", Func::Index, 1, -1},   {"slice", Func::Slice, 1, 4},
    {"eq", Func::Eq, 2, -1},         {"ne", Func::Ne, 2, 2},
    {"lt", Func::Lt, 2, 2},          {"le", Func::Le, 2, 2},
    {"gt", Func::Gt, 2, 2},          {"ge", Func::Ge, 2, 2},
    {"print", Func::Print, 0, -1},   {"println", Func::Println, 0, -1},
    {"printf", Func::Printf, 1, -1},
};

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid; null
// means the name is unknown, which the operand parser reports as "not defined".
const FuncInfo* find_func(std::string_view name) {
  for (const auto& f : kFuncs)
    if (name == f.name) return &f;
  return nullptr;
}

// Chooses between a structure and a pipeline at the start of an action, and rejects keywords used
// as operands. true, false and nil are not listed because the operand parser handles them as
// values.
bool is_keyword(std::string_view w) {
  static constexpr const char* kWords[] = {"if",     "else",     "end",   "range", "with",
                                           "define", "template", "block", "break", "continue"};
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

// The result of parsing a list: what ended it.
enum class End { Eof, End, Else, ElseIf };

// Used for one file and then dropped. Counters such as the nesting depth are not restored on
// failure paths, which is fine only because parsing stops at the first error.
class Parser {
 public:
  Parser(const std::string& file, std::vector<Token> toks, std::deque<std::string>& made,
         std::vector<std::shared_ptr<Tree>>& out)
      : file_(file), t_(std::move(toks)), made_(made), out_(out) {}

  // Returns "" on success or the first error. On an error, definitions that were completed earlier
  // may already be in the output list, so the caller must check the result before using the trees.
  std::string run() {
    auto top = std::make_shared<Tree>();
    top->name = file_;
    top->file = file_;
    begin_tree(top.get());
    End e = parse_list(top->root, /*top=*/true);
    if (!err_.empty()) return err_;
    if (e != End::Eof) return err_;
    finish_tree(top.get());
    // The file's own tree goes in last, after every definition found inside it.
    out_.push_back(std::move(top));
    return "";
  }

 private:
  // --- errors and tokens ---
  bool fail(int line, const std::string& msg) {
    // Only the first message is kept, since later ones tend to be consequences of it while the
    // calls unwind. The constant false result lets callers write "return fail(...)".
    if (err_.empty()) err_ = file_ + ":" + std::to_string(line) + ": " + msg;
    return false;
  }
  const Token& peek() const { return t_[pos_]; }
  // Does not step past Eof or Error, so repeated calls at the end keep returning that token and
  // the position stays in range. This relies on the token list ending with one of the two. The
  // returned reference stays valid because the token vector isn't changed after construction.
  const Token& next() {
    const Token& t = t_[pos_];
    if (t.kind != Tok::Eof && t.kind != Tok::Error) ++pos_;
    return t;
  }
  // Returns false when the current token is a lexical error, after recording its message. Called
  // before a token is interpreted, so the user sees the lexer's own message rather than
  // "unexpected error".
  bool lex_error() {
    if (peek().kind == Tok::Error) return fail(peek().line, std::string(peek().text));
    return true;
  }

  // Names a token for messages: a field Name gives ".Name" in quotes, while string values and text
  // runs are given by kind alone.
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::Text:
        return "text";
      case Tok::Open:
        return "\"{{\"";
      case Tok::Close:
        return "\"}}\"";
      case Tok::Ident:
        return "\"" + std::string(t.text) + "\"";
      case Tok::Field:
        return "\"." + std::string(t.text) + "\"";
      case Tok::Dot:
        return "\".\"";
      case Tok::Var:
        return "\"$" + std::string(t.text) + "\"";
      case Tok::String:
        return "string";
      case Tok::Number:
        return "number " + std::string(t.text);
      case Tok::LParen:
        return "\"(\"";
      case Tok::RParen:
        return "\")\"";
      case Tok::Pipe:
        return "\"|\"";
      case Tok::Declare:
        return "\":=\"";
      case Tok::Assign:
        return "\"=\"";
      case Tok::Comma:
        return "\",\"";
      case Tok::Eof:
        return "end of file";
      case Tok::Error:
        return "error";
    }
    return "token";
  }

  bool expect_close(const char* what) {
    if (!lex_error()) return false;
    const Token& t = next();
    if (t.kind == Tok::Close) return true;
    return fail(t.line, std::string("unexpected ") + describe(t) + " in " + what);
  }

  // --- trees, nodes and variables ---
  void begin_tree(Tree* t) {
    // Switches node numbering, slot counting and variable scope to this tree. Slot 0 belongs to
    // "$", whose name is empty, so the first declared variable gets slot 1.
    tree_ = t;
    vars_.clear();
    vars_.push_back("");  // $
    loops_ = 0;
  }
  static void finish_tree(Tree* t) {
    // A tree counts as empty if it has no nodes, or only white-space texts. The set builder relies
    // on this: a file holding just definitions separated by newlines doesn't replace an earlier
    // template of the same name.
    t->empty = true;
    for (const Node& n : t->root) {
      if (n.kind != NodeKind::Text || n.text.find_first_not_of(" \t\r\n") != std::string::npos) {
        t->empty = false;
        break;
      }
    }
  }
  Node make_node(NodeKind k, int line) {
    Node n;
    n.kind = k;
    n.line = line;
    // Ids run from 0 within each tree in order of creation, so a structure's id is lower than
    // those of the nodes in its body.
    n.id = tree_->node_count++;
    return n;
  }
  int declare(std::string_view name) {
    vars_.push_back(name);
    int slot = static_cast<int>(vars_.size()) - 1;
    // Slots are reused after a scope ends, so the tree records the highest count reached, not the
    // number of declarations. Two sibling {{if}}s that each declare one variable both use slot 1,
    // and need 2 slots with "$".
    if (static_cast<int>(vars_.size()) > tree_->slots)
      tree_->slots = static_cast<int>(vars_.size());
    return slot;
  }
  int lookup(std::string_view name) const {
    // Searches from the newest variable back, so an inner declaration hides an outer one of the
    // same name until its scope is cut off.
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i] == name) return static_cast<int>(i);
    return -1;
  }

  // --- lists ---
  // Parses nodes into `list` until {{end}}, {{else}} or the end of the file.
  End parse_list(NodeList& list, bool top) {
    // Texts that meet (across a comment or a definition) make one node, whose joined text is kept
    // here while it is the list's last node.
    std::string* joined = nullptr;
    size_t joined_at = 0;
    for (;;) {
      // End::Eof is returned both for the real end of the file and for any failure, so callers
      // must look at the stored error before they treat it as a missing {{end}}.
      if (!lex_error()) return End::Eof;
      const Token& t = next();
      if (t.kind == Tok::Eof) return End::Eof;
      if (t.kind == Tok::Text) {
        if (!list.empty() && list.back().kind == NodeKind::Text) {
          // A new buffer is needed for the first join, or when the list has grown since the last
          // one and the buffer belongs to an earlier node. The deque keeps its elements in place
          // when it grows, so the pointer holds while nested parsing adds more strings.
          if (!joined || joined_at != list.size()) {
            joined = &made_.emplace_back(list.back().text);
            joined_at = list.size();
          }
          *joined += t.text;
          // Appending may move the string's characters, so the node's view is set again after each
          // join. "a{{define "x"}}b{{end}}c" leaves one top-level text, "ac".
          list.back().text = *joined;
        } else {
          Node n = make_node(NodeKind::Text, t.line);
          n.text = t.text;
          list.push_back(std::move(n));
        }
        continue;
      }
      // t is Open.
      const int line = t.line;
      if (!lex_error()) return End::Eof;
      const Token& w = peek();
      if (w.kind == Tok::Ident && is_keyword(w.text)) {
        std::string_view word = w.text;
        next();
        // At the top level there is no open structure to end, so both words are errors here; in
        // nested lists they are returned to the caller that opened the structure.
        if (top && (word == "end" || word == "else")) {
          fail(line, "unexpected {{" + std::string(word) + "}}");
          return End::Eof;
        }
        if (word == "end") {
          if (!expect_close("{{end}}")) return End::Eof;
          return End::End;
        }
        if (word == "else") {
          // Consumes "else if" but leaves the condition unread, so that control() can continue
          // exactly as if it had met a fresh {{if}}.
          if (peek().kind == Tok::Ident && peek().text == "if") {
            next();
            return End::ElseIf;
          }
          if (!expect_close("{{else}}")) return End::Eof;
          return End::Else;
        }
        if (!keyword(word, line, list, top)) return End::Eof;
        continue;
      }
      Node n = make_node(NodeKind::Print, line);
      if (!parse_pipeline(n.pipe, line, "command", /*range=*/false)) return End::Eof;
      list.push_back(std::move(n));
    }
  }

  bool keyword(std::string_view word, int line, NodeList& list, bool top) {
    if (word == "if" || word == "with" || word == "range") return control(word, line, list);
    if (word == "define") {
      // False inside structures, {{block}} bodies and other definitions, so {{define}} is refused
      // in all of them.
      if (!top) return fail(line, "unexpected {{define}}: definitions only at the top level");
      return define(line);
    }
    if (word == "template" || word == "block") return call(word, line, list);
    if (word == "break" || word == "continue") {
      // The count restarts at zero in each definition body, so a {{break}} in a {{block}} can't
      // refer to a {{range}} around that block.
      if (loops_ == 0) return fail(line, "{{" + std::string(word) + "}} outside {{range}}");
      if (!expect_close(word == "break" ? "{{break}}" : "{{continue}}")) return false;
      list.push_back(make_node(word == "break" ? NodeKind::Break : NodeKind::Continue, line));
      return true;
    }
    return fail(line, "unexpected keyword \"" + std::string(word) + "\"");
  }

  // {{if}}, {{with}} and {{range}}, with their {{else}} parts. An {{else if}} nests an {{if}}
  // in the else part that shares the closing {{end}}.
  bool control(std::string_view word, int line, NodeList& list) {
    // Bounds the recursion. Each {{else if}} adds a level, because it is parsed as a nested call
    // before this one is finished: an {{if}} with three of them uses four levels.
    if (++nesting_ > kMaxNesting) return fail(line, "structures nested too deeply");
    const bool range = word == "range";
    const size_t mark = vars_.size();
    Node n = make_node(range          ? NodeKind::Range
                       : word == "if" ? NodeKind::If
                                      : NodeKind::With,
                       line);
    if (!parse_pipeline(n.pipe, line, word, range)) return false;
    if (range) ++loops_;
    // Taken after the pipeline, so the variables it declares survive the cut at the end of the
    // body and are visible in the else part too. After {{with $x := .A}}, both parts see $x, but
    // variables declared in the body are gone.
    size_t inner = vars_.size();
    End e = parse_list(n.body, false);
    vars_.resize(inner);
    // Lowered before the else part is parsed: a {{break}} there belongs to an outer {{range}}, or
    // is an error if there is none.
    if (range) --loops_;
    if (!err_.empty()) return false;
    if (e == End::Eof)
      return fail(line, "unexpected end of file: {{" + std::string(word) + "}} has no {{end}}");
    if (e == End::ElseIf) {
      if (word != "if") return fail(line, "{{else if}} in {{" + std::string(word) + "}}");
      NodeList alt;
      // The nested call consumes the shared {{end}}, so no further list is parsed here.
      if (!control("if", peek().line, alt)) return false;
      n.alt = std::move(alt);
    } else if (e == End::Else) {
      e = parse_list(n.alt, false);
      vars_.resize(inner);
      if (!err_.empty()) return false;
      if (e == End::Eof)
        return fail(line, "unexpected end of file: {{" + std::string(word) + "}} has no {{end}}");
      if (e != End::End)
        return fail(line, "{{" + std::string(word) + "}} has more than one {{else}}");
    }
    // Drops the pipeline's own variables as well, freeing their slots for whatever follows the
    // structure.
    vars_.resize(mark);
    --nesting_;
    list.push_back(std::move(n));
    return true;
  }

  bool template_name(int line, const char* what, std::string_view& name) {
    if (!lex_error()) return false;
    const Token& t = next();
    // The name must be a literal, so {{template .X}} is rejected. Whether a template of that name
    // exists isn't checked at this point.
    if (t.kind != Tok::String)
      return fail(line, std::string("{{") + what + "}} needs a quoted template name");
    name = t.text;
    return true;
  }

  // Parses the body of a definition into a new tree of its own, with its own variables.
  bool definition_body(std::string_view name, int line, const char* what) {
    auto def = std::make_shared<Tree>();
    def->name = name;
    def->file = file_;
    def->line = line;
    Tree* saved_tree = tree_;
    // The definition can't see the variables around it. The enclosing tree, variables and loop
    // count are put back before any error is examined, and the nesting count carries on so that
    // the depth limit covers nested blocks too.
    auto saved_vars = std::move(vars_);
    int saved_loops = loops_;
    begin_tree(def.get());
    End e = parse_list(def->root, false);
    tree_ = saved_tree;
    vars_ = std::move(saved_vars);
    loops_ = saved_loops;
    if (!err_.empty()) return false;
    if (e == End::Eof)
      return fail(line, std::string("unexpected end of file: {{") + what + "}} has no {{end}}");
    if (e != End::End) return fail(line, std::string("unexpected {{else}} in {{") + what + "}}");
    finish_tree(def.get());
    // Added once its body is complete, so a block nested in another body comes before the one that
    // contains it.
    out_.push_back(std::move(def));
    return true;
  }

  bool define(int line) {
    std::string_view name;
    if (!template_name(line, "define", name) || !expect_close("{{define}}")) return false;
    return definition_body(name, line, "define");
  }

  bool call(std::string_view word, int line, NodeList& list) {
    const char* what = word == "block" ? "block" : "template";
    std::string_view name;
    if (!template_name(line, what, name)) return false;
    // The call node is numbered in the enclosing tree, before a block's body switches to its own
    // tree.
    Node n = make_node(NodeKind::Call, line);
    n.text = name;
    if (!lex_error()) return false;
    if (peek().kind != Tok::Close) {
      if (!parse_pipeline(n.pipe, line, what, false)) return false;
    } else {
      // Consumes the closing delimiter; no commands are added to the pipeline when no data is
      // given. In the other branch parse_pipeline consumes it.
      next();
    }
    // A block is a definition plus a call at the same place: the body becomes a separate tree and
    // the call node goes into the current list.
    if (word == "block") {
      if (++nesting_ > kMaxNesting) return fail(line, "structures nested too deeply");
      if (!definition_body(name, line, "block")) return false;
      --nesting_;
    }
    list.push_back(std::move(n));
    return true;
  }

  // --- pipelines ---
  // Parses "[decls] command | command ..." up to the closing delimiter (or, for a parenthesised
  // pipeline, the closing parenthesis, when `paren` is set).
  bool parse_pipeline(Pipeline& p, int line, std::string_view what, bool range,
                      bool paren = false) {
    p.line = line;
    std::vector<std::string_view> names;
    // Declarations: $x := / $x = / $i, $e := (range only).
    if (!paren && peek().kind == Tok::Var) {
      // A leading variable may begin a declaration or just be a value, as in {{$x.A}}. The
      // position is saved so the tokens can be read again as a command if no ":=" or "=" follows.
      size_t save = pos_;
      std::vector<std::string_view> found;
      found.push_back(next().text);
      bool ok = false;
      if (peek().kind == Tok::Comma && range) {
        next();
        if (peek().kind == Tok::Var) {
          found.push_back(next().text);
        } else {
          fail(line, "expected a variable after \",\" in {{range}}");
          return false;
        }
      }
      if (peek().kind == Tok::Declare || peek().kind == Tok::Assign) {
        p.assign = next().kind == Tok::Assign;
        ok = true;
      } else if (found.size() == 2) {
        fail(line, "expected \":=\" after the variables of {{range}}");
        return false;
      }
      if (ok) {
        for (const auto& n : found) {
          // "$" has an empty name. Declaring it would add a second empty entry that hides slot 0
          // in later lookups.
          if (n.empty()) {
            fail(line, "can't declare or assign \"$\"");
            return false;
          }
        }
        names = std::move(found);
      } else {
        pos_ = save;
      }
    }
    for (;;) {
      if (!lex_error()) return false;
      Command c;
      if (!parse_command(line, c, paren, what)) return false;
      p.cmds.push_back(std::move(c));
      if (!lex_error()) return false;
      const Token& t = next();
      if (t.kind == Tok::Pipe) continue;
      // The terminator is consumed here. A "}}" inside parentheses also ends the command parser,
      // but is then reported as unexpected.
      if (paren ? t.kind == Tok::RParen : t.kind == Tok::Close) break;
      fail(t.line, "unexpected " + describe(t) + " in " + std::string(what));
      return false;
    }
    if (!check_commands(line, p)) return false;
    // Literal values are built once at parse time. Literals inside parentheses are already done,
    // since the nested pipeline went through this same loop.
    for (auto& c : p.cmds) {
      for (auto& a : c.args) {
        switch (a.kind) {
          case ArgKind::Text:
            a.lit = Value::text(std::string(a.text));
            break;
          case ArgKind::Int:
            a.lit = Value::integer(a.i);
            break;
          case ArgKind::Uint:
            a.lit = Value::unsigned_integer(a.u);
            break;
          case ArgKind::Bool:
            a.lit = Value::boolean(a.i != 0);
            break;
          default:
            break;
        }
      }
    }
    // The new variables come into scope after their own pipeline.
    for (const auto& n : names) {
      // Doing this last means {{$x := $x}} reads the outer $x on the right, and fails if there is
      // none. Slots are stored in the order written, so $i comes before $e.
      int slot;
      if (p.assign) {
        slot = lookup(n);
        if (slot < 0) {
          fail(line, "undefined variable \"$" + std::string(n) + "\"");
          return false;
        }
      } else {
        slot = declare(n);
      }
      p.decls.push_back(slot);
    }
    return true;
  }

  bool check_commands(int line, const Pipeline& p) {
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      const Command& c = p.cmds[i];
      // Safe to index because parse_command refuses a command without arguments.
      const Arg& first = c.args[0];
      int piped = i > 0 ? 1 : 0;
      if (first.kind != ArgKind::Func) {
        if (c.args.size() > 1) return fail(line, "can't give an argument to a non-function");
        if (piped) return fail(line, "can't pipe a value into a non-function");
        if (first.kind == ArgKind::Nil && p.cmds.size() == 1)
          return fail(line, "nil is not a command");
        continue;
      }
      const FuncInfo* f = nullptr;
      // Always finds a row, as the enum value came from this table through find_func.
      for (const auto& fi : kFuncs)
        if (fi.func == first.func) f = &fi;
      // The function itself is an argument entry, so it is subtracted and a piped value added.
      // {{.A | printf "%s"}} has two entries in its second command: 2 - 1 + 1 = 2 arguments.
      int n = static_cast<int>(c.args.size()) - 1 + piped;
      if (n < f->min_args || (f->max_args >= 0 && n > f->max_args)) {
        // Words the limits by their shape: "1" for not, "at least 1" for printf, "1 to 4" for
        // slice.
        std::string want = f->max_args == f->min_args ? std::to_string(f->min_args)
                           : f->max_args < 0
                               ? "at least " + std::to_string(f->min_args)
                               : std::to_string(f->min_args) + " to " + std::to_string(f->max_args);
        return fail(line, std::string("wrong number of arguments for ") + f->name + ": want " +
                              want + ", got " + std::to_string(n));
      }
    }
    return true;
  }

  bool parse_command(int line, Command& c, bool paren, std::string_view what) {
    for (;;) {
      if (!lex_error()) return false;
      const Token& t = peek();
      // The terminator is left for parse_pipeline, which decides whether it fits.
      if (t.kind == Tok::Pipe || t.kind == Tok::Close || (paren && t.kind == Tok::RParen)) break;
      if (t.kind == Tok::Eof) return fail(line, "unclosed action");
      // Adjacent operands need white space between them, so "a".B is an error: strings take no
      // field chain. A stray ")" is let through to get the operand parser's message instead.
      if (!c.args.empty() && !t.space_before && t.kind != Tok::RParen)
        return fail(t.line, "missing space before " + describe(t));
      Arg a;
      if (!parse_operand(line, a, c.args.empty())) return false;
      c.args.push_back(std::move(a));
    }
    if (c.args.empty()) return fail(line, "missing value for " + std::string(what));
    return true;
  }

  // A field chain right after an operand: .A.B
  bool parse_chain(Arg& a) {
    while (peek().kind == Tok::Field && !peek().space_before) a.fields.push_back(next().text);
    return true;
  }

  bool parse_operand(int line, Arg& a, bool first) {
    const Token& t = next();
    switch (t.kind) {
      case Tok::Dot:
        a.kind = ArgKind::Dot;
        // A field directly after a lone dot, as in "..A", is refused; ". .A" is two operands.
        if (peek().kind == Tok::Field && !peek().space_before)
          return fail(t.line, "unexpected \".\" before a field");
        return true;
      case Tok::Field:
        a.kind = ArgKind::Field;
        a.fields.push_back(t.text);
        return parse_chain(a);
      case Tok::Var: {
        int slot = lookup(t.text);
        if (slot < 0) return fail(t.line, "undefined variable \"$" + std::string(t.text) + "\"");
        a.kind = ArgKind::Variable;
        a.slot = slot;
        return parse_chain(a);
      }
      case Tok::String:
        a.kind = ArgKind::Text;
        a.text = t.text;
        return true;
      case Tok::Number:
        return number(t, a);
      case Tok::LParen: {
        if (++nesting_ > kMaxNesting) return fail(t.line, "parentheses nested too deeply");
        a.kind = ArgKind::Pipe;
        a.pipe = std::make_shared<Pipeline>();
        if (!parse_pipeline(*a.pipe, line, "parenthesised pipeline", false, true)) return false;
        --nesting_;
        return parse_chain(a);
      }
      case Tok::Ident: {
        if (t.text == "true" || t.text == "false") {
          a.kind = ArgKind::Bool;
          a.i = t.text == "true";
          return true;
        }
        if (t.text == "nil") {
          a.kind = ArgKind::Nil;
          return true;
        }
        if (is_keyword(t.text))
          return fail(t.line, "unexpected keyword \"" + std::string(t.text) + "\" in command");
        const FuncInfo* f = find_func(t.text);
        if (!f) return fail(t.line, "function \"" + std::string(t.text) + "\" not defined");
        // Functions take their arguments from the rest of the command, so a nested call needs
        // parentheses: {{not (eq .A 1)}}, not {{not eq .A 1}}.
        if (!first)
          return fail(t.line, "function \"" + std::string(t.text) +
                                  "\" used as an argument; put it in parentheses");
        a.kind = ArgKind::Func;
        a.func = f->func;
        return true;
      }
      default:
        return fail(t.line, "unexpected " + describe(t) + " in operand");
    }
  }

  bool number(const Token& t, Arg& a) {
    std::string_view s = t.text;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // Needs a digit position after the prefix: a bare "0x" stays decimal, parsing stops at the
    // "x", and it is reported as bad syntax.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    // Gives "1.5" and "1e5" a clearer message than bad syntax. Hexadecimal is excluded because "e"
    // is a digit there, as in 0x1e.
    if (base == 10 && s.find_first_of(".eE") != std::string_view::npos &&
        s.find_first_not_of("0123456789.eE+-") == std::string_view::npos)
      return fail(t.line, "floating-point numbers are not supported: " + std::string(t.text));
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
    // On overflow from_chars still moves past all the digits, so this test catches only malformed
    // text and the range test below gets the rest. A second sign, as in "--5", stops here because
    // unsigned parsing accepts no minus.
    if (s.empty() || p != s.data() + s.size())
      return fail(t.line, "bad number syntax: " + std::string(t.text));
    if (ec == std::errc::result_out_of_range)
      return fail(t.line, "number out of range: " + std::string(t.text));
    if (neg) {
      // The negative range reaches one further than the positive: 9223372036854775808 is allowed
      // after a minus. That value is mapped to INT64_MIN directly, because its magnitude doesn't
      // fit in a signed 64-bit integer.
      if (u > static_cast<std::uint64_t>(INT64_MAX) + 1)
        return fail(t.line, "number out of range: " + std::string(t.text));
      a.kind = ArgKind::Int;
      a.i = u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                           : -static_cast<std::int64_t>(u);
    } else if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      a.kind = ArgKind::Int;
      a.i = static_cast<std::int64_t>(u);
    } else {
      // Positive values above INT64_MAX, from 9223372036854775808 up to the unsigned 64-bit
      // maximum, are kept as unsigned.
      a.kind = ArgKind::Uint;
      a.u = u;
    }
    return true;
  }

  const std::string& file_;
  std::vector<Token> t_;
  std::deque<std::string>& made_;
  size_t pos_ = 0;
  std::vector<std::shared_ptr<Tree>>& out_;
  Tree* tree_ = nullptr;
  // Names in scope for the current tree; a name's index is its frame slot. Scopes end by shrinking
  // the vector.
  std::vector<std::string_view> vars_;
  int loops_ = 0;
  // Shared by structures, blocks and parentheses, so mixing them can't exceed the one limit on
  // recursion.
  int nesting_ = 0;
  std::string err_;
};

}  // namespace

// `text` and `made` must outlive the trees, and `made` must keep its strings in place. It can be
// the same deque that holds `text`, as in the set builder, since adding at the end of a deque
// leaves references to its elements valid.
std::string parse_file(const std::string& file, std::string_view text,
                       std::deque<std::string>& made, std::vector<std::shared_ptr<Tree>>& trees) {
  return Parser(file, lex(text, made), made, trees).run();
}

}  // namespace htmltemplate::internal
