// Any tool output parses without a fault; the list matches an independent count of device lines
// and the line built from it has the record form.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arpscan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::string stamp = "2024-03-05 14:07:09";
  std::vector<arpview::Host> hosts = arpview::internal::parse_output(input, stamp);

  size_t lines = 0, devices = 0, start = 0;
  for (;;) {
    size_t end = input.find('\n', start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? end : end - start);
    ++lines;
    if (std::count(line.begin(), line.end(), '\t') >= 2) ++devices;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (hosts.size() > lines || hosts.size() != devices) std::abort();

  size_t fields = 0;
  for (const arpview::Host& h : hosts) {
    for (const std::string* f : {&h.Ip, &h.Mac, &h.Hw}) {
      if (f->find_first_of("\t\n") != std::string::npos) std::abort();
      fields += f->size();
    }
    if (h.Id != 0 || h.Known != 0 || !h.Name.empty() || h.Date != stamp) std::abort();
  }
  std::string line = arpview::host_list_line(hosts);
  const size_t per_record = 10 + stamp.size();  // "{0", six blanks, "0}" and the stamp
  size_t want = 3 + fields + hosts.size() * per_record + (hosts.empty() ? 0 : hosts.size() - 1);
  if (line.size() != want || line.front() != '[' || line.substr(line.size() - 2) != "]\n") {
    std::abort();
  }
  return 0;
}
