#pragma once
// The system's description of an errno value, as the tool's messages want it.

#include <string>

namespace orvane {

// strerror(err) in lower case: "no such file or directory".
std::string errorText(int err);

} // namespace orvane
