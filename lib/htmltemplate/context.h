// Page contexts: where in an HTML page a point of the template's output stands, how template text
// moves it, and how a value printed there is escaped.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "htmltemplate/escapers.h"

namespace htmltemplate::internal {

enum class State : std::uint8_t {
  Text,           // HTML text
  RCDATA,         // text of <title> or <textarea>
  HTMLComment,    // <!-- ... -->
  Declaration,    // "<!", "<?" or "</" that starts no comment or end tag: markup up to ">"
  TagName,        // right after a tag name that may go on
  Tag,            // inside a tag, between attributes
  AttrName,       // right after an attribute name that may go on
  AfterName,      // after an attribute name and white space: "=" or the next attribute
  BeforeValue,    // after "=": the value comes
  TagOrName,      // joined branches that ended in different ones of the four above
  Attr,           // a plain attribute value
  AttrHTML,       // an attribute value that is itself HTML (srcdoc)
  URL,            // a URL attribute value
  JS,             // JavaScript code
  JSDqStr,        // "..."
  JSSqStr,        // '...'
  JSTmplLit,      // `...`
  JSRegexp,       // /.../
  JSRegexpClass,  // [...] inside a regular expression
  JSBlockComment,
  JSLineComment,
  CSS,  // style sheet code
  CSSDqStr,
  CSSSqStr,
  CSSURL,    // url(...)
  CSSDqURL,  // url("...")
  CSSSqURL,  // url('...')
  CSSBlockComment,
  Dead,  // after {{break}} or {{continue}}: never reached
  Error,
};

// How the attribute value that holds the point ends.
enum class Delim : std::uint8_t { None, Double, Single, Space };

// Where in a URL: the scheme can only be trusted while it comes from template text.
enum class UrlPart : std::uint8_t {
  Start,        // nothing yet
  SchemeText,   // template text that may still turn out to be a scheme
  SchemeValue,  // a value printed before any ':', '/', '?' or '#'
  PreQuery,     // the path
  QueryOrFrag,  // after '?' or '#'
  Unknown,      // past the scheme, but which part isn't known (joined branches)
};

// What a '/' in JavaScript code starts.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

// The kind of the attribute whose name was read (Tag, AttrName, AfterName, BeforeValue).
enum class AttrKind : std::uint8_t { Plain, URL, JS, CSS, HTML };

// The kind of an attribute by its name ("href" is a URL, "onclick" JavaScript, ...).
AttrKind attr_kind(std::string_view name);

enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

inline constexpr int kMaxTemplateLiterals = 8;

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::Start;
  JsCtx js = JsCtx::Regexp;
  AttrKind attr = AttrKind::Plain;
  Element element = Element::None;
  // The text before ended in markup that what follows could finish: "<" in HTML text; "</", "<!"
  // or "<!-" in a declaration; "<" or "</" and part of the element's name in raw text or RCDATA.
  bool lt_pending = false;
  std::uint8_t alts = 0;        // TagOrName: the tag states the branches ended in
  std::uint8_t tmpl_depth = 0;  // open "${" of template literals
  std::array<std::uint16_t, kMaxTemplateLiterals> braces = {};  // open "{" inside each "${"
  auto operator<=>(const Context&) const = default;
};

// Moves `c` over template text `s`. `*kept` is set to the text as it is written, only when that
// differs: HTML comments are left out, and a "<" that would join the text after a comment goes
// escaped. On failure returns an Error context and sets `err`.
Context scan_text(Context c, std::string_view s, std::string* kept, bool& changed,
                  std::string& err);

// The context after branches that end in `a` and `b`, or an Error context with `err` set.
Context join(const Context& a, const Context& b, std::string& err);

// How a value printed at `c` is escaped, and the context after it; false (with `err`) when no
// value may stand at `c`.
bool escaping_at(const Context& c, Escaping& esc, Context& after, std::string& err);

// A short description for messages ("HTML text", "a JavaScript string in an attribute", ...).
std::string describe(const Context& c);

}  // namespace htmltemplate::internal
