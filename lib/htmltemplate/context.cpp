// The page-context machine. It follows the HTML tokenizer closely enough to know, at every point
// of the template text, which escaper a value needs; where it can't be sure it fails rather than
// guess.

#include "htmltemplate/context.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "htmltemplate/lex.h"

namespace htmltemplate::internal {

namespace {

// Carries a Context through the pieces of template text and picks the escaping for a value between
// them. scan_text gives one piece to a Scanner, whose loop calls a handler for the current state;
// attribute values and the contents of special elements are first cut out by HTML's rules and then
// followed in their own language by inner. escaping_at turns a context into an escaping and the
// context after the value, and join merges the contexts in which branches end. A Scanner lasts for
// one piece, so whatever the next piece must know has to be in the Context.
bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool contains_fold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (equal_fold(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// A set of byte values, looked up in one step: the scanners ask these of every byte of a name.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(std::string_view chars) {
  ByteSet t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr ByteSet kNameEnd = byte_set(" \t\n\f\r/>");       // ends a tag name
constexpr ByteSet kAttrNameEnd = byte_set(" \t\n\f\r/>=");  // ends an attribute name
constexpr ByteSet kBadInName = byte_set("\"'<=");
constexpr ByteSet kBadInUnquoted = byte_set("\"'=<`");

bool in_set(const ByteSet& set, char c) {
  return set[static_cast<unsigned char>(c)];
}

// Where the first byte of `s` that is in `bad` stands, or npos.
size_t find_in(std::string_view s, const ByteSet& bad) {
  for (size_t i = 0; i < s.size(); ++i)
    if (in_set(bad, s[i])) return i;
  return std::string_view::npos;
}

// A byte quoted for a message ("can't hold '='").
std::string quoted(char c) {
  return c == '\'' ? "\"'\"" : "'" + std::string(1, c) + "'";
}

// Whether `s` holds `lit` at `i`; a short literal is compared in place, without a call.
bool has_at(std::string_view s, size_t i, std::string_view lit) {
  return i <= s.size() && s.size() - i >= lit.size() &&
         std::memcmp(s.data() + i, lit.data(), lit.size()) == 0;
}

// The first byte at or after `i` that may change the state of style sheet code: a quote, '/',
// '\\' or a 'u' that may start "url(", or the end. Sixteen bytes are compared at a time, as a style
// sheet is mostly other text.
size_t css_special(std::string_view p, size_t i) {
  typedef unsigned char v16 __attribute__((vector_size(16)));
  const v16 dq = v16{} + '"', sq = v16{} + '\'', slash = v16{} + '/', bs = v16{} + '\\',
            u = v16{} + 'u', fold = v16{} + 0x20;
  for (; p.size() - i >= 16; i += 16) {
    v16 b;
    std::memcpy(&b, p.data() + i, 16);
    v16 hit = (b == dq) | (b == sq) | (b == slash) | (b == bs) | ((b | fold) == u);
    std::uint64_t lo, hi;
    std::memcpy(&lo, &hit, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&hit) + 8, 8);
    if (lo) return i + static_cast<size_t>(__builtin_ctzll(lo)) / 8;
    if (hi) return i + 8 + static_cast<size_t>(__builtin_ctzll(hi)) / 8;
  }
  static constexpr ByteSet kSpecial = byte_set("\"'/\\uU");
  while (i < p.size() && !in_set(kSpecial, p[i])) ++i;
  return i;
}

// A byte table: the JavaScript scanner asks this of nearly every byte of a script.
constexpr std::array<bool, 256> kJsIdent = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
  return t;
}();

bool js_ident_char(char c) {
  return kJsIdent[static_cast<unsigned char>(c)];
}

// What a byte of JavaScript code may start, found in one step rather than a test per kind.
enum class JsByte : std::uint8_t {
  Other,
  Ident,
  Space,
  Quote,
  Slash,
  Lt,
  LBrace,
  RBrace,
  Closer,     // ')' or ']'
  PlusMinus,  // '+' or '-'
};

constexpr std::array<JsByte, 256> kJsByte = [] {
  std::array<JsByte, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (kJsIdent[c]) t[c] = JsByte::Ident;
  for (unsigned char c : std::string_view(" \t\n\f\r")) t[c] = JsByte::Space;
  for (unsigned char c : std::string_view("\"'`")) t[c] = JsByte::Quote;
  t['/'] = JsByte::Slash;
  t['<'] = JsByte::Lt;
  t['{'] = JsByte::LBrace;
  t['}'] = JsByte::RBrace;
  t[')'] = t[']'] = JsByte::Closer;
  t['+'] = t['-'] = JsByte::PlusMinus;
  return t;
}();

Element element_of(std::string_view name) {
  switch (name.size()) {  // most tags are of none of these lengths
    case 5:
      return equal_fold(name, "style")   ? Element::Style
             : equal_fold(name, "title") ? Element::Title
                                         : Element::None;
    case 6:
      return equal_fold(name, "script") ? Element::Script : Element::None;
    case 8:
      return equal_fold(name, "textarea") ? Element::Textarea : Element::None;
    default:
      return Element::None;
  }
}

std::string_view element_name(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::None:
      break;
  }
  return "";
}

// Whether `w`, which isn't empty, is one of `words`; most words differ from it in their first
// byte, which is compared first. Inline, so that each list is compared as constants: it is asked
// of most names in a script.
inline bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  for (std::string_view k : words)
    if (w[0] == k[0] && w == k) return true;
  return false;
}

// Keywords after which a '/' starts a regular expression rather than a division. By length, as
// most identifiers of a script are of none of these lengths or differ in their first letter.
bool regexp_keyword(std::string_view w) {
  switch (w.size()) {
    case 2:
      return one_of(w, {"do", "in", "of"});
    case 3:
      return one_of(w, {"new", "try"});
    case 4:
      return one_of(w, {"case", "else", "void"});
    case 5:
      return one_of(w, {"break", "throw", "yield", "await"});
    case 6:
      return one_of(w, {"delete", "return", "typeof"});
    case 7:
      return w == "finally";
    case 8:
      return w == "continue";
    case 10:
      return w == "instanceof";
    default:
      return false;
  }
}

// Character references in attribute values, decoded before the value's own language (URL,
// JavaScript, CSS) is followed, as the browser does.
void decode_entities(std::string_view s, std::string& out) {
  // Names are case-sensitive and need their semicolon. With "colon" in the table, the ':' of
  // "javascript&colon;" is seen by url_char; a name that isn't listed stays as written.
  static constexpr struct {
    const char* name;
    const char* text;
  } kNamed[] = {{"lt", "<"},       {"gt", ">"},          {"amp", "&"},    {"quot", "\""},
                {"apos", "'"},     {"colon", ":"},       {"sol", "/"},    {"num", "#"},
                {"quest", "?"},    {"lpar", "("},        {"rpar", ")"},   {"Tab", "\t"},
                {"NewLine", "\n"}, {"nbsp", "\xc2\xa0"}, {"grave", "`"},  {"bsol", "\\"},
                {"lsqb", "["},     {"rsqb", "]"},        {"lcub", "{"},   {"rcub", "}"},
                {"semi", ";"},     {"comma", ","},       {"period", "."}, {"excl", "!"},
                {"equals", "="},   {"plus", "+"},        {"ast", "*"},    {"percnt", "%"},
                {"dollar", "$"},   {"lowbar", "_"},      {"Hat", "^"},    {"verbar", "|"}};
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A semicolon more than 32 bytes away isn't taken as the end of this reference, so the '&'
    // stands for itself.
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!ref.empty() && ref[0] == '#') {
      std::uint32_t r = 0;
      bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = ascii_digit(c)                ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) ok = false;
        // Growth stops once r has passed the last code point, so a long run of digits can't wrap
        // round to a harmless-looking character. The largest result is 0x10FFFF * 16 + 15, which
        // fits in 32 bits. As an example, "&#x3a;" gives 3 * 16 + 10 = 58, a colon.
        if (r < 0x110000) r = r * (hex ? 16 : 10) + static_cast<std::uint32_t>(d < 0 ? 0 : d);
      }
      if (ok) {
        append_utf8(out, r == 0 ? 0xFFFD : r);
        done = true;
      }
    } else {
      for (const auto& e : kNamed) {
        if (ref == e.name) {
          out += e.text;
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the '&' is passed on; the bytes after it are read afresh, so another reference before
      // the same semicolon is still found.
      out += s[i++];
    }
  }
}

// Relies on the order of the enumerators in State: a new JavaScript state must stand between these
// two, or inner won't follow its text.
bool is_js_state(State s) {
  return s >= State::JS && s <= State::JSLineComment;
}
// The same holds here, and the CSS URL states must lie within the range for inner to send them to
// css.
bool is_css_state(State s) {
  return s >= State::CSS && s <= State::CSSBlockComment;
}
// The states that join may merge into TagOrName. BeforeValue isn't one of them, because the next
// byte there would begin a value.
bool tag_family(State s) {
  return s == State::TagName || s == State::Tag || s == State::AttrName || s == State::AfterName ||
         s == State::TagOrName;
}

// Context::alts: the tag states that joined branches may be in, and whether the attribute names
// they ended after are of different kinds.
constexpr std::uint8_t kInTagName = 1, kInTag = 2, kInAttrName = 4, kAfterName = 8,
                       kKindsDiffer = 16;
constexpr std::uint8_t kNamed = kInAttrName | kAfterName;

std::uint8_t alts_of(const Context& c) {
  switch (c.state) {
    case State::TagName:
      return kInTagName;
    case State::Tag:
      return kInTag;
    case State::AttrName:
      return kInAttrName;
    case State::AfterName:
      return kAfterName;
    case State::TagOrName:
      return c.alts;
    default:
      return 0;
  }
}

const char* const kAmbiguous =
    "branches end both inside a tag and after an attribute name, so what follows is ambiguous";

// Inside a tag, between attributes, keeping only the element.
Context in_tag(Element e) {
  // Starting from a fresh Context drops the attribute kind, delimiter and URL or script position
  // of the attribute just left.
  Context c;
  c.state = State::Tag;
  c.element = e;
  return c;
}

// The start of an attribute value of kind `k`, ending at `d`.
Context value_start(const Context& tag, Delim d) {
  Context c;
  c.element = tag.element;
  c.delim = d;
  // The attribute's kind becomes the state here and isn't carried further: after href=" the
  // context is URL with a double-quote delimiter, after onclick=' it is JS with a single-quote
  // one.
  switch (tag.attr) {
    case AttrKind::URL:
      c.state = State::URL;
      break;
    case AttrKind::JS:
      c.state = State::JS;
      break;
    case AttrKind::CSS:
      c.state = State::CSS;
      break;
    case AttrKind::HTML:
      c.state = State::AttrHTML;
      break;
    case AttrKind::Plain:
      c.state = State::Attr;
      break;
  }
  return c;
}

class Scanner {
 public:
  Scanner(Context c, std::string_view s) : c_(c), s_(s) {}

  void run() {
    while (i_ < s_.size() && c_.state != State::Error) {
      if (c_.state == State::Dead) return;
      if (c_.lt_pending && !settle_pending()) return;
      if (c_.delim != Delim::None) {
        attr_value();
        continue;
      }
      switch (c_.state) {
        case State::Text:
          text();
          break;
        case State::HTMLComment:
          comment(false);
          break;
        case State::Declaration:
          declaration();
          break;
        case State::TagName:
          tag_name_goes_on();
          break;
        case State::Tag:
          tag();
          break;
        case State::AttrName:
          attr_name_goes_on();
          break;
        case State::AfterName:
          after_name();
          break;
        case State::BeforeValue:
          before_value();
          break;
        case State::TagOrName:
          tag_or_name();
          break;
        default:
          element_content();
          break;
      }
    }
  }

  // A byte range of the text written otherwise: left out (a comment) or replaced.
  struct Edit {
    size_t from, to;
    std::string_view with;
  };

  Context c_;
  std::string err_;
  std::vector<Edit> edits_;  // in order, not overlapping

 private:
  void fail(std::string msg) {
    err_ = std::move(msg);
    c_.state = State::Error;
  }

  // The markup that the text before left open meets what follows it. They are split by an action,
  // so they must not make markup together. A comment in between is never written, so the byte
  // after it counts.
  bool settle_pending() {
    if (c_.state == State::HTMLComment || (c_.state == State::Text && has_at(s_, i_, "<!--")))
      return true;
    char ch = s_[i_];
    c_.lt_pending = false;
    bool markup = ascii_alpha(ch);
    if (c_.state == State::Text) {
      markup = markup || ch == '/' || ch == '!' || ch == '?';
    } else if (c_.state == State::Declaration) {
      markup = markup || ch == '-';  // "</" makes an end tag of a letter; "<!" a comment of "--"
    } else {
      markup = markup || ch == '/';
    }
    if (!markup) return true;
    fail("a tag can't be split by an action");
    return false;
  }

  void skip_space() {
    while (i_ < s_.size() && html_space(s_[i_])) ++i_;
  }

  // HTML text up to the next markup, as the browser's tokenizer reads it.
  void text() {
    const size_t n = s_.size();
    size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) {
      i_ = n;
      return;
    }
    if (has_at(s_, lt, "<!--")) {
      c_.state = State::HTMLComment;
      i_ = lt + 4;
      comment_from_ = lt;
      comment(true);
      return;
    }
    // Once the comment after it is left out, this "<" would meet what follows the comment: it
    // goes as "&lt;", which reads the same where it starts no markup.
    if (has_at(s_, lt + 1, "<!--")) {
      edits_.push_back({lt, lt + 1, "&lt;"});
      i_ = lt + 1;
      return;
    }
    // "<" at the end: what follows decides whether this is markup.
    if (lt + 1 == n) {
      c_.lt_pending = true;
      i_ = n;
      return;
    }
    const char c1 = s_[lt + 1];
    bool end_tag = c1 == '/' && lt + 2 < n && ascii_alpha(s_[lt + 2]);
    if (c1 == '/' && !end_tag) {
      if (lt + 2 < n && s_[lt + 2] == '>') {
        i_ = lt + 3;  // "</>" is no markup at all
        return;
      }
      // A bogus comment; "</" at the end may still become an end tag.
      c_.state = State::Declaration;
      c_.lt_pending = lt + 2 == n;
      i_ = lt + 2;
      return;
    }
    if (c1 == '!' || c1 == '?') {
      // A declaration or a bogus comment; "<!" or "<!-" at the end may still become a comment.
      c_.state = State::Declaration;
      c_.lt_pending = c1 == '!' && (lt + 2 == n || (lt + 3 == n && s_[lt + 2] == '-'));
      i_ = c_.lt_pending ? n : lt + 2;
      return;
    }
    if (!end_tag && !ascii_alpha(c1)) {
      i_ = lt + 1;  // a "<" that starts nothing
      return;
    }
    size_t start = lt + (end_tag ? 2 : 1);
    size_t j = start;
    while (j < s_.size() && !in_set(kNameEnd, s_[j])) ++j;
    std::string_view name = s_.substr(start, j - start);
    // The browser keeps them in the name ("<a=foo>" names an element "a=foo"), but they mean an
    // attribute has gone astray.
    if (size_t bad = find_in(name, kBadInName); bad != std::string_view::npos)
      return fail("a tag name can't hold " + quoted(name[bad]));
    c_ = in_tag(end_tag ? Element::None : element_of(name));
    if (j == s_.size()) c_.state = State::TagName;
    i_ = j;
  }

  // In a comment: everything up to and including its end is left out.
  void comment(bool fresh) {
    size_t from = fresh ? comment_from_ : i_;
    size_t end = std::string_view::npos;
    if (fresh && has_at(s_, i_, ">")) {
      end = i_ + 1;
    } else if (fresh && has_at(s_, i_, "->")) {
      end = i_ + 2;
    } else {
      size_t a = s_.find("-->", i_);
      size_t b = s_.find("--!>", i_);
      if (a != std::string_view::npos) end = a + 3;
      if (b != std::string_view::npos && (a == std::string_view::npos || b < a)) end = b + 4;
    }
    if (end == std::string_view::npos) {
      edits_.push_back({from, s_.size(), {}});
      i_ = s_.size();
      return;
    }
    edits_.push_back({from, end, {}});
    i_ = end;
    c_.state = State::Text;
  }

  // A declaration, processing instruction or bogus comment runs to the next ">", whatever is
  // inside it (even "<!--").
  void declaration() {
    size_t gt = s_.find('>', i_);
    if (gt == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    i_ = gt + 1;
    c_.state = State::Text;
  }

  void tag_name_goes_on() {
    char ch = s_[i_];
    if (!html_space(ch) && ch != '/' && ch != '>')
      return fail("a tag name can't be split by an action");
    c_.state = State::Tag;
  }

  void tag() {
    skip_space();
    if (i_ >= s_.size()) return;
    char ch = s_[i_];
    if (ch == '>') {
      ++i_;
      Context c;
      c.element = c_.element;
      switch (c_.element) {
        case Element::Script:
          c.state = State::JS;
          break;
        case Element::Style:
          c.state = State::CSS;
          break;
        case Element::Textarea:
        case Element::Title:
          c.state = State::RCDATA;
          break;
        case Element::None:
          c.state = State::Text;
          break;
      }
      c_ = c;
      return;
    }
    if (ch == '/') {
      ++i_;
      return;
    }
    // An attribute name; its first character may be anything, even '='. A quote, '<' or '=' in
    // it means that a quote, a tag or a value has gone astray.
    size_t j = i_ + 1;
    while (j < s_.size() && !in_set(kAttrNameEnd, s_[j])) ++j;
    std::string_view name = s_.substr(i_, j - i_);
    if (size_t bad = find_in(name, kBadInName); bad != std::string_view::npos)
      return fail("an attribute name can't hold " + quoted(name[bad]));
    c_.attr = attr_kind(name);
    c_.state = j == s_.size() ? State::AttrName : State::AfterName;
    i_ = j;
  }

  void attr_name_goes_on() {
    char ch = s_[i_];
    if (!html_space(ch) && ch != '/' && ch != '>' && ch != '=')
      return fail("an attribute name can't be split by an action");
    c_.state = State::AfterName;
  }

  void after_name() {
    skip_space();
    if (i_ >= s_.size()) return;
    if (s_[i_] == '=') {
      ++i_;
      c_.state = State::BeforeValue;
      return;
    }
    // No '=' follows, so the attribute has no value. The byte isn't consumed: tag reads it as the
    // next name, a slash or '>'.
    c_ = in_tag(c_.element);
  }

  void before_value() {
    skip_space();
    if (i_ >= s_.size()) return;
    char ch = s_[i_];
    if (ch == '"') {
      ++i_;
      c_ = value_start(c_, Delim::Double);
    } else if (ch == '\'') {
      ++i_;
      c_ = value_start(c_, Delim::Single);
    } else if (ch == '>') {
      // In "<a href=>" the value is missing; the '>' is left for tag to close the tag.
      c_ = in_tag(c_.element);
    } else {
      // The current byte is already part of the unquoted value, so it isn't skipped.
      c_ = value_start(c_, Delim::Space);
    }
  }

  // Branches ended in different tag states: what follows must take them all the same way, as
  // "name=n>" does after `<input {{if .}}checked {{end}}`.
  void tag_or_name() {
    const char ch = s_[i_];
    const std::uint8_t m = c_.alts;
    if (html_space(ch)) {
      // A tag name or an attribute name ends; between attributes the blank changes nothing.
      std::uint8_t next = m & kKindsDiffer;
      if (m & (kInTagName | kInTag)) next |= kInTag;
      if (m & kNamed) next |= kAfterName;
      ++i_;
      if (next == kInTag) {
        c_ = in_tag(c_.element);
      } else if (next == kAfterName) {
        c_.state = State::AfterName;
        c_.alts = 0;
      } else {
        c_.alts = next;
      }
      return;
    }
    if (ch == '/' || ch == '>') {
      c_ = in_tag(c_.element);  // in every branch the tag goes on or ends
      return;
    }
    if (ch == '=') {
      // A value for the name just read, unless a branch read none (or names of other kinds).
      if (m & (kInTagName | kInTag | kKindsDiffer)) return fail(kAmbiguous);
      c_.state = State::AfterName;
      c_.alts = 0;
      return;
    }
    // A new attribute, unless a branch's tag or attribute name goes on.
    if (m & (kInTagName | kInAttrName)) return fail(kAmbiguous);
    c_ = in_tag(c_.element);
  }

  void attr_value() {
    size_t j;
    switch (c_.delim) {
      case Delim::Double:
        j = s_.find('"', i_);
        break;
      case Delim::Single:
        j = s_.find('\'', i_);
        break;
      default:
        j = s_.find_first_of(" \t\n\f\r>", i_);
        break;
    }
    size_t end = j == std::string_view::npos ? s_.size() : j;
    std::string_view piece = s_.substr(i_, end - i_);
    // Such bytes in an unquoted value mean a quote or the end of the value has gone astray, and
    // some old browsers end the value at '`'.
    if (c_.delim == Delim::Space) {
      if (size_t bad = find_in(piece, kBadInUnquoted); bad != std::string_view::npos)
        return fail("an unquoted attribute value can't hold " + quoted(piece[bad]));
    }
    std::string decoded;
    if (piece.find('&') != std::string_view::npos) {
      decode_entities(piece, decoded);
      piece = decoded;
    }
    bool pending = false;
    inner(piece, pending);
    if (c_.state == State::Error) return;
    if (j == std::string_view::npos) {
      if (pending) fail("an escape sequence can't be split by an action");
      i_ = s_.size();
      return;
    }
    i_ = c_.delim == Delim::Space ? j : j + 1;
    c_ = in_tag(c_.element);
  }

  // The raw text of script and style, and the text of title and textarea, run to their end tag
  // whatever their own language says.
  void element_content() {
    std::string_view name = element_name(c_.element);
    size_t pos = i_;
    size_t found = std::string_view::npos;
    while ((pos = s_.find("</", pos)) != std::string_view::npos) {
      // The name must be followed by a byte that ends it: "</scripts>" doesn't close a script. A
      // name cut off by the end of the piece is dealt with further down.
      size_t after = pos + 2 + name.size();
      if (after < s_.size() && equal_fold(s_.substr(pos + 2, name.size()), name) &&
          (html_space(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
        found = pos;
        break;
      }
      pos += 2;
    }
    size_t end = found == std::string_view::npos ? s_.size() : found;
    std::string_view piece = s_.substr(i_, end - i_);
    // After "<!--" a "<script" inside a script hides the next end tag from the browser; that
    // nesting isn't followed here.
    if (c_.element == Element::Script) {
      size_t open = piece.find("<!--");
      if (open != std::string_view::npos && contains_fold(piece.substr(open), "<script"))
        return fail("a script holding \"<!--\" and then \"<script\" can't be followed");
    }
    bool pending = false;
    inner(piece, pending);
    if (c_.state == State::Error) return;
    if (found == std::string_view::npos) {
      if (pending) fail("an escape sequence can't be split by an action");
      // "<", "</" or "</" and the start of the element's name at the end: what follows decides
      // whether the element ends here.
      size_t lt = s_.rfind('<');
      // An earlier "<" belongs to text already dealt with. For a script ending in "</scr", the
      // tail is "/scr" and "scr" matches the start of "script", so the end tag may still be
      // completed.
      if (lt != std::string_view::npos && lt >= i_) {
        std::string_view tail = s_.substr(lt + 1);
        if (tail.empty() || (tail[0] == '/' && tail.size() - 1 <= name.size() &&
                             equal_fold(tail.substr(1), name.substr(0, tail.size() - 1))))
          c_.lt_pending = true;
      }
      i_ = s_.size();
      return;
    }
    // Stops on the byte after the name, which tag then reads. The content's state is thrown away,
    // so a string left open in a script doesn't reach the markup after it.
    i_ = found + 2 + name.size();
    c_ = in_tag(Element::None);
  }

  // Plain and HTML attribute values and the text of title and textarea have no inner language:
  // they pass through here without a change of context.
  void inner(std::string_view p, bool& pending) {
    if (c_.state == State::URL) {
      for (char ch : p) {
        url_char(ch);
        if (c_.state == State::Error) return;
      }
    } else if (is_js_state(c_.state)) {
      js(p, pending);
    } else if (is_css_state(c_.state)) {
      css(p, pending);
    }
  }

  void url_char(char ch) {
    // Follows how far the URL has come. In "/x?id=" the slash rules out a scheme and gives
    // PreQuery, the x changes nothing, and '?' gives QueryOrFrag, which is kept to the end. In
    // "http:" the h gives SchemeText and the colon PreQuery.
    switch (c_.url) {
      case UrlPart::Start:
      case UrlPart::SchemeText:
      case UrlPart::SchemeValue:
        if (ch == ':') {
          // A value followed by ':' in the template would itself be the scheme, and which scheme
          // that is can't be known here.
          if (c_.url == UrlPart::SchemeValue)
            return fail("a URL scheme can't be built from a value");
          c_.url = UrlPart::PreQuery;
        } else if (ch == '/') {
          c_.url = UrlPart::PreQuery;
        } else if (ch == '?' || ch == '#') {
          c_.url = UrlPart::QueryOrFrag;
        } else if (c_.url == UrlPart::Start && !html_space(ch)) {
          // Leading spacing leaves the URL at its start.
          c_.url = UrlPart::SchemeText;
        }
        break;
      case UrlPart::PreQuery:
      case UrlPart::Unknown:
        if (ch == '?' || ch == '#') c_.url = UrlPart::QueryOrFrag;
        break;
      case UrlPart::QueryOrFrag:
        break;
    }
  }

  // An escape: a backslash and the character after it.
  static size_t escape_len(std::string_view p, size_t i, bool& pending) {
    // With nothing after the backslash, the escape reaches past this piece; the flag lets the
    // caller fail if the text goes on after an action.
    if (i + 1 < p.size()) return 2;
    pending = true;
    return 1;
  }

  // JavaScript code from p[i] up to the end of `p` or the byte after which the code leaves off (a
  // string, a comment, a regular expression or the rest of a template literal starts); returns
  // where that is. The code's own bytes are taken in one loop, as most of a script is code.
  size_t js_code(std::string_view p, size_t i) {
    while (i < p.size()) {
      const char ch = p[i];
      switch (kJsByte[static_cast<unsigned char>(ch)]) {
        case JsByte::Ident: {
          // Names and blanks make up most of a script: whole runs of them are taken at once.
          size_t j = i + 1;
          while (j < p.size() && js_ident_char(p[j])) ++j;
          c_.js = regexp_keyword(p.substr(i, j - i)) ? JsCtx::Regexp : JsCtx::DivOp;
          while (j < p.size() && html_space(p[j])) ++j;
          i = j;
          continue;
        }
        case JsByte::Space:
          ++i;
          while (i < p.size() && html_space(p[i])) ++i;
          continue;
        case JsByte::Quote:
          c_.state = ch == '"' ? State::JSDqStr : ch == '\'' ? State::JSSqStr : State::JSTmplLit;
          c_.js = JsCtx::Regexp;
          return i + 1;
        case JsByte::Slash: {
          const char nx = i + 1 < p.size() ? p[i + 1] : '\0';
          if (nx == '/') {
            c_.state = State::JSLineComment;
            return i + 2;
          }
          if (nx == '*') {
            c_.state = State::JSBlockComment;
            return i + 2;
          }
          if (c_.js == JsCtx::Regexp) {
            c_.state = State::JSRegexp;
            return i + 1;
          }
          if (c_.js == JsCtx::DivOp) {
            c_.js = JsCtx::Regexp;
            ++i;
            continue;
          }
          fail("a '/' here could start a division or a regular expression");
          return i + 1;
        }
        case JsByte::Lt:
          if (has_at(p, i, "<!--")) {
            c_.state = State::JSLineComment;
            return i + 4;
          }
          break;
        case JsByte::LBrace:
          if (c_.tmpl_depth > 0) {
            ++c_.braces[c_.tmpl_depth - 1];
            c_.js = JsCtx::Regexp;
            ++i;
            continue;
          }
          break;
        case JsByte::RBrace:
          if (c_.tmpl_depth > 0) {
            auto& b = c_.braces[c_.tmpl_depth - 1];
            c_.js = JsCtx::Regexp;
            if (b == 0) {
              --c_.tmpl_depth;
              c_.state = State::JSTmplLit;
              return i + 1;
            }
            --b;
            ++i;
            continue;
          }
          break;
        case JsByte::Closer:
          c_.js = JsCtx::DivOp;
          ++i;
          continue;
        case JsByte::PlusMinus:
          if (i + 1 < p.size() && p[i + 1] == ch) {
            c_.js = JsCtx::DivOp;
            i += 2;
            continue;
          }
          break;
        case JsByte::Other:
          break;
      }
      // Any other operator or punctuation: a '/' after it starts a regular expression.
      c_.js = JsCtx::Regexp;
      ++i;
    }
    return i;
  }

  void js(std::string_view p, bool& pending) {
    size_t i = 0;
    while (i < p.size()) {
      char ch = p[i];
      switch (c_.state) {
        case State::JS:
          i = js_code(p, i);
          break;
        case State::JSDqStr:
        case State::JSSqStr: {
          char q = c_.state == State::JSDqStr ? '"' : '\'';
          if (ch != '\\' && ch != q) {
            // Most of a string is neither its quote nor an escape: skip to the next of either.
            while (i < p.size() && p[i] != '\\' && p[i] != q) ++i;
          } else if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else if (ch == q) {
            c_.state = State::JS;
            c_.js = JsCtx::DivOp;
            ++i;
          } else {
            ++i;
          }
          break;
        }
        case State::JSTmplLit:
          if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else if (ch == '`') {
            c_.state = State::JS;
            c_.js = JsCtx::DivOp;
            ++i;
          } else if (ch == '$' && i + 1 < p.size() && p[i + 1] == '{') {
            if (c_.tmpl_depth == kMaxTemplateLiterals)
              return fail("template literals nested too deeply");
            c_.braces[c_.tmpl_depth++] = 0;
            c_.state = State::JS;
            c_.js = JsCtx::Regexp;
            i += 2;
          } else {
            ++i;
          }
          break;
        case State::JSRegexp:
          if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else if (ch == '[') {
            c_.state = State::JSRegexpClass;
            ++i;
          } else if (ch == '/') {
            c_.state = State::JS;
            c_.js = JsCtx::DivOp;
            ++i;
          } else {
            ++i;
          }
          break;
        case State::JSRegexpClass:
          if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else {
            if (ch == ']') c_.state = State::JSRegexp;
            ++i;
          }
          break;
        case State::JSBlockComment: {
          size_t e = p.find("*/", i);
          if (e == std::string_view::npos) return;
          c_.state = State::JS;
          i = e + 2;
          break;
        }
        case State::JSLineComment: {
          // Ends at a line terminator: LF, CR, U+2028 or U+2029.
          size_t e = i;
          for (;; ++e) {
            while (e < p.size() && p[e] != '\n' && p[e] != '\r' && p[e] != '\xe2') ++e;
            if (e == p.size()) e = std::string_view::npos;
            if (e == std::string_view::npos) return;
            if (p[e] != '\xe2' || has_at(p, e, "\xe2\x80\xa8") || has_at(p, e, "\xe2\x80\xa9"))
              break;
          }
          c_.state = State::JS;
          i = e;
          break;
        }
        default:
          return;
      }
      if (c_.state == State::Error) return;
    }
  }

  void css(std::string_view p, bool& pending) {
    // Outside strings, comments and url(), only the bytes that css_special stops at change the
    // state.
    size_t i = 0;
    while (i < p.size()) {
      if (c_.state == State::CSS) {
        i = css_special(p, i);
        if (i == p.size()) break;
      }
      char ch = p[i];
      switch (c_.state) {
        case State::CSS:
          if (ch == '"') {
            c_.state = State::CSSDqStr;
            ++i;
          } else if (ch == '\'') {
            c_.state = State::CSSSqStr;
            ++i;
          } else if (ch == '/' && i + 1 < p.size() && p[i + 1] == '*') {
            c_.state = State::CSSBlockComment;
            i += 2;
          } else if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else if ((ch == 'u' || ch == 'U') && p.size() - i >= 4 && lower(p[i + 1]) == 'r' &&
                     lower(p[i + 2]) == 'l' && p[i + 3] == '(' &&
                     (i == 0 || !(js_ident_char(p[i - 1]) || p[i - 1] == '-'))) {
            i += 4;
            while (i < p.size() && html_space(p[i])) ++i;
            c_.url = UrlPart::Start;
            if (i < p.size() && p[i] == '"') {
              c_.state = State::CSSDqURL;
              ++i;
            } else if (i < p.size() && p[i] == '\'') {
              c_.state = State::CSSSqURL;
              ++i;
            } else {
              c_.state = State::CSSURL;
            }
          } else {
            ++i;
          }
          break;
        case State::CSSDqStr:
        case State::CSSSqStr: {
          char q = c_.state == State::CSSDqStr ? '"' : '\'';
          if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else {
            // A line break ends a CSS string (as a bad string) as surely as its quote.
            if (ch == q || ch == '\n' || ch == '\r' || ch == '\f') c_.state = State::CSS;
            ++i;
          }
          break;
        }
        case State::CSSURL:
        case State::CSSDqURL:
        case State::CSSSqURL: {
          char close = c_.state == State::CSSURL ? ')' : c_.state == State::CSSDqURL ? '"' : '\'';
          if (ch == '\\') {
            i += escape_len(p, i, pending);
          } else if (ch == close ||
                     (c_.state != State::CSSURL && (ch == '\n' || ch == '\r' || ch == '\f'))) {
            c_.state = State::CSS;
            c_.url = UrlPart::Start;
            ++i;
          } else {
            url_char(ch);
            ++i;
          }
          break;
        }
        case State::CSSBlockComment: {
          size_t e = p.find("*/", i);
          if (e == std::string_view::npos) return;
          c_.state = State::CSS;
          i = e + 2;
          break;
        }
        default:
          return;
      }
      if (c_.state == State::Error) return;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t comment_from_ = 0;
};

// True once no later character can turn the text so far into a scheme.
bool past_scheme(UrlPart u) {
  return u == UrlPart::PreQuery || u == UrlPart::QueryOrFrag || u == UrlPart::Unknown;
}

// The attributes whose values are URLs, by name, lower-cased; grouped by length, so that a name
// is compared with only the few of its own length.
bool url_attr(std::string_view n) {
  switch (n.size()) {
    case 3:
      return n == "src";
    case 4:
      return one_of(n, {"cite", "data", "href", "icon", "ping"});
    case 6:
      return one_of(n, {"action", "poster", "srcset", "usemap", "dynsrc", "lowsrc"});
    case 7:
      return one_of(n, {"archive", "classid", "profile"});
    case 8:
      return one_of(n, {"codebase", "longdesc", "manifest"});
    case 10:
      return one_of(n, {"background", "formaction"});
    default:
      return false;
  }
}

}  // namespace

AttrKind attr_kind(std::string_view name) {
  // Lower-cased once, on the stack for any usual name: a page's every attribute comes through here.
  char buf[64];
  std::string long_name;
  char* low = buf;
  if (name.size() > sizeof buf) {
    long_name.resize(name.size());
    low = long_name.data();
  }
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    low[i] = lower(name[i]);
    if (low[i] == ':' && colon == std::string_view::npos) colon = i;
  }
  std::string_view n(low, name.size());
  // A namespace prefix: xlink:href is an href; xmlns and xmlns:* name URLs.
  if (n.starts_with("xmlns") && (n.size() == 5 || n[5] == ':')) return AttrKind::URL;
  if (colon != std::string_view::npos) n = n.substr(colon + 1);
  if (n.starts_with("on")) return AttrKind::JS;
  if (n == "style") return AttrKind::CSS;
  if (n == "srcdoc") return AttrKind::HTML;
  if (url_attr(n)) return AttrKind::URL;
  // Any name that holds "url" or "uri".
  for (size_t i = 0; i + 3 <= n.size(); ++i)
    if (n[i] == 'u' && n[i + 1] == 'r' && (n[i + 2] == 'l' || n[i + 2] == 'i'))
      return AttrKind::URL;
  return AttrKind::Plain;
}

Context scan_text(Context c, std::string_view s, std::string* kept, bool& changed,
                  std::string& err) {
  Scanner sc(c, s);
  sc.run();
  changed = false;
  if (sc.c_.state == State::Error) {
    err = sc.err_;
    return sc.c_;
  }
  if (!sc.edits_.empty()) {
    changed = true;
    if (kept) {
      kept->clear();
      size_t at = 0;
      for (const auto& e : sc.edits_) {
        kept->append(s.substr(at, e.from - at));
        kept->append(e.with);
        at = e.to;
      }
      kept->append(s.substr(at));
    }
  }
  return sc.c_;
}

Context join(const Context& a, const Context& b, std::string& err) {
  if (a == b) return a;
  if (a.state == State::Dead) return b;
  if (b.state == State::Dead) return a;
  if (a.state == b.state && a.delim == b.delim && a.attr == b.attr && a.element == b.element &&
      a.alts == b.alts && a.tmpl_depth == b.tmpl_depth && a.braces == b.braces) {
    Context r = a;
    r.lt_pending = a.lt_pending || b.lt_pending;
    if (a.js != b.js) r.js = JsCtx::Unknown;
    if (a.url != b.url)
      r.url = past_scheme(a.url) && past_scheme(b.url) ? UrlPart::Unknown : UrlPart::SchemeValue;
    return r;
  }
  if (tag_family(a.state) && tag_family(b.state) && a.element == b.element && !a.lt_pending &&
      !b.lt_pending) {
    Context r = in_tag(a.element);
    r.state = State::TagOrName;
    const std::uint8_t ma = alts_of(a), mb = alts_of(b);
    r.alts = ma | mb;
    // The kind of the attribute that a "=" would give a value to.
    r.attr = (ma & kNamed) ? a.attr : b.attr;
    if ((ma & kNamed) && (mb & kNamed) && a.attr != b.attr) r.alts |= kKindsDiffer;
    return r;
  }
  err = "branches end in different contexts: " + describe(a) + " and " + describe(b);
  Context e;
  e.state = State::Error;
  return e;
}

namespace {

bool escaping_for(const Context& c, Escaping& esc, Context& after, std::string& err) {
  if (c.state == State::BeforeValue) {
    // An unquoted value starts here.
    return escaping_for(value_start(c, Delim::Space), esc, after, err);
  }
  after = c;  // after a value that may be empty, a "<" before it is still open
  esc.outer = c.delim == Delim::None    ? Outer::None
              : c.delim == Delim::Space ? Outer::Unquoted
                                        : Outer::Html;
  auto url_part = [&]() {
    switch (c.url) {
      case UrlPart::Start:
        esc.inner = Esc::UrlStart;
        break;
      case UrlPart::SchemeText:
      case UrlPart::SchemeValue:
        esc.inner = Esc::UrlScheme;
        break;
      case UrlPart::PreQuery:
        esc.inner = Esc::UrlPath;
        break;
      case UrlPart::QueryOrFrag:
        esc.inner = Esc::UrlQuery;
        break;
      case UrlPart::Unknown:
        err = "can't tell which part of a URL a value goes into";
        return false;
    }
    if (!past_scheme(c.url)) after.url = UrlPart::SchemeValue;
    return true;
  };
  switch (c.state) {
    case State::Text:
    case State::RCDATA:
    case State::Declaration:  // HTML-escaped, a value can't end it
      esc = {Esc::None, Outer::Html};
      return true;
    case State::HTMLComment:
    case State::JSBlockComment:
    case State::JSLineComment:
    case State::CSSBlockComment:
    case State::Dead:
      esc = {Esc::Elide, Outer::None};
      return true;
    case State::Tag:
    case State::AfterName:
      esc = {Esc::AttrName, Outer::None};
      after = in_tag(c.element);
      after.state = State::AttrName;
      return true;
    case State::TagName:
      err = "a value can't continue a tag name";
      return false;
    case State::AttrName:
      err = "a value can't continue an attribute name";
      return false;
    case State::TagOrName:
      // Where every branch is between attributes, a value names the next one.
      if (c.alts & (kInTagName | kInAttrName)) {
        err =
            "a value can't stand where branches end both inside a tag and after an attribute name";
        return false;
      }
      esc = {Esc::AttrName, Outer::None};
      after = in_tag(c.element);
      after.state = State::AttrName;
      return true;
    case State::BeforeValue:
      return false;  // handled above
    case State::Attr:
      esc.inner = Esc::None;
      return true;
    case State::AttrHTML:
      esc.inner = Esc::Html;
      return true;
    case State::URL:
    case State::CSSURL:
    case State::CSSDqURL:
    case State::CSSSqURL:
      return url_part();
    case State::JS:
      esc.inner = Esc::JsValue;
      after.js = JsCtx::DivOp;
      return true;
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSTmplLit:
      esc.inner = Esc::JsString;
      return true;
    case State::JSRegexp:
    case State::JSRegexpClass:
      esc.inner = Esc::JsRegexp;
      return true;
    case State::CSS:
      esc.inner = Esc::CssValue;
      return true;
    case State::CSSDqStr:
    case State::CSSSqStr:
      esc.inner = Esc::CssString;
      return true;
    case State::Error:
      break;
  }
  err = "no value may stand here";
  return false;
}

}  // namespace

bool escaping_at(const Context& c, Escaping& esc, Context& after, std::string& err) {
  if (!escaping_for(c, esc, after, err)) return false;
  // Set after escaping_for has returned, because that function assigns the whole of `esc` in
  // several cases and would wipe the flag.
  esc.guard_first = c.lt_pending;
  return true;
}

std::string describe(const Context& c) {
  std::string s;
  switch (c.state) {
    case State::Text:
      s = "HTML text";
      break;
    case State::RCDATA:
      s = "the text of <" + std::string(element_name(c.element)) + ">";
      break;
    case State::HTMLComment:
      s = "an HTML comment";
      break;
    case State::Declaration:
      s = "a declaration";
      break;
    case State::TagName:
      s = "a tag name";
      break;
    case State::Tag:
      s = "a tag";
      break;
    case State::AttrName:
      s = "an attribute name";
      break;
    case State::AfterName:
      s = "a tag after an attribute name";
      break;
    case State::BeforeValue:
      s = "a tag before an attribute value";
      break;
    case State::TagOrName:
      s = "a tag or an attribute name";
      break;
    case State::Attr:
      s = "an attribute value";
      break;
    case State::AttrHTML:
      s = "an HTML attribute value";
      break;
    case State::URL:
      s = "a URL";
      break;
    case State::JS:
      s = "JavaScript";
      break;
    case State::JSDqStr:
    case State::JSSqStr:
      s = "a JavaScript string";
      break;
    case State::JSTmplLit:
      s = "a JavaScript template literal";
      break;
    case State::JSRegexp:
    case State::JSRegexpClass:
      s = "a JavaScript regular expression";
      break;
    case State::JSBlockComment:
    case State::JSLineComment:
      s = "a JavaScript comment";
      break;
    case State::CSS:
      s = "CSS";
      break;
    case State::CSSDqStr:
    case State::CSSSqStr:
      s = "a CSS string";
      break;
    case State::CSSURL:
    case State::CSSDqURL:
    case State::CSSSqURL:
      s = "a CSS URL";
      break;
    case State::CSSBlockComment:
      s = "a CSS comment";
      break;
    case State::Dead:
      s = "unreachable text";
      break;
    case State::Error:
      s = "an error";
      break;
  }
  if (c.state == State::URL || c.state == State::CSSURL || c.state == State::CSSDqURL ||
      c.state == State::CSSSqURL) {
    static constexpr const char* kParts[] = {"at its start",
                                             "in its scheme",
                                             "after a value in its scheme",
                                             "in its path",
                                             "in its query or fragment",
                                             "in an unknown part"};
    s += " ";
    s += kParts[static_cast<int>(c.url)];
  }
  if (c.state == State::JS) {
    if (c.js == JsCtx::DivOp) s += " after an operand";
    if (c.js == JsCtx::Unknown) s += " after an operand or operator";
  }
  if (c.lt_pending)
    s += c.state == State::Declaration ? " right after \"</\" or \"<!\"" : " after \"<\"";
  if (c.delim != Delim::None) {
    s += c.delim == Delim::Double   ? " in a double-quoted attribute"
         : c.delim == Delim::Single ? " in a single-quoted attribute"
                                    : " in an unquoted attribute";
  } else if (c.element != Element::None && c.state != State::RCDATA && !tag_family(c.state) &&
             c.state != State::BeforeValue) {
    s += " in <" + std::string(element_name(c.element)) + ">";
  }
  if (tag_family(c.state) || c.state == State::BeforeValue) {
    if (c.element != Element::None) s += " of <" + std::string(element_name(c.element)) + ">";
  }
  return s;
}

}  // namespace htmltemplate::internal
