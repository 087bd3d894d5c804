// The parse tree: a few plain node types shared by the parser, the escaper and the executor.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "htmltemplate/htmltemplate.h"

namespace htmltemplate::internal {

// Recursion bounds, so that hostile template text can't exhaust the stack: the nesting of
// control structures and parentheses in one template, and the depth of nested lists and template
// calls while escaping and executing.
inline constexpr int kMaxNesting = 500;
inline constexpr int kMaxDepth = 1000;

enum class Func : std::uint8_t {
  None,
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Print,
  Println,
  Printf,
};

struct Pipeline;

enum class ArgKind : std::uint8_t { Dot, Field, Variable, Text, Int, Uint, Bool, Nil, Pipe, Func };

// One operand of a command. A field chain (`fields`) may follow a variable, the dot or a
// parenthesised pipeline. Its texts are parts of the set's texts.
struct Arg {
  ArgKind kind = ArgKind::Nil;
  Func func = Func::None;  // Func: which function
  std::string_view text;   // Text: the literal
  std::int64_t i = 0;      // Int; Bool (0 or 1)
  std::uint64_t u = 0;     // Uint
  int slot = 0;            // Variable: its slot in the template's frame
  std::vector<std::string_view> fields;
  std::shared_ptr<Pipeline> pipe;  // Pipe
  Value lit;                       // Text, Int, Uint, Bool, Nil: the value itself
};

// A function call (args[0] is the function) or a single operand.
struct Command {
  std::vector<Arg> args;
};

struct Pipeline {
  int line = 0;
  std::vector<int> decls;  // slots declared (`:=`) or assigned (`=`), in order
  bool assign = false;
  std::vector<Command> cmds;
};

enum class NodeKind : std::uint8_t { Text, Print, If, With, Range, Call, Break, Continue };

struct Node;
using NodeList = std::vector<Node>;

struct Node {
  NodeKind kind = NodeKind::Text;
  int line = 0;
  int id = 0;             // numbers the nodes of one template, for the escaper's side tables
  std::string_view text;  // Text: the bytes; Call: the callee's name (in SetData::texts)
  Pipeline pipe;  // Print, If, With, Range, Call (without commands for a Call that has none)
  NodeList body;  // If, With, Range
  NodeList alt;   // the {{else}} part
};

// One named template.
struct Tree {
  std::string name;
  std::string file;  // base name of the file it came from, for messages
  int line = 1;      // where its definition starts
  NodeList root;
  int node_count = 0;
  int slots = 1;      // frame size: slot 0 is `$`
  bool empty = true;  // only white space (and comments)
};

struct SetData {
  // The files' texts and the texts made while parsing them, which the nodes' texts are parts of.
  // Declared first, so that they go last.
  std::deque<std::string> texts;
  std::string name;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> templates;
};

struct SetAccess {
  static const SetData* data(const Set& s) { return s.data_.get(); }
  static Set make(std::shared_ptr<const SetData> d) {
    Set s;
    s.data_ = std::move(d);
    return s;
  }
};

// Parses one file's text. On success `trees` holds its named definitions in the order they end,
// then its top-level template (named `file`); on failure returns the error text. The trees' texts
// are parts of `text` and of the texts added to `made`: both must outlive the trees.
std::string parse_file(const std::string& file, std::string_view text,
                       std::deque<std::string>& made, std::vector<std::shared_ptr<Tree>>& trees);

}  // namespace htmltemplate::internal
