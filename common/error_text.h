#pragma once
// The system's description of an errno value in lower case, as the tool's
// messages want it ("too many open files").

#include <cstring>
#include <string>

namespace orvane {

inline std::string describeErrno(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

} // namespace orvane
