// The lexer: splits a template's text into text runs and the tokens of its actions.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace htmltemplate::internal {

enum class Tok {
  Text,    // text between actions, already trimmed by `{{- ` and ` -}}`
  Open,    // {{
  Close,   // }}
  Ident,   // a keyword, function name, true, false or nil
  Field,   // .Name (text holds Name)
  Dot,     // .
  Var,     // $name (text holds name, "" for $)
  String,  // a quoted or raw string (text holds its value)
  Number,  // text holds the literal as written
  LParen,
  RParen,
  Pipe,
  Declare,  // :=
  Assign,   // =
  Comma,
  Eof,
  Error,  // text holds the message
};

struct Token {
  Tok kind = Tok::Eof;
  std::string_view text;  // a part of the source, or one of the texts the lexer made
  int line = 1;
  bool space_before = false;  // white space separates it from the token before
};

// Appends the code point `r` in UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, std::uint32_t r);

// Tokenises `src` completely. A lexical error ends the list with an Error token. The texts of
// tokens that aren't a part of `src` (strings with escapes, messages) are added to `made`; the
// tokens are valid while both live.
std::vector<Token> lex(std::string_view src, std::deque<std::string>& made);

}  // namespace htmltemplate::internal
