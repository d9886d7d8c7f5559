// The option parser, its number syntax and the %q quoting of its messages.

#include "cli/flags.h"

#include "cli/printable_ranges.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

namespace orvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string &out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

// Length of the well-formed UTF-8 sequence at the start of `s` with its code
// point in *cp, or 0 when the first byte does not start one. Overlong forms,
// surrogates and code points above U+10FFFF are not well formed, and a bad
// sequence counts as its first byte alone, so the bytes after it are looked
// at again (a truncated sequence before an ASCII quote keeps the quote).
std::size_t decodeUtf8(std::string_view s, char32_t *cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  char32_t value;
  if (b0 < 0xC2) {
    return 0; // a continuation byte, or the start of an overlong 2-byte form
  } else if (b0 < 0xE0) {
    len = 2;
    value = b0 & 0x1Fu;
  } else if (b0 < 0xF0) {
    len = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0)
      lo = 0xA0; // overlong below U+0800
    if (b0 == 0xED)
      hi = 0x9F; // surrogates U+D800-DFFF
  } else if (b0 < 0xF5) {
    len = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0)
      lo = 0x90; // overlong below U+10000
    if (b0 == 0xF4)
      hi = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi)
    return 0;
  for (std::size_t i = 1; i < len; i++) {
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF))
      return 0;
    value = value << 6 | (byte(i) & 0x3Fu);
  }
  *cp = value;
  return len;
}

// ---- number syntax ----

char lower(char c) { return static_cast<char>(c | 0x20); }

bool isDecimal(char c) { return c >= '0' && c <= '9'; }

bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

// Whether every underscore in `s` (a whole number, sign included) stands
// between two digits or between a base prefix and a digit. Checked apart
// from the digits so the digit loops can simply skip underscores.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-'))
    s.remove_prefix(1);
  enum { Start, Digit, Underscore, Other } saw = Start;
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = Digit; // a prefix may be followed by an underscore
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (isDecimal(s[i]) || (hex && isHexLetter(s[i]))) {
      saw = Digit;
    } else if (s[i] == '_') {
      if (saw != Digit)
        return false;
      saw = Underscore;
    } else {
      if (saw == Underscore)
        return false;
      saw = Other;
    }
  }
  return saw != Underscore;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lowerCase) {
  return a.size() == lowerCase.size() && std::equal(a.begin(), a.end(), lowerCase.begin(),
                                                    [](char x, char y) { return lower(x) == y; });
}

// Checks the non-special float syntax; on success `clean` holds the text
// without underscores, ready for strtod.
bool scanFloat(std::string_view s, std::string &clean) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    clean += s[i++];
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append(s.substr(i, 2));
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot)
        return false;
      sawDot = true;
    } else if (isDecimal(c) || (hex && isHexLetter(c))) {
      sawDigits = true;
    } else {
      break;
    }
    clean += c;
  }
  if (!sawDigits)
    return false;
  bool sawExponent = false;
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    sawExponent = true;
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      clean += s[i++];
    if (i >= s.size() || !isDecimal(s[i]))
      return false;
    for (; i < s.size() && (isDecimal(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_')
        underscores = true;
      else
        clean += s[i];
    }
  }
  // Without the binary exponent the scale of a hexadecimal mantissa would
  // be a guess; strtod would take "0x1.8" as 1.5, so refuse it here.
  if (hex && !sawExponent)
    return false;
  return i == s.size() && (!underscores || underscoresOk(s));
}

// strtod in the "C" locale whatever the process's locale, so "0.7" never
// depends on LC_NUMERIC.
double strtodC(const char *text, char **end) {
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text, end, cLocale);
}

} // namespace

bool isPrintable(char32_t c) {
  if (c < 0x80)
    return c >= 0x20 && c < 0x7F;
  const auto &ranges = printable::kRanges;
  // The first range that ends at or after c; c is printable if it starts
  // at or before c.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const printable::Range &r, char32_t v) { return r.Last < v; });
  return it != ranges.end() && it->First <= c;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t width = decodeUtf8(text.substr(i), &c);
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i++;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(text.substr(i, width));
    } else if (c >= '\a' && c <= '\r') {
      // \a \b \t \n \v \f \r are the bytes 7 to 13.
      out += '\\';
      out += "abtnvfr"[c - '\a'];
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
    i += width;
  }
  out += '"';
  return out;
}

NumberError parseInt64(std::string_view text, std::int64_t *out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return NumberError::Syntax;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lower(s[1]);
    if (s.size() >= 3 && (p == 'x' || p == 'o' || p == 'b')) {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal; "0x" alone falls here and fails on the x.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The whole text is checked before the range, so malformed text is a
  // parse error however many digits come before the fault.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool overflow = false, underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDecimal(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (isHexLetter(c)) {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumberError::Syntax;
    }
    if (digit >= base)
      return NumberError::Syntax;
    if (magnitude > (kMax - digit) / base)
      overflow = true;
    else
      magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresOk(text))
    return NumberError::Syntax;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63; // |INT64_MIN|
  if (overflow || magnitude > (negative ? kLimit : kLimit - 1))
    return NumberError::Range;
  // Negate in unsigned arithmetic: -(2^63) has no positive counterpart.
  *out =
      negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return NumberError::None;
}

NumberError parseFloat64(std::string_view text, double *out) {
  std::string_view body = text;
  bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (sign)
    body.remove_prefix(1);
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    *out = text[0] == '-' ? -inf : inf;
    return NumberError::None;
  }
  if (!sign && equalsIgnoringCase(body, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return NumberError::None;
  }
  std::string clean;
  if (!scanFloat(text, clean))
    return NumberError::Syntax;
  char *end = nullptr;
  double value = strtodC(clean.c_str(), &end);
  assert(end == clean.c_str() + clean.size());
  // strtod also sets ERANGE when the result underflows to zero or to a
  // subnormal; that is a fine value here. Only an infinite result from a
  // finite text is out of range.
  if (std::isinf(value))
    return NumberError::Range;
  *out = value;
  return NumberError::None;
}

std::string formatFloat(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, e.g. "-1.25e+02"; reshape them below.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(ec == std::errc());
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.')
      digits += c;
  std::string_view expText = sci.substr(e + 1);
  bool expNegative = expText[0] == '-';
  int exponent = 0;
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exponent);
  if (expNegative)
    exponent = -exponent;

  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += expNegative ? "e-" : "e+";
    int magnitude = expNegative ? -exponent : exponent;
    if (magnitude < 10)
      out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  // Fixed notation; the decimal point falls after `point` digits.
  int point = exponent + 1;
  auto count = static_cast<std::size_t>(point > 0 ? point : -point);
  if (point <= 0) {
    out += "0.";
    out.append(count, '0');
    out += digits;
  } else if (count >= digits.size()) {
    out += digits;
    out.append(count - digits.size(), '0');
  } else {
    out.append(digits, 0, count);
    out += '.';
    out.append(digits, count);
  }
  return out;
}

// ---- FlagSet ----

FlagSet::FlagSet(std::string invocationName) : invocationName_(std::move(invocationName)) {}

FlagSet::Flag &FlagSet::define(std::string name, Kind type, std::string help,
                               std::string defaultText) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  auto [it, inserted] = flags_.try_emplace(std::move(name));
  assert(inserted && "option defined twice");
  (void)inserted;
  Flag &flag = it->second;
  flag.Type = type;
  flag.Help = std::move(help);
  flag.DefaultText = std::move(defaultText);
  return flag;
}

std::string *FlagSet::addString(std::string name, std::string def, std::string help) {
  Flag &flag = define(std::move(name), Kind::String, std::move(help), def);
  flag.StringValue = std::move(def);
  return &flag.StringValue;
}

std::int64_t *FlagSet::addInt(std::string name, std::int64_t def, std::string help) {
  Flag &flag = define(std::move(name), Kind::Int, std::move(help), std::to_string(def));
  flag.IntValue = def;
  return &flag.IntValue;
}

double *FlagSet::addFloat(std::string name, double def, std::string help) {
  Flag &flag = define(std::move(name), Kind::Float, std::move(help), formatFloat(def));
  flag.FloatValue = def;
  return &flag.FloatValue;
}

const char *FlagSet::set(Flag &flag, std::string_view value) {
  NumberError error = NumberError::None;
  switch (flag.Type) {
  case Kind::String:
    flag.StringValue = value;
    break;
  case Kind::Int:
    error = parseInt64(value, &flag.IntValue);
    break;
  case Kind::Float:
    error = parseFloat64(value, &flag.FloatValue);
    break;
  }
  switch (error) {
  case NumberError::None:
    return nullptr;
  case NumberError::Syntax:
    return "parse error";
  case NumberError::Range:
    return "value out of range";
  }
  return "parse error";
}

ParseResult FlagSet::parse(std::span<const std::string_view> args) {
  auto fail = [](std::string message) {
    return ParseResult{ParseStatus::Error, std::move(message), {}, false};
  };
  std::size_t i = 0;
  bool doubleDash = false;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" is an operand by convention (standard input to many tools),
    // so it ends the options like any other operand.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) { // "--" ends the options and is consumed
        i++;
        doubleDash = true;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));
    i++;

    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h")
        return ParseResult{ParseStatus::Help, {}, {}, false};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // The next argument is the value even when it looks like an option:
      // "-input -workers" names a file called "-workers".
      if (i == args.size())
        return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (const char *why = set(it->second, value))
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + why);
  }
  return ParseResult{ParseStatus::Ok, {}, args.subspan(i), doubleDash};
}

std::string FlagSet::helpHeading() const { return "Usage of " + invocationName_ + ":\n"; }

std::string FlagSet::defaultsListing() const {
  // The four spaces before the tab line the help up under both 4- and
  // 8-column tab stops.
  constexpr std::string_view kIndent = "\n    \t";
  std::string out;
  for (const auto &[name, flag] : flags_) {
    out += "  -";
    out += name;
    out += flag.Type == Kind::String ? " string" : flag.Type == Kind::Int ? " int" : " float";
    out += kIndent;
    // A help text of several lines keeps every line under the same indent.
    for (char c : flag.Help) {
      if (c == '\n')
        out += kIndent;
      else
        out += c;
    }
    std::string_view zero = flag.Type == Kind::String ? "" : "0";
    if (flag.DefaultText != zero) {
      out += " (default ";
      out += flag.Type == Kind::String ? quote(flag.DefaultText) : flag.DefaultText;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

} // namespace orvane
