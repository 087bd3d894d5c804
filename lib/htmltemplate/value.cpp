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
  // Field names are short: a plain loop beats a call to memcmp per field, and most names differ
  // in their length or first byte.
  const size_t len = name.size();
  const char first = len ? name[0] : '\0';
  for (const auto& [n, v] : as_record()) {
    if (n.size() != len || (len && n[0] != first)) continue;
    size_t i = 1;
    while (i < len && n[i] == name[i]) ++i;
    if (i >= len) return &v;
  }
  return nullptr;
}

}  // namespace htmltemplate
