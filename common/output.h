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
// While a bottom line is shown (below), a write to standard output or
// standard error first erases it, under the same lock, so that the line
// lands on a row of its own; not for use from a signal handler.
bool writeAll(int fd, std::string_view text);

// One line kept at the bottom of a terminal on standard error, below every
// line written: a status line. showBottomLine() draws `text` (one row, no
// line feed, nothing that moves the cursor) in place of the one shown;
// any writeAll() to standard output or standard error erases it first, and
// it stays erased until the next showBottomLine(); clearBottomLine() erases
// it. Only for a standard error that is a terminal which knows the ANSI
// erase-line sequence: the erase is "\r" and "ESC [ K".
void showBottomLine(std::string_view text);
void clearBottomLine();

// printf-style formatting into a std::string (the C library's conversions:
// "%.0f" and "%.1f" are correctly rounded, exact ties to even).
[[gnu::format(printf, 1, 2)]] std::string format(const char *fmt, ...);

} // namespace orvane
