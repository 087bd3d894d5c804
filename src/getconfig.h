// The system's four settings: built-in defaults, the configuration file and the environment.
#pragma once

#include <string>

namespace arpview {

struct Conf {
  std::string Iface, DbPath, GuiIP, GuiPort;
};

// The settings from the environment (set and not empty), else the configuration file at `path`
// (an empty path names none), else the defaults. Reports nothing; a file that can't be read or
// parsed counts as missing.
Conf get_config(const std::string& path);

}  // namespace arpview
