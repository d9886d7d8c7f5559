#pragma once
// The command-line option parser: one- or two-dash options, "=" values,
// number syntax, the defaults listing and the %q quoting. Knows nothing of DNS.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus Status = ParseStatus::Ok;
  std::string Message; // for Error: the message line, without newline
  // For Ok: the arguments left over after the one that ended parsing (a view
  // into the caller's arguments). Empty for Help and Error.
  std::span<const std::string_view> Rest;
  // For Ok: parsing ended at a "--", which was consumed (Rest is what
  // follows it); else at Rest's first word, or at the end.
  bool EndedAtDoubleDash = false;
};

// The %q form of a byte string: double quotes, with \" \\ and the C escapes;
// other control bytes and invalid UTF-8 as \xNN, other non-printable
// characters as \uNNNN (or \UNNNNNNNN); printable characters as they are.
std::string quote(std::string_view text);

// Whether a code point counts as printable for quote(): a letter, mark,
// number, punctuation or symbol, or U+0020.
bool isPrintable(char32_t c);

enum class NumberError { None, Syntax, Range };

// Signed 64-bit integer: optional sign, then decimal digits, or 0x/0o/0b
// (any case) and digits of that base, or a leading 0 and octal digits;
// underscores only between digits or right after a prefix. On None stores
// the value in *out; otherwise leaves *out alone.
NumberError parseInt64(std::string_view text, std::int64_t *out);

// 64-bit float: optional sign and a decimal number with optional fraction
// and e exponent, or 0x and a hexadecimal mantissa with a mandatory p
// exponent, underscores as for integers; inf/infinity (signed) and nan
// (unsigned), any case. Correctly rounded; a finite number too large is
// Range, one too small becomes zero or a subnormal without error. On None
// stores the value in *out; otherwise leaves *out alone.
NumberError parseFloat64(std::string_view text, double *out);

// A float's default text: the shortest decimal that reads back as the same
// value, in exponent form ("1e+06") when the exponent is below -4 or at
// least 6; "+Inf", "-Inf", "NaN" otherwise.
std::string formatFloat(double value);

// A set of named options. Names must be distinct and must not begin with
// "-" or hold "="; a violation is a programmer error (assert).
class FlagSet {
public:
  explicit FlagSet(std::string invocationName);
  FlagSet(const FlagSet &) = delete;
  FlagSet &operator=(const FlagSet &) = delete;

  // Definitions; the returned pointers stay valid for the FlagSet's life and
  // hold the built-in default until parse() stores a value.
  std::string *addString(std::string name, std::string def, std::string help);
  std::int64_t *addInt(std::string name, std::int64_t def, std::string help);
  double *addFloat(std::string name, double def, std::string help);

  // Parses the arguments after the invocation name. Writes nothing and never
  // exits: the caller prints and ends the process. Parsing stops at the first
  // rejected option (Error, with the message line) or help request (Help);
  // values stored before that point stay stored.
  ParseResult parse(std::span<const std::string_view> args);

  // "Usage of <invocation name>:\n"
  std::string helpHeading() const;
  // The defaults listing, options in byte order of their names.
  std::string defaultsListing() const;

private:
  enum class Kind { String, Int, Float };
  struct Flag {
    Kind Type = Kind::String;
    std::string Help;
    std::string DefaultText; // the default as %v prints it (strings unquoted)
    std::string StringValue;
    std::int64_t IntValue = 0;
    double FloatValue = 0;
  };

  Flag &define(std::string name, Kind type, std::string help, std::string defaultText);
  // Stores `value` into `flag`; on failure returns the reason for the message.
  static const char *set(Flag &flag, std::string_view value);

  std::string invocationName_;
  // Map nodes never move, so the value pointers handed out stay valid; the
  // order of std::string keys is byte order, the order of the listing.
  std::map<std::string, Flag, std::less<>> flags_;
};

} // namespace orvane
