// Trimming of list lines by the Unicode White_Space characters, in UTF-8.

#include "lists/trim.h"

#include <cstddef>

namespace orvane {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the multi-byte whitespace character that starts at s[0] (2 or
// 3), or 0. Every such character starts with a lead byte, which no earlier
// character can have swallowed, so matching these exact sequences agrees
// with a full left-to-right UTF-8 decoding of the line.
std::size_t spaceLengthAt(const unsigned char *s, std::size_t n) {
  if (n >= 2 && s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0))
    return 2; // U+0085, U+00A0
  if (n < 3)
    return 0;
  switch (s[0]) {
  case 0xE1:
    return s[1] == 0x9A && s[2] == 0x80 ? 3 : 0; // U+1680
  case 0xE2:
    if (s[1] == 0x80)
      return (s[2] >= 0x80 && s[2] <= 0x8A) || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF
                 ? 3
                 : 0;                            // U+2000..U+200A, U+2028, U+2029, U+202F
    return s[1] == 0x81 && s[2] == 0x9F ? 3 : 0; // U+205F
  case 0xE3:
    return s[1] == 0x80 && s[2] == 0x80 ? 3 : 0; // U+3000
  default:
    return 0;
  }
}

} // namespace

std::string_view trimWhitespace(std::string_view line) {
  const auto *s = reinterpret_cast<const unsigned char *>(line.data());
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end) {
    if (isAsciiSpace(s[begin])) {
      begin++;
      continue;
    }
    std::size_t len = s[begin] >= 0xC2 ? spaceLengthAt(s + begin, end - begin) : 0;
    if (len == 0)
      break;
    begin += len;
  }
  while (end > begin) {
    unsigned char last = s[end - 1];
    if (isAsciiSpace(last)) {
      end--;
    } else if (last < 0x80 || last > 0xBF) {
      break; // not a continuation byte: no multi-byte whitespace ends here
    } else if (end - begin >= 2 && spaceLengthAt(s + end - 2, 2) == 2) {
      end -= 2;
    } else if (end - begin >= 3 && spaceLengthAt(s + end - 3, 3) == 3) {
      end -= 3;
    } else {
      break;
    }
  }
  return line.substr(begin, end - begin);
}

} // namespace orvane
