#include "textio/textio.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace textio {
namespace {

std::mutex& lock_for(int fd) {
  static std::mutex out, err, other;
  return fd == STDOUT_FILENO ? out : fd == STDERR_FILENO ? err : other;
}

// TZ set to the empty text, or to a name with no loadable zone file, means UTC; the C library
// would otherwise read some such names as POSIX rules.
bool zone_is_utc() {
  static const bool utc = [] {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) return false;  // the system's zone; the C library falls back to UTC itself
    std::string name = tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (name.empty()) return true;
    if (name[0] == '/') return access(name.c_str(), R_OK) != 0;
    if (name.find("..") != std::string::npos) return true;
    for (const char* dir :
         {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
      if (access((dir + name).c_str(), R_OK) == 0) return false;
    }
    return true;
  }();
  return utc;
}

std::string stamp(std::time_t t, char date_sep) {
  std::tm tm{};
  if (zone_is_utc()) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, date_sep,
                tm.tm_mon + 1, date_sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

bool write_whole(int fd, std::string_view bytes) {
  std::lock_guard guard(lock_for(fd));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void print(std::string_view line) {
  write_whole(STDOUT_FILENO, line);
}

void print_error(std::string_view line) {
  write_whole(STDERR_FILENO, line);
}

void log_line(std::string_view text) {
  std::string line = log_stamp();
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  write_whole(STDERR_FILENO, line);
}

void fatal(std::string_view text) {
  log_line(text);
  std::_Exit(1);
}

std::string scan_stamp(std::time_t t) {
  return stamp(t, '-');
}
std::string scan_stamp() {
  return scan_stamp(std::time(nullptr));
}
std::string log_stamp(std::time_t t) {
  return stamp(t, '/');
}
std::string log_stamp() {
  return log_stamp(std::time(nullptr));
}

std::string errno_text(int err) {
  switch (err) {
    case 73:
      return "RFS specific error";  // an acronym keeps its capitals
    case 116:
      return "stale NFS file handle";
  }
  char buf[256];
  // GNU strerror_r returns the text, in buf or in static storage.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "";
  if (s.empty() || s.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(err);
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace textio
