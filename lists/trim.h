#pragma once
// Trimming of list lines by the Unicode White_Space characters, in UTF-8.

#include <string_view>

namespace orvane {

// `line` without the whitespace characters at either end: TAB, LF, VT, FF,
// CR, SPACE and, UTF-8 encoded, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Nothing else is whitespace (not
// U+200B, not U+FEFF), and a byte outside a well-formed UTF-8 sequence is a
// non-space character that stops the trimming on its side.
std::string_view trimWhitespace(std::string_view line);

} // namespace orvane
