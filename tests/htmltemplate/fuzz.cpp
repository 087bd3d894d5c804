// Fuzz target: template text (up to three files, split at 0xFF bytes) parsed into a set and
// executed with host-like data. Must neither crash nor hang; execution is bounded in steps, so an
// exponential template fails rather than running for ages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "htmltemplate/exec.h"
#include "htmltemplate/htmltemplate.h"

namespace {

using htmltemplate::Value;

Value host(std::uint16_t id, const char* ip, const char* hw) {
  return Value::record({{"Id", Value::unsigned_integer(id)},
                        {"Name", Value::text("")},
                        {"Ip", Value::text(ip)},
                        {"Mac", Value::text("00:50:c2:92:a0:01")},
                        {"Hw", Value::text(hw)},
                        {"Date", Value::text("2024-03-05 14:07:09")},
                        {"Known", Value::unsigned_integer(0)}});
}

const Value& hosts() {
  static const Value v = Value::list({
      host(0, "192.0.2.2", "Rohde&Schwarz Topex SA"),
      host(1, "\"><script>alert(1)</script>", "javascript:alert(1)"),
      host(65535, "</style></script>\xe2\x80\xa8", std::string("a\0b'\"\\`", 7).c_str()),
  });
  return v;
}

// Accepts every write until `budget` bytes, then fails, as a client that goes away would.
struct Sink : htmltemplate::Writer {
  size_t budget;
  explicit Sink(size_t b) : budget(b) {}
  bool write(std::string_view bytes) override {
    if (bytes.size() > budget) return false;
    budget -= bytes.size();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char* const kNames[] = {"templates/index.html", "templates/header.html",
                                       "x/extra.html"};
  std::vector<htmltemplate::Source> files;
  size_t at = 0;
  for (int f = 0; f < 3; ++f) {
    size_t end = f == 2 ? std::string::npos : text.find('\xff', at);
    files.push_back(
        {kNames[f], text.substr(at, end == std::string::npos ? std::string::npos : end - at)});
    if (end == std::string::npos) break;
    at = end + 1;
  }
  auto parsed = htmltemplate::parse_sources(files);
  if (!parsed.set) return 0;
  const Value data_values[] = {hosts(), Value(), Value::text("<b>\"x\"</b>"), hosts().as_list()[1]};
  const Value& d = data_values[flags & 3];
  Sink sink((flags & 4) ? 64 : 1 << 20);
  for (const char* name : {"index", "index.html", "header.html", "extra.html"}) {
    if (parsed.set->has(name))
      htmltemplate::internal::execute_bounded(*parsed.set, name, d, sink, 20000);
  }
  return 0;
}
