#pragma once
// The command-line option parser: one- or two-dash options, "=" values,
// number syntax, the defaults listing and the %q quoting. Knows nothing of DNS.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus Status = ParseStatus::Ok;
  std::string Message; // for Error: the message line, without newline
};

// Go-style %q of a byte string: double quotes, with \" \\ and the C escapes;
// other control bytes and invalid UTF-8 as \xNN, other non-printable
// characters as \uNNNN (or \UNNNNNNNN); printable characters as they are.
std::string quote(std::string_view text);

class FlagSet {
public:
  explicit FlagSet(std::string invocationName);

  // Definitions; the returned pointers stay valid for the FlagSet's life and
  // hold the built-in default until parse() stores a value.
  std::string *addString(std::string name, std::string def, std::string help);
  std::int64_t *addInt(std::string name, std::int64_t def, std::string help);
  double *addFloat(std::string name, double def, std::string help);

  // Parses the arguments after the invocation name.
  ParseResult parse(std::span<const std::string_view> args);

  // "Usage of <invocation name>:\n"
  std::string helpHeading() const;
  // The defaults listing, options in byte order of their names.
  std::string defaultsListing() const;
};

} // namespace orvane
