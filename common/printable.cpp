// Quoting outside bytes for console lines.

#include "common/printable.h"

namespace orvane {

std::string printableQuote(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool cut = text.size() > limit;
  if (cut)
    text = text.substr(0, limit);
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (c < 0x20 || c >= 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += ch;
      }
    }
  }
  out += '"';
  if (cut)
    out += "...";
  return out;
}

} // namespace orvane
