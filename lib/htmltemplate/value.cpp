#include "htmltemplate/htmltemplate.h"

namespace htmltemplate {

Value Value::boolean(bool b) {
  Value v;
  v.v_.emplace<1>(b);
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.v_.emplace<2>(i);
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.v_.emplace<3>(u);
  return v;
}

Value Value::text(std::string s) {
  Value v;
  v.v_.emplace<4>(std::move(s));
  return v;
}

Value Value::list(List items) {
  Value v;
  v.v_.emplace<5>(std::make_shared<const List>(std::move(items)));
  return v;
}

Value Value::record(Record fields) {
  Value v;
  v.v_.emplace<6>(std::make_shared<const Record>(std::move(fields)));
  return v;
}

const Value* Value::field(std::string_view name) const {
  if (kind() != Kind::Record) return nullptr;
  // Field names are short: a plain loop beats a call to memcmp per field.
  for (const auto& [n, v] : as_record()) {
    if (n.size() != name.size()) continue;
    size_t i = 0;
    while (i < n.size() && n[i] == name[i]) ++i;
    if (i == n.size()) return &v;
  }
  return nullptr;
}

}  // namespace htmltemplate
