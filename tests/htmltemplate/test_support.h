// Shared by the template engine's tests: a writer that keeps the page, host-like data, and
// one-call rendering.
#pragma once

#include <string>
#include <vector>

#include "htmltemplate/htmltemplate.h"

namespace htmltemplate::testing {

// Keeps what was written; fails every write after `fail_after` successful ones (-1: never).
struct PageWriter : Writer {
  std::string page;
  int writes = 0;
  int fail_after = -1;
  bool write(std::string_view bytes) override {
    if (fail_after >= 0 && writes >= fail_after) return false;
    ++writes;
    page += bytes;
    return true;
  }
};

inline Value host(std::uint16_t id, std::string name, std::string ip, std::string mac,
                  std::string hw, std::string date, std::uint16_t known) {
  return Value::record({{"Id", Value::unsigned_integer(id)},
                        {"Name", Value::text(std::move(name))},
                        {"Ip", Value::text(std::move(ip))},
                        {"Mac", Value::text(std::move(mac))},
                        {"Hw", Value::text(std::move(hw))},
                        {"Date", Value::text(std::move(date))},
                        {"Known", Value::unsigned_integer(known)}});
}

// Two hosts as a scan finds them.
inline Value two_hosts() {
  return Value::list({host(0, "", "192.0.2.2", "00:50:c2:92:a0:01", "Rohde&Schwarz Topex SA",
                           "2024-03-05 14:07:09", 0),
                      host(0, "", "192.0.2.3", "02:00:00:00:00:04",
                           "(Unknown: locally administered)", "2024-03-05 14:07:09", 0)});
}

struct Rendered {
  std::string page;
  std::string error;  // the parse error or the execution error
  int writes = 0;
};

inline Rendered render(const std::vector<Source>& files, std::string_view name, const Value& data) {
  Rendered r;
  ParseResult p = parse_sources(files);
  if (!p.set) {
    r.error = p.error;
    return r;
  }
  PageWriter w;
  r.error = execute(*p.set, name, data, w);
  r.page = w.page;
  r.writes = w.writes;
  return r;
}

// One template text, file "t.html", executed as itself.
inline Rendered render(std::string text, const Value& data = Value()) {
  return render({{"t.html", std::move(text)}}, "t.html", data);
}

}  // namespace htmltemplate::testing
