// arpscan: one run of the ARP scanner on an interface, and its output as the host list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace arpview {

// One device found by the scan.
struct Host {
  std::uint16_t Id = 0;
  std::string Name, Ip, Mac, Hw, Date;
  std::uint16_t Known = 0;
};

// Runs "arp-scan -glNx -I <iface>" and returns its whole standard output; on any failure writes a
// fatal log line and ends the process with exit status 1. When the tool ran and failed, its own
// last lines of standard error (within 16 KiB) come first; a tool that succeeds shows none.
std::string scan_iface(const std::string& iface);

// One record per line holding at least three TAB-separated fields, in line order, all stamped with
// one scan time stamp taken now. Other lines are passed over.
std::vector<Host> parse_output(std::string_view output);

// The host list as one line: "[{0  ip mac hw date 0} ...]\n".
std::string host_list_line(const std::vector<Host>& hosts);

// host_list_line in one write to standard output.
void print_hosts(const std::vector<Host>& hosts);

namespace internal {

// parse_output with the scan time stamp given.
std::vector<Host> parse_output(std::string_view output, const std::string& stamp);

}  // namespace internal
}  // namespace arpview
