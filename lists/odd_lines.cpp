// Telling list lines that cannot be host names.

#include "lists/odd_lines.h"

#include <array>

namespace orvane {
namespace {

constexpr std::array<bool, 256> oddBytes() {
  std::array<bool, 256> odd{};
  for (int c = 0; c <= ' '; c++)
    odd[static_cast<std::size_t>(c)] = true;
  odd[0x7f] = true;
  for (char c : std::string_view("!\"#$%&'()+,/:;<=>?@[\\]^`{|}~"))
    odd[static_cast<unsigned char>(c)] = true;
  return odd;
}
constexpr std::array<bool, 256> kOdd = oddBytes();

} // namespace

bool holdsOddByte(std::string_view name) {
  for (char c : name)
    if (kOdd[static_cast<unsigned char>(c)])
      return true;
  return false;
}

void OddLines::note(std::uint64_t line, std::string_view text, bool comment) {
  // Trimming took any CR at the ends; one left inside ended no line.
  bool cr = text.find('\r') != std::string_view::npos;
  if (!(comment ? cr : holdsOddByte(text)))
    return;
  if (Count++ == 0) {
    FirstLine = line;
    FirstText.assign(text);
  }
  LoneCr = LoneCr || cr;
}

} // namespace orvane
