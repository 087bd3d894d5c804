// The system's four settings: built-in defaults, the configuration file and the environment.
#pragma once

#include <string>

namespace arpview {

struct Conf {
  std::string Iface, DbPath, GuiIP, GuiPort;
};

// The settings from the environment (set and not empty), else the configuration file at `path`
// (an empty path names none), else the defaults. A file that is there but can't be used counts as
// missing, after one log line on standard error that names it, the line and the reason; a line
// too long ends the file there, the lines before it applying.
Conf get_config(const std::string& path);

}  // namespace arpview
