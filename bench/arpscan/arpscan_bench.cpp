// arpscan_bench FILE [WARM]: parses the scan output in FILE into the host list and prints its
// host-list line on stdout, as start-up does, and reports the time of each step on stderr. The file
// is mapped, not copied, so the figures are those of the parse and the line. With WARM > 0 the
// parse and the line are then made WARM times more on memory that the first round already mapped,
// and the best warm time is reported as well ("warm N ms"): the cost of the code itself, without
// the first touch of fresh memory, which is what dominates on a virtual machine.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "arpscan.h"
#include "textio/textio.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: arpscan_bench FILE [WARM]\n");
    return 2;
  }
  const int warm = argc == 3 ? std::atoi(argv[2]) : 0;
  if (warm > 0) {
    // Freed memory stays with the process, so the warm rounds find it already mapped.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
  }
  auto t0 = Clock::now();
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    std::perror(argv[1]);
    return 1;
  }
  void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  std::string_view output(static_cast<const char*>(map), st.st_size);
  auto t1 = Clock::now();
  std::vector<arpview::Host> hosts = arpview::parse_output(output);
  auto t2 = Clock::now();
  std::string line = arpview::host_list_line(hosts);
  auto t3 = Clock::now();
  textio::print(line);  // what print_hosts does, with the forming timed on its own
  auto t4 = Clock::now();
  std::fprintf(stderr, "map %.1f ms, parse %.1f ms, line %.1f ms, print %.1f ms, %zu records",
               ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), hosts.size());
  double best = 0;
  for (int round = 0; round < warm; ++round) {
    hosts = {};
    line = {};
    auto w0 = Clock::now();
    hosts = arpview::parse_output(output);
    line = arpview::host_list_line(hosts);
    double took = ms(w0, Clock::now());
    if (round == 0 || took < best) best = took;
  }
  if (warm > 0) std::fprintf(stderr, ", warm %.1f ms", best);
  std::fprintf(stderr, "\n");
  // The system keeps its host list until the process ends; tearing it down is no part of the
  // work measured.
  std::_Exit(0);
}
