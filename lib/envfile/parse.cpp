// The configuration file form: lines, statements, value kinds and $NAME expansion.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "envfile/envfile.h"

namespace envfile {
namespace {

constexpr auto npos = std::string_view::npos;

// A line of more bytes than this ends the parse, as if the content ended before it.
constexpr std::size_t kMaxLine = 65535;
// A bare value cut at carriage returns gives pieces that are statements of their own, and a
// piece's value may expand into further pieces. Honest files nest a level or two; a value that
// refers to itself through its pieces would nest forever, so deeper nesting fails the parse.
constexpr int kMaxNesting = 32;
// Expansion can repeat a long value many times and a later line can repeat that result again, so
// the output grows exponentially with the number of lines. All expansion output of one parse is
// held to twice the content (every bare value, and every piece cut from one) plus this much.
constexpr std::size_t kExpansionAllowance = std::size_t{16} << 20;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_spacing(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_quote(char c) {
  return c == '\'' || c == '"';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_key_char(char c) {
  return is_upper(c) || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '.';
}
bool is_name_char(char c) {
  return is_upper(c) || is_digit(c) || c == '_';
}

unsigned char byte(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The length of the White_Space character that starts at s[i], 0 when none does. An invalid
// UTF-8 byte is never white space.
std::size_t white_len_at(std::string_view s, std::size_t i) {
  const unsigned char c = byte(s, i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const std::size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2) {
    const unsigned char b = byte(s, i + 1);
    return b == 0x85 || b == 0xA0 ? 2 : 0;
  }
  if (left < 3) return 0;
  const unsigned char b1 = byte(s, i + 1), b2 = byte(s, i + 2);
  switch (c) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// The length of the White_Space character that ends just before s[end], 0 when none does. No
// continuation byte can be the first byte of a white space character, so matching the last one,
// two or three bytes finds exactly the character a decoder would find there.
std::size_t white_len_before(std::string_view s, std::size_t end) {
  const std::string_view head = s.substr(0, end);
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_len_at(head, end - len) == len) return len;
  return 0;
}

std::string_view trim_white(std::string_view s) {
  std::size_t from = 0, to = s.size();
  while (from < to) {
    const std::size_t n = white_len_at(s.substr(0, to), from);
    if (n == 0) break;
    from += n;
  }
  while (to > from) {
    const std::size_t n = white_len_before(s, to);
    if (n == 0 || to - n < from) break;
    to -= n;
  }
  return s.substr(from, to - from);
}

// The length of the valid UTF-8 sequence at s[i], 0 when the bytes there are not one.
std::size_t utf8_len_at(std::string_view s, std::size_t i) {
  const unsigned char c = byte(s, i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    len = 2;
  } else if (c < 0xF0) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c < 0xF5) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  const unsigned char b1 = byte(s, i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((byte(s, i + k) & 0xC0) != 0x80) return 0;
  return len;
}

// The byte length of the last character of a non-empty text; an invalid byte counts as one.
std::size_t last_char_len(std::string_view s) {
  for (std::size_t len = 2; len <= 4 && len <= s.size(); ++len)
    if (utf8_len_at(s, s.size() - len) == len) return len;
  return 1;
}

// Whether a line that begins a statement leaves it open for the lines after it: the value after
// the first "=" (or, without one, the first ":") starts with a quote that the line doesn't close.
bool opens(std::string_view line, char& quote) {
  std::size_t sep = line.find('=');
  if (sep == npos) sep = line.find(':');
  if (sep == npos || sep == 0 || sep == line.size() - 1) return false;
  const std::string_view rest = trim_white(line.substr(sep + 1));
  if (rest.empty() || !is_quote(rest[0])) return false;
  const std::size_t last = rest.rfind(rest[0]);
  if (last > 0 && rest[last - 1] != '\\') return false;
  quote = rest[0];
  return true;
}

// Whether a line appended to an open statement closes it.
bool closes(std::string_view line, char quote) {
  const std::size_t last = line.rfind(quote);
  return last != npos && (last == 0 || line[last - 1] != '\\');
}

// A text for a notice, in double quotes on one line: quotes, backslashes and control characters
// escaped, and cut short, never inside a character, after kExcerpt bytes.
std::string excerpt(std::string_view s) {
  constexpr std::size_t kExcerpt = 60;
  const bool cut = s.size() > kExcerpt;
  if (cut) {
    std::size_t n = kExcerpt;
    while (n > 0 && (byte(s, n) & 0xC0) == 0x80) --n;
    s = s.substr(0, n);
  }
  std::string out = "\"";
  for (const char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

// Why a statement lacks the form, in words for the operator. Asked only of a statement that lacks
// it and that is more than white space and a comment.
std::string form_fault(std::string_view s) {
  if (s.find_first_of("=:") == npos) return "has no \"=\" or \":\"";
  std::size_t i = 0;
  while (i < s.size() && is_spacing(s[i])) ++i;
  constexpr std::string_view kExport = "export";
  if (s.substr(i, kExport.size()) == kExport) {
    std::size_t k = i + kExport.size();
    while (k < s.size() && is_spacing(s[k])) ++k;
    if (k > i + kExport.size() && k < s.size() && is_key_char(s[k])) i = k;
  }
  std::size_t k = i;
  while (k < s.size() && is_key_char(s[k])) ++k;
  if (k == i) return "has no key at its start";
  // Neither "=" nor ":" is spacing or a key character, so the first of them lies past the key.
  const std::string key = excerpt(s.substr(i, k - i));
  if (s[k] == ':') {
    if (k + 1 == s.size() || !is_spacing(s[k + 1])) return "has no blank after \":\"";
    return "has text after its value";
  }
  std::size_t p = k;
  while (p < s.size() && is_spacing(s[p])) ++p;
  if (s[p] == '=') return "has text after its value";
  if (s[p] == ':') return "has blanks between its key " + key + " and \":\"";
  if (p == k) {
    const std::size_t n = utf8_len_at(s, k);
    return "has " + excerpt(s.substr(k, n == 0 ? 1 : n)) + " in its key";
  }
  return "has no \"=\" or \":\" right after its key " + key;
}

struct Statement {
  std::string_view key;
  std::string_view value;  // as matched, untrimmed; empty when the statement has none
};

// Whether s[i..] is spacing, then optionally a comment that holds no LF.
bool tail_ok(std::string_view s, std::size_t i) {
  while (i < s.size() && is_spacing(s[i])) ++i;
  return i == s.size() || (s[i] == '#' && s.find('\n', i) == npos);
}

// The position of the quote that closes the quoted value at s[p]: its last occurrence that only
// spacing and a comment follow; npos when there is none.
std::size_t quoted_end(std::string_view s, std::size_t p) {
  const std::size_t last_lf = s.rfind('\n');
  std::size_t next = s.size();  // the first non-spacing position after j
  for (std::size_t j = s.size(); j-- > p + 1;) {
    if (s[j] == s[p] &&
        (next == s.size() || (s[next] == '#' && (last_lf == npos || next > last_lf))))
      return j;
    if (!is_spacing(s[j])) next = j;
  }
  return npos;
}

// Reads the value, trailing spacing and comment from s[p] to the end: quoted when it can be,
// else bare, else none.
std::optional<std::string_view> read_value(std::string_view s, std::size_t p) {
  if (p < s.size() && is_quote(s[p])) {
    const std::size_t end = quoted_end(s, p);
    if (end != npos) return s.substr(p, end - p + 1);
  }
  if (p < s.size() && s[p] != '#' && s[p] != '\n') {
    std::size_t end = s.find_first_of("#\n", p);
    if (end == npos) end = s.size();
    if (tail_ok(s, end)) return s.substr(p, end - p);
  }
  if (tail_ok(s, p)) return s.substr(p, 0);
  return std::nullopt;
}

std::optional<Statement> read_from_key(std::string_view s, std::size_t i) {
  std::size_t k = i;
  while (k < s.size() && is_key_char(s[k])) ++k;
  if (k == i) return std::nullopt;
  const std::string_view key = s.substr(i, k - i);

  if (k < s.size() && s[k] == ':') {
    std::size_t run = k + 1;
    while (run < s.size() && is_spacing(s[run])) ++run;
    if (run == k + 1) return std::nullopt;
    // ":" takes as few spacing characters as still allow a reading. Starting points inside the
    // run read alike, except across an LF: so only the first one, the first after the run's
    // last LF, and the end of the run can differ.
    std::size_t after_lf = s.substr(0, run).rfind('\n');
    after_lf = after_lf == npos || after_lf < k + 2 ? k + 2 : after_lf + 1;
    for (std::size_t p : {k + 2, after_lf, run})
      if (auto v = read_value(s, p)) return Statement{key, *v};
    return std::nullopt;
  }

  // "=" takes all spacing around it; giving some back never allows a reading that this misses.
  std::size_t p = k;
  while (p < s.size() && is_spacing(s[p])) ++p;
  if (p == s.size() || s[p] != '=') return std::nullopt;
  ++p;
  while (p < s.size() && is_spacing(s[p])) ++p;
  if (auto v = read_value(s, p)) return Statement{key, *v};
  return std::nullopt;
}

std::optional<Statement> read_statement(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_spacing(s[i])) ++i;
  constexpr std::string_view kExport = "export";
  if (s.substr(i, kExport.size()) == kExport && i + kExport.size() < s.size() &&
      is_spacing(s[i + kExport.size()])) {
    std::size_t k = i + kExport.size();
    while (k < s.size() && is_spacing(s[k])) ++k;
    if (auto st = read_from_key(s, k)) return st;
  }
  return read_from_key(s, i);  // "export" may be the key itself
}

// Inside double quotes: "\n" and "\r" first, then a backslash before anything but "$" goes.
std::string unescape(std::string_view s) {
  std::string step;
  step.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
      step += s[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      step += s[i];
    }
  }
  std::string out;
  out.reserve(step.size());
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '\\' && i + 1 < step.size() && step[i + 1] != '$') ++i;
    out += step[i];
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Parser {
 public:
  Parser(const EnvLookup& env, std::size_t content_size)
      : env_(env), allowance_(kExpansionAllowance + 2 * content_size) {}

  // One statement of the file, by its first line's number; false when the parse fails.
  bool statement(std::string_view text, std::size_t line) {
    const auto st = read_statement(text);
    if (!st) {
      const std::string_view rest = trim_white(text);
      if (rest.empty() || rest[0] == '#') return true;
      error_ = form_fault(text);
    } else if (store(*st, 0)) {
      return true;
    }
    error_ = excerpt(text) + " " + error_;
    line_ = line;
    return false;
  }

  // The result of a parse that failed at the statement last given.
  ParseResult failure() const { return {{}, error_, line_, false}; }

  // The keys in lower case; of several spellings, one with an upper-case letter wins over the
  // all-lower-case one, and of several such, the one stored last.
  Table table() && {
    Table out;
    for (auto& [key, slot] : final_) out.emplace(key, std::move(slot.value));
    return out;
  }

 private:
  struct Slot {
    std::string value;
    bool from_upper = false;
  };

  bool store(const Statement& st, int depth) {
    std::string_view text = trim_white(st.value);
    const char kind = text.empty() ? '\0' : text[0];
    if (is_quote(kind) && text.size() >= 2)
      text = text.substr(1, text.size() - 1 - last_char_len(text));

    std::string value;
    if (kind == '\'') {
      value = text;
    } else if (kind == '"') {
      if (!expand(unescape(text), value)) return false;
    } else {
      if (!expand(text, value)) return false;
      // A bare value that still holds "=" and a CR came from a file with CR line ends: the text
      // after each CR is a statement of its own, stored before this one.
      const std::size_t cr = value.find('\r');
      if (cr != npos && value.find('=') != npos) {
        if (depth >= kMaxNesting) {
          error_ = "nests its values more than " + std::to_string(kMaxNesting) + " deep";
          return false;
        }
        const std::string rest = value.substr(cr + 1);
        value.resize(cr);
        for (std::size_t from = 0;;) {
          const std::size_t next = rest.find('\r', from);
          const std::string_view piece =
              std::string_view(rest).substr(from, next == npos ? npos : next - from);
          if (const auto ps = read_statement(piece))
            if (!store(*ps, depth + 1)) return false;
          if (next == npos) break;
          from = next + 1;
        }
      }
    }
    put(st.key, std::move(value));
    return true;
  }

  void put(std::string_view key, std::string value) {
    bool upper = false;
    for (char c : key) upper = upper || is_upper(c);
    Slot& slot = final_[ascii_lower(key)];
    if (upper || !slot.from_upper) slot = Slot{value, upper};
    stored_.insert_or_assign(std::string(key), std::move(value));
  }

  bool spend(std::size_t n) {
    if (n > allowance_ - spent_) {
      error_ = "expands past twice the file's size plus 16 MiB";
      return false;
    }
    spent_ += n;
    return true;
  }

  bool append(std::string& out, std::string_view s) {
    if (!spend(s.size())) return false;
    out.append(s);
    return true;
  }

  // $NAME and ${NAME}: the environment first (also when empty), then a key written exactly so
  // earlier in this file, else nothing. "\$" keeps the rest as written; so does a "$" without a
  // name. A replacement is not expanded again.
  bool expand(std::string_view s, std::string& out) {
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t dollar = s.find('$', i);
      if (dollar == npos) return append(out, s.substr(i));
      const bool escaped = dollar > i && s[dollar - 1] == '\\';
      const std::size_t start = escaped ? dollar - 1 : dollar;
      if (!append(out, s.substr(i, start - i))) return false;
      std::size_t j = dollar + 1;
      if (j < s.size() && s[j] == '{') ++j;
      const std::size_t name_at = j;
      while (j < s.size() && is_name_char(s[j])) ++j;
      const std::string_view name = s.substr(name_at, j - name_at);
      if (j < s.size() && s[j] == '}') ++j;
      i = j;
      if (escaped) {
        if (!append(out, s.substr(dollar, j - dollar))) return false;
      } else if (name.empty()) {
        if (!append(out, s.substr(dollar, j - dollar))) return false;
      } else if (const auto from_env = env_(name)) {
        if (!append(out, *from_env)) return false;
      } else if (const auto it = stored_.find(name); it != stored_.end()) {
        if (!append(out, it->second)) return false;
      }
    }
    return true;
  }

  const EnvLookup& env_;
  std::map<std::string, std::string, std::less<>> stored_;  // keys as written
  std::map<std::string, Slot> final_;                       // keys in lower case
  std::size_t allowance_;
  std::size_t spent_ = 0;
  std::string error_;
  std::size_t line_ = 0;
};

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

ParseResult parse(std::string_view content, const EnvLookup& env) {
  Parser parser(env, content.size());
  std::string open_statement;
  bool open = false;
  char quote = 0;
  std::size_t statement_line = 0;
  std::size_t line_no = 0;

  for (std::size_t pos = 0; pos < content.size();) {
    const std::size_t lf = content.find('\n', pos);
    const std::size_t end = lf == npos ? content.size() : lf;
    if (end - pos > kMaxLine) {
      // The content counts as ending before this line: what came before applies, unless a quote
      // is still open.
      static_assert(kMaxLine == 65535);
      std::string error = "the line is longer than 65,535 bytes";
      if (open) {
        error += ", inside the quote opened on line " + std::to_string(statement_line);
        return {{}, std::move(error), line_no + 1, false};
      }
      return {std::move(parser).table(), std::move(error), line_no + 1, true};
    }
    std::string_view line = content.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf == npos ? content.size() : lf + 1;
    ++line_no;

    if (open) {
      open_statement += '\n';
      open_statement += line;
      if (closes(line, quote)) {
        open = false;
        if (!parser.statement(open_statement, statement_line)) return parser.failure();
      }
      continue;
    }

    std::string_view text = trim_white(line);
    if (line_no == 1 && text.starts_with(kBom)) text.remove_prefix(kBom.size());
    if (text.empty() || text[0] == '#') continue;
    statement_line = line_no;
    if (opens(text, quote)) {
      open = true;
      open_statement.assign(text);
      continue;
    }
    if (!parser.statement(text, line_no)) return parser.failure();
  }

  if (open)
    return {{}, excerpt(open_statement) + " opens a quote that is never closed", statement_line};
  return {std::move(parser).table(), ""};
}

}  // namespace envfile
