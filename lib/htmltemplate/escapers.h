// The escapers: how a value becomes bytes at one kind of place in a page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "htmltemplate/htmltemplate.h"

namespace htmltemplate::internal {

// The first stage: the value for the language of the place (URL, JavaScript, CSS, ...).
enum class Esc : std::uint8_t {
  None,       // its text as it is
  Html,       // HTML-escaped (HTML held inside an attribute, srcdoc)
  AttrName,   // a safe attribute name, else a placeholder
  JsValue,    // a JavaScript literal
  JsString,   // the content of a JavaScript string or template literal
  JsRegexp,   // the content of a JavaScript regular expression literal
  CssValue,   // CSS that can't break out or call, else a placeholder
  CssString,  // the content of a CSS string; a URL of an unsafe scheme becomes a placeholder
  UrlStart,   // a whole URL: only safe schemes pass, then normalised
  UrlScheme,  // may still join the scheme: normalised with ':' encoded
  UrlPath,    // normalised
  UrlQuery,   // percent-encoded
  Elide,      // inside a comment: nothing
};

// The second stage: the HTML around it.
enum class Outer : std::uint8_t {
  None,      // raw text of a script or style element
  Html,      // HTML text, RCDATA or a quoted attribute value
  Unquoted,  // an unquoted attribute value
};

struct Escaping {
  Esc inner = Esc::None;
  Outer outer = Outer::Html;
  // The text before ended in "<", "</" or "<!": a first byte that could make that markup (a
  // letter, '/', '!', '?' or '-') goes escaped.
  bool guard_first = false;
  auto operator<=>(const Escaping&) const = default;
};

// Placeholders for values that can't be made safe.
inline constexpr std::string_view kUnsafeUrl = "#unsafe";
inline constexpr std::string_view kUnsafeToken = "ZunsafeZ";

// The text form of a value: texts as they are, numbers in decimal, booleans as true/false, null as
// nothing, lists as [a b c] and records as {v1 v2 ...}.
void append_text(std::string& out, const Value& v);

// Appends `v` escaped by `esc` to `out`; `scratch` is working space.
void append_escaped(std::string& out, const Value& v, Escaping esc, std::string& scratch);

// The single stages, for tests.
void escape_html(std::string& out, std::string_view s);
void escape_unquoted(std::string& out, std::string_view s);
void escape_js_string(std::string& out, std::string_view s);
void escape_js_regexp(std::string& out, std::string_view s);
void js_value(std::string& out, const Value& v);
void escape_css_string(std::string& out, std::string_view s);
void filter_css_value(std::string& out, std::string_view s);
void filter_attr_name(std::string& out, std::string_view s);
void escape_url(std::string& out, std::string_view s, Esc part);

}  // namespace htmltemplate::internal
