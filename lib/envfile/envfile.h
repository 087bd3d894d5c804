// envfile: configuration files in the environment-file form (KEY=VALUE lines, "KEY: VALUE",
// a leading "export", bare or quoted values, "#" comments, $NAME expansion), and a reader that
// answers lookups from the environment, one such file and defaults, in that order.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace envfile {

// An environment variable's value when it is set (also when empty), nothing when it is not.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Keys in lower case to their values.
using Table = std::map<std::string, std::string>;

struct ParseResult {
  Table values;          // the keys and values that apply; empty when the parse failed
  std::string error;     // why the content, or its part from `line` on, is left out; one line of
                         // text, which quotes the statement at fault; empty when all was read
  std::size_t line = 0;  // the line, counted from 1, that `error` is about
  bool partly = false;   // a line too long ended the reading: `values` holds what came before it
};

// Parses the whole content of a configuration file; `env` serves $NAME expansion. A failed parse
// keeps nothing of the content; a line of more than 65,535 bytes ends it with the statements
// before it kept. Never writes anything and never ends the process.
ParseResult parse(std::string_view content, const EnvLookup& env = process_env);

// A file larger than this is not read.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

struct ReadResult {
  std::string error;     // why the file, or its part from `line` on, is left out; empty when it
                         // was read in full
  std::size_t line = 0;  // the line that `error` is about, 0 when it is about the whole file
  bool partly = false;   // the statements before `line` apply
  bool missing = false;  // no file is named, or there is none at the path
  bool ok() const { return error.empty(); }
};

// Defaults, the values of one configuration file and, once switched on, the environment. Keys
// are compared without regard to case; the environment variable of a key is its name in upper
// case.
class Reader {
 public:
  explicit Reader(EnvLookup env = process_env);

  void set_default(std::string_view key, std::string value);
  // Names the configuration file; an empty path names none.
  void set_file(std::string path);
  // The form the file is read in; "env" is the only form known.
  void set_form(std::string form);
  // Reads and parses the named file whole. Only a regular file of at most kMaxFileSize bytes is
  // read; a directory, device, FIFO or socket is not opened. On failure the values of an earlier
  // read stay; a read that ended early at a line too long keeps the statements before it.
  ReadResult read();
  // From now on a set, non-empty environment variable wins over the file and the default.
  void enable_env();
  // The environment's value (when switched on), else the file's (also when empty), else the
  // default, else the empty text.
  std::string lookup(std::string_view key) const;

 private:
  EnvLookup env_;
  Table defaults_;
  Table file_values_;
  std::optional<std::string> path_;
  std::string form_;
  bool env_on_ = false;
};

}  // namespace envfile
