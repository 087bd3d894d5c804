// How answers go out: status line, Date, detected Content-Type, length or chunks, Connection.
#include <cstdio>
#include <cstring>

#include "http/internal.h"

namespace http::internal {
namespace {

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_ws(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A signature: bytes compared under a mask (0xFF: must match; 0x00: any byte).
struct Masked {
  std::string_view pattern;
  // When given, as long as the pattern, because matches() indexes both with the same position.
  std::string_view mask;  // empty: all 0xFF
  std::string_view type;
};

bool matches(std::string_view data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    unsigned char mask = m.mask.empty() ? 0xFF : static_cast<unsigned char>(m.mask[i]);
    // The mask is applied to the data only, so a pattern must hold 0x00 wherever its mask does, or
    // it could never match.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// The signatures after HTML, all but XML matched from the body's first byte.
const Masked kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video.
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Fonts, after MP4; EOT follows them.
const Masked kFonts[] = {
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"}, {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},      {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
};

// "asm" stands in a literal of its own because "a" is a hex digit and would be read as part of the
// "\x00" escape. The sv suffix keeps the zero bytes, which a plain C string conversion would stop
// at.
const Masked kArchives[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm\x01\x00\x00\x00"sv,
     {},
     "application/wasm"},
};

// Written in upper case because html_tag() raises only the data; a lower-case letter here would
// never match.
const std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool html_tag(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed, for the blank or ">" that must follow. That byte keeps
  // "<B" from matching "<BLOCK>", and a body that ends right after the tag name doesn't count.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(data[i]) != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// The MP4 signature: an "ftyp" box whose major or a compatible brand is "mp4".
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  // The box size is big-endian, whatever the machine: bytes 00 00 00 18 give 24.
  std::uint32_t box = (std::uint32_t{byte(0)} << 24) | (std::uint32_t{byte(1)} << 16) |
                      (std::uint32_t{byte(2)} << 8) | std::uint32_t{byte(3)};
  // The whole box must lie within the data, which sniff_content_type() has cut to 512 bytes. This
  // also keeps substr() in the loop below within range.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16; bytes 12 to 15 hold the minor version and are skipped. A box of
  // 24 bytes has brands at 16 and 20.
  for (std::size_t at = 16; at < box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// EOT: 34 bytes of anything, then "LP".
bool eot(std::string_view d) {
  return d.size() >= 36 && d[34] == 'L' && d[35] == 'P';
}

// Leaves out tab, LF, form feed, CR and ESC (0x1B), which occur in text.
bool binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  // Line breaks in a name or value would end the field early; they go out as blanks.
  for (char c : name) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += ": ";
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

// The first match wins, so the order of the groups is part of the result. Leading white space is
// skipped for HTML, XML and the final text check, while the signatures are compared from the very
// first byte.
std::string_view sniff_content_type(std::string_view body) {
  std::string_view data = body.substr(0, kSniffWindow);
  std::size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view text = data.substr(first);

  for (std::string_view tag : kHtmlTags) {
    if (html_tag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Masked& m : kSignatures) {
    if (matches(data, m)) return m.type;
  }
  if (mp4(data)) return "video/mp4";
  for (const Masked& m : kFonts) {
    if (matches(data, m)) return m.type;
  }
  if (eot(data)) return "application/vnd.ms-fontobject";
  for (const Masked& m : kArchives) {
    if (matches(data, m)) return m.type;
  }
  // Reached when nothing matched: one binary byte in the window decides. Bytes from 0x80 up don't
  // count as binary, and a body of white space alone ends as plain text.
  for (unsigned char c : text) {
    if (binary_byte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string imf_fixdate(std::time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Fills the local tm, unlike gmtime(), whose shared result another thread could overwrite.
  gmtime_r(&t, &tm);
  char buf[40];
  // The names come from the tables above because strftime() would follow the locale. The usual
  // result is 29 characters long.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string_view status_text(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    // The status line then ends in the blank after the number, as in "HTTP/1.1 299 ", which is
    // still well-formed.
    default:
      return "";
  }
}

// For 400 and "invalid method" the body reads "400 Bad Request: invalid method". No length is
// sent, so the connection must be closed for the client to see where the body ends.
std::string plain_refusal(int code, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
  out += status_text(code);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += std::to_string(code) + " ";
  out += status_text(code);
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  return out;
}

// First settles how the client finds the end of the body, then whether the connection can stay
// open, and only then writes. The fields depend on both decisions.
Framed frame_answer(const Answer& answer, const FramingInput& in, std::time_t now) {
  Framed f;
  const int status = answer.status == 0 ? 200 : answer.status;
  const std::size_t size = answer.body.size();
  const bool fits = size <= kHeldBody;
  bool has_type = false;
  // A type set by the handler, in any letter case, turns detection off.
  for (const Field& h : answer.headers) has_type = has_type || iequals(h.name, "Content-Type");

  bool length = false;
  bool chunked = false;
  bool close = in.must_close;
  if (size == 0) {
    // An empty answer to HEAD gets no Content-Length, since 0 might not be what a GET would have
    // sent.
    length = !in.head;
  } else if (fits) {
    // Holds for HEAD too, where the length describes the body that is left out. Above 2,048 bytes,
    // a HEAD answer has neither a length nor chunks.
    length = true;
  } else if (!in.head) {
    if (in.http10) {
      close = true;  // the end of the connection ends the body
    } else {
      chunked = true;
    }
  }
  bool keep_alive_header = false;
  // An HTTP/1.0 connection stays open only if the client asked for it and the answer's end can be
  // told without closing.
  if (in.http10 && !close) {
    if (in.keep_alive && (length || in.head)) {
      keep_alive_header = true;
    } else {
      close = true;
    }
  }

  std::string& out = f.bytes;
  out.reserve(160 + (in.head ? 0 : size + 32));
  out += in.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += status_text(status);
  out += "\r\n";
  for (const Field& h : answer.headers) append_header(out, h.name, h.value);
  // An empty body gives nothing to detect, so no type is claimed for it.
  if (!has_type && size > 0) append_header(out, "Content-Type", sniff_content_type(answer.body));
  append_header(out, "Date", imf_fixdate(now));
  if (length) append_header(out, "Content-Length", std::to_string(size));
  if (chunked) append_header(out, "Transfer-Encoding", "chunked");
  // An HTTP/1.0 answer that closes for other reasons carries no Connection field, since closing is
  // the default there.
  if (in.must_close) {
    append_header(out, "Connection", "close");
  } else if (keep_alive_header) {
    append_header(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (!in.head && size > 0) {
    if (chunked) {
      char hex[24];
      // The whole body goes out as one chunk: 3,000 bytes are announced as "bb8". The line break
      // after the data belongs to the chunk, and the zero-size chunk with its empty line ends the
      // body.
      std::snprintf(hex, sizeof hex, "%zx\r\n", size);
      out += hex;
      out += answer.body;
      out += "\r\n0\r\n\r\n";
    } else {
      out += answer.body;
    }
  }
  f.keep_open = !close;
  return f;
}

void CollectingWriter::set_status(int code) {
  // The first call or write wins. From then on add_header() drops its fields too, so headers have
  // to be added before the status is set.
  if (started_) return;
  started_ = true;
  answer_.status = code;
}

void CollectingWriter::add_header(std::string_view name, std::string_view value) {
  if (started_) return;
  answer_.headers.push_back({std::string(name), std::string(value)});
}

bool CollectingWriter::write(std::string_view bytes) {
  // Even an empty write fixes the status at 200 and closes the headers.
  if (!started_) {
    started_ = true;
    answer_.status = 200;
  }
  answer_.body += bytes;
  return true;
}

}  // namespace http::internal
