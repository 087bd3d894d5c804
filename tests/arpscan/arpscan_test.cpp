#include "arpscan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "textio/textio.h"

namespace {

namespace fs = std::filesystem;
using arpview::Host;

// Passed to the internal parse_output, which takes the stamp as an argument, so results don't
// depend on the clock.
const std::string kStamp = "2024-03-05 14:07:09";

// Whether `s` has the form of `shape`, where each '9' stands for a digit.
bool shaped(const std::string& s, std::string_view shape) {
  // With equal sizes, every index into `s` is valid in `shape` too.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can give. Against "99:9", the text "14:0" passes and "14-0" fails at index 2.
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Whether `err` is exactly one fatal log line carrying `text`.
bool is_log_line(const std::string& err, const std::string& text) {
  // Date, blank, time and blank make 20 characters. The size test comes first because substr(20)
  // throws on a shorter string. Comparing all of the rest with `text` and one LF also rules out a
  // second line.
  return err.size() > 20 && shaped(err.substr(0, 20), "9999/99/99 99:99:99 ") &&
         err.substr(20) == text + "\n";
}

using Fields = std::array<std::string, 3>;  // Ip, Mac, Hw

// A line gives a record when it holds at least two TABs; the third field ends at the next TAB or
// at the line's end. That is why a CR stays in "x\r" but vanishes when a fourth field follows. In
// the last case, eight lines give two records.
TEST(ParseOutput, Table) {
  struct Case {
    const char* name;
    // A std::string with an explicit length where needed: the zero-byte case is 8 bytes long and
    // would be cut at the NUL if read as a C string.
    std::string output;
    std::vector<Fields> want;
  } cases[] = {
      {"empty output", "", {}},
      {"one LF", "\n", {}},
      {"LFs only", "\n\n\n", {}},
      {"no final LF", "1.1.1.1\tm1\tv1", {{"1.1.1.1", "m1", "v1"}}},
      {"final LF adds nothing", "1.1.1.1\tm1\tv1\n", {{"1.1.1.1", "m1", "v1"}}},
      {"empty lines between keep the order",
       "\n1\ta\tx\n\n\n2\tb\ty\n\n",
       {{"1", "a", "x"}, {"2", "b", "y"}}},
      {"duplicates kept", "1\ta\tx\n1\ta\tx\n", {{"1", "a", "x"}, {"1", "a", "x"}}},
      {"extra fields ignored", "1\ta\tx\textra\tmore\n", {{"1", "a", "x"}}},
      {"exactly two TABs", "\t\t\n", {{"", "", ""}}},
      {"empty last field", "1\ta\t\n", {{"1", "a", ""}}},
      {"blanks stay in fields",
       " 1 \ta b\tSome Vendor Inc. \n",
       {{" 1 ", "a b", "Some Vendor Inc. "}}},
      {"CR LF with three fields keeps the CR",
       "1\ta\tx\r\n2\tb\ty\r\n",
       {{"1", "a", "x\r"}, {"2", "b", "y\r"}}},
      {"CR LF with four fields drops it", "1\ta\tx\tz\r\n", {{"1", "a", "x"}}},
      {"bytes outside ASCII",
       "1\ta\tAlumbra Produtos El\xc3\xa9tricos\n",
       {{"1", "a", "Alumbra Produtos El\xc3\xa9tricos"}}},
      {"zero byte is content",
       std::string("1\ta\0b\tx\n", 8),
       {{"1", std::string("a\0b", 3), "x"}}},
      {"fewer than three fields passed over",
       "Interface: br0, type: EN10MB\n1\ta\tx\n   \n\r\n2\tb\n\t\nno tabs\n3\tc\tz",
       {{"1", "a", "x"}, {"3", "c", "z"}}},
  };
  for (const auto& c : cases) {
    std::vector<Host> hosts = arpview::internal::parse_output(c.output, kStamp);
    // ASSERT, not EXPECT: the loop below indexes c.want by the size of hosts.
    ASSERT_EQ(hosts.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < hosts.size(); ++i) {
      const Host& h = hosts[i];
      EXPECT_EQ((Fields{h.Ip, h.Mac, h.Hw}), c.want[i]) << c.name << " record " << i;
      // Id, Name and Known have no source in the tool's output, so they must hold these values for
      // every record.
      EXPECT_EQ(h.Id, 0) << c.name;
      EXPECT_EQ(h.Name, "") << c.name;
      EXPECT_EQ(h.Date, kStamp) << c.name;
      EXPECT_EQ(h.Known, 0) << c.name;
    }
  }
  // A default string_view has a null data pointer, unlike the "" of the first case.
  EXPECT_TRUE(arpview::internal::parse_output(std::string_view(), kStamp).empty());
}

// Seven fields are joined by single blanks, and empty ones keep their separators. The empty Name
// gives two blanks after the 0; with Ip, Mac and Hw empty as well there are five before the stamp.
TEST(HostListLine, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"empty list", "", "[]\n"},
      {"worked example",
       "192.168.0.10\t02:11:22:33:44:55\tExample Devices Ltd\n"
       "192.168.0.11\t02:11:22:33:44:66\t\n",
       "[{0  192.168.0.10 02:11:22:33:44:55 Example Devices Ltd 2024-03-05 14:07:09 0} "
       "{0  192.168.0.11 02:11:22:33:44:66  2024-03-05 14:07:09 0}]\n"},
      {"exactly two TABs", "\t\t", "[{0     2024-03-05 14:07:09 0}]\n"},
      {"CR printed raw before the stamp", "1\ta\tx\r\n", "[{0  1 a x\r 2024-03-05 14:07:09 0}]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arpview::host_list_line(arpview::internal::parse_output(c.output, kStamp)), c.want)
        << c.name;
  }
}

// The values sit on both sides of each change in digit count, up to the 16-bit limit. Id and Known
// run in opposite directions, so n = 9 expects 9 and 65526, with six blanks between them for the
// five empty texts.
TEST(HostListLine, NumbersInDecimal) {
  std::vector<Host> hosts;
  std::string want = "[";
  for (std::uint16_t n : {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535}) {
    hosts.push_back({n, "", "", "", "", "", static_cast<std::uint16_t>(65535 - n)});
    // The size exceeds 1 once a record follows the bracket, so blanks go between records and not
    // before the first.
    if (want.size() > 1) want += ' ';
    want += "{" + std::to_string(n) + "      " + std::to_string(65535 - n) + "}";
  }
  hosts.push_back({1, "name", "ip", "mac", "hw", "date", 2});
  want += " {1 name ip mac hw date 2}]\n";
  EXPECT_EQ(arpview::host_list_line(hosts), want);
}

// Uses the public parse_output, which takes the stamp itself. Over a list this long, a stamp read
// anew for each record could change part-way. The addresses repeat every 250 lines, but duplicates
// are kept, so the count stays 200000.
TEST(ParseOutput, OneStampForEveryRecord) {
  std::string output;
  for (int i = 0; i < 200000; ++i) output += "192.0.2." + std::to_string(i % 250) + "\tm\tv\n";
  const std::string before = textio::scan_stamp();
  std::vector<Host> hosts = arpview::parse_output(output);
  const std::string after = textio::scan_stamp();
  ASSERT_EQ(hosts.size(), 200000u);
  const std::string& stamp = hosts.front().Date;
  EXPECT_TRUE(shaped(stamp, "9999-99-99 99:99:99")) << stamp;
  // The fixed-width form runs from year to second, so string order is time order while the clock
  // isn't set back.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  for (const Host& h : hosts) ASSERT_EQ(h.Date, stamp);
}

// What a function run in a child process left behind.
struct Ended {
  int status = -1;  // exit status, or -1 when it did not exit
  std::string out, err;
  std::vector<std::string> err_writes;  // standard error, one entry per write
};

// Reads until end of file, which comes once every copy of the pipe's write end is closed, then
// closes `fd` itself.
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  close(fd);
  return s;
}

// Standard error is a packet socket, so each write arrives as one packet.
std::vector<std::string> drain_packets(int fd) {
  std::vector<std::string> packets;
  std::string buf(1 << 20, '\0');
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;)
    packets.push_back(buf.substr(0, n));
  close(fd);
  return packets;
}

Ended in_child(const std::function<void()>& body) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    body();
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  Ended e;
  // Each packet costs the socket far more than its bytes, so a flood of short lines fills it:
  // both streams are read at once.
  std::thread err_reader([&] { e.err_writes = drain_packets(err[0]); });
  e.out = drain(out[0]);
  err_reader.join();
  for (const std::string& w : e.err_writes) e.err += w;
  int status;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
}

TEST(PrintHosts, WholeLineOnStdout) {
  std::vector<Host> hosts = arpview::internal::parse_output("1\ta\tx\n2\tb\ty\n", kStamp);
  Ended e = in_child([&] { arpview::print_hosts(hosts); });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "[{0  1 a x 2024-03-05 14:07:09 0} {0  2 b y 2024-03-05 14:07:09 0}]\n");
  EXPECT_EQ(e.err, "");
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "arpscan_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ScanIface, Outcomes) {
  TempDir t;
  struct Case {
    const char* name;
    std::string tool;  // the script body; no tool at all when empty
    std::string iface;
    int want_status;
    std::string want_out, want_log;            // want_log: the text of the fatal log line, if any
    std::vector<std::string> want_words = {};  // the tool's lines before it, one write each
  } cases[] = {
      {"output returned, warnings not shown", "echo warning >&2; printf '192.0.2.2\\tm\\tv\\n'",
       "eth0", 0, "192.0.2.2\tm\tv\n", ""},
      {"nothing written", "exit 0", "eth0", 0, "", ""},
      {"not found", "", "eth0", 1, "", R"(exec: "arp-scan": executable file not found in $PATH)"},
      {"exit status 2 after its words",
       "echo partial; echo oops >&2; exit 2",
       "eth0",
       1,
       "",
       "exit status 2",
       {"oops\n"}},
      {"killed", "kill -9 $$", "eth0", 1, "", "signal: killed"},
      {"zero byte in iface", "exit 0", std::string("et\0h0", 5), 1, "",
       "fork/exec " + t.path + "/5/arp-scan: invalid argument"},
      {"lines kept as written, the last one completed",
       "printf 'ioctl: No such device\\n\\n  two\\tthree\\r\\nlast' >&2; kill -9 $$",
       "eth0",
       1,
       "",
       "signal: killed",
       {"ioctl: No such device\n", "\n", "  two\tthree\r\n", "last\n"}},
  };
  for (const auto& c : cases) {
    std::string dir = t.path + "/" + std::to_string(&c - cases);
    fs::create_directories(dir);
    if (!c.tool.empty()) {
      std::ofstream(dir + "/arp-scan") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir << "/args\n"
                                       << c.tool << "\n";
      chmod((dir + "/arp-scan").c_str(), 0755);
    }
    Ended e = in_child([&] {
      setenv("PATH", dir.c_str(), 1);
      std::string out = arpview::scan_iface(c.iface);
      textio::print(out);
    });
    EXPECT_EQ(e.status, c.want_status) << c.name;
    EXPECT_EQ(e.out, c.want_out) << c.name;
    if (c.want_log.empty()) {
      EXPECT_EQ(e.err, "") << c.name;
    } else {
      ASSERT_EQ(e.err_writes.size(), c.want_words.size() + 1) << c.name << ": " << e.err;
      const std::vector<std::string> words(e.err_writes.begin(), e.err_writes.end() - 1);
      EXPECT_EQ(words, c.want_words) << c.name;
      EXPECT_TRUE(is_log_line(e.err_writes.back(), c.want_log)) << c.name << ": " << e.err;
    }
    if (c.want_status == 0) {
      std::ifstream args(dir + "/args");
      std::string got((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, "-glNx\n-I\neth0\n") << c.name;
    }
  }
}

TEST(ScanIface, FloodOfWordsCutToWholeLines) {
  TempDir t;
  // Lines of growing length, numbered, far more than the 16 KiB that is shown.
  std::string words;
  std::vector<std::string> lines;
  for (int i = 0; words.size() < 100000; ++i) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n");
    words += lines.back();
  }
  std::ofstream(t.path + "/words") << words;
  std::ofstream(t.path + "/arp-scan") << "#!/bin/sh\n/bin/cat " << t.path << "/words >&2\nexit 3\n";
  chmod((t.path + "/arp-scan").c_str(), 0755);
  Ended e = in_child([&] {
    setenv("PATH", t.path.c_str(), 1);
    arpview::scan_iface("eth0");
  });
  EXPECT_EQ(e.status, 1);
  ASSERT_GE(e.err_writes.size(), 3u) << e.err;
  EXPECT_TRUE(
      is_log_line(e.err_writes.front(),
                  "arp-scan wrote more than 16 KiB to standard error; its last lines follow"))
      << e.err_writes.front();
  EXPECT_TRUE(is_log_line(e.err_writes.back(), "exit status 3")) << e.err_writes.back();
  // Between them: the last whole lines, one write each, within 16 KiB, the line cut by the bound
  // left out.
  const std::vector<std::string> shown(e.err_writes.begin() + 1, e.err_writes.end() - 1);
  const std::vector<std::string> want(lines.end() - shown.size(), lines.end());
  EXPECT_EQ(shown, want);
  size_t bytes = 0;
  for (const std::string& line : shown) bytes += line.size();
  EXPECT_LE(bytes, 16384u);
  EXPECT_GT(bytes + lines[lines.size() - shown.size() - 1].size(), 16384u);
}

}  // namespace
