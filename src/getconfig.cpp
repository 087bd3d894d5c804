#include "getconfig.h"

#include "envfile/envfile.h"
#include "textio/textio.h"

namespace arpview {
namespace {

// The process-wide configuration reader, there from process start to exit: a read that fails
// leaves what an earlier read found.
envfile::Reader config_reader;

// "<path> ignored: line 3: <reason>", or "<path> ignored from line 5 on: <reason>" when the lines
// before still apply.
std::string notice(const std::string& path, const envfile::ReadResult& read) {
  const std::string line = std::to_string(read.line);
  if (read.partly) return path + " ignored from line " + line + " on: " + read.error;
  if (read.line != 0) return path + " ignored: line " + line + ": " + read.error;
  return path + " ignored: " + read.error;
}

}  // namespace

Conf get_config(const std::string& path) {
  config_reader.set_default("IFACE", "eth0");
  config_reader.set_default("DBPATH", "/data/db.sqlite");
  config_reader.set_default("GUIIP", "localhost");
  config_reader.set_default("GUIPORT", "8840");
  config_reader.set_file(path);
  config_reader.set_form("env");
  // A file that is there but can't be used leaves the defaults and the environment, as a missing
  // one does; the operator is told which file, where and why, since a typo there would otherwise
  // go unnoticed.
  const envfile::ReadResult read = config_reader.read();
  if (!read.ok() && !read.missing) textio::log_line(notice(path, read));
  config_reader.enable_env();
  Conf conf;
  conf.Iface = config_reader.lookup("IFACE");
  conf.DbPath = config_reader.lookup("DBPATH");
  conf.GuiIP = config_reader.lookup("GUIIP");
  conf.GuiPort = config_reader.lookup("GUIPORT");
  return conf;
}

}  // namespace arpview
