// htmltemplate: text templates for HTML pages whose printed values are escaped for the place in
// the page where each one stands (text, attribute, URL, script, style sheet).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace htmltemplate {

class Value;
using List = std::vector<Value>;
using Field = std::pair<std::string, Value>;
using Record = std::vector<Field>;

// A data value: null, boolean, signed or unsigned integer, text (bytes), list, or record (named
// fields in order). Lists and records are immutable and shared, so copies are cheap and one value
// may be read by many threads at once.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Text, List, Record };

  Value() = default;  // null
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value text(std::string s);
  static Value list(List items);
  static Value record(Record fields);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  std::int64_t as_int() const { return std::get<2>(v_); }
  std::uint64_t as_uint() const { return std::get<3>(v_); }
  const std::string& as_text() const { return std::get<4>(v_); }
  const List& as_list() const { return *std::get<5>(v_); }
  const Record& as_record() const { return *std::get<6>(v_); }
  // The field of a record by name; nullptr when this is no record or it lacks the field.
  const Value* field(std::string_view name) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Record>>
      v_;
};

// Where a page goes. write() returns false when the sink failed (the client has gone); execution
// then stops with an error.
struct Writer {
  virtual ~Writer() = default;
  virtual bool write(std::string_view bytes) = 0;
};

namespace internal {
struct SetData;
struct SetAccess;
}  // namespace internal

// A parsed set of named templates. Immutable; may be executed by many threads at once.
class Set {
 public:
  const std::string& name() const;                 // the base name of the first file
  bool has(std::string_view template_name) const;  // whether a template of that name exists

 private:
  friend struct internal::SetAccess;
  std::shared_ptr<const internal::SetData> data_;
};

struct ParseResult {
  std::optional<Set> set;  // empty when parsing failed
  std::string error;       // the first error, naming the file and the reason
};

// One template file held in memory: its path (whose base name names it) and its text.
struct Source {
  std::string path;
  std::string text;
};

// Reads and parses the files in order into one new set named after the first file's base name.
// Each file's top-level text becomes the template of its base name; the templates it defines by
// name are added. A later definition replaces an earlier one unless it is empty (only white space
// and comments); a name defined twice with content in one file is an error.
ParseResult parse_files(const std::vector<std::string>& paths);
ParseResult parse_sources(const std::vector<Source>& sources);

// Executes the template `name` of `set` with `data` into `out`. Returns an error text naming the
// template and line, or "" on success. When the template or one it calls is missing, or the
// escaping can't be worked out (the page must end in HTML text), nothing is written; an error
// while rendering keeps what was written before it.
std::string execute(const Set& set, std::string_view name, const Value& data, Writer& out);

}  // namespace htmltemplate
