#include "arpscan.h"

#include <algorithm>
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
  if (output.empty()) return each(output);  // a view of nothing may have no address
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

// The number of lines: n LFs give n + 1 lines.
size_t count_lines(std::string_view output) {
  size_t lines = 1;
  if (output.empty()) return lines;
  const char* pos = output.data();
  const char* end = pos + output.size();
  while ((pos = static_cast<const char*>(std::memchr(pos, '\n', end - pos))) != nullptr) {
    ++lines;
    ++pos;
  }
  return lines;
}

std::vector<Host> parse_lines(std::string_view output, size_t lines, const std::string& stamp) {
  std::vector<Host> hosts;
  // A record needs two TABs and all but the last an LF, so this bounds the count; capacity that
  // is never filled is never touched either.
  hosts.reserve(std::min(lines, (output.size() + 1) / 3));
  for_each_line(output, [&](std::string_view line) {
    if (line.empty()) return;
    Fields f = cut_fields(line);
    if (!f.device) return;
    // Each text is built at its own size and moved in (assigning into an empty string would
    // allocate at least twice the short-string capacity).
    Host& h = hosts.emplace_back();
    h.Ip = std::string(f.ip);
    h.Mac = std::string(f.mac);
    h.Hw = std::string(f.hw);
    h.Date = std::string(stamp);
  });
  return hosts;
}

size_t digits(std::uint16_t n) {
  return n >= 10000 ? 5 : n >= 1000 ? 4 : n >= 100 ? 3 : n >= 10 ? 2 : 1;
}

char* put_number(char* at, std::uint16_t n) {
  return std::to_chars(at, at + 5, n).ptr;
}

char* put_text(char* at, const std::string& text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The failing tool's own words on standard error, whole lines only, each line in one write. A tail
// that was cut may begin inside a line, which is left out.
void show_tool_stderr(std::string_view text, bool cut) {
  constexpr auto npos = std::string_view::npos;
  if (cut) {
    static_assert(process::kStderrTail == 16 * 1024);
    const size_t lf = text.find('\n');
    text = lf == npos ? std::string_view() : text.substr(lf + 1);
    textio::log_line("arp-scan wrote more than 16 KiB to standard error; its last lines follow");
  }
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string line(text.substr(0, lf));
    line += '\n';
    textio::print_error(line);
    text.remove_prefix(lf == npos ? text.size() : lf + 1);
  }
}

}  // namespace

namespace internal {

std::vector<Host> parse_output(std::string_view output, const std::string& stamp) {
  return parse_lines(output, count_lines(output), stamp);
}

}  // namespace internal

std::string scan_iface(const std::string& iface) {
  process::Result run = process::run("arp-scan", {"-glNx", "-I", iface});
  if (!run.error.empty()) {
    // What the tool says (no such interface, no rights) is what tells the operator why.
    show_tool_stderr(run.stderr_tail, run.stderr_cut);
    textio::fatal(run.error);
  }
  return std::move(run.output);
}

std::vector<Host> parse_output(std::string_view output) {
  // The lines are cut (counted) first; the one stamp is read before the first line is looked at.
  const size_t lines = count_lines(output);
  const std::string stamp = textio::scan_stamp();
  return parse_lines(output, lines, stamp);
}

std::string host_list_line(const std::vector<Host>& hosts) {
  // The exact size first, so the line is one allocation written front to back.
  size_t size = 3;  // "[", "]" and the newline
  for (const Host& h : hosts) {
    size += 1 + 2 + 6 + digits(h.Id) + digits(h.Known) + h.Name.size() + h.Ip.size() +
            h.Mac.size() + h.Hw.size() + h.Date.size();  // separator, braces, blanks, values
  }
  if (!hosts.empty()) --size;  // no separator before the first record
  std::string line(size, '\0');
  char* at = line.data();
  *at++ = '[';
  for (const Host& h : hosts) {
    if (&h != hosts.data()) *at++ = ' ';
    *at++ = '{';
    at = put_number(at, h.Id);
    *at++ = ' ';
    at = put_text(at, h.Name);
    *at++ = ' ';
    at = put_text(at, h.Ip);
    *at++ = ' ';
    at = put_text(at, h.Mac);
    *at++ = ' ';
    at = put_text(at, h.Hw);
    *at++ = ' ';
    at = put_text(at, h.Date);
    *at++ = ' ';
    at = put_number(at, h.Known);
    *at++ = '}';
  }
  *at++ = ']';
  *at++ = '\n';
  return line;
}

void print_hosts(const std::vector<Host>& hosts) {
  textio::print(host_list_line(hosts));
}

}  // namespace arpview
