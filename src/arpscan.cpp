#include "arpscan.h"

#include <charconv>
#include <cstring>

#include "process/process.h"
#include "textio/textio.h"

namespace arpview {
namespace {

// The fields of one line: the first three TAB-separated pieces, or nothing when the line has
// fewer than three fields (such a line is no device line and gives no record).
struct Fields {
  std::string_view ip, mac, hw;
  bool device = false;
};

Fields cut_fields(std::string_view line) {
  Fields f;
  const char* begin = line.data();
  const char* end = begin + line.size();
  const char* tab1 = static_cast<const char*>(std::memchr(begin, '\t', line.size()));
  if (tab1 == nullptr) return f;
  const char* tab2 = static_cast<const char*>(std::memchr(tab1 + 1, '\t', end - tab1 - 1));
  if (tab2 == nullptr) return f;
  const char* tab3 = static_cast<const char*>(std::memchr(tab2 + 1, '\t', end - tab2 - 1));
  if (tab3 == nullptr) tab3 = end;
  f.ip = std::string_view(begin, tab1 - begin);
  f.mac = std::string_view(tab1 + 1, tab2 - tab1 - 1);
  f.hw = std::string_view(tab2 + 1, tab3 - tab2 - 1);
  f.device = true;
  return f;
}

// Calls `each(line)` for every line of `output` cut at LF; n LFs give n + 1 lines.
template <typename Each>
void for_each_line(std::string_view output, Each&& each) {
  const char* pos = output.data();
  const char* end = pos + output.size();
  for (;;) {
    const char* lf = static_cast<const char*>(std::memchr(pos, '\n', end - pos));
    if (lf == nullptr) {
      each(std::string_view(pos, end - pos));
      return;
    }
    each(std::string_view(pos, lf - pos));
    pos = lf + 1;
  }
}

// The number of records the output gives, so the list is allocated once.
size_t count_devices(std::string_view output) {
  size_t count = 0;
  if (output.empty()) return 0;
  for_each_line(output, [&](std::string_view line) {
    if (!line.empty() && cut_fields(line).device) ++count;
  });
  return count;
}

std::vector<Host> parse_counted(std::string_view output, size_t devices, const std::string& stamp) {
  std::vector<Host> hosts;
  hosts.reserve(devices);
  if (devices == 0) return hosts;
  for_each_line(output, [&](std::string_view line) {
    if (line.empty()) return;
    Fields f = cut_fields(line);
    if (!f.device) return;
    Host& h = hosts.emplace_back();
    h.Ip.assign(f.ip);
    h.Mac.assign(f.mac);
    h.Hw.assign(f.hw);
    h.Date = stamp;
  });
  return hosts;
}

void append_number(std::string& line, std::uint16_t n) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  line.append(digits, end);
}

}  // namespace

namespace internal {

std::vector<Host> parse_output(std::string_view output, const std::string& stamp) {
  return parse_counted(output, count_devices(output), stamp);
}

}  // namespace internal

std::string scan_iface(const std::string& iface) {
  process::Result run = process::run("arp-scan", {"-glNx", "-I", iface});
  if (!run.error.empty()) textio::fatal(run.error);
  return std::move(run.output);
}

std::vector<Host> parse_output(std::string_view output) {
  // The lines are cut (and counted) first; the one stamp is read before the first line is used.
  const size_t devices = count_devices(output);
  const std::string stamp = textio::scan_stamp();
  return parse_counted(output, devices, stamp);
}

std::string host_list_line(const std::vector<Host>& hosts) {
  // "{" + 5 digits + blank + ... : two numbers of at most 5 digits, 6 blanks, braces, separator.
  size_t size = 3;
  for (const Host& h : hosts) {
    size += 1 + 2 + 5 + 5 + 6 + h.Name.size() + h.Ip.size() + h.Mac.size() + h.Hw.size() +
            h.Date.size();
  }
  std::string line;
  line.reserve(size);
  line += '[';
  bool first = true;
  for (const Host& h : hosts) {
    if (!first) line += ' ';
    first = false;
    line += '{';
    append_number(line, h.Id);
    line += ' ';
    line += h.Name;
    line += ' ';
    line += h.Ip;
    line += ' ';
    line += h.Mac;
    line += ' ';
    line += h.Hw;
    line += ' ';
    line += h.Date;
    line += ' ';
    append_number(line, h.Known);
    line += '}';
  }
  line += "]\n";
  return line;
}

void print_hosts(const std::vector<Host>& hosts) {
  textio::print(host_list_line(hosts));
}

}  // namespace arpview
