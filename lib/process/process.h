// process: finds a program on the executable search path and runs it as a child process with no
// shell, collecting its standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace process {

// Where a program was found; `error` holds the failure text when it wasn't (then `path` is empty).
struct Found {
  std::string path;
  std::string error;
};

// At most this many of the last bytes that a child wrote to standard error are kept.
inline constexpr std::size_t kStderrTail = 16 * 1024;

// The end of a run: the child's whole standard output, and the failure text when the run failed
// (empty on success; `output` is then empty).
struct Result {
  std::string output;
  std::string error;
  // When the child ran and ended in failure (an exit status other than 0, or a signal): the last
  // kStderrTail bytes, at most, that it wrote to standard error, and whether earlier ones were
  // dropped. Empty in every other outcome.
  std::string stderr_tail;
  bool stderr_cut = false;
};

// Looks `name` up in the directories of PATH (an empty entry is the working directory). Only the
// first candidate that is an executable non-directory counts, and it must be an absolute path.
Found find_executable(std::string_view name);

// Finds `name` and runs it with argument zero `name` and then `args`, stdin on /dev/null, the
// de-duplicated environment, and stdout and stderr on pipes; of stderr only a bounded tail is kept
// (see Result). Waits, without a time limit, for the child to end and both pipes to close.
// Succeeds only on exit status 0. Safe to call from any thread; never ends the process.
Result run(std::string_view name, const std::vector<std::string>& args);

namespace internal {

// `path` cleaned lexically: repeated slashes merged, "." dropped, ".." resolved where it can be.
std::string clean_path(std::string_view path);

// The description of the signal `sig` ("killed", "segmentation fault", "signal 34").
std::string signal_text(int sig);

// The environment `env` ("NAME=value" entries) with every name kept once, with its last value.
std::vector<std::string> dedup_env(const std::vector<std::string>& env);

}  // namespace internal
}  // namespace process
