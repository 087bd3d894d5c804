/*
 * Exercises the textio functions through what they really emit: bytes read back from a pipe,
 * captured stderr, or the exit status of a child process. Timestamp tests pass through one helper
 * that forks, formats in the child and returns the text to the parent. The concurrency test shares
 * a pipe and a string between threads, so its closes and joins must keep their order.
 */
#include "textio/textio.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

// The zone is chosen once per process, so each zone runs in a child of its own.
std::string stamps_in_zone(const char* tz, std::time_t t) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Set after the fork and before the first stamp call, so the zone takes effect in the child
    // and the parent's environment stays unchanged.
    if (tz) setenv("TZ", tz, 1); else unsetenv("TZ");
    std::string s = textio::scan_stamp(t) + "|" + textio::log_stamp(t);
    textio::write_whole(fds[1], s);
    // _exit skips atexit handlers and stdio flushing, so the child cannot replay the test runner's
    // buffered output or go on to run further tests.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(Stamp, FollowsTheZone) {
  const std::time_t t = 1709647629;  // 2024-03-05 14:07:09 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2024-03-05 14:07:09|2024/03/05 14:07:09"},
      {"", "2024-03-05 14:07:09|2024/03/05 14:07:09"},
      {"Europe/Berlin", "2024-03-05 15:07:09|2024/03/05 15:07:09"},
      {":Asia/Kolkata", "2024-03-05 19:37:09|2024/03/05 19:37:09"},
      {"Nowhere/Zone", "2024-03-05 14:07:09|2024/03/05 14:07:09"},
      {"XYZ3", "2024-03-05 14:07:09|2024/03/05 14:07:09"},  // a rule, not a loadable zone
  };
  for (const auto& c : cases) EXPECT_EQ(stamps_in_zone(c.tz, t), c.want) << c.tz;
}

TEST(Stamp, PadsEveryField) {
  // 946684800 is midnight UTC on 2000-01-01; adding 3661 seconds gives 01:01:01, so every field
  // after the year needs a leading zero.
  EXPECT_EQ(stamps_in_zone("UTC", 946688461), "2000-01-01 01:01:01|2000/01/01 01:01:01");
}

TEST(ErrnoText, Descriptions) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {2, "no such file or directory"}, {7, "argument list too long"},
      {8, "exec format error"},         {11, "resource temporarily unavailable"},
      {12, "cannot allocate memory"},   {13, "permission denied"},
      {20, "not a directory"},          {21, "is a directory"},
      {22, "invalid argument"},         {26, "text file busy"},
      {73, "RFS specific error"},       {116, "stale NFS file handle"},
      {5, "input/output error"},        {9999, "errno 9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(textio::errno_text(c.err), c.want) << c.err;
}

TEST(WriteWhole, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Lines far longer than a pipe's atomic write, from several threads at once.
  const int threads = 8, per_thread = 20;
  std::string received;
  // Reading has to run alongside the writers: about 16 MB passes through, and a full pipe would
  // block them forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < threads; ++i) {
    writers.emplace_back([&, i] {
      std::string line(100000, static_cast<char>('a' + i));
      line += '\n';
      for (int k = 0; k < per_thread; ++k) EXPECT_TRUE(textio::write_whole(fds[1], line));
    });
  }
  for (auto& w : writers) w.join();
  // Closing after the writers finish ends the reader's loop; joining it then makes received safe
  // to inspect.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(received.size(), size_t{threads} * per_thread * 100001);
  for (size_t pos = 0; pos < received.size(); pos += 100001) {
    // Each record is 100000 copies of one letter plus a newline, so the first differing byte must
    // sit at offset 100000; a foreign letter would appear sooner.
    ASSERT_EQ(received.find_first_not_of(received[pos], pos), pos + 100000) << "at " << pos;
  }
}

TEST(WriteWhole, ReportsFailure) { EXPECT_FALSE(textio::write_whole(-1, "x\n")); }

TEST(Fatal, LogLineThenStatusOne) {
  EXPECT_EXIT(textio::fatal("exit status 2"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} exit status 2\n$");
}

TEST(LogLine, AddsNewlineOnlyWhenMissing) {
  testing::internal::CaptureStderr();
  textio::log_line("one");
  textio::log_line("two\n");
  std::string err = testing::internal::GetCapturedStderr();
  // regex_match must consume the whole capture, so a doubled newline after "two" would fail.
  EXPECT_TRUE(std::regex_match(err, std::regex("[0-9/]{10} [0-9:]{8} one\n[0-9/]{10} [0-9:]{8} two\n")))
      << err;
}

}  // namespace
