// scan_driver IFACE: scans IFACE with the real tool and prints the host-list line.
#include "arpscan.h"

int main(int argc, char** argv) {
  std::string output = arpview::scan_iface(argc > 1 ? argv[1] : "");
  arpview::print_hosts(arpview::parse_output(output));
  return 0;
}
