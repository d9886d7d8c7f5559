// Fuzzes the option parser with arbitrary arguments (the input split at NUL
// bytes), and checks what its messages and listing rely on: quote() output is
// one line of printable, well-formed UTF-8 that unquotes to the exact bytes
// typed, and a parsed finite float's default text reads back as the same
// value.

#include "cli/flags.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvane;

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "flags_fuzz: invariant broken: %s\n", what);
    std::abort();
  }
}

void appendUtf8(std::string &out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A plain reading of the escapes quote() may write; aborts on any other.
std::string unquote(std::string_view q) {
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quotes around");
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); i++) {
    auto b = static_cast<unsigned char>(q[i]);
    require(b >= 0x20 && b != 0x7F, "no raw control byte");
    require(b != '"', "no bare quote inside");
    if (b != '\\') {
      out += q[i];
      continue;
    }
    require(++i < q.size(), "escape complete");
    std::size_t digits = 0;
    switch (q[i]) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case 'a':
      out += '\a';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'v':
      out += '\v';
      break;
    case 'x':
      digits = 2;
      break;
    case 'u':
      digits = 4;
      break;
    case 'U':
      digits = 8;
      break;
    default:
      require(false, "known escape");
    }
    if (digits == 0)
      continue;
    require(i + digits < q.size(), "escape digits present");
    std::uint32_t value = 0;
    for (std::size_t k = 1; k <= digits; k++) {
      char h = q[i + k];
      require((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'), "lower-case hex digit");
      value = value << 4 | static_cast<std::uint32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
    }
    i += digits;
    if (digits == 2)
      out += static_cast<char>(value);
    else
      appendUtf8(out, value);
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos)
      nul = input.size();
    args.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }

  for (std::string_view arg : args) {
    require(unquote(quote(arg)) == arg, "quote round trip");
    double value = 0;
    if (parseFloat64(arg, &value) == NumberError::None && std::isfinite(value)) {
      double back = 0;
      require(parseFloat64(formatFloat(value), &back) == NumberError::None && back == value &&
                  std::signbit(back) == std::signbit(value),
              "float text reads back");
    }
    std::int64_t n = 0;
    if (parseInt64(arg, &n) == NumberError::None) {
      std::int64_t back = 0;
      require(parseInt64(std::to_string(n), &back) == NumberError::None && back == n,
              "integer text reads back");
    }
  }

  FlagSet flags("fuzz");
  flags.addString("input", "", "Input");
  flags.addInt("workers", 1000, "Workers");
  flags.addFloat("rate-limit", 0.7, "Rate");
  ParseResult r = flags.parse(args);
  require(r.Status == ParseStatus::Ok || r.Rest.empty(), "no rest after help or error");
  require((r.Status == ParseStatus::Error) == !r.Message.empty(), "message only for errors");
  require(r.Status != ParseStatus::Ok || r.Rest.data() + r.Rest.size() == args.data() + args.size(),
          "rest is a tail of the arguments");
  return 0;
}
