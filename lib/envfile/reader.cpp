// The reader: defaults, one configuration file read whole, and the environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "envfile/envfile.h"
#include "textio/textio.h"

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
  return textio::errno_text(err);
}

// Why a file of this status is not read; empty for a regular file of a size that is read.
std::string unusable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISCHR(st.st_mode)) return "it is a character device";
  if (S_ISBLK(st.st_mode)) return "it is a block device";
  if (S_ISSOCK(st.st_mode)) return "it is a socket";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) return "it is larger than 1 MiB";
  return "";
}

struct Whole {
  std::string error;  // empty when `content` holds the whole file
  bool missing = false;
};

// Reads the whole file at `path` into `out`. Only a regular file is opened, so a device or FIFO
// can neither block the read nor feel it; the status is looked at again once the file is open, in
// case another file took its place, and the read stops past the size bound, in case it grew.
Whole read_whole(const std::string& path, std::string& out) {
  // A path with a NUL byte can't be handed to the system without naming another file.
  if (path.find('\0') != std::string::npos) return {errno_message(EINVAL)};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return {errno_message(err), err == ENOENT || err == ENOTDIR};
  }
  if (std::string why = unusable(st); !why.empty()) return {why};
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    return {errno_message(err), err == ENOENT || err == ENOTDIR};
  }
  if (::fstat(fd.get(), &st) != 0) return {errno_message(errno)};
  if (std::string why = unusable(st); !why.empty()) return {why};
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno_message(errno)};
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileSize) return {"it is larger than 1 MiB"};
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
  ReadResult result;
  if (!path_) {
    result.error = "no configuration file named";
    result.missing = true;
    return result;
  }
  if (form_ != "env") {
    result.error = "unknown configuration form \"" + form_ + "\"";
    return result;
  }
  std::string content;
  if (Whole whole = read_whole(*path_, content); !whole.error.empty()) {
    result.error = std::move(whole.error);
    result.missing = whole.missing;
    return result;
  }
  ParseResult parsed = parse(content, env_);
  result.error = std::move(parsed.error);
  result.line = parsed.line;
  result.partly = parsed.partly;
  if (result.ok() || result.partly) file_values_ = std::move(parsed.values);
  return result;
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
