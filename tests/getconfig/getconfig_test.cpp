/*
 * Runs arpview::get_config in a forked child for every case and compares the four settings it
 * returns, what it wrote to its output and its thread count with what the case expects.
 * run_get_config prepares the child's environment, calls the reader there and brings the settings
 * back through a pipe as length-prefixed texts, while standard output and standard error go to a
 * file in the test's TempDir. expect_run then judges the resulting Run. The parent never calls
 * get_config itself, so no case can leave state behind for the next one.
 */
#include "getconfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using arpview::Conf;
using Env = std::vector<std::pair<std::string, std::string>>;

// The default arguments are the settings expected when neither the file nor the environment gives
// a value, so a case spells out just the fields up to the last one that differs. An argument of ""
// means an empty setting, not the default.
Conf conf(std::string iface = "eth0", std::string db = "/data/db.sqlite",
          std::string ip = "localhost", std::string port = "8840") {
  // Filled by position, so Conf's members have to stand in this order. All four take strings, so
  // another order would still compile and merely swap the expected values.
  return Conf{std::move(iface), std::move(db), std::move(ip), std::move(port)};
}

std::string show(const Conf& c) {
  // Some cases carry values of more than 65,000 bytes; 40 characters of each field keep a failure
  // readable. Two values that differ only after that look alike in the message, though same()
  // compares them whole.
  auto cut = [](const std::string& s) { return s.size() > 40 ? s.substr(0, 40) + "..." : s; };
  return "{" + cut(c.Iface) + "|" + cut(c.DbPath) + "|" + cut(c.GuiIP) + "|" + cut(c.GuiPort) + "}";
}

bool same(const Conf& a, const Conf& b) {
  return a.Iface == b.Iface && a.DbPath == b.DbPath && a.GuiIP == b.GuiIP && a.GuiPort == b.GuiPort;
}

// Owns a fresh directory from construction to destruction. Pass it by reference: a copy would hold
// the same path, and whichever of the two went first would delete the directory under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in the buffer it is given, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "getconfig.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    chmod(path_.c_str(), 0755);  // so that a child without privileges can look inside
  }
  // remove_all deletes symbolic links themselves and doesn't follow them, so a link to a device
  // goes without its target being touched.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // An empty name gives the directory itself with a trailing slash, which the tests use as a
  // target for chdir.
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    // The stream is a temporary: it is flushed and closed at the semicolon, so the content is on
    // disk before the path is returned. An existing file of that name is replaced.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

 private:
  std::filesystem::path path_;
};

struct Run {
  Conf conf;
  std::string output;  // what reached standard output and standard error
  // Counted after get_config returned. It stays 0 when the child delivered nothing or could not
  // list its threads, so it then differs from the 1 that expect_run wants.
  int threads = 0;
};

// Appends the length as a raw std::size_t and then the bytes, so empty values and values with line
// breaks survive the pipe. The native byte order will do, since both ends are the same program on
// either side of a fork.
void put_text(std::string& out, const std::string& s) {
  const std::size_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += s;
}

// Reverses put_text and moves `in` past what it read. On false `s` is untouched, but the length
// may already have been consumed, so a failed read can't be retried.
bool take_text(std::string_view& in, std::string& s) {
  std::size_t n;
  if (in.size() < sizeof n) return false;
  // Copied rather than read through a pointer because a length can start at any offset, after a
  // text of any size.
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// Linux lists one entry per thread in this directory, named by its number, so leaving out the
// names that start with a dot drops "." and "..". Returns 0 if the directory can't be opened.
int count_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// get_config in a child of its own: the configuration reader is process-wide, and the child's
// environment, identity and working directory are its own too.
Run run_get_config(const TempDir& dir, const std::string& path, const Env& env,
                   const std::function<void()>& in_child = {}) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Every run in one TempDir uses this same file; O_TRUNC in the child empties it, so output of an
  // earlier case can't be taken for this one's.
  const std::string out_path = dir.path("output");
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a read that blocks (a FIFO, a device) ends the child, and the case fails
    close(fds[0]);
    // Opened before in_child runs: a child that has given up root could not create a file in the
    // directory any more, but it can go on using an open descriptor.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one open file and so one position; neither overwrites what the other
    // wrote.
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    // Clears whatever the test's own environment brings for the names the cases use, so that
    // "unset" in a case really is unset.
    for (const char* name : {"IFACE", "DBPATH", "GUIIP", "GUIPORT", "DIR", "iface"}) unsetenv(name);
    // An empty value leaves the variable set but empty, which the cases tell apart from unset when
    // a value is expanded.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // Comes last before the call, so a change of directory or identity is in force for get_config
    // but not for the set-up above. An empty function is skipped.
    if (in_child) in_child();
    const Conf c = arpview::get_config(path);
    std::string msg;
    // The parent takes the texts in this same order, with the thread count last.
    for (const std::string* s : {&c.Iface, &c.DbPath, &c.GuiIP, &c.GuiPort}) put_text(msg, *s);
    put_text(msg, std::to_string(count_threads()));
    // A pipe can accept fewer bytes than asked for, and the longest values may exceed its buffer,
    // so the rest is offered again until all is through.
    for (std::size_t done = 0; done < msg.size();) {
      const ssize_t n = write(fds[1], msg.data() + done, msg.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<std::size_t>(n);
    }
    // Ends the child on the spot. Returning would carry on the test run in a second process, whose
    // TempDir destructor would delete the directory the parent still uses.
    _exit(0);
  }
  // While the parent held this end open, the read loop would never see the end of the data.
  close(fds[1]);
  // The pipe is drained before waitpid: waiting first would hang on a child that is itself blocked
  // writing to a full pipe, until its alarm ended it.
  std::string msg;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by the alarm did not exit normally, so WIFEXITED is false and the case fails
  // here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  Run run;
  std::string_view in = msg;
  std::string threads;
  // The first text that is missing or short stops the chain, and the fields after it stay empty.
  EXPECT_TRUE(take_text(in, run.conf.Iface) && take_text(in, run.conf.DbPath) &&
              take_text(in, run.conf.GuiIP) && take_text(in, run.conf.GuiPort) &&
              take_text(in, threads));
  run.threads = threads.empty() ? 0 : std::stoi(threads);
  std::ifstream f(out_path, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return run;
}

// `notice`: the text of the one log line expected on standard error, or empty for none.
void expect_run(const Run& run, const Conf& want, const std::string& name,
                const std::string& notice = "") {
  EXPECT_TRUE(same(run.conf, want))
      << name << ": got " << show(run.conf) << ", want " << show(want);
  // Silence is checked exactly: a single stray byte on either stream fails a case that expects no
  // notice.
  if (notice.empty()) {
    EXPECT_EQ(run.output, "") << name;
  } else {
    static const std::regex stamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    const std::size_t n = std::string_view("2024/03/05 14:07:09 ").size();
    // The size is tested first because substr throws when its start lies beyond the end. The stamp
    // with its blank takes 20 bytes; the rest must equal the notice and one line feed, so a second
    // line fails too.
    EXPECT_TRUE(run.output.size() > n && std::regex_match(run.output.substr(0, n), stamp) &&
                run.output.substr(n) == notice + "\n")
        << name << ": got " << run.output << "want the notice " << notice;
  }
  // More than 1 means that get_config left a thread running behind it.
  EXPECT_EQ(run.threads, 1) << name;
}

// Makes a line of `bytes` bytes, counting a CR but not the LF. line_of(65535, "GUIIP", "\n") holds
// 65,535 - 5 - 1 = 65,529 x's, and with "\r\n" one fewer. `bytes` must cover the key and its
// separator, or the unsigned subtraction wraps.
std::string line_of(std::size_t bytes, const std::string& key, const std::string& end) {
  return key + "=" + std::string(bytes - key.size() - 1 - (end == "\r\n" ? 1 : 0), 'x') + end;
}

// The rows fix the precedence: a non-empty environment variable, then the file, then the default.
// An error of form drops the whole file, good lines before it included, whereas an overlong line
// outside quotes keeps what came before it. An empty IFACE variable counts as unset, but inside
// $DIR an empty variable still beats the file's DIR.
TEST(GetConfig, FileAndEnvironment) {
  const std::string x65529(65529, 'x'), x65528(65528, 'x');
  const std::string kLongLine = "ignored from line 2 on: the line is longer than 65,535 bytes";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at the path
    Env env;
    Conf want;
    std::string notice = "";  // after the file's path, the rest of the one log line expected
  } cases[] = {
      {"no file, no environment", std::nullopt, {}, conf()},
      {"empty file", "", {}, conf()},
      {"all four from the file",
       "IFACE=wlan1\nDBPATH=/x.db\nGUIIP=10.0.0.1\nGUIPORT=abc\n",
       {},
       conf("wlan1", "/x.db", "10.0.0.1", "abc")},
      {"environment over the defaults",
       std::nullopt,
       {{"IFACE", "e1"}, {"DBPATH", "e2"}, {"GUIIP", "e3"}, {"GUIPORT", "e4"}},
       conf("e1", "e2", "e3", "e4")},
      {"an empty file value is a value", "IFACE=\n", {}, conf("")},
      {"environment over the file", "IFACE=\nDBPATH=/f\n", {{"IFACE", "env"}}, conf("env", "/f")},
      {"empty environment variable counts as unset", "IFACE=file\n", {{"IFACE", ""}}, conf("file")},
      {"empty environment variable, no file value", "", {{"IFACE", ""}}, conf()},
      {"environment value not trimmed or expanded", "", {{"IFACE", " $HOME "}}, conf(" $HOME ")},
      {"keys in any case", "iface=wlan1\nDbPath=/p\n", {}, conf("wlan1", "/p")},
      {"lower-case environment variable is not seen", "", {{"iface", "no"}}, conf()},

      {"colon form", "IFACE: wlan1\n", {}, conf("wlan1")},
      {"export", "export IFACE=wlan1\n", {}, conf("wlan1")},
      {"blanks around =", "IFACE = wlan1\n", {}, conf("wlan1")},
      {"export and colon", "  export\tIFACE:\twlan1  \n", {}, conf("wlan1")},
      {"value runs to the end, inner blanks kept", "IFACE=  my if  \n", {}, conf("my if")},
      {"comment after blank", "IFACE=wlan1 # note\n", {}, conf("wlan1")},
      {"comment directly after", "IFACE=wlan1#note\n", {}, conf("wlan1")},
      {"# inside single quotes", "IFACE='wl#an1'\n", {}, conf("wl#an1")},
      {"comments and blank lines", "# settings\n\n   \n\t# more\nIFACE=a\n", {}, conf("a")},
      {"a port is not checked",
       "GUIPORT=not a port\n",
       {},
       conf("eth0", "/data/db.sqlite", "localhost", "not a port")},

      {"colon without blank fails the file",
       "DBPATH=/ok\nIFACE:wlan1\n",
       {},
       conf(),
       R"(ignored: line 2: "IFACE:wlan1" has no blank after ":")"},
      {"blank before colon",
       "DBPATH=/ok\nIFACE : wlan1\n",
       {},
       conf(),
       R"(ignored: line 2: "IFACE : wlan1" has blanks between its key "IFACE" and ":")"},
      {"no separator",
       "DBPATH=/ok\n\n# c\nIFACE wlan1\n",
       {},
       conf(),
       R"(ignored: line 4: "IFACE wlan1" has no "=" or ":")"},
      {"- in a key",
       "DBPATH=/ok\nIFACE-2=x\n",
       {},
       conf(),
       R"(ignored: line 2: "IFACE-2=x" has "-" in its key)"},
      {"bare export",
       "DBPATH=/ok\nexport IFACE\n",
       {},
       conf(),
       R"(ignored: line 2: "export IFACE" has no "=" or ":")"},
      {"no key",
       "DBPATH=/ok\n=x\n",
       {},
       conf(),
       R"(ignored: line 2: "=x" has no key at its start)"},
      {"form error after good lines, environment still applies",
       "DBPATH=/ok\nbad\n",
       {{"GUIIP", "e"}},
       conf("eth0", "/data/db.sqlite", "e"),
       R"(ignored: line 2: "bad" has no "=" or ":")"},

      {"single quotes keep $", "DBPATH='$DIR/db'\n", {{"DIR", "/e"}}, conf("eth0", "$DIR/db")},
      {"$NAME from the environment",
       "DIR=/f\nDBPATH=$DIR/db\n",
       {{"DIR", "/e"}},
       conf("eth0", "/e/db")},
      {"${NAME} from the environment",
       "DBPATH=${DIR}/db\n",
       {{"DIR", "/e"}},
       conf("eth0", "/e/db")},
      {"environment set but empty wins over the file",
       "DIR=/f\nDBPATH=$DIR/db\n",
       {{"DIR", ""}},
       conf("eth0", "/db")},
      {"an earlier line of the file", "DIR=/f\nDBPATH=${DIR}/db\n", {}, conf("eth0", "/f/db")},
      {"a later line doesn't count", "DBPATH=$DIR/db\nDIR=/f\n", {}, conf("eth0", "/db")},
      {"the key must be written exactly so", "dir=/f\nDBPATH=$DIR/db\n", {}, conf("eth0", "/db")},
      {"nothing: empty", "DBPATH=$DIR/db\n", {}, conf("eth0", "/db")},
      {"escaped $", "DBPATH=\\$DIR\n", {{"DIR", "/e"}}, conf("eth0", "$DIR")},
      {"lower-case name stays", "DBPATH=$path\n", {}, conf("eth0", "$path")},
      {"expansion in double quotes", "DIR=/f\nDBPATH=\"$DIR/d b\"\n", {}, conf("eth0", "/f/d b")},
      {"key values in expansion order",
       "IFACE=a\nIFACE=${IFACE}b\nDBPATH=$IFACE\n",
       {},
       conf("ab", "ab")},

      {"\\n in double quotes", "IFACE=\"a\\nb\"\n", {}, conf("a\nb")},
      {"quoted over lines", "IFACE=\"one\n  two\n\"\nDBPATH=/d\n", {}, conf("one\n  two\n", "/d")},
      {"quote not closed fails the file",
       "DBPATH=/d\nIFACE='one\ntwo\n",
       {},
       conf(),
       R"(ignored: line 2: "IFACE='one\ntwo" opens a quote that is never closed)"},

      {"byte-order mark", "\xEF\xBB\xBFIFACE=wlan1\n", {}, conf("wlan1")},
      {"CR LF lines", "IFACE=wlan1\r\nDBPATH=/x\r\n", {}, conf("wlan1", "/x")},
      {"CR-only lines", "IFACE=wlan1\rDBPATH=/x\rGUIIP=ip\r", {}, conf("wlan1", "/x", "ip")},
      {"CR piece without the form is skipped",
       "IFACE=a\rnot one\rDBPATH=/b\n",
       {},
       conf("a", "/b")},
      {"CR pieces stored first", "IFACE=x\rIFACE=y\n", {}, conf("x")},

      {"65,535-byte line is read",
       "IFACE=a\n" + line_of(65535, "GUIIP", "\n") + "DBPATH=/d\n",
       {},
       conf("a", "/d", x65529)},
      {"65,536-byte line ends the reading",
       "IFACE=a\n" + line_of(65536, "GUIIP", "\n") + "DBPATH=/d\n",
       {},
       conf("a"),
       kLongLine},
      {"65,535 bytes with CR LF",
       "IFACE=a\n" + line_of(65535, "GUIIP", "\r\n") + "DBPATH=/d\n",
       {},
       conf("a", "/d", x65528)},
      {"the CR counts",
       "IFACE=a\n" + line_of(65536, "GUIIP", "\r\n") + "DBPATH=/d\n",
       {},
       conf("a"),
       kLongLine},
      {"last line too long", "IFACE=a\n" + line_of(65536, "GUIIP", ""), {}, conf("a"), kLongLine},
      {"what follows a long line is not looked at",
       "IFACE=a\n" + line_of(65536, "GUIIP", "\n") + "not a statement\n",
       {},
       conf("a"),
       kLongLine},
      {"long line in an open quote fails the file",
       "IFACE=a\nDBPATH='x\n" + line_of(65536, "GUIIP", "\n") + "'\n",
       {},
       conf(),
       "ignored: line 3: the line is longer than 65,535 bytes, inside the quote opened on line 2"},

      {"later line wins", "IFACE=a\nIFACE=b\n", {}, conf("b")},
      {"upper case wins, lower last", "IFACE=a\niface=b\n", {}, conf("a")},
      {"upper case wins, lower first", "iface=b\nIFACE=a\n", {}, conf("a")},
      {"last of two upper-case spellings", "IFACE=a\nIface=b\n", {}, conf("b")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.path("config");
    // The cases share one directory; without this, a case with no file would read the file of the
    // case before it. Removing a file that isn't there is no error.
    std::filesystem::remove(path);
    if (c.file) dir.write("config", *c.file);
    expect_run(run_get_config(dir, path, c.env), c.want, c.name,
               c.notice.empty() ? "" : path + " " + c.notice);
  }
}

TEST(GetConfig, RelativePathFromTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("data"));
  dir.write("data/config", "IFACE=rel\n");
  const std::string top = dir.path("");
  // The path is resolved in the child after its chdir, and the parent's own directory stays put.
  // If chdir failed, the result would show "eth0" instead of "rel". The "!" uses the result, as a
  // cast to void alone doesn't quiet every compiler.
  expect_run(run_get_config(dir, "./data/config", {}, [&] { (void)!chdir(top.c_str()); }),
             conf("rel"), "relative path");
}

TEST(GetConfig, PathsThatGiveNoUsableFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("config.d"));
  dir.write("config", "IFACE=file\n");
  dir.write("plain", "");
  // Asserted because without the FIFO the case would only test a missing path.
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path("zero"));
  std::filesystem::create_symlink(dir.path("nowhere"), dir.path("dangling"));
  // A setting, then comment lines up to the size.
  auto of_size = [](std::size_t size) {
    // Starts with 10 bytes and adds comment lines of 1,000. For 1,048,576 bytes that makes 1,048
    // lines and a last one of 566. Every line stays far below the line limit, so the file's size
    // alone decides.
    std::string text = "IFACE=big\n";
    while (size - text.size() >= 1000) text += "#" + std::string(998, 'x') + "\n";
    // With nothing left to fill, the subtraction of 1 would wrap, hence the test.
    if (text.size() < size) text += "#" + std::string(size - text.size() - 1, 'x');
    return text;
  };
  dir.write("1MiB", of_size(1 << 20));
  dir.write("1MiB+1", of_size((1 << 20) + 1));
  const Env env = {{"DBPATH", "/env"}};
  struct Case {
    const char* name;
    std::string path;
    std::string notice;  // after the path; empty: nothing may be written
    // The environment's DBPATH is expected in every row: a file that is ignored or missing doesn't
    // keep the environment from applying.
    Conf want = conf("eth0", "/env");
  } cases[] = {
      {"directory", dir.path("config.d"), "ignored: it is a directory"},
      {"FIFO, not opened", dir.path("fifo"), "ignored: it is a FIFO"},
      {"link to a device, not read", dir.path("zero"), "ignored: it is a character device"},
      {"larger than 1 MiB", dir.path("1MiB+1"), "ignored: it is larger than 1 MiB"},
      {"1 MiB is read", dir.path("1MiB"), "", conf("big", "/env")},
      {"missing", dir.path("missing"), ""},
      {"directory missing", dir.path("missing/config"), ""},
      {"a file in the way of a directory", dir.path("plain/config"), ""},
      {"dangling link", dir.path("dangling"), ""},
  };
  for (const auto& c : cases) {
    expect_run(run_get_config(dir, c.path, env), c.want, c.name,
               c.notice.empty() ? "" : c.path + " " + c.notice);
  }
  // The working directory holds a readable "config"; an empty path still names no file.
  const std::string top = dir.path("");
  expect_run(run_get_config(dir, "", env, [&] { (void)!chdir(top.c_str()); }), conf("eth0", "/env"),
             "empty path");
}

// The same file is read twice, first with mode 0644. That run proves that the child gets as far as
// the file after giving up root, so the failure of the second run comes from the mode alone.
TEST(GetConfig, UnreadableFile) {
  TempDir dir;
  const std::string path = dir.write("config", "IFACE=file\n");
  // Root reads any file, so the child gives up its privileges first.
  auto as_nobody = [] {
    if (geteuid() != 0) return;
    // The user goes last, since changing groups needs the privileges that setuid gives away. A
    // failure exits with 3, which run_get_config reports as a bad status.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  };
  chmod(path.c_str(), 0644);
  expect_run(run_get_config(dir, path, {}, as_nobody), conf("file"), "readable");
  chmod(path.c_str(), 0);
  expect_run(run_get_config(dir, path, {{"GUIIP", "e"}}, as_nobody),
             conf("eth0", "/data/db.sqlite", "e"), "unreadable",
             path + " ignored: permission denied");
}

}  // namespace
