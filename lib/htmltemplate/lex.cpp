/*
 * Splits template source into tokens in one forward pass. run() alternates between plain text, cut
 * at the next "{{", and action(), which calls token() until the closing delimiter. A left trim
 * marker shortens the text before it at once; a right one sets trim_next_, which emit_text()
 * applies to the text that follows. Token texts are views into the source, or into the caller's
 * deque where a text had to be built, so both must outlive the tokens. The list ends with Eof, or
 * with an Error token at the first failure.
 */
#include "htmltemplate/lex.h"

#include <cstdint>
#include <cstring>

namespace htmltemplate::internal {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Underscore counts as a letter. Bytes from 0x80 up don't, so names are ASCII only.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}

// Returns -1 for anything that is no hex digit, so callers can test for a negative result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the state of one pass and is used once: run() moves the token list out at the end.
class Lexer {
 public:
  Lexer(std::string_view src, std::deque<std::string>& made) : s_(src), made_(made) {}

  std::vector<Token> run() {
    out_.reserve(128);  // a page's templates hold a few dozen actions
    while (!failed_) {
      size_t open = s_.find("{{", pos_);
      if (open == std::string_view::npos) {
        emit_text(s_.substr(pos_));
        pos_ = s_.size();
        break;
      }
      std::string_view text = s_.substr(pos_, open - pos_);
      // The minus is a trim marker only when white space follows it, so "{{-3}}" still holds the
      // number -3.
      bool trim_left = open + 3 < s_.size() && s_[open + 2] == '-' && is_space(s_[open + 3]);
      if (trim_left) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      emit_text(text);
      // Counted after the text is emitted, so its token carries the line where the run starts. The
      // whole run counts, including line breaks that were trimmed away.
      count_lines(pos_, open);
      pos_ = open + (trim_left ? 3 : 2);
      action(trim_left);
    }
    // After a failure the Error token stays last and no Eof follows.
    if (!failed_) add(Tok::Eof, "", false);
    return std::move(out_);
  }

 private:
  void count_lines(size_t from, size_t to) {
    // Text runs are long and their line breaks sparse: memchr goes much faster than a byte loop.
    const char* p = s_.data() + from;
    const char* end = s_.data() + to;
    // Stepping past each line break keeps memchr from finding it again; the test against end comes
    // first, so the length is never negative.
    while (p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
      ++line_;
      ++p;
    }
  }

  void emit_text(std::string_view text) {
    if (trim_next_) {
      while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      // Reset even when the text was all white space: the trim reaches no further than the next
      // action.
      trim_next_ = false;
    }
    if (!text.empty()) add(Tok::Text, text, false);
  }

  // Lines start at 1, so 0 is free to mean the current line.
  void add(Tok k, std::string_view text, bool space, int line = 0) {
    out_.push_back(Token{k, text, line ? line : line_, space});
  }

  // The message is stored in made_ because the token holds only a view of it. Setting failed_ ends
  // the loop in run().
  void fail(std::string msg, int line = 0) {
    add(Tok::Error, made_.emplace_back(std::move(msg)), false, line);
    failed_ = true;
  }

  // At pos_: white space, then "-}}" closes the action with a right trim.
  bool at_trim_close() const {
    size_t i = pos_;
    // At least one white space character is required, just as after a left marker. Nothing is
    // consumed here; the caller advances once it knows the answer.
    if (i >= s_.size() || !is_space(s_[i])) return false;
    while (i < s_.size() && is_space(s_[i])) ++i;
    return s_.compare(i, 3, "-}}") == 0;
  }

  void close_action(bool trim) {
    add(Tok::Close, "", false);
    // Remembered until the next text is emitted, since that text hasn't been read yet.
    trim_next_ = trim;
  }

  // Skips white space up to the closing delimiter of a comment, then closes the action.
  void finish_comment(int start_line) {
    if (s_.compare(pos_, 2, "}}") == 0) {
      pos_ += 2;
      // A comment leaves no Close token, so the trim flag is set here rather than in
      // close_action().
      trim_next_ = false;
      return;
    }
    if (at_trim_close()) {
      while (is_space(s_[pos_])) advance();
      pos_ += 3;
      trim_next_ = true;
      return;
    }
    fail("comment ends before the closing delimiter", start_line);
  }

  // Used where white space is skipped, so that line breaks inside an action are counted.
  void advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }

  void action(bool trimmed) {
    // Errors about something left unclosed name this line, since the scan has by then moved on or
    // reached the end of the source.
    const int start_line = line_;
    if (trimmed) {
      while (pos_ < s_.size() && is_space(s_[pos_])) advance();
    }
    // A comment: {{/* ... */}}, with optional trim markers.
    if (s_.compare(pos_, 2, "/*") == 0) {
      size_t end = s_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return fail("unclosed comment", start_line);
      count_lines(pos_, end + 2);
      pos_ = end + 2;
      // Comments leave no token; the action has nothing else in it.
      return finish_comment(start_line);
    }
    add(Tok::Open, "", false);
    // The first token counts as preceded by white space.
    bool space = true;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unclosed action", start_line);
      // Must come before white space is skipped, because the marker needs that space in front of
      // it. Otherwise the minus would reach token() and be refused.
      if (at_trim_close()) {
        while (is_space(s_[pos_])) advance();
        pos_ += 3;
        return close_action(true);
      }
      char c = s_[pos_];
      if (is_space(c)) {
        advance();
        space = true;
        continue;
      }
      // Tested only between tokens, so "}}" inside a string doesn't close the action, as token()
      // consumes strings whole.
      if (s_.compare(pos_, 2, "}}") == 0) {
        pos_ += 2;
        return close_action(false);
      }
      if (!token(space)) return;
      space = false;
    }
  }

  // Reads one token at pos_; false after a lexical error.
  bool token(bool space) {
    char c = s_[pos_];
    size_t start = pos_;
    if (c == '.') {
      ++pos_;
      if (pos_ < s_.size() && is_alpha(s_[pos_])) {
        while (pos_ < s_.size() && is_alnum(s_[pos_])) ++pos_;
        // The name goes without its dot. The space flag is what tells ".a.b" from ".a .b": both
        // give the fields a and b, but only in the second is b marked as separate.
        add(Tok::Field, s_.substr(start + 1, pos_ - start - 1), space);
      } else if (pos_ < s_.size() && is_digit(s_[pos_])) {
        fail("floating-point numbers are not supported");
        return false;
      } else {
        add(Tok::Dot, "", space);
      }
      return true;
    }
    if (c == '$') {
      ++pos_;
      while (pos_ < s_.size() && is_alnum(s_[pos_])) ++pos_;
      // The name goes without the "$"; a bare "$" gives an empty name.
      add(Tok::Var, s_.substr(start + 1, pos_ - start - 1), space);
      return true;
    }
    if (is_alpha(c)) {
      while (pos_ < s_.size() && is_alnum(s_[pos_])) ++pos_;
      add(Tok::Ident, s_.substr(start, pos_ - start), space);
      return true;
    }
    // A sign belongs to the number only when a digit follows. The scan then takes letters, digits
    // and dots alike, so "0x1F", "12ab" and "1.5" each become one token whose form isn't checked
    // here.
    if (is_digit(c) || ((c == '-' || c == '+') && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
      ++pos_;
      while (pos_ < s_.size() && (is_alnum(s_[pos_]) || s_[pos_] == '.')) ++pos_;
      add(Tok::Number, s_.substr(start, pos_ - start), space);
      return true;
    }
    switch (c) {
      case '"':
        return quoted(space);
      case '`': {
        size_t end = s_.find('`', pos_ + 1);
        if (end == std::string_view::npos) {
          fail("unterminated raw string");
          return false;
        }
        std::string_view v = s_.substr(pos_ + 1, end - pos_ - 1);
        // A raw string may span lines: its token keeps the line where it starts, while line_ moves
        // on past it.
        int line = line_;
        count_lines(pos_, end);
        pos_ = end + 1;
        add(Tok::String, v, space, line);
        return true;
      }
      case '(':
        ++pos_;
        add(Tok::LParen, "", space);
        return true;
      case ')':
        ++pos_;
        add(Tok::RParen, "", space);
        return true;
      case '|':
        ++pos_;
        add(Tok::Pipe, "", space);
        return true;
      case ',':
        ++pos_;
        add(Tok::Comma, "", space);
        return true;
      case '=':
        ++pos_;
        add(Tok::Assign, "", space);
        return true;
      case ':':
        if (s_.compare(pos_, 2, ":=") == 0) {
          pos_ += 2;
          add(Tok::Declare, "", space);
          return true;
        }
        break;
      case '\'':
        fail("character constants are not supported");
        return false;
      default:
        break;
    }
    // Printable ASCII is shown as itself and any other byte by its number, so the message never
    // holds half a UTF-8 character.
    std::string shown =
        (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
            ? std::string("'") + c + "'"
            : "byte " + std::to_string(static_cast<unsigned char>(c));
    fail("unexpected " + shown + " in action");
    return false;
  }

  bool quoted(bool space) {
    // Most strings hold no escape: their value is their text.
    size_t i = pos_ + 1;
    while (i < s_.size() && s_[i] != '"' && s_[i] != '\\' && s_[i] != '\n') ++i;
    // The token can point straight into the source. No lines need counting, because a quoted
    // string can't contain a line break.
    if (i < s_.size() && s_[i] == '"') {
      add(Tok::String, s_.substr(pos_ + 1, i - pos_ - 1), space);
      pos_ = i + 1;
      return true;
    }
    // Copies what was scanned so far, then decodes from the character that stopped the scan.
    std::string v(s_.substr(pos_ + 1, i - pos_ - 1));
    for (;;) {
      if (i >= s_.size() || s_[i] == '\n') {
        fail("unterminated quoted string");
        return false;
      }
      char c = s_[i];
      if (c == '"') break;
      if (c != '\\') {
        v += c;
        ++i;
        continue;
      }
      if (i + 1 >= s_.size()) {
        fail("unterminated quoted string");
        return false;
      }
      char e = s_[i + 1];
      // Steps over the backslash and the letter, so the numeric escapes below start at their
      // digits (octal at its second).
      i += 2;
      switch (e) {
        case 'n':
          v += '\n';
          break;
        case 't':
          v += '\t';
          break;
        case 'r':
          v += '\r';
          break;
        case 'a':
          v += '\a';
          break;
        case 'b':
          v += '\b';
          break;
        case 'f':
          v += '\f';
          break;
        case 'v':
          v += '\v';
          break;
        case '\\':
          v += '\\';
          break;
        case '"':
          v += '"';
          break;
        case '\'':
          v += '\'';
          break;
        case 'x':
        case 'u':
        case 'U': {
          // The number of digits is fixed, and eight of them just fit the 32 bits of r.
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t r = 0;
          for (int k = 0; k < n; ++k, ++i) {
            int h = i < s_.size() ? hex_value(s_[i]) : -1;
            if (h < 0) {
              fail("bad escape in quoted string");
              return false;
            }
            r = r * 16 + static_cast<std::uint32_t>(h);
          }
          if (e == 'x')
            v += static_cast<char>(r);
          else
            append_utf8(v, r);
          break;
        }
        default:
          // Octal takes exactly three digits, the first being e: "\101" is 64 + 0 + 1 = 65, the
          // letter A.
          if (e >= '0' && e <= '7') {
            std::uint32_t r = static_cast<std::uint32_t>(e - '0');
            for (int k = 0; k < 2; ++k, ++i) {
              if (i >= s_.size() || s_[i] < '0' || s_[i] > '7') {
                fail("bad escape in quoted string");
                return false;
              }
              r = r * 8 + static_cast<std::uint32_t>(s_[i] - '0');
            }
            // Three octal digits reach 511, but a byte ends at "\377", which is 255; "\400" is
            // refused.
            if (r > 255) {
              fail("bad escape in quoted string");
              return false;
            }
            v += static_cast<char>(r);
            break;
          }
          fail("bad escape in quoted string");
          return false;
      }
    }
    pos_ = i + 1;
    add(Tok::String, made_.emplace_back(std::move(v)), space);
    return true;
  }

  std::string_view s_;
  // A deque, because appending to it leaves the strings already stored in place, and earlier
  // tokens view them.
  std::deque<std::string>& made_;
  size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;
  bool failed_ = false;
  std::vector<Token> out_;
};

}  // namespace

void append_utf8(std::string& out, std::uint32_t r) {
  // Surrogates and values above the Unicode range have no UTF-8 form and become the replacement
  // character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::vector<Token> lex(std::string_view src, std::deque<std::string>& made) {
  return Lexer(src, made).run();
}

}  // namespace htmltemplate::internal
