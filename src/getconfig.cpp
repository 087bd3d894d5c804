#include "getconfig.h"

#include "envfile/envfile.h"

namespace arpview {
namespace {

// The process-wide configuration reader, there from process start to exit: a read that fails
// leaves what an earlier read found.
envfile::Reader config_reader;

}  // namespace

Conf get_config(const std::string& path) {
  config_reader.set_default("IFACE", "eth0");
  config_reader.set_default("DBPATH", "/data/db.sqlite");
  config_reader.set_default("GUIIP", "localhost");
  config_reader.set_default("GUIPORT", "8840");
  config_reader.set_file(path);
  config_reader.set_form("env");
  (void)config_reader.read();  // a missing, unreadable or malformed file leaves the defaults
  config_reader.enable_env();
  Conf conf;
  conf.Iface = config_reader.lookup("IFACE");
  conf.DbPath = config_reader.lookup("DBPATH");
  conf.GuiIP = config_reader.lookup("GUIIP");
  conf.GuiPort = config_reader.lookup("GUIPORT");
  return conf;
}

}  // namespace arpview
