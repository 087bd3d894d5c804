#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "textio/textio.h"

extern char** environ;

namespace process {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The source is emptied before the old descriptor is closed, so even a self-assignment keeps
    // its descriptor open.
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string os_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += textio::errno_text(err);
  return text;
}

// Moves `fd` to a number above 2 (close-on-exec kept), so that in the child placing the three
// standard streams can never overwrite a descriptor that is still to be placed.
bool lift_above_stdio(Fd& fd) {
  // Numbers 0 to 2 turn up when this process was itself started with a standard stream closed.
  // Descriptor 1, for instance, is duplicated to the lowest free number from 3 up, and the
  // original is closed.
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// A close-on-exec pipe whose two ends lie above the standard streams.
bool make_pipe(Fd& read_end, Fd& write_end, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = os_error("pipe", errno);
    return false;
  }
  // Both ends get an owner before anything else can fail, so the error return below leaks neither.
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (!lift_above_stdio(read_end) || !lift_above_stdio(write_end)) {
    error = os_error("pipe", errno);
    return false;
  }
  return true;
}

Result failure(std::string error) {
  Result result;
  result.error = std::move(error);
  return result;
}

// A NUL is refused because `c_str()` would make `stat` see a shorter path. Any execute bit
// suffices: 0755 passes, 0644 doesn't. Whether this user may execute the file shows only at the
// exec.
bool is_candidate(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// What the child needs, all built before fork: after it only async-signal-safe calls may run.
struct ChildPlan {
  // These pointers borrow from the locals of `run`, which the child sees in its own copy of the
  // memory.
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd, stdout_fd, stderr_fd, report_fd;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The parent's handlers must not run here once signals are unblocked; exec would reset them
  // anyway, ignored signals stay ignored as exec leaves them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // Some numbers are refused, such as those the C library keeps for itself; they are skipped.
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  // The signal mask survives an exec, so without this the program would start with every signal
  // blocked. It comes after the handler reset, because pending signals may arrive at once.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  // The copies made by `dup2` lack close-on-exec and so survive the exec, while the originals
  // close. This relies on the sources lying above 2: `dup2` onto the same number would leave the
  // flag set.
  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    err = errno;
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
    // Reached only when the exec failed, since a successful one doesn't return.
    err = errno;
  }
  // The report pipe is close-on-exec: the parent reads EOF after a good exec, errno after a bad
  // one.
  ssize_t ignored = ::write(plan.report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The errno that the child reported, or 0 when the exec succeeded.
int read_start_report(const Fd& report) {
  int err = 0;
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&err);
  // Blocks until the child has executed or exited. The parent must have closed its own write end
  // first, or the end of the pipe would never come.
  while (got < sizeof err) {
    ssize_t n = ::read(report.get(), into + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

int wait_for(pid_t pid, int& status) {
  // A signal can interrupt the wait; giving up then would leave the child unreaped. `status` is
  // meaningful only when 0 is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Keeps the last kStderrTail bytes of what arrives in pieces. Trimming only once twice the bound
// has gathered keeps the cost of each byte constant.
struct Tail {
  std::string bytes;
  bool cut = false;

  void add(const char* data, size_t size) {
    bytes.append(data, size);
    if (bytes.size() > 2 * kStderrTail) trim();
  }
  void trim() {
    if (bytes.size() <= kStderrTail) return;
    bytes.erase(0, bytes.size() - kStderrTail);
    cut = true;
  }
};

// Drains both pipes at once until each reaches its end, so that the child never stalls on a full
// pipe. A pipe that fails is closed, which lets the child go on (it gets EPIPE) and end.
std::string drain(Fd& out, Fd& err, std::string& output, Tail& err_tail) {
  std::string error;
  Fd* fds[2] = {&out, &err};
  static constexpr size_t kChunk = 65536;
  std::string chunk;
  chunk.resize(kChunk);
  while (out || err) {
    pollfd polls[2];
    for (int i = 0; i < 2; ++i) polls[i] = {fds[i]->get(), POLLIN, 0};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (error.empty()) error = os_error("poll", errno);
      out.reset();
      err.reset();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      ssize_t n = ::read(polls[i].fd, chunk.data(), kChunk);
      if (n > 0) {
        if (i == 0) {
          output.append(chunk.data(), static_cast<size_t>(n));
        } else {
          err_tail.add(chunk.data(), static_cast<size_t>(n));
        }
      } else if (n == 0) {
        fds[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (error.empty()) error = os_error("read", errno);
        fds[i]->reset();
      }
    }
  }
  return error;
}

// An empty text means success. An exit with 1 gives "exit status 1", death by signal 9 gives
// "signal: killed".
std::string status_text(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + internal::signal_text(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace

namespace internal {

// Works on the text alone, without looking at the file system or following links. "/a/./b//../c"
// becomes "/a/c", "../x/.." becomes "..", and "/.." stays at "/".
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." must not be cancelled by the next one, or "../.." would come out as ".".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);  // a relative path may climb above its start
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += segments[i];
  }
  // Everything cancelled out, as in "a/..".
  if (cleaned.empty()) cleaned = ".";
  return cleaned;
}

std::string signal_text(int sig) {
  static constexpr const char* kTexts[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      nullptr,  // 17 to 23 never end a process
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      nullptr,  // 28 never ends a process
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kTexts / sizeof kTexts[0]);
  // The index is the signal number as Linux commonly assigns it. Gaps and numbers past the table
  // fall through to the plain form, such as "signal 34".
  if (sig > 0 && sig < kCount && kTexts[sig] != nullptr) return kTexts[sig];
  return "signal " + std::to_string(sig);
}

// The last entry for a name wins and the survivors keep their order: {"A=1", "B=2", "A=3"} gives
// {"B=2", "A=3"}. Walking backwards meets the winners first, and the result is turned round at the
// end.
std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  kept.reserve(env.size());
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry = *it;
    // An entry without '=' counts as a name in full. The views in `seen` point into `env`, which
    // stays unchanged meanwhile.
    std::string_view name = entry.substr(0, entry.find('='));
    if (seen.insert(name).second) kept.push_back(*it);
  }
  return {std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend())};
}

}  // namespace internal

Found find_executable(std::string_view name) {
  const std::string quoted = "exec: \"" + std::string(name) + "\": ";
  const char* path_env = std::getenv("PATH");
  // An unset PATH is treated like an empty one: nothing is searched.
  std::string_view list = path_env ? path_env : "";
  if (!list.empty()) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string_view::npos) end = list.size();
      std::string_view entry = list.substr(pos, end - pos);
      pos = end + 1;
      // An empty entry stands for the current directory. With PATH ":/usr/bin" and name "ls" the
      // first candidate is "./ls", cleaned to "ls".
      std::string joined(entry.empty() ? std::string_view(".") : entry);
      joined += '/';
      joined += name;
      std::string candidate = internal::clean_path(joined);
      if (!is_candidate(candidate)) continue;
      // A relative hit ends the search with an error instead of moving on, so a later absolute
      // entry isn't tried.
      if (candidate.front() != '/') {
        return {"", quoted + "cannot run executable found relative to current directory"};
      }
      return {std::move(candidate), ""};
    }
  }
  return {"", quoted + "executable file not found in $PATH"};
}

Result run(std::string_view name, const std::vector<std::string>& args) {
  Found found = find_executable(name);
  if (!found.error.empty()) return failure(std::move(found.error));
  const std::string& path = found.path;
  const std::string start_failed = "fork/exec " + path + ": ";

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.emplace_back(name);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  for (const std::string& arg : argv_store) {
    if (arg.find('\0') != std::string::npos)
      return failure(start_failed + textio::errno_text(EINVAL));
  }
  if (path.find('\0') != std::string::npos)
    return failure(start_failed + textio::errno_text(EINVAL));
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (std::string& arg : argv_store) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store = internal::dedup_env(env_store);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (std::string& entry : env_store) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return failure(os_error("open /dev/null", errno));
  if (!lift_above_stdio(null_in)) return failure(os_error("open /dev/null", errno));
  Fd out_r, out_w, err_r, err_w, report_r, report_w;
  std::string error;
  if (!make_pipe(out_r, out_w, error) || !make_pipe(err_r, err_w, error) ||
      !make_pipe(report_r, report_w, error)) {
    return failure(std::move(error));
  }

  const ChildPlan plan{path.c_str(), argv.data(), envp.data(),   null_in.get(),
                       out_w.get(),  err_w.get(), report_w.get()};
  // Every signal stays blocked from fork until the child has reset its handlers.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  const int fork_errno = errno;
  if (pid == 0) run_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failure(start_failed + textio::errno_text(fork_errno));

  null_in.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();
  int status = 0;
  if (int exec_errno = read_start_report(report_r); exec_errno != 0) {
    wait_for(pid, status);
    return failure(start_failed + textio::errno_text(exec_errno));
  }
  report_r.reset();

  Result result;
  Tail err_tail;
  std::string read_error = drain(out_r, err_r, result.output, err_tail);
  if (int wait_errno = wait_for(pid, status); wait_errno != 0) {
    result.error = os_error("wait", wait_errno);
  } else if (std::string ended = status_text(status); !ended.empty()) {
    result.error = std::move(ended);
    // The child's own words on why it failed; a child that succeeded keeps them to itself.
    err_tail.trim();
    result.stderr_tail = std::move(err_tail.bytes);
    result.stderr_cut = err_tail.cut;
  } else {
    result.error = std::move(read_error);
  }
  if (!result.error.empty()) result.output.clear();
  return result;
}

}  // namespace process
