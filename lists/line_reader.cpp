// Splits a list file into lines, reading it in large blocks.

#include "lists/line_reader.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orvane {

LineReader::LineReader(int fd, std::size_t blockBytes)
    : fd_(fd), block_(blockBytes < 1 ? 1 : blockBytes),
      buf_(std::make_unique_for_overwrite<char[]>(block_ + kMaxLineBytes)) {}

bool LineReader::next(std::vector<std::string_view> &lines) {
  lines.clear();
  while (stop_ == Stop::None) {
    // Keep only the unfinished line, which is at most kMaxLineBytes long,
    // so a whole block always fits behind it.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    assert(end_ <= kMaxLineBytes);
    if (!eof_) {
      ssize_t n = ::read(fd_, buf_.get() + end_, block_);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        readError_ = errno;
        eof_ = true;
      } else if (n == 0) {
        eof_ = true;
      } else {
        end_ += static_cast<std::size_t>(n);
      }
    }

    char *base = buf_.get();
    for (;;) {
      std::size_t from = start_ + scanned_;
      auto *lf = static_cast<char *>(std::memchr(base + from, '\n', end_ - from));
      if (lf == nullptr)
        break;
      auto len = static_cast<std::size_t>(lf - (base + start_));
      if (len > kMaxLineBytes) {
        finish(Stop::LineTooLong, linesTaken_ + 1);
        return !lines.empty();
      }
      lines.emplace_back(base + start_, len);
      linesTaken_++;
      start_ += len + 1;
      scanned_ = 0;
    }
    std::size_t rest = end_ - start_;
    scanned_ = rest;
    // Whether or not an LF ever follows, this line cannot be taken.
    if (rest > kMaxLineBytes) {
      finish(Stop::LineTooLong, linesTaken_ + 1);
      return !lines.empty();
    }
    if (eof_) {
      std::uint64_t current = linesTaken_ + 1;
      if (rest > 0) {
        unterminated_ = true;
        lines.emplace_back(base + start_, rest);
        linesTaken_++;
        start_ = end_;
      }
      if (readError_ != 0)
        finish(Stop::ReadFailed, current);
      else
        finish(Stop::End, 0);
      return !lines.empty();
    }
    if (!lines.empty())
      return true;
  }
  return false;
}

} // namespace orvane
