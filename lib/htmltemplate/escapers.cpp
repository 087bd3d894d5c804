#include "htmltemplate/escapers.h"

#include <array>
#include <charconv>
#include <cstring>

#include "htmltemplate/context.h"

namespace htmltemplate::internal {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

template <typename Int>
void append_number(std::string& out, Int n) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars can't run out of room
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Appends `s` with each byte that `table` marks replaced by what `rep` gives for it.
template <typename Rep>
void replace_bytes(std::string& out, std::string_view s, const std::array<bool, 256>& table,
                   Rep rep) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!table[c]) continue;
    out.append(s.data() + from, i - from);
    rep(out, c);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

constexpr std::array<bool, 256> make_table(std::string_view chars, bool controls) {
  std::array<bool, 256> t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  if (controls) {
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7f] = true;
  }
  return t;
}

// The explicit length takes in the NUL at the end, which a plain literal would lose as its
// terminator. NUL comes out as U+FFFD.
constexpr auto kHtmlTable = make_table(std::string_view("&<>\"'\0", 6), false);
// White space is marked too because it ends an unquoted attribute value; a space goes out as
// "&#32;" and so stays part of the value.
constexpr auto kUnquotedTable = make_table(std::string_view("&<>\"'=` \t\n\f\r\0", 13), false);
// '$' and '{' too, so that no value can open "${" in a template literal, whether the '$' is its
// own or the text's before it.
constexpr auto kJsTable = make_table("\"'`\\<>&${", true);
// '<' is marked so that no value can spell "</style" in a style element, where HTML entities
// aren't decoded.
constexpr auto kCssTable = make_table("\"'\\<>&()/;:{}+*", true);

void html_entity(std::string& out, unsigned char c) {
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
    case 0:
      out += kReplacement;
      break;
    default:
      out += "&#";
      append_number(out, static_cast<int>(c));
      out += ';';
      break;
  }
}

void js_escape_byte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// JavaScript string content; U+2028 and U+2029 end lines in older scripts, so they go as escapes.
void js_string_content(std::string& out, std::string_view s, bool regexp) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The UTF-8 forms are e2 80 a8 and e2 80 a9; the length test keeps a cut-off sequence at the
    // end from being read past.
    if (c == 0xe2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out.append(s.data() + from, i - from);
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      from = i + 1;
      continue;
    }
    bool meta = regexp && std::string_view("/.*+?^()[]{}|-").find(static_cast<char>(c)) !=
                              std::string_view::npos;
    if (!meta && !kJsTable[c]) continue;
    out.append(s.data() + from, i - from);
    if (meta) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      js_escape_byte(out, c);
    }
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

void json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      append_number(out, v.as_int());
      break;
    case Value::Kind::Uint:
      append_number(out, v.as_uint());
      break;
    case Value::Kind::Text:
      out += '"';
      js_string_content(out, v.as_text(), false);
      out += '"';
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        json(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& [name, e] : v.as_record()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        js_string_content(out, name, false);
        out += "\":";
        json(out, e);
      }
      out += '}';
      break;
    }
  }
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// CSS outside strings, comments and url(): the bytes a value may hold. None that ends a
// declaration, a rule or the style element (';', braces, '<'), opens a string, an escape or a
// call (quotes, '\', '('), and nothing but printable ASCII and blanks.
constexpr auto kCssValueOk = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  for (char c : std::string_view("\t\n\f\r")) t[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view(";{}<\"'`\\(")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Whether `s` holds `word` (lower case), letters matching in either case.
bool contains_fold(std::string_view s, std::string_view word) {
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && (s[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool safe_css_value(std::string_view s) {
  for (char c : s)
    if (!kCssValueOk[static_cast<unsigned char>(c)]) return false;
  // A comment opener, also one that the value would make with the text around it.
  if (s.find("/*") != std::string_view::npos) return false;
  if (!s.empty() && (s.front() == '*' || s.back() == '/')) return false;
  // Old browsers run expression(...) as script.
  return !contains_fold(s, "expression");
}

constexpr std::array<bool, 256> make_url_table(bool reserved) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  if (reserved)
    for (char c : std::string_view("!#$&*+,/:;=?@[]%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Unreserved characters, which no part of a URL needs encoded.
constexpr auto kUrlUnreserved = make_url_table(false);
// Characters a normalised URL keeps as they are: the unreserved and most reserved ones, and '%'
// so that existing escapes stay. Quotes and parentheses go encoded, which keeps the URL whole in
// attributes and in CSS url(...) alike.
constexpr auto kUrlKeep = make_url_table(true);

void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// Lowers the case of `s` alone, so the names listed below must be in lower case. "HTTPS" matches;
// an empty scheme, as in ":x", matches none.
bool allowed_scheme(std::string_view s) {
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  return eq("http") || eq("https") || eq("mailto");
}

// Whether `s`, read as a whole URL, names a scheme other than http, https and mailto. Read as a
// URL parser does: leading blanks and control characters are passed over, tabs and line breaks
// anywhere left out.
bool unsafe_scheme(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return !scheme.empty() && !allowed_scheme(scheme);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (scheme.empty() || !(alnum(c) || c == '+' || c == '-' || c == '.')))
      return false;
    scheme += c;
  }
  return false;
}

}  // namespace

void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Int:
      append_number(out, v.as_int());
      break;
    case Value::Kind::Uint:
      append_number(out, v.as_uint());
      break;
    case Value::Kind::Text:
      out += v.as_text();
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        append_text(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& f : v.as_record()) {
        if (!first) out += ' ';
        first = false;
        append_text(out, f.second);
      }
      out += '}';
      break;
    }
  }
}

namespace {

// The first byte of `s` from `i` on that HTML text escapes, or s.size(): sixteen bytes at a time,
// since most printed values need no escape at all.
size_t find_html_special(std::string_view s, size_t i) {
  typedef unsigned char v16 __attribute__((vector_size(16)));
  const v16 amp = v16{} + '&', lt = v16{} + '<', gt = v16{} + '>', dq = v16{} + '"',
            sq = v16{} + '\'', nul = v16{};
  for (; i + 16 <= s.size(); i += 16) {
    v16 b;
    std::memcpy(&b, s.data() + i, 16);
    // A matching lane becomes 0xff and the others 0, so `hit` is nonzero exactly where a byte
    // needs an entity. These six tests must name the same bytes as kHtmlTable, which handles the
    // tail.
    v16 hit = (b == amp) | (b == lt) | (b == gt) | (b == dq) | (b == sq) | (b == nul);
    std::uint64_t lo, hi;
    std::memcpy(&lo, &hit, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&hit) + 8, 8);
    // With the low byte first in memory, as on little-endian machines, the lowest set bit marks
    // the first hit: lane 3 sets bits 24 to 31, and 24 / 8 gives 3.
    if (lo) return i + static_cast<size_t>(__builtin_ctzll(lo)) / 8;
    if (hi) return i + 8 + static_cast<size_t>(__builtin_ctzll(hi)) / 8;
  }
  for (; i < s.size(); ++i)
    if (kHtmlTable[static_cast<unsigned char>(s[i])]) return i;
  return s.size();
}

}  // namespace

void escape_html(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = find_html_special(s, 0); i < s.size(); i = find_html_special(s, from)) {
    out.append(s.data() + from, i - from);
    html_entity(out, static_cast<unsigned char>(s[i]));
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

void escape_unquoted(std::string& out, std::string_view s) {
  replace_bytes(out, s, kUnquotedTable, html_entity);
}

void escape_js_string(std::string& out, std::string_view s) {
  js_string_content(out, s, false);
}

void escape_js_regexp(std::string& out, std::string_view s) {
  // An empty pattern would turn /{{.}}/ into a line comment.
  if (s.empty()) {
    out += "(?:)";
    return;
  }
  js_string_content(out, s, true);
}

void js_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
    case Value::Kind::List:
    case Value::Kind::Record:
      json(out, v);
      break;
    default:
      // Blanks keep a bare literal from running into the code around it (a-{{.}} with -1).
      out += ' ';
      json(out, v);
      out += ' ';
      break;
  }
}

void escape_css_string(std::string& out, std::string_view s) {
  // A CSS string may be read as a URL (@import, and where a property takes one); the escapes
  // below don't stop that, since the browser decodes them first.
  if (unsafe_scheme(s)) s = kUnsafeUrl;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kCssTable[c]) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    if (c >= 16) out += kHex[c >> 4];
    out += kHex[c & 15];
    // The escape ends at the first character that isn't a hex digit; a blank ends it otherwise.
    if (i + 1 < s.size() && (hex_digit(s[i + 1]) || s[i + 1] == ' ' || s[i + 1] == '\t'))
      out += ' ';
  }
}

void filter_css_value(std::string& out, std::string_view s) {
  out += safe_css_value(s) ? s : kUnsafeToken;
}

void filter_attr_name(std::string& out, std::string_view s) {
  bool ok = !s.empty();
  for (char c : s)
    if (!(alnum(c) || c == '-' || c == '_')) ok = false;
  // The escaping of the attribute's value was fixed before this name was known, so a name that
  // attr_kind takes for a URL, JavaScript, CSS or HTML attribute is turned down as well.
  if (ok && attr_kind(s) != AttrKind::Plain) ok = false;
  if (!ok) {
    out += kUnsafeToken;
    return;
  }
  for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void escape_url(std::string& out, std::string_view s, Esc part) {
  // A ':' ends a scheme only when no '/', '?' or '#' comes before it: "javascript:x" is refused,
  // while "/a:b" and "?q=a:b" have no scheme and pass.
  if (part == Esc::UrlStart) {
    size_t end = s.find_first_of(":/?#");
    if (end != std::string_view::npos && s[end] == ':' && !allowed_scheme(s.substr(0, end))) {
      out += kUnsafeUrl;
      return;
    }
  }
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    unsigned char u = static_cast<unsigned char>(ch);
    // Query values keep unreserved characters only, so '&' becomes %26 and can't start another
    // parameter. UrlScheme encodes ':' as %3A, since template text before the value could join
    // with it to spell a scheme. Outside the query '%' is kept, so "%20" isn't encoded twice.
    bool keep = part == Esc::UrlQuery ? kUrlUnreserved[u]
                                      : kUrlKeep[u] && !(part == Esc::UrlScheme && ch == ':');
    if (keep) continue;
    out.append(s.data() + from, i - from);
    percent(out, static_cast<unsigned char>(ch));
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

namespace {

// After "<", "</" or "<!" of the template text, the value must not start a tag, an end tag, a
// comment or a processing instruction: its first byte goes escaped in the language of the place.
void guard_first(std::string& out, size_t at, Escaping esc) {
  if (at >= out.size()) return;
  char c = out[at];
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!letter && c != '/' && c != '!' && c != '?' && c != '-') return;
  std::string rep;
  unsigned char u = static_cast<unsigned char>(c);
  if (esc.outer != Outer::None) {
    rep = "&#" + std::to_string(u) + ";";
  } else if (esc.inner == Esc::CssValue || esc.inner == Esc::CssString) {
    rep = {'\\', kHex[u >> 4], kHex[u & 15], ' '};
  } else if (esc.inner == Esc::UrlStart || esc.inner == Esc::UrlScheme ||
             esc.inner == Esc::UrlPath || esc.inner == Esc::UrlQuery) {
    rep = {'%', kHexUpper[u >> 4], kHexUpper[u & 15]};
  } else {
    rep = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
  }
  out.replace(at, 1, rep);
}

}  // namespace

void append_escaped(std::string& out, const Value& v, Escaping esc, std::string& scratch) {
  // Returns before the guard, as a value inside a comment writes nothing to guard.
  if (esc.inner == Esc::Elide) return;
  if (esc.guard_first) {
    // The flag is cleared for the inner call, which would otherwise recurse without end; `at` is
    // where the value's first byte will land after both stages.
    size_t at = out.size();
    esc.guard_first = false;
    append_escaped(out, v, esc, scratch);
    guard_first(out, at, esc);
    return;
  }
  // `text` is a view into the value, `plain` or `scratch`, so its source must stay untouched until
  // the outer stage has copied it. `out` and `scratch` must be different strings.
  std::string_view text;
  std::string plain;
  if (esc.inner == Esc::JsValue) {
    scratch.clear();
    js_value(scratch, v);
    text = scratch;
  } else {
    if (v.kind() == Value::Kind::Text) {
      text = v.as_text();
    } else {
      append_text(plain, v);
      text = plain;
    }
    if (esc.inner != Esc::None) {
      scratch.clear();
      switch (esc.inner) {
        case Esc::Html:
          escape_html(scratch, text);
          break;
        case Esc::AttrName:
          filter_attr_name(scratch, text);
          break;
        case Esc::JsString:
          escape_js_string(scratch, text);
          break;
        case Esc::JsRegexp:
          escape_js_regexp(scratch, text);
          break;
        case Esc::CssValue:
          filter_css_value(scratch, text);
          break;
        case Esc::CssString:
          escape_css_string(scratch, text);
          break;
        case Esc::UrlStart:
        case Esc::UrlScheme:
        case Esc::UrlPath:
        case Esc::UrlQuery:
          escape_url(scratch, text, esc.inner);
          break;
        default:
          break;
      }
      text = scratch;
    }
  }
  switch (esc.outer) {
    case Outer::None:
      out += text;
      break;
    case Outer::Html:
      escape_html(out, text);
      break;
    case Outer::Unquoted:
      escape_unquoted(out, text);
      break;
  }
}

}  // namespace htmltemplate::internal
