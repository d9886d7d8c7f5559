#pragma once
// Splits a list file into lines, reading it in large blocks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane {

// Longest line taken, not counting its LF but counting a CR before it.
constexpr std::size_t kMaxLineBytes = 65535;
// Bytes asked of each read(2): large enough that system calls cost nothing
// next to storing the names.
constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;

// Lines are the bytes between LFs, and the bytes after the last LF if any;
// the LF is not part of a line and nothing else is removed (a CR before the
// LF is left to trimming, which drops it as whitespace). A line longer than
// kMaxLineBytes ends the reading before it, with or without an LF after it.
class LineReader {
public:
  enum class Stop { None, End, LineTooLong, ReadFailed };

  // Reads `fd` from its current position; does not own or close it.
  // `blockBytes` (at least 1) is the size of each read(2); small sizes make
  // lines straddle reads, which tests use.
  explicit LineReader(int fd, std::size_t blockBytes = kReadBlockBytes);

  // Replaces `lines` with the next lines, as many as the last read(2)
  // completed. The views stay valid until the next call. Returns false once
  // no line is left; stop() then says why.
  bool next(std::vector<std::string_view> &lines);

  Stop stop() const { return stop_; }
  // 1-based number of the line at which reading stopped short: the line too
  // long, or the line being read when read(2) failed (whose bytes read so
  // far were still returned, as the end of the file would have).
  std::uint64_t stopLine() const { return stopLine_; }
  // errno of the failed read(2), for Stop::ReadFailed.
  int readError() const { return readError_; }
  // Once no line is left: whether the last line read had an LF after it
  // (also true when there was no line at all).
  bool lastLineEnded() const { return !unterminated_; }

private:
  void finish(Stop why, std::uint64_t line) {
    stop_ = why;
    stopLine_ = line;
  }

  int fd_;
  std::size_t block_;
  std::unique_ptr<char[]> buf_; // block_ + kMaxLineBytes: a partial line plus one read
  std::size_t start_ = 0;       // first byte of the current, unfinished line
  std::size_t scanned_ = 0;     // bytes from start_ already known to hold no LF
  std::size_t end_ = 0;         // end of the bytes read
  bool eof_ = false;
  bool unterminated_ = false;
  std::uint64_t linesTaken_ = 0;
  Stop stop_ = Stop::None;
  std::uint64_t stopLine_ = 0;
  int readError_ = 0;
};

} // namespace orvane
