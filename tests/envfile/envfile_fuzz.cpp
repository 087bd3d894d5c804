// Feeds arbitrary bytes to the configuration file parser, with a fixed environment that holds
// values able to expand into statements of their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "envfile/envfile.h"

namespace {

std::optional<std::string> fake_env(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/u"}, {"EMPTY", ""}, {"D", "$HOME"}, {"CR", "1\rB=$CR"}, {"Q", "'\"\\"},
  };
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const envfile::ParseResult got = envfile::parse(content, fake_env);
  // A fault keeps nothing but what came before a line too long, and is told on one short line
  // that names a line of the content.
  if (!got.error.empty() && !got.partly && !got.values.empty()) std::abort();
  if (got.partly && got.error.empty()) std::abort();
  if (!got.error.empty()) {
    if (got.line == 0 ||
        got.line > 1 + static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')))
      std::abort();
    if (got.error.size() > 400 || got.error.find_first_of("\n\r") != std::string::npos)
      std::abort();
  }
  for (const auto& [key, value] : got.values) {
    if (key.empty()) std::abort();
    for (char c : key)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) std::abort();
  }
  return 0;
}
