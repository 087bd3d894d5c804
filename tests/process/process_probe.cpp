// Writes what this process was started with to stdout as NUL-terminated "key=value" records:
// every argument, every environment entry, where stdin points and how it is open, and the
// blocked-signal mask.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

extern char** environ;

namespace {

void put(std::string& out, const std::string& key, const std::string& value) {
  out += key;
  out += '=';
  out += value;
  out += '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) put(out, "arg", argv[i]);
  for (char** e = environ; *e != nullptr; ++e) put(out, "env", *e);
  char link[4096];
  ssize_t n = readlink("/proc/self/fd/0", link, sizeof link - 1);
  std::string target = n < 0 ? "?" : std::string(link, n);
  int mode = fcntl(0, F_GETFL) & O_ACCMODE;
  put(out, "stdin", target + (mode == O_RDONLY ? " ro" : " not-ro"));
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0)
      put(out, "sigblk", line.substr(line.find_first_not_of(" \t", 7)));
  }
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = write(1, p, left);
    if (w <= 0) return 1;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}
