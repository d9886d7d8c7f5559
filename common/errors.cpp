// errno descriptions for messages.

#include "common/errors.h"

#include <cstring>

namespace orvane {

std::string errorText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

} // namespace orvane
