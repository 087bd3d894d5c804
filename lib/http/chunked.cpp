// Dropping a chunked request body (RFC 9112 section 7.1), with LF accepted for CRLF as in the
// head (section 2.2).
#include <cstring>

#include "http/internal.h"

namespace http::internal {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk-size line without its line end: hex digits, then nothing or a chunk extension (";"
// after optional blanks) free of control bytes other than TAB.
bool chunk_size(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (int d; i < line.size() && (d = hex_digit(line[i])) >= 0; ++i) {
    if (size > (UINT64_MAX >> 4)) return false;
    size = size << 4 | static_cast<std::uint64_t>(d);
  }
  if (i == 0) return false;
  std::string_view ext = line.substr(i);
  while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) ext.remove_prefix(1);
  if (ext.empty()) return i == line.size();
  if (ext.front() != ';') return false;
  for (unsigned char c : ext) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

DrainStatus drain_chunked(ChunkedDrain& d, std::string_view bytes, std::size_t& used,
                          std::uint64_t& dropped) {
  using Step = ChunkedDrain::Step;
  used = 0;
  while (used < bytes.size()) {
    std::string_view rest = bytes.substr(used);
    if (d.step == Step::data) {
      std::uint64_t n = std::min<std::uint64_t>(rest.size(), d.chunk_left);
      used += n;
      dropped += n;
      d.chunk_left -= n;
      if (d.chunk_left == 0) d.step = Step::data_end;
      continue;
    }
    const void* lf = std::memchr(rest.data(), '\n', rest.size());
    if (lf == nullptr) break;  // the line's end has not come yet
    std::size_t len = static_cast<const char*>(lf) - rest.data();
    std::string_view line = rest.substr(0, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    used += len + 1;
    switch (d.step) {
      case Step::size_line:
        if (!chunk_size(line, d.chunk_left)) return DrainStatus::failed;
        d.step = d.chunk_left == 0 ? Step::trailer : Step::data;
        break;
      case Step::data_end:
        if (!line.empty()) return DrainStatus::failed;
        d.step = Step::size_line;
        break;
      case Step::trailer:
        if (line.empty()) return DrainStatus::done;
        dropped += len + 1;
        break;
      case Step::data:
        break;
    }
  }
  return DrainStatus::more;
}

}  // namespace http::internal
