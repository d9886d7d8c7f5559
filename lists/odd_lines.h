#pragma once
// Lines of an input list that cannot be host names as they stand: a hosts
// file's "0.0.0.0 name", a URL, a filter rule ("||name^"), or a file whose
// lines end in CR alone, which reads as one long line. They are still
// taken byte for byte; these let the run say so.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Whether `name` (a trimmed list line) holds a byte no host name has: a
// blank or other control byte, or ASCII punctuation but '-', '.', '_' and
// '*' (the last two appear in real lists: "_dmarc.example", wildcards).
// Bytes of UTF-8 characters are not counted: lists do hold names in
// Unicode.
bool holdsOddByte(std::string_view name);

// A tally of such lines.
struct OddLines {
  std::uint64_t Count = 0;
  std::uint64_t FirstLine = 0; // 1-based; 0 when Count is 0
  std::string FirstText;       // the first one's text, whole
  bool LoneCr = false;         // some line holds a CR inside it: lines ended in CR alone

  // Counts `text`, the trimmed line number `line`, when it is a name that
  // holds an odd byte, or a comment that holds a CR: a comment may say
  // anything, but a CR inside one may hide every name after it.
  void note(std::uint64_t line, std::string_view text, bool comment);
};

} // namespace orvane
