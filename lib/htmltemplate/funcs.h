// Values during execution and the built-in functions.
#pragma once

#include <string>
#include <vector>

#include "htmltemplate/htmltemplate.h"
#include "htmltemplate/tree.h"

namespace htmltemplate::internal {

// A value during execution: either borrowed from the data the template was executed with (which
// outlives the execution) or owned. Borrowing keeps field access free of copies.
struct Val {
  const Value* p = nullptr;
  Value own;
  const Value& get() const { return p ? *p : own; }
  static Val borrow(const Value& v) {
    Val x;
    x.p = &v;
    return x;
  }
  static Val make(Value v) {
    Val x;
    x.own = std::move(v);
    return x;
  }
};

// The truth of a value: false, 0, "", an empty list and null are false.
bool truth(const Value& v);

// The name of a value's kind for messages ("text", "list", ...).
const char* kind_name(const Value& v);

// Calls a built-in function other than and/or (which the executor runs itself, to stop early).
// Returns an error text, or "" with the result in `out`.
std::string call_builtin(Func f, std::vector<Val>& args, Val& out);

}  // namespace htmltemplate::internal
