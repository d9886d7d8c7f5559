// Console output helpers.

#include "common/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>

namespace orvane {

namespace {

// The bottom line's state; writes to the console are made under it, so a
// line and the bottom line's redraw never cross.
std::mutex consoleLock;
bool bottomShown = false; // under consoleLock
std::string bottomRow;    // what it shows; under consoleLock

constexpr std::string_view kEraseLine = "\r\x1b[K";

bool writeRaw(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace

bool writeAll(int fd, std::string_view text) {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO)
    return writeRaw(fd, text);
  std::lock_guard lock(consoleLock);
  if (bottomShown) {
    writeRaw(STDERR_FILENO, kEraseLine);
    bottomShown = false;
  }
  return writeRaw(fd, text);
}

void showBottomLine(std::string_view text) {
  std::string row;
  row.reserve(text.size() + 8);
  row += '\r';
  row += text;
  row += "\x1b[K"; // what was left of a longer line before
  std::lock_guard lock(consoleLock);
  if (bottomShown && row == bottomRow)
    return; // a terminal far away gets no more than what changed
  bottomShown = writeRaw(STDERR_FILENO, row);
  bottomRow = std::move(row);
}

void clearBottomLine() {
  std::lock_guard lock(consoleLock);
  if (bottomShown)
    writeRaw(STDERR_FILENO, kEraseLine);
  bottomShown = false;
}

std::string format(const char *fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0)
    return {};
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

} // namespace orvane
