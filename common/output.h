#pragma once
// Console output: whole lines in one write, and the number formats of the
// run's report lines.

#include <string>
#include <string_view>

namespace orvane {

// Writes `text` to `fd` with a single write(2) when the kernel takes it whole
// (it always does for a terminal, a pipe under PIPE_BUF or a file), so lines
// of concurrent writers never interleave. Retries after EINTR and writes the
// rest of a short write. Returns false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view text);

// printf-style formatting into a std::string (the C library's conversions:
// "%.0f" and "%.1f" are correctly rounded, exact ties to even).
[[gnu::format(printf, 1, 2)]] std::string format(const char *fmt, ...);

} // namespace orvane
