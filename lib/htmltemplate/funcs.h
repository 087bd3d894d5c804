// Values during execution and the built-in functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "htmltemplate/htmltemplate.h"
#include "htmltemplate/tree.h"

namespace htmltemplate::internal {

// A value during execution: a pointer to a value that lives at least as long as the Val, either
// in the data the template was executed with (which outlives the execution) or in the owned value
// that `own` keeps alive (a function's result, or a part of one). Copies are cheap either way.
struct Val {
  const Value* p = nullptr;  // nullptr: null
  std::shared_ptr<const Value> own;

  const Value& get() const { return p ? *p : null_value(); }
  static const Value& null_value() {
    static const Value kNull;
    return kNull;
  }
  static Val borrow(const Value& v) {
    Val x;
    x.p = &v;
    return x;
  }
  static Val make(Value v) {
    Val x;
    x.own = std::make_shared<const Value>(std::move(v));
    x.p = x.own.get();
    return x;
  }
  static Val boolean(bool b) {
    static const Value kTrue = Value::boolean(true), kFalse = Value::boolean(false);
    return borrow(b ? kTrue : kFalse);
  }
  // A part of this value (an item or a field), kept alive by the same owner.
  Val part(const Value& v) const {
    Val x;
    x.p = &v;
    x.own = own;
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
