// The reader: defaults, one configuration file read whole, and the environment.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "envfile/envfile.h"

namespace envfile {
namespace {

// Keeps defaults and file values under lower-case keys and asks the environment for the upper-case
// name, so any ASCII spelling of a key reaches all three. read() needs set_file() and
// set_form("env") before it; it loads the file through a descriptor that closes itself, parses the
// text, and replaces the file's table only after both have succeeded. lookup() then takes the
// first layer that answers.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_message(int err) {
  return std::generic_category().message(err);
}

// Reads the whole file at `path` into `out`; the error's text on failure.
std::string read_whole(const std::string& path, std::string& out) {
  // A path with a NUL byte can't be handed to the system without naming another file.
  if (path.find('\0') != std::string::npos) return path + ": invalid argument";
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return path + ": " + errno_message(errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before any byte has come; the same read is simply made
      // again.
      if (errno == EINTR) continue;
      return path + ": " + errno_message(errno);
    }
    if (n == 0) return "";
    // A read may bring less than the buffer holds, so only a result of 0 counts as the end of the
    // file.
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; other bytes stay as they are, whatever the locale.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Reader::Reader(EnvLookup env) : env_(std::move(env)) {}

void Reader::set_default(std::string_view key, std::string value) {
  defaults_.insert_or_assign(ascii_case(key, false), std::move(value));
}

void Reader::set_file(std::string path) {
  if (path.empty())
    path_.reset();
  else
    path_ = std::move(path);
}

void Reader::set_form(std::string form) {
  form_ = std::move(form);
}

ReadResult Reader::read() {
  if (!path_) return {"no configuration file named"};
  if (form_ != "env") return {"unknown configuration form \"" + form_ + "\""};
  std::string content;
  if (std::string err = read_whole(*path_, content); !err.empty()) return {err};
  ParseResult parsed = parse(content, env_);
  if (!parsed.error.empty()) return {*path_ + ": " + parsed.error};
  // The whole table is replaced, so a key that has gone from the file is gone here too.
  file_values_ = std::move(parsed.values);
  return {};
}

void Reader::enable_env() {
  env_on_ = true;
}

std::string Reader::lookup(std::string_view key) const {
  const std::string lower = ascii_case(key, false);
  if (env_on_) {
    // A variable that is set but empty falls through to the file's value.
    if (auto value = env_(ascii_case(lower, true)); value && !value->empty()) return *value;
  }
  if (auto it = file_values_.find(lower); it != file_values_.end()) return it->second;
  if (auto it = defaults_.find(lower); it != defaults_.end()) return it->second;
  return "";
}

}  // namespace envfile
