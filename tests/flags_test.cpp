// The option parser: argument syntax, number syntax, quoting, the listing.

#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvane;

// The program's own options, so the syntax cases read like command lines.
struct ProgramFlags {
  // Flags has to stay the first member: members are initialised in declaration order, and the
  // pointers below come from calls on it.
  FlagSet Flags{"orvane"};
  // The add calls return a pointer to the option's value, which holds the default until parse
  // writes to it. The pointer has to survive later registrations, since the tests read Input after
  // four more options have been added.
  std::string *Input = Flags.addString("input", "", "Input domain list file (one per line)");
  std::string *OutputFP =
      Flags.addString("output-fp", "false-positives.txt", "Output false-positives file");
  // 1000 is also what the argument table expects in its workers column for rows that never set the
  // option, so the two must change together.
  std::int64_t *Workers = Flags.addInt("workers", 1000, "Concurrent DNS workers");
  std::int64_t *Timeout = Flags.addInt("timeout", 3, "DNS query timeout in seconds");
  double *RateLimit = Flags.addFloat("rate-limit", 0.7, "Rate limit threshold (0-1)");
};

// Builds the trace text for a failing row. The brackets keep empty arguments and blanks visible:
// {"-input", ""} becomes "[-input] [] ", and an empty list gives an empty string.
std::string label(const std::vector<std::string_view> &args) {
  std::string out;
  for (auto a : args)
    out += "[" + std::string(a) + "] ";
  return out;
}

// Each row parses one command line and checks both the values stored and the arguments left over.
// An option takes one or two dashes, with its value after the first "=" or in the next argument,
// so "-input=a=b" stores "a=b". When an option is repeated the last value stands: "-workers 5
// -workers 7" gives 7.
TEST(Flags, ArgumentsThatParse) {
  const struct {
    std::vector<std::string_view> args;
    // Expected value of Input, which is the empty default in rows that do not set it. "-input="
    // and a separate empty argument give the same result, as an empty value is still a value.
    std::string input;
    std::int64_t workers;
    // What parse should hand back unread. With "list.txt" first, the "-input" behind it is
    // returned as an operand and Input keeps its default.
    std::vector<std::string_view> rest;
  } cases[] = {
      {{}, "", 1000, {}},
      {{"-input", "a.txt"}, "a.txt", 1000, {}},
      {{"--input", "a.txt"}, "a.txt", 1000, {}},
      {{"--input=a.txt"}, "a.txt", 1000, {}},
      {{"-input=a=b"}, "a=b", 1000, {}},
      {{"-input="}, "", 1000, {}},
      {{"-input", ""}, "", 1000, {}},
      // The next argument is the value whatever it looks like.
      {{"-input", "-workers", "5"}, "-workers", 1000, {"5"}},
      {{"-input", "--"}, "--", 1000, {}},
      // Operands end the options; "--" is consumed, "-" and "" are not.
      {{"list.txt", "-input", "a.txt"}, "", 1000, {"list.txt", "-input", "a.txt"}},
      {{"-input", "a", "--", "-workers", "5"}, "a", 1000, {"-workers", "5"}},
      {{"-input", "a", "-", "-workers", "5"}, "a", 1000, {"-", "-workers", "5"}},
      {{"-input", "a", "", "-workers", "5"}, "a", 1000, {"", "-workers", "5"}},
      {{"-workers", "5", "-workers", "7"}, "", 7, {}},
      {{"-workers=-5"}, "", -5, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(label(c.args));
    // A new set for each row, because parse writes into the stored values. With a shared one, the
    // "a" stored by the row before "-workers 5 -workers 7" would still be in Input where "" is
    // expected.
    ProgramFlags p;
    ParseResult r = p.Flags.parse(c.args);
    EXPECT_EQ(r.Status, ParseStatus::Ok);
    EXPECT_EQ(r.Message, "");
    EXPECT_EQ(*p.Input, c.input);
    EXPECT_EQ(*p.Workers, c.workers);
    // Copying Rest into a vector lets it be compared with the expected list in one step, order and
    // empty strings included.
    EXPECT_EQ(std::vector<std::string_view>(r.Rest.begin(), r.Rest.end()), c.rest);
  }
}

// Covers the results other than Ok. Help carries no message, even for "-help=x" or when an
// undefined option follows it. Names match exactly and by case, so "-help2" and "-Input" are
// undefined.
TEST(Flags, ArgumentsThatEndTheRun) {
  const struct {
    std::vector<std::string_view> args;
    ParseStatus status;
    // Compared as exact text. An undefined option is named with one dash and without its value, so
    // "--foo=1" is reported as -foo, while a syntax fault repeats the argument as typed, such as
    // "---input". A rejected value appears in quoted form, with a tab as \t and a stray byte as
    // \xff.
    std::string message;
  } cases[] = {
      {{"-h"}, ParseStatus::Help, ""},
      {{"-help"}, ParseStatus::Help, ""},
      {{"--help"}, ParseStatus::Help, ""},
      {{"-help=x"}, ParseStatus::Help, ""},
      {{"-h", "-bogus"}, ParseStatus::Help, ""},
      {{"-input"}, ParseStatus::Error, "flag needs an argument: -input"},
      {{"-Input", "a.txt"}, ParseStatus::Error, "flag provided but not defined: -Input"},
      {{"--foo=1"}, ParseStatus::Error, "flag provided but not defined: -foo"},
      {{"-help2"}, ParseStatus::Error, "flag provided but not defined: -help2"},
      {{"---input", "a.txt"}, ParseStatus::Error, "bad flag syntax: ---input"},
      {{"-=x"}, ParseStatus::Error, "bad flag syntax: -=x"},
      {{"--=x"}, ParseStatus::Error, "bad flag syntax: --=x"},
      // The first fault wins; later arguments are not looked at.
      {{"-bogus", "-workers", "x"}, ParseStatus::Error, "flag provided but not defined: -bogus"},
      {{"-workers", "12abc", "-bogus"},
       ParseStatus::Error,
       "invalid value \"12abc\" for flag -workers: parse error"},
      {{"-workers="}, ParseStatus::Error, "invalid value \"\" for flag -workers: parse error"},
      {{"--timeout=9223372036854775808"},
       ParseStatus::Error,
       "invalid value \"9223372036854775808\" for flag -timeout: value out of range"},
      {{"-rate-limit", "1e400"},
       ParseStatus::Error,
       "invalid value \"1e400\" for flag -rate-limit: value out of range"},
      {{"-rate-limit", "a\tb\xff"},
       ParseStatus::Error,
       "invalid value \"a\\tb\\xff\" for flag -rate-limit: parse error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(label(c.args));
    ProgramFlags p;
    ParseResult r = p.Flags.parse(c.args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    // Nothing is handed back when parsing stops early, even if arguments remain: "a.txt" after the
    // undefined "-Input" is not reported as an operand.
    EXPECT_TRUE(r.Rest.empty());
  }
}

TEST(Flags, OptionsOfEveryKindTakeTheirValues) {
  ProgramFlags p;
  // One option of each kind in a single call, mixing the separate and "=" forms. "-0.25" starts
  // with a dash but is still taken as the value of -rate-limit, and 0b101 shows that integer
  // options accept the prefixed syntax, giving 5.
  std::vector<std::string_view> args = {"-output-fp", "x y.txt", "--timeout=0b101", "-rate-limit",
                                        "-0.25"};
  // ASSERT stops the test here, as the values below mean nothing after a failed parse.
  ASSERT_EQ(p.Flags.parse(args).Status, ParseStatus::Ok);
  EXPECT_EQ(*p.OutputFP, "x y.txt");
  EXPECT_EQ(*p.Timeout, 5);
  // Exact comparison is sound because -0.25 is a power of two and has no rounding error.
  EXPECT_EQ(*p.RateLimit, -0.25);
}

// Prefixes 0x, 0o, 0b and a bare leading 0 choose the base, so "010" is 8 and "08" is malformed.
// An underscore must be followed by a digit and preceded by a digit or a base prefix: "0x_1_0" is
// 16, while "1__0", "_1" and "0x_" fail.
TEST(Flags, IntegerSyntax) {
  // The negative limit lies one further from zero than the positive one, so the sign has to count
  // in the range check: "-0x8000000000000000" is kMin, but the same digits without the sign are
  // out of range.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char *text;
    // Range means well-formed text whose value does not fit. The row 18446744073709551616 is 2^64,
    // which would wrap to 0 in an unsigned 64-bit total, so it catches an overflow test that looks
    // only at the final result.
    NumberError error;
    // The default lets failing rows leave the value out; it is not compared for them.
    std::int64_t value = 0;
  } cases[] = {
      {"0", NumberError::None, 0},
      {"-0", NumberError::None, 0},
      {"42", NumberError::None, 42},
      {"+5", NumberError::None, 5},
      {"-17", NumberError::None, -17},
      {"0x10", NumberError::None, 16},
      {"0XfF", NumberError::None, 255},
      {"-0x10", NumberError::None, -16},
      {"010", NumberError::None, 8},
      {"00", NumberError::None, 0},
      {"0o17", NumberError::None, 15},
      {"0O7", NumberError::None, 7},
      {"0b101", NumberError::None, 5},
      {"0B1", NumberError::None, 1},
      {"1_000", NumberError::None, 1000},
      {"0x_1_0", NumberError::None, 16},
      {"0_10", NumberError::None, 8},
      {"9223372036854775807", NumberError::None, kMax},
      {"-9223372036854775808", NumberError::None, kMin},
      {"0x7fffffffffffffff", NumberError::None, kMax},
      {"-0x8000000000000000", NumberError::None, kMin},
      {"9223372036854775808", NumberError::Range},
      {"-9223372036854775809", NumberError::Range},
      {"0x8000000000000000", NumberError::Range},
      {"18446744073709551616", NumberError::Range},
      {"99999999999999999999999999", NumberError::Range},
      {"", NumberError::Syntax},
      {"+", NumberError::Syntax},
      {"-", NumberError::Syntax},
      {"08", NumberError::Syntax},
      {"0b2", NumberError::Syntax},
      {"0o8", NumberError::Syntax},
      {"0x", NumberError::Syntax},
      {"0xg", NumberError::Syntax},
      {"1__0", NumberError::Syntax},
      {"_1", NumberError::Syntax},
      {"1_", NumberError::Syntax},
      {"0_", NumberError::Syntax},
      {"0x_", NumberError::Syntax},
      {"_0x1", NumberError::Syntax},
      {"12abc", NumberError::Syntax},
      {"1a", NumberError::Syntax},
      {"+-2", NumberError::Syntax},
      {" 1", NumberError::Syntax},
      {"1 ", NumberError::Syntax},
      {"1.0", NumberError::Syntax},
      {"1e3", NumberError::Syntax},
      {"\xd9\xa1", NumberError::Syntax}, // ARABIC-INDIC DIGIT ONE: ASCII digits only
      // Malformed text is a parse error however large its digits run.
      {"99999999999999999999999999x", NumberError::Syntax},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A marker that no row expects as a result. Finding it unchanged after an error proves that a
    // failed parse leaves the caller's variable alone.
    std::int64_t value = 12345;
    EXPECT_EQ(parseInt64(c.text, &value), c.error);
    EXPECT_EQ(value, c.error == NumberError::None ? c.value : 12345);
  }
}

// Accepts decimal and hexadecimal floats, with underscores only between digits or after the 0x
// prefix: "1e1_0" is 1e10, but "1e_5" fails. Infinity is accepted in any letter case with an
// optional sign, while NaN is refused with one.
TEST(Flags, FloatSyntax) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char *text;
    NumberError error;
    // Values are compared exactly, so the rounding rows matter to the last bit. 9007199254740993
    // is 2^53 + 1, halfway between two doubles, and goes down to 2^53; 0x1.00000000000018p0 is
    // also a tie but goes up, to 1 + 2^-51.
    double value = 0;
  } cases[] = {
      {"0.7", NumberError::None, 0.7},
      {"1", NumberError::None, 1},
      {"-2.5", NumberError::None, -2.5},
      {"+.5", NumberError::None, 0.5},
      {"5.", NumberError::None, 5},
      {"1e3", NumberError::None, 1000},
      {"1E-3", NumberError::None, 0.001},
      {"1e+3", NumberError::None, 1000},
      {"010.5", NumberError::None, 10.5}, // no octal for floats
      {"1_000.5", NumberError::None, 1000.5},
      {"1e1_0", NumberError::None, 1e10},
      {"0x1p-2", NumberError::None, 0.25},
      {"0X1.8P1", NumberError::None, 3},
      {"-0x.8p0", NumberError::None, -0.5},
      {"0x_1p0", NumberError::None, 1},
      {"0xAp0", NumberError::None, 10},
      {"1.7976931348623157e308", NumberError::None, 1.7976931348623157e308},
      // Correct rounding: exact ties go to the even neighbour.
      {"9007199254740993", NumberError::None, 9007199254740992.0},
      {"0x1.00000000000008p0", NumberError::None, 1.0},
      {"0x1.00000000000018p0", NumberError::None, 1.0 + 0x1p-51},
      {"2.2250738585072011e-308", NumberError::None, 2.2250738585072011e-308},
      // Underflow is a value, not an error.
      {"1e-400", NumberError::None, 0},
      {"4.9e-324", NumberError::None, std::numeric_limits<double>::denorm_min()},
      {"0x1p-1074", NumberError::None, std::numeric_limits<double>::denorm_min()},
      {"inf", NumberError::None, kInf},
      {"+Inf", NumberError::None, kInf},
      {"-INFINITY", NumberError::None, -kInf},
      {"iNfInItY", NumberError::None, kInf},
      {"1e400", NumberError::Range},
      {"-1e400", NumberError::Range},
      {"1.8e308", NumberError::Range},
      {"0x1p1024", NumberError::Range},
      {"", NumberError::Syntax},
      {"abc", NumberError::Syntax},
      {"-nan", NumberError::Syntax},
      {"+nan", NumberError::Syntax},
      {"nana", NumberError::Syntax},
      {"infin", NumberError::Syntax},
      {"infinityy", NumberError::Syntax},
      {"0x1.8", NumberError::Syntax}, // hexadecimal needs its p exponent
      {"0x1e3", NumberError::Syntax},
      {"0xp1", NumberError::Syntax},
      {"1p3", NumberError::Syntax},
      {".", NumberError::Syntax},
      {"1..2", NumberError::Syntax},
      {"1e", NumberError::Syntax},
      {"1e+", NumberError::Syntax},
      {"1e_5", NumberError::Syntax},
      {"1_e5", NumberError::Syntax},
      {"1e5_", NumberError::Syntax},
      {"1_000._5", NumberError::Syntax},
      {"1__0.5", NumberError::Syntax},
      {"_1.5", NumberError::Syntax},
      {" 1.5", NumberError::Syntax}, // strtod would skip the blank
      {"1.5 ", NumberError::Syntax},
      {"1,5", NumberError::Syntax},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    double value = 12345;
    EXPECT_EQ(parseFloat64(c.text, &value), c.error);
    // Plain equality also works for the infinities, but it cannot check NaN, which is unequal to
    // itself, or tell -0 from 0. Those two are tested after the loop.
    EXPECT_EQ(value, c.error == NumberError::None ? c.value : 12345);
  }
  double value = 0;
  EXPECT_EQ(parseFloat64("NaN", &value), NumberError::None);
  EXPECT_TRUE(std::isnan(value));
  EXPECT_EQ(parseFloat64("-1e-400", &value), NumberError::None);
  // A negative number too small for a double becomes zero but keeps its sign, which only signbit
  // can show.
  EXPECT_TRUE(value == 0 && std::signbit(value));
}

// The text has as few digits as still identify the double: 0.1 + 0.2 needs seventeen, the smallest
// denormal just one. 123456 and 0.0001 stay plain, while 1e6 and 0.00001234 switch to an exponent
// of at least two digits.
TEST(Flags, FloatDefaultText) {
  const struct {
    double value;
    const char *text;
  } cases[] = {
      {0.7, "0.7"},
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatFloat(c.value), c.text);
  }
}

TEST(Flags, Quote) {
  const struct {
    // Used for the trace in place of the text, which may hold control characters or invalid UTF-8.
    const char *label;
    // A std::string rather than a char pointer, so that a row can contain a zero byte; the row
    // that does passes its length of 4 explicitly.
    std::string text;
    // In a broken sequence each byte is escaped separately and the next character is still handled
    // normally. For e6 97 followed by a quote, the result is \xe6\x97 and then an escaped quote,
    // so the quote cannot be swallowed as a continuation byte.
    std::string want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"C escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x00\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
      {"printable UTF-8", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"replacement char is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"soft hyphen", "\xc2\xad", "\"\\u00ad\""},
      {"ogham space", "\xe1\x9a\x80", "\"\\u1680\""},
      {"en quad .. hair space", "\xe2\x80\x80\xe2\x80\x8a", "\"\\u2000\\u200a\""},
      {"zero width space, RLM", "\xe2\x80\x8b\xe2\x80\x8f", "\"\\u200b\\u200f\""},
      {"line, paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bidi embedding", "\xe2\x80\xaa\xe2\x80\xae", "\"\\u202a\\u202e\""},
      {"narrow nbsp, math space", "\xe2\x80\xaf\xe2\x81\x9f", "\"\\u202f\\u205f\""},
      {"word joiner .. invisible plus", "\xe2\x81\xa0\xe2\x81\xa4", "\"\\u2060\\u2064\""},
      {"ideographic space", "\xe3\x80\x80", "\"\\u3000\""},
      {"private use", "\xee\x80\x80", "\"\\ue000\""},
      {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"noncharacters", "\xef\xbf\xbe\xef\xbf\xbf", "\"\\ufffe\\uffff\""},
      {"unassigned", "\xcd\xb8", "\"\\u0378\""},
      {"astral format char", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"astral private use", "\xf4\x8f\xbf\xbd", "\"\\U0010fffd\""},
      {"lone byte", "a\xff!", "\"a\\xff!\""},
      {"lone continuation", "\x80", "\"\\x80\""},
      {"overlong slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"overlong 3-byte", "\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"truncated before quote", "\xe6\x97\"", "\"\\xe6\\x97\\\"\""},
      {"truncated at end", "\xf0\x9f\x98", "\"\\xf0\\x9f\\x98\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quote(c.text), c.want);
  }
}

TEST(Flags, HelpHeadingShowsInvocationNameAsGiven) {
  FlagSet flags("./bin/my tool");
  // The directory part and the blank are kept, no quotes are added, and the heading ends with its
  // own newline.
  EXPECT_EQ(flags.helpHeading(), "Usage of ./bin/my tool:\n");
}

// The listing's layout, ordering and default forms, with every form in one set.
TEST(Flags, DefaultsListingByteForByte) {
  FlagSet flags("x");
  // Options are registered out of order on purpose. The listing sorts names by byte value: "B"
  // precedes the lower-case letters, and "-" precedes ".", which precedes "l", giving Beta, a-b,
  // a.b, alpha.
  flags.addString("zeta", "", "No default shown");
  flags.addInt("alpha", 0, "Zero is not shown");
  flags.addInt("Beta", -3, "Upper case sorts first");
  flags.addFloat("a.b", 0.7, "Shortest float");
  // Zero defaults are left out for floats as for integers, and so is the empty string of zeta.
  flags.addFloat("a-b", 0, "Zero float");
  flags.addString("path", "dir/\"q\"\t\xc2\xa0", "Quoted default");
  // A newline in the description must be followed by the same indent as the first line, and the
  // default goes after the last line.
  flags.addString("multi", "x", "First line\nsecond line");
  flags.addInt("big", 50000, "Plain decimal");
  // The pointer is kept so the test can prove that the value really moved from 1000 to 5 before
  // the listing is taken.
  std::int64_t *changed = flags.addInt("changed", 1000, "Listing keeps the built-in default");
  std::vector<std::string_view> args = {"-changed", "5", "-path", "other"};
  // Both checks are ASSERTs: if parse had changed nothing, a listing showing the original defaults
  // would prove nothing.
  ASSERT_EQ(flags.parse(args).Status, ParseStatus::Ok);
  ASSERT_EQ(*changed, 5);

  // Comparing the whole string pins the order, the indents and the final newline together, so any
  // change to the layout has to be made here too.
  EXPECT_EQ(flags.defaultsListing(), "  -Beta int\n"
                                     "    \tUpper case sorts first (default -3)\n"
                                     "  -a-b float\n"
                                     "    \tZero float\n"
                                     "  -a.b float\n"
                                     "    \tShortest float (default 0.7)\n"
                                     "  -alpha int\n"
                                     "    \tZero is not shown\n"
                                     "  -big int\n"
                                     "    \tPlain decimal (default 50000)\n"
                                     "  -changed int\n"
                                     "    \tListing keeps the built-in default (default 1000)\n"
                                     "  -multi string\n"
                                     "    \tFirst line\n"
                                     "    \tsecond line (default \"x\")\n"
                                     "  -path string\n"
                                     "    \tQuoted default (default \"dir/\\\"q\\\"\\t\\u00a0\")\n"
                                     "  -zeta string\n"
                                     "    \tNo default shown\n");
}

} // namespace
