/*
 * Runs a child process through a lookup in PATH and checks the outcome against fixed expectations.
 * The cases build a throwaway directory tree, put a shell script or the probe program in it under
 * the name arp-scan, point PATH at it and compare the path, output, error text or stderr tail that
 * comes back. The first few tests call the pure helpers directly. PATH, the working directory, the
 * signal mask and environ belong to the whole process or thread, so a test that changes them puts
 * them back before the next one runs.
 */
#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kNotFound = "exec: \"arp-scan\": executable file not found in $PATH";
// Expected when the first match comes from an empty, "." or otherwise relative PATH entry, even if
// a later absolute entry holds the tool too.
const std::string kRelative =
    "exec: \"arp-scan\": cannot run executable found relative to current directory";

// Owns a fresh directory and deletes the whole tree at scope end. Declare it before any
// Surroundings in the same scope: destruction runs in reverse, so the working directory is moved
// back out before the tree goes.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string, and creates the directory with
    // mode 0700, which the next call widens.
    path = mkdtemp(tmpl.data());
    chmod(path.c_str(), 0755);  // a child without privileges must reach its files
  }
  ~TempDir() { fs::remove_all(path); }
  // Since / binds tighter than +, t / "missing:" + t / "tool" reads as (t / "missing:") + (t /
  // "tool") and gives a two-entry PATH, "<dir>/missing:<dir>/tool".
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The temporary stream is closed at the end of its statement, before the file can be executed; a
// script still open for writing would fail to start with "text file busy". Setting the mode
// afterwards makes it exact whatever the umask, and lets even mode 0001 be applied to a file that
// had to be written first.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// A shell script named arp-scan in `dir`; it finds its own commands whatever PATH it was given.
std::string write_tool(const std::string& dir, const std::string& body) {
  std::string path = dir + "/arp-scan";
  write_file(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n", 0755);
  return path;
}

// Sets PATH (or unsets it) and the working directory for one scope.
class Surroundings {
 public:
  // A path of nullopt unsets PATH, which is a different case from setting it to an empty string.
  // An empty cwd leaves the working directory alone.
  Surroundings(std::optional<std::string> path, const std::string& cwd = "") {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    old_cwd_ = fs::current_path();
    if (path) {
      setenv("PATH", path->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    if (!cwd.empty()) fs::current_path(cwd);
  }
  ~Surroundings() {
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      // PATH was not set at construction, so it has to be removed again; setting it to an empty
      // string would not be the same state.
      unsetenv("PATH");
    }
    fs::current_path(old_cwd_);
  }

 private:
  std::optional<std::string> old_path_;
  fs::path old_cwd_;
};

// The missing first entry makes the lookup pass over one directory before it reaches the tool.
// `dir` has to be absolute, or the relative-match error would come back instead. The old PATH is
// back in place once this returns.
process::Result run_in(const std::string& dir, const std::vector<std::string>& args) {
  Surroundings s("/nonexistent:" + dir);
  return process::run("arp-scan", args);
}

// The probe's NUL-terminated "key=value" records, in order.
std::vector<std::pair<std::string, std::string>> records(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> recs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    std::string rec = out.substr(pos, end - pos);
    // Only the first = separates key from value, so "env=DUP=last" becomes the key "env" with the
    // value "DUP=last".
    size_t eq = rec.find('=');
    recs.emplace_back(rec.substr(0, eq), rec.substr(eq + 1));
    // Steps over the terminator, which the last record must have as well: the loop ends when pos
    // reaches the size of the output.
    pos = end + 1;
  }
  return recs;
}

// Keeps repeated keys and their order, so the "arg" values form the child's argv and the "env"
// values its environment as passed.
std::vector<std::string> values(const std::string& out, const std::string& key) {
  std::vector<std::string> v;
  for (auto& [k, value] : records(out)) {
    if (k == key) v.push_back(value);
  }
  return v;
}

// A ".." removes the name before it, is kept when a relative path has no name left to remove, and
// vanishes at the root. In "a/../../x" the first ".." cancels "a" and the second stays, giving
// "../x", whereas "/../x" gives "/x".
TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"./arp-scan", "arp-scan"},
      {"a//b///c", "a/b/c"},
      {"/usr//bin/./arp-scan", "/usr/bin/arp-scan"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"a/..", "."},
      {"//a//", "/a"},
      {"/", "/"},
      {"./.././a", "../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(process::internal::clean_path(c.in), c.want) << c.in;
}

// The numbers are those of Linux on common architectures such as x86. The last three rows cover
// numbers without a text of their own, which come out as "signal N".
TEST(SignalText, Table) {
  struct Case {
    int sig;
    const char* want;
  } cases[] = {
      {1, "hangup"},
      {2, "interrupt"},
      {3, "quit"},
      {4, "illegal instruction"},
      {5, "trace/breakpoint trap"},
      {6, "aborted"},
      {7, "bus error"},
      {8, "floating point exception"},
      {9, "killed"},
      {10, "user defined signal 1"},
      {11, "segmentation fault"},
      {12, "user defined signal 2"},
      {13, "broken pipe"},
      {14, "alarm clock"},
      {15, "terminated"},
      {16, "stack fault"},
      {24, "CPU time limit exceeded"},
      {25, "file size limit exceeded"},
      {26, "virtual timer expired"},
      {27, "profiling timer expired"},
      {29, "I/O possible"},
      {30, "power failure"},
      {31, "bad system call"},
      {32, "signal 32"},
      {34, "signal 34"},
      {64, "signal 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(process::internal::signal_text(c.sig), c.want) << c.sig;
}

// The surviving entry keeps the position of the last occurrence, not the first: A=1, B=2, A=3
// becomes B=2, A=3. Names end at the first =, and they are compared with case.
TEST(DedupEnv, LastValueOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  } cases[] = {
      {"none", {}, {}},
      {"unique", {"A=1", "B=2"}, {"A=1", "B=2"}},
      {"duplicate", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {"three times", {"A=1", "A=2", "A=3"}, {"A=3"}},
      {"value with =", {"A=x=y", "A=z=w"}, {"A=z=w"}},
      {"names differ in case", {"a=1", "A=2"}, {"a=1", "A=2"}},
      {"empty value wins too", {"A=1", "A="}, {"A="}},
  };
  for (const auto& c : cases) EXPECT_EQ(process::internal::dedup_env(c.in), c.want) << c.name;
}

// The tree of directories that the lookup cases walk through.
class Lookup : public testing::Test {
 protected:
  void SetUp() override {
    write_tool(t / "tool", "exit 0");
    // A directory bearing the tool's name, which must not count as a match although directories
    // normally carry execute bits.
    fs::create_directories(t / "dirnamed/arp-scan");
    write_file(t / "noexec/arp-scan", "#!/bin/sh\n", 0644);
    // Execute permission for others only. The lookup accepts it because it asks for any execute
    // bit, not whether this user could run the file.
    write_file(t / "otherx/arp-scan", "#!/bin/sh\n", 0001);
    fs::create_directories(t / "link");
    fs::create_symlink(t / "tool/arp-scan", t / "link/arp-scan");
    fs::create_directories(t / "dangling");
    // The target is never created, so following the link fails and the lookup has to go on to the
    // next entry.
    fs::create_symlink(t / "nowhere", t / "dangling/arp-scan");
    write_tool(t / "work", "exit 0");
    fs::create_directories(t / "emptywork");
  }
  TempDir t;
};

// An empty want_path goes with an error and the other way round. An empty PATH entry stands for
// the working directory: with ":<dir>/tool" the search stops with the relative error when started
// in work, which holds a tool, but goes on to tool/arp-scan when started in emptywork.
TEST_F(Lookup, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string cwd, want_path, want_error;
  } cases[] = {
      {"missing dir, then the tool", t / "missing:" + t / "tool", "", t / "tool/arp-scan", ""},
      {"directory and file without exec bit passed over",
       t / "dirnamed:" + t / "noexec:" + t / "tool", "", t / "tool/arp-scan", ""},
      {"any execute bit counts", t / "otherx:" + t / "tool", "", t / "otherx/arp-scan", ""},
      {"symbolic link followed", t / "link", "", t / "link/arp-scan", ""},
      {"dangling link passed over", t / "dangling:" + t / "tool", "", t / "tool/arp-scan", ""},
      {"entry cleaned", t.path + "//tool/./", "", t / "tool/arp-scan", ""},
      {"dot-dot resolved", t / "missing/../tool", "", t / "tool/arp-scan", ""},
      {"PATH unset", std::nullopt, "", "", kNotFound},
      {"PATH empty", "", "", "", kNotFound},
      {"no entry matches", t / "missing:" + t / "noexec", "", "", kNotFound},
      {"empty first entry, tool in working dir", ":" + t / "tool", t / "work", "", kRelative},
      {"empty first entry, no tool in working dir", ":" + t / "tool", t / "emptywork",
       t / "tool/arp-scan", ""},
      {"empty last entry", t / "missing:", t / "work", "", kRelative},
      {"dot entry", ".:" + t / "tool", t / "work", "", kRelative},
      {"relative entry", "work:" + t / "tool", t.path, "", kRelative},
  };
  for (const auto& c : cases) {
    Surroundings s(c.path, c.cwd);
    process::Found found = process::find_executable("arp-scan");
    EXPECT_EQ(found.path, c.want_path) << c.name;
    EXPECT_EQ(found.error, c.want_error) << c.name;
  }
}

TEST(Run, RelativeMatchStartsNoChild) {
  TempDir t;
  write_tool(t / "work", "touch " + t / "ran-relative");
  write_tool(t / "tool", "touch " + t / "ran-absolute");
  Surroundings s(":" + t / "tool", t / "work");
  process::Result r = process::run("arp-scan", {});
  EXPECT_EQ(r.error, kRelative);
  EXPECT_FALSE(fs::exists(t / "ran-relative"));
  EXPECT_FALSE(fs::exists(t / "ran-absolute"));
  // Changes PATH behind the back of `s`, which is harmless because its destructor restores the
  // value it saved at construction.
  setenv("PATH", (t / "tool").c_str(), 1);
  EXPECT_EQ(process::run("arp-scan", {}).error, "");
  EXPECT_TRUE(fs::exists(t / "ran-absolute"));  // the marker does show a run
}

TEST(Run, ArgumentsStdinAndSignalMask) {
  TempDir t;
  fs::create_directories(t / "bin");
  fs::create_symlink(PROBE_PATH, t / "bin/arp-scan");
  // A signal blocked in the caller must not stay blocked in the child.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  // SIGUSR1 is signal 10, bit 9 of the mask, so a child that inherited it would report
  // 0000000000000200 rather than the zeros expected below.
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"the usual", {"-glNx", "-I", "eth0"}},
      {"empty iface stays an argument", {"-glNx", "-I", ""}},
      {"a blank is not split", {"-glNx", "-I", "my if"}},
      {"quotes and dollars as they are", {"-glNx", "-I", "'a' \"b\" $HOME *"}},
  };
  for (const auto& c : cases) {
    process::Result r = run_in(t / "bin", c.args);
    ASSERT_EQ(r.error, "") << c.name;
    // The child's argv[0] is the name that was asked for, not the path the lookup found.
    std::vector<std::string> want = {"arp-scan"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(values(r.output, "arg"), want) << c.name;
    EXPECT_EQ(values(r.output, "stdin"), std::vector<std::string>{"/dev/null ro"}) << c.name;
    EXPECT_EQ(values(r.output, "sigblk"), std::vector<std::string>{"0000000000000000"}) << c.name;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Run, DuplicateEnvironmentNamesPassedOnce) {
  TempDir t;
  fs::create_directories(t / "bin");
  fs::create_symlink(PROBE_PATH, t / "bin/arp-scan");
  std::string path = "PATH=" + t / "bin";
  // The array is built by hand because setenv can't produce two entries with the same name. PATH
  // is one of its entries for the same reason: going through run_in would call setenv and rewrite
  // the environment under test. `path` must outlive the run, as the first entry points into it.
  std::vector<char*> env = {path.data(),
                            const_cast<char*>("DUP=first"),
                            const_cast<char*>("OTHER=x"),
                            const_cast<char*>("DUP=last"),
                            const_cast<char*>("EMPTY="),
                            nullptr};
  char** saved = environ;
  environ = env.data();
  process::Result r = process::run("arp-scan", {});
  // Restored before the first assertion, since a failing ASSERT_EQ returns at once and would leave
  // environ pointing into a destroyed vector.
  environ = saved;
  ASSERT_EQ(r.error, "");
  // The comparison is exact, so nothing may be added either. The probe is started directly for
  // this; a shell in between could add variables of its own.
  EXPECT_EQ(values(r.output, "env"),
            (std::vector<std::string>{path, "OTHER=x", "DUP=last", "EMPTY="}));
}

TEST(Run, Outcomes) {
  // Holds a zero byte after the first ten, so the expected string is built with an explicit
  // length; from the pointer alone it would end there. The subtracted one is the literal's own
  // terminator.
  static constexpr char kRawBytes[] = "a\tb\tc\r\n\n\xc3\xa9\0x no final newline";
  TempDir t;
  struct Case {
    const char* name;
    std::string body;  // the script after "#!/bin/sh"; no script at all when it starts with "="
    std::string want_output, want_error;
  } cases[] = {
      {"stdout byte for byte, stderr dropped",
       "printf 'a\\tb\\tc\\r\\n\\n\\303\\251\\000x no final newline'; echo warning >&2",
       std::string(kRawBytes, sizeof kRawBytes - 1), ""},
      {"nothing written", "exit 0", "", ""},
      {"exit status 2, output dropped", "echo partial; exit 2", "", "exit status 2"},
      {"exit status 255", "exit 255", "", "exit status 255"},
      {"killed", "echo partial; kill -9 $$", "", "signal: killed"},
      {"terminated", "kill -TERM $$", "", "signal: terminated"},
      {"signal without a text", "kill -34 $$", "", "signal: signal 34"},
      {"descendant keeps stdout open", "echo early; (sleep 0.3; echo late) & exit 0",
       "early\nlate\n", ""},
      {"descendant keeps stderr open", "(sleep 0.3; echo late >&2) & echo early", "early\n", ""},
  };
  // In the two descendant cases the script exits while a background child still holds a stream.
  // Getting "late" in the output shows that run reads stdout to its end instead of stopping when
  // its direct child exits.
  for (const auto& c : cases) {
    std::string dir = t / ("case" + std::to_string(&c - cases));
    write_tool(dir, c.body);
    process::Result r = run_in(dir, {"-glNx", "-I", "eth0"});
    EXPECT_EQ(r.output, c.want_output) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
  }
}

// The tail is kept only for a child that started and then failed; stderr_cut tells whether earlier
// bytes were dropped to keep it within kStderrTail.
TEST(Run, StderrTailOfAFailure) {
  TempDir t;
  std::string data;
  // Numbered lines make the text differ from place to place, so a tail taken at the wrong offset
  // doesn't compare equal.
  for (int i = 0; data.size() < 200000; ++i) data += "warning " + std::to_string(i) + "\n";
  write_file(t / "data", data, 0644);
  const size_t tail = process::kStderrTail;
  // Builds a command that sends the first n bytes of the data file to stderr. Two in a row, of
  // tail - 5 and 10 bytes, write tail + 5 in all: the first 5 are dropped, leaving tail - 10 bytes
  // from offset 5 and then the 10.
  auto head = [&](size_t n) { return "head -c " + std::to_string(n) + " " + t / "data" + " >&2"; };
  struct Case {
    const char* name;
    std::string body;
    std::string want_tail;
    bool want_cut;
  } cases[] = {
      {"success keeps its warnings to itself", head(100) + "; exit 0", "", false},
      {"success after a flood", head(data.size()), "", false},
      {"a failure's words", "echo 'no such device' >&2; echo out; exit 2", "no such device\n",
       false},
      {"killed after a word", "printf 'bye' >&2; kill -9 $$", "bye", false},
      {"exactly the bound", head(tail) + "; exit 1", data.substr(0, tail), false},
      {"one byte over", head(tail + 1) + "; exit 1", data.substr(1, tail), true},
      {"a flood keeps its end", head(data.size()) + "; exit 1", data.substr(data.size() - tail),
       true},
      {"stderr written in pieces", head(tail - 5) + "; " + head(10) + "; exit 1",
       data.substr(5, tail - 10) + data.substr(0, 10), true},
      {"nothing on stderr", "exit 3", "", false},
  };
  for (const auto& c : cases) {
    std::string dir = t / ("case" + std::to_string(&c - cases));
    write_tool(dir, c.body);
    process::Result r = run_in(dir, {});
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of the texts
    // themselves.
    EXPECT_TRUE(r.stderr_tail == c.want_tail)
        << c.name << ": got " << r.stderr_tail.size() << " bytes, want " << c.want_tail.size();
    EXPECT_EQ(r.stderr_cut, c.want_cut) << c.name;
  }
  // No child, no words.
  Surroundings s(t / "missing");
  process::Result r = process::run("arp-scan", {});
  EXPECT_EQ(r.error, kNotFound);
  EXPECT_EQ(r.stderr_tail, "");
}

// The lookup succeeds here and the exec itself is refused. A file without a #! line must be
// reported as such, not handed to a shell the way execvp does. The 200000-byte argument is above
// Linux's limit for a single argument, 131072 bytes with 4 KiB pages.
TEST(Run, StartFailures) {
  TempDir t;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::vector<std::string> args;
    std::string want_errno_text;
  } cases[] = {
      {"zero byte in iface",
       "#!/bin/sh\n/usr/bin/touch ran\n",
       0755,
       {"-glNx", "-I", std::string("et\0h0", 5)},
       "invalid argument"},
      {"text without #!", "just some text\n", 0755, {}, "exec format error"},
      {"empty file", "", 0755, {}, "exec format error"},
      {"argument too long",
       "#!/bin/sh\n/usr/bin/touch ran\n",
       0755,
       {"-I", std::string(200000, 'x')},
       "argument list too long"},
      {"interpreter missing", "#!/nonexistent/sh\n", 0755, {}, "no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string dir = t / ("case" + std::to_string(&c - cases));
    write_file(dir + "/arp-scan", c.content, c.mode);
    // With `dir` as the working directory too, a script that did run would leave its marker "ran"
    // there. PATH holds nothing else, which is why the scripts call touch by its full path.
    Surroundings s(dir, dir);
    process::Result r = process::run("arp-scan", c.args);
    EXPECT_EQ(r.error, "fork/exec " + dir + "/arp-scan: " + c.want_errno_text) << c.name;
    EXPECT_EQ(r.output, "") << c.name;
    EXPECT_FALSE(fs::exists(dir + "/ran")) << c.name;
  }
  // The same tool with plain arguments does run and leave its marker.
  Surroundings s(t / "case0", t / "case0");
  // case0 is the directory of the first row, whose script was refused only because of the zero
  // byte in an argument.
  EXPECT_EQ(process::run("arp-scan", {"-glNx", "-I", "eth0"}).error, "");
  EXPECT_TRUE(fs::exists(t / "case0/ran"));
}

TEST(Run, FileOpenForWritingIsBusy) {
  TempDir t;
  std::string tool = write_tool(t.path, "exit 0");
  // Linux refuses to execute a file that is open for writing, so the descriptor must stay open
  // until the run has returned. O_WRONLY without O_TRUNC leaves the script's content intact.
  int writer = open(tool.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  process::Result r = run_in(t.path, {});
  close(writer);
  EXPECT_EQ(r.error, "fork/exec " + tool + ": text file busy");
}

TEST(Run, NoExecutePermissionForTheUser) {
  TempDir t;
  // Owner-only execute bits: the lookup matches, the start is refused for anyone but the owner.
  std::string tool = t / "arp-scan";
  write_file(tool, "#!/bin/sh\nexit 0\n", 0700);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A separate process is used because root can't take its user id back after giving it up. The
  // child sends the error text through the pipe, as an expectation failing there would not reach
  // the parent's results.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The build folder may lie below a directory that the unprivileged user can't enter.
    if (chdir(t.path.c_str()) != 0) _exit(4);
    // The group goes first: after setuid the process no longer has the right to change it.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // Mode 0011 gives execute to group and others but not to the owner. The kernel applies only
    // the owner's bits to the owner and refuses, while the lookup still sees an execute bit.
    if (getuid() != 0) chmod(tool.c_str(), 0011);  // not root: the owner bits decide
    process::Result r = run_in(t.path, {});
    ssize_t ignored = write(fds[1], r.error.data(), r.error.size());
    (void)ignored;
    // Leaves without unwinding; returning from the test body would run the TempDir destructor and
    // delete the tree the parent is still using.
    _exit(0);
  }
  // The parent's copy of the write end has to be closed, or the read loop below would never see
  // the end of the pipe.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "fork/exec " + tool + ": permission denied");
}

// Whether a shell ended by SIGSEGV leaves a core image here (core_pattern and limits allow it).
bool shell_dumps_core(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    execl("/bin/sh", "sh", "-c", "ulimit -c unlimited; kill -SEGV $$", (char*)nullptr);
    _exit(2);
  }
  int status;
  waitpid(pid, &status, 0);
  // WCOREDUMP has a meaning only for a child ended by a signal, so that is tested first.
  return WIFSIGNALED(status) && WCOREDUMP(status);
}

TEST(Run, SegmentationFaultWithCore) {
  TempDir t;
  std::string tool = write_tool(t / "bin", "cd " + t.path + "; ulimit -c unlimited; kill -SEGV $$");
  // Tries the same limit, signal and working directory as the script, so the expected text follows
  // what this machine really does.
  const bool cores = shell_dumps_core(t.path);
  process::Result r = run_in(t / "bin", {});
  if (!cores) {
    EXPECT_EQ(r.error, "signal: segmentation fault");
    GTEST_SKIP() << "no core images on this machine; checked the text without \" (core dumped)\"";
  }
  EXPECT_EQ(r.error, "signal: segmentation fault (core dumped)");
}

TEST(Run, SeveralMegabytesOnBothStreams) {
  TempDir t;
  std::string data;
  data.reserve(6 << 20);
  // Since 7 is odd, i * 7 % 256 passes through all 256 byte values before repeating, so zero bytes
  // and newlines both occur.
  for (size_t i = 0; data.size() < (6u << 20) - 1; ++i) data += static_cast<char>(i * 7 % 256);
  write_file(t / "data", data, 0644);  // no final newline, zero bytes included
  const std::string d = t / "data";
  // Stderr gets four copies, about 24 MiB, and stdout one, in alternation. Either amount is far
  // beyond a pipe's buffer, so reading one stream to its end before the other would leave the
  // script blocked on a full pipe and the run would hang.
  write_tool(t / "bin",
             "cat " + d + " >&2; cat " + d + "; cat " + d + " >&2; cat " + d + " " + d + " >&2");
  process::Result r = run_in(t / "bin", {});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.output == data) << "got " << r.output.size() << " bytes, want " << data.size();
}

}  // namespace
