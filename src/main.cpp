// arpview: one ARP scan at start, then the host list served as a web page on port 8840.
#include <signal.h>

#include "arpscan.h"
#include "db-create.h"
#include "getconfig.h"
#include "index.h"
#include "textio/textio.h"

namespace {

// A broken pipe on standard output or standard error must end the process, and SIGTERM must stop
// it, even when the parent started us with either ignored or blocked. SIGINT and SIGHUP keep what
// was inherited, so a background job stays immune to the terminal's interrupt.
void restore_default_signals() {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int main() {
  restore_default_signals();

  const arpview::Conf conf = arpview::get_config("./data/config");
  const std::string output = arpview::scan_iface(conf.Iface);
  const std::vector<arpview::Host> hosts = arpview::parse_output(output);
  arpview::print_hosts(hosts);
  arpview::db_create(conf.DbPath);
  textio::print("http://localhost:8840\n");
  arpview::webgui(hosts);  // serves until the process ends
}
