#pragma once
// Bytes from outside (an option's value, a line of a list) made safe to put
// in a console line: quoted, escaped, and cut short when long.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// `text` in double quotes, with \" \\ \t \r \n and every other byte outside
// printable ASCII as \xNN, so that no byte can move the cursor or hide what
// the line says. Past `limit` bytes of `text`, the rest is left out and
// "..." follows the closing quote.
std::string printableQuote(std::string_view text, std::size_t limit = std::string_view::npos);

} // namespace orvane
