// Reading a request head, and what the server makes of its target: the refusals, the path, its
// clean form and the redirect to it.
#include <cctype>
#include <cstring>

#include "http/internal.h"

namespace http::internal {
namespace {

// The zero test is needed because strchr also finds the terminator of its string, so a NUL byte
// would otherwise count as a token character.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Used for both the method and the field names. An empty string is no token, so a line such as ":
// x" is flagged, and so is "Host : x", because the blank before the colon is not a token
// character.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Folds ASCII letters only and ignores the locale, so bytes from 0x80 up compare as they are.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips blanks and tabs only. The result is a view into the argument and lives no longer than it
// does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated field value lists `token` (letters in any case).
bool lists(std::string_view value, std::string_view token) {
  // Each turn compares one element, and "Foo, Close" matches "close" on the second. Without a
  // comma, substr(0, npos) is the whole remainder, so the last element is compared before the loop
  // gives up.
  while (true) {
    std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Bytes from 0x80 up are not control bytes here, so raw UTF-8 passes in targets and field values.
// TAB is one, and the field value check exempts it itself.
bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Checks single bytes, not the structure of a host: brackets, colons and "%" may stand anywhere,
// while "/", "?", "@" and blanks are refused.
bool valid_host_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr;
}

// The length of the scheme and ":" that begin an absolute URL (RFC 3986: a letter, then letters,
// digits, "+", "-" or "."); 0 when `t` doesn't begin with one.
std::size_t scheme_prefix(std::string_view t) {
  // The letter ranges are spelled out because a scheme can't start with a digit, "+", "-" or ".".
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return 0;
  std::size_t i = 1;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  // The ":" is counted, so "http:/a" gives 5 and substr(5) is "/a". A run of scheme characters
  // that ends without a colon gives 0.
  return i < t.size() && t[i] == ':' ? i + 1 : 0;
}

// A CONNECT target: a host (a name, an IPv4 address or a bracketed IPv6 address), ":" and a port
// number of at most 65535 (RFC 9112 section 3.2.3; RFC 9110 section 9.3.6).
bool host_and_port(std::string_view t) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443". An IPv6
  // address without brackets fails further down, where ":" is not an allowed host byte.
  std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = t.substr(0, colon);
  std::string_view port = t.substr(colon + 1);
  // Five digits at most keep the value below 100000, so the sum can't overflow before it is
  // compared with 65535.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  if (host.front() == '[') {
    // Fewer than three bytes would mean nothing between the brackets, as in "[]". Inside them only
    // the bytes are checked, not whether they form an address.
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    // A "%" counts only with two hex digits after it, and all three bytes are skipped together. A
    // lone "%" falls through to the test below, which refuses it.
    if (c == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      i += 2;
      continue;
    }
    // A NUL would match the terminator in strchr, but read_head refuses control bytes in the
    // target before it calls this function.
    if (!std::isalnum(c) && std::strchr("-._~!$&'()*+,;=", c) == nullptr) return false;
  }
  return true;
}

// Keeps what has been read into the head so far, so a refused request still carries the method,
// target and fields if they were reached before the refusal.
Head refuse(Head head, int code, std::string text) {
  head.refusal = code;
  head.refusal_text = std::move(text);
  return head;
}

// Digits only, leading zeros allowed, at most 2^63-1.
bool valid_content_length(std::string_view v, std::uint64_t& n) {
  if (v.empty()) return false;
  constexpr std::uint64_t kMax = 9223372036854775807u;
  n = 0;
  for (char c : v) {
    if (!is_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never exceeds kMax. With n = 922337203685477580, a next digit
    // of 7 gives exactly kMax and passes; for 8 the bound drops to 922337203685477579 and the
    // value is refused.
    if (n > (kMax - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 pchar without pct-encoded, plus "/".
bool path_byte_stands(unsigned char c) {
  // The path given to redirect_location is already decoded, so "%" and "?" are not in this set:
  // left bare, they would be read as an escape or as the start of the query.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

// The byte must be unsigned: the shift then gives an index from 0 to 15. For example, 0x20 becomes
// "%20".
void append_escaped(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

// The order of the checks decides which refusal a request with several errors gets. Header lines
// are only collected and flagged at first, so an unsupported transfer encoding or a bad target is
// reported before a malformed header line. The head returned owns copies of the method, target and
// fields, not views into the input.
Head read_head(std::string_view bytes) {
  Head head;
  // Split into lines; each ends in LF, a CR before it is dropped.
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A last line without LF is taken as it stands, and the input is then used up, which ends the
    // loop.
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (line.empty() && !lines.empty()) break;
    lines.push_back(line);
    if (line.empty()) break;  // an empty request line
  }
  if (lines.empty()) return refuse(std::move(head), 400, "malformed request line");

  // Request line: method, target and version, separated by single blanks.
  std::string_view line = lines[0];
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are allowed, so "GET  / HTTP/1.1" with a doubled blank is refused. When the
  // first blank is missing, sp2 is npos too and the same test catches it.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(std::move(head), 400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return refuse(std::move(head), 400, "invalid method");
  // The length is tested first, which makes the indexing of bytes 5 to 7 valid. One digit on each
  // side of the dot is required, so "HTTP/1.10" is refused.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7])) {
    return refuse(std::move(head), 400, "malformed HTTP version");
  }
  Request& r = head.request;
  r.method = method;
  r.target = target;
  r.version_major = version[5] - '0';
  r.version_minor = version[7] - '0';
  const bool http11 = r.version_major > 1 || (r.version_major == 1 && r.version_minor >= 1);

  // Header lines, read leniently first; the checks below go in the order of their precedence.
  bool malformed_line = false;
  bool bad_name = false;
  bool bad_value = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) break;
    std::size_t colon = l.find(':');
    if (l[0] == ' ' || l[0] == '\t' || colon == std::string_view::npos) {
      malformed_line = true;  // a continuation line, or no field name at all
      continue;
    }
    std::string_view name = l.substr(0, colon);
    std::string_view value = trim(l.substr(colon + 1));
    if (!is_token(name)) bad_name = true;
    for (unsigned char c : value) {
      if (is_control(c) && c != '\t') bad_value = true;
    }
    r.fields.push_back({std::string(name), std::string(value)});
  }

  int te_count = 0;
  bool te_chunked = false;
  int host_count = 0;
  // A view into a string held by r.fields, which must therefore not change until the Host check
  // below is done.
  std::string_view host;
  bool have_length = false;
  bool bad_length = false;
  std::uint64_t length = 0;
  std::string expect;
  for (const Field& f : r.fields) {
    if (iequals(f.name, "Transfer-Encoding")) {
      ++te_count;
      // Only the last field's value is remembered, which is enough because more than one such
      // field is refused for HTTP/1.1. The whole value must be "chunked"; a list such as "gzip,
      // chunked" doesn't match.
      te_chunked = iequals(f.value, "chunked");
    } else if (iequals(f.name, "Host")) {
      ++host_count;
      host = f.value;
    } else if (iequals(f.name, "Content-Length")) {
      std::uint64_t n = 0;
      // Repeated fields are accepted when their numbers agree: "5" and "05" pass, "5" and "6"
      // don't. Once set, bad_length stays set whatever follows.
      if (!valid_content_length(f.value, n) || (have_length && n != length)) bad_length = true;
      have_length = true;
      length = n;
    } else if (iequals(f.name, "Connection")) {
      if (lists(f.value, "close")) head.connection_close = true;
      if (lists(f.value, "keep-alive")) head.keep_alive = true;
    } else if (iequals(f.name, "Expect")) {
      // Several Expect fields are joined into one comma-separated list, so that lists() can search
      // them all at once.
      if (!expect.empty() && !f.value.empty()) expect += ',';
      expect += f.value;
    }
  }

  // An HTTP/1.0 request skips this refusal; its Transfer-Encoding only marks the framing as
  // ambiguous further down.
  if (http11 && te_count > 0 && !(te_count == 1 && te_chunked)) {
    return refuse(std::move(head), 501, "unsupported transfer encoding");
  }

  // The target's form, path and query.
  for (unsigned char c : target) {
    if (is_control(c)) return refuse(std::move(head), 400, "invalid request target");
  }
  std::string_view path_part;
  std::string_view query;
  bool has_path = true;
  if (target == "*") {
    head.target_kind = TargetKind::star;
    has_path = false;
  } else if (!target.empty() && target[0] == '/') {
    head.target_kind = TargetKind::path;
    path_part = target;
  } else if (method == "CONNECT") {
    // Only a host and port can be tunnelled to; an absolute URL is no CONNECT target.
    if (!host_and_port(target)) return refuse(std::move(head), 400, "invalid CONNECT target");
    head.target_kind = TargetKind::authority;
    has_path = false;
  } else if (std::size_t scheme = scheme_prefix(target); scheme != 0) {
    // scheme ":" then "//" and an authority, or a path straight away ("http:/a", "http:").
    head.target_kind = TargetKind::absolute_url;
    std::string_view rest = target.substr(scheme);
    if (rest.starts_with("//")) {
      // The search starts after the "//", so the authority is skipped: "//h/a?x" leaves "/a?x" and
      // "//h?x" leaves "?x". With neither "/" nor "?" the path and query are both empty.
      std::size_t path_at = rest.find_first_of("/?", 2);
      rest = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    }
    path_part = rest;
  } else {
    return refuse(std::move(head), 400, "invalid request target");
  }
  if (has_path) {
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?x=1" gives the path "/a?b" and the raw query "x=1".
    std::size_t q = path_part.find('?');
    if (q != std::string_view::npos) {
      query = path_part.substr(q + 1);
      path_part = path_part.substr(0, q);
    }
    std::optional<std::string> decoded = percent_decode(path_part);
    if (!decoded) return refuse(std::move(head), 400, "invalid escape in request path");
    r.path = std::move(*decoded);
    r.raw_query = query;
  }

  if (malformed_line) return refuse(std::move(head), 400, "malformed header line");
  if (host_count > 1) return refuse(std::move(head), 400, "too many Host headers");
  if (bad_length) return refuse(std::move(head), 400, "invalid Content-Length");

  // The opening line of an HTTP/2 connection is the one request with a major version other than 1
  // that gets past the version check. Without any fields it is also excused from the Host
  // requirement.
  const bool preface = method == "PRI" && target == "*" && version == "HTTP/2.0";
  if (r.version_major != 1 && !preface) {
    return refuse(std::move(head), 505, "unsupported protocol version");
  }

  if (http11 && host_count == 0 && method != "CONNECT" && !(preface && r.fields.empty())) {
    return refuse(std::move(head), 400, "missing required Host header");
  }
  // An empty Host value passes, since there is no byte to refuse; only a field that is absent
  // counts as missing.
  for (unsigned char c : host) {
    if (!valid_host_byte(c)) return refuse(std::move(head), 400, "malformed Host header");
  }
  if (bad_name) return refuse(std::move(head), 400, "invalid header name");
  if (bad_value) return refuse(std::move(head), 400, "invalid header value");

  if (!trim(expect).empty()) {
    if (lists(expect, "100-continue")) {
      head.expect_continue = true;
    } else {
      // Doesn't return as the other refusals do, so the body's framing is still worked out for
      // this request.
      head.refusal = 417;
    }
  }

  // Framing that two parties could read two ways (RFC 9112 section 6.1, 6.3): answered, then the
  // connection ends, so no request is read from where either reading would put it.
  head.ambiguous_framing = (http11 && te_count > 0 && have_length) || (!http11 && te_count > 0);
  // Chunked framing wins over a Content-Length beside it. For HTTP/1.0 the Transfer-Encoding is
  // passed over and a Content-Length, if given, decides. A length of 0 leaves the body kind at
  // none.
  if (http11 && te_count == 1) {
    head.body = BodyKind::chunked;
  } else if (have_length && length > 0) {
    head.body = BodyKind::length;
    head.length = length;
  }
  return head;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the string: "%41" passes with i = 0 and size 3, while "%4" is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits, so decoded bytes are never decoded again: "%2541" becomes "%41", not
    // "A".
    i += 2;
  }
  return out;
}

std::string clean_path(std::string_view path) {
  std::string p;
  if (path.empty() || path[0] != '/') p = "/";
  p += path;
  // p holds at least the "/" here, so back() is valid. The trailing slash has to be noted now,
  // because splitting into segments loses it.
  const bool trailing = p.back() == '/';

  // Segments between slashes; empty ones (from runs of "/") and "." are dropped.
  std::vector<std::string_view> kept;
  // The kept segments are views into p, so p must stay unchanged until they have been joined.
  std::string_view rest = p;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result can't climb above the root:
      // "/../a" becomes "/a", and "/a/b/../" becomes "/a/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // Returning here keeps the root from getting a second slash when the path also had a trailing
  // one.
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

std::string redirect_location(std::string_view clean, std::string_view raw_query) {
  std::string out;
  for (unsigned char c : clean) {
    if (path_byte_stands(c)) {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  // The query is still in its received form, so its "%" is left alone; encoding it would turn
  // "%20" into "%2520". An empty query adds no "?".
  if (!raw_query.empty()) {
    out += '?';
    for (unsigned char c : raw_query) {
      if (c >= 0x80) {
        append_escaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

// Makes a single pass over the input, so the "&" of an entity just written is not escaped again.
// Bytes from 0x80 up are copied unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace http::internal
