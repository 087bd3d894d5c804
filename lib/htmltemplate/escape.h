// The escaper pass: before anything is written, works out the page context at every action of
// the executed template and of every template it calls, and records how each printed value is
// escaped. A template called from several contexts gets one instance per context.
#pragma once

#include <string>
#include <vector>

#include "htmltemplate/escapers.h"
#include "htmltemplate/tree.h"

namespace htmltemplate::internal {

struct NodeInfo {
  Escaping esc;  // Print: how its value is escaped
  int aux = -1;  // Text: index of its replacement text (-1: as it stands); Call: callee instance
};

struct Instance {
  const Tree* tree = nullptr;
  std::vector<NodeInfo> nodes;  // by node id
};

struct Plan {
  std::vector<Instance> instances;  // instances[0] is the executed template
  std::vector<std::string> texts;   // template text as written, where that differs
};

// Fills `plan` for `root`, which starts and must end in HTML text. Returns an error text or "".
std::string analyse(const SetData& set, const Tree& root, Plan& plan);

}  // namespace htmltemplate::internal
