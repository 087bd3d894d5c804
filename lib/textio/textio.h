// textio: whole lines on standard output and standard error, local-time stamps, fatal log lines
// and the descriptions of system error numbers.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace textio {

// Writes all of `bytes` to `fd` at once, looping on partial writes and EINTR. Writes through this
// function to the same descriptor are serialised, so lines from several threads never interleave.
// Returns false when the system refused the rest; what is left is dropped.
bool write_whole(int fd, std::string_view bytes);

// One line on standard output; `line` carries its own newline.
void print(std::string_view line);

// One line on standard error, as it is, with no stamp; `line` carries its own newline.
void print_error(std::string_view line);

// A log line on standard error: the log stamp, a blank, `text`, and a newline unless `text`
// already ends with one.
void log_line(std::string_view text);

// Writes `text` as a log line and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view text);

// Local time as "YYYY-MM-DD hh:mm:ss" (the scan time stamp).
std::string scan_stamp(std::time_t t);
std::string scan_stamp();

// Local time as "YYYY/MM/DD hh:mm:ss" (the stamp of a log line).
std::string log_stamp(std::time_t t);
std::string log_stamp();

// The system's description of an error number: the C library's text with a lower-case first
// letter ("no such file or directory"); "errno N" for a number without a text.
std::string errno_text(int err);

}  // namespace textio
