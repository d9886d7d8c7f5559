// Warnings about options that cannot do what they seem to ask.

#include "run/warnings.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/output.h"
#include "common/printable.h"
#include "resolve/attempt_timeout.h"
#include "resolve/resolver_address.h"

namespace orvane {
namespace {

bool usable(std::string_view entry) {
  return parseResolverEntry(entry).Kind != ResolverTarget::Type::Unusable;
}

// What is wrong with an unusable entry, when it is one of the usual slips;
// else empty.
std::string hintFor(std::string_view entry) {
  if (std::any_of(entry.begin(), entry.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return " (it holds a blank or a control character)";
  // An address or name with a port after it: "192.0.2.1:53", "[::1]:53".
  if (std::size_t colon = entry.rfind(':');
      colon != std::string_view::npos && usable(entry.substr(0, colon)))
    return " (an entry takes no port: port 53 is always used)";
  if (std::string bracketed = "[" + std::string(entry) + "]";
      entry.find(':') != std::string_view::npos && usable(bracketed))
    return " (an IPv6 address goes in brackets: " + bracketed + ")";
  return {};
}

} // namespace

std::vector<std::string> resolverWarnings(const std::vector<std::string> &entries) {
  std::vector<std::string> lines;
  bool anyUsable = false;
  for (std::size_t i = 0; i < entries.size(); i++) {
    const std::string &entry = entries[i];
    if (entry.empty()) {
      // parseResolverEntry takes it for the local system's port 53: a
      // stray comma would otherwise send queries there unseen.
      lines.push_back(format("warning: -resolvers entry %zu is empty; it asks port 53 of this "
                             "machine\n",
                             i + 1));
      anyUsable = true;
    } else if (usable(entry)) {
      anyUsable = true;
    } else {
      lines.push_back("warning: -resolvers entry " + printableQuote(entry) +
                      " is not an address or host name" + hintFor(entry) +
                      "; every query to it fails\n");
    }
  }
  if (!anyUsable)
    lines.push_back("warning: no -resolvers entry can be asked, so no name can get a verdict: "
                    "every check ends in error\n");
  return lines;
}

std::vector<std::string> optionWarnings(const Config &config, const LeftOverWords &leftOver) {
  std::vector<std::string> lines;
  if (std::string line = leftOverWarning(leftOver.Words, leftOver.AfterDoubleDash); !line.empty())
    lines.push_back(std::move(line));
  for (std::string &line : resolverWarnings(config.Resolvers))
    lines.push_back(std::move(line));
  if (config.Timeout < 0)
    lines.push_back(format("warning: -timeout %lld is negative: every check ends at once in error, "
                           "with nothing sent\n",
                           static_cast<long long>(config.Timeout)));
  // The check counts the timeout in nanoseconds, in 64 bits, wrapping as
  // such arithmetic does.
  if (config.Timeout > 0 && attemptTimeoutWraps(config.Timeout)) {
    std::int64_t ns = attemptTimeoutNs(config.Timeout);
    if (ns < 0)
      lines.push_back(
          format("warning: -timeout %lld is too large: counted in nanoseconds it wraps "
                 "below zero, so every check ends at once in error, with nothing sent\n",
                 static_cast<long long>(config.Timeout)));
    else
      lines.push_back(
          format("warning: -timeout %lld is too large: counted in nanoseconds it wraps, "
                 "and each query waits %.3f s instead\n",
                 static_cast<long long>(config.Timeout), static_cast<double>(ns) / 1e9));
  }
  return lines;
}

std::string leftOverWarning(std::span<const std::string_view> rest, bool afterDoubleDash) {
  if (rest.empty())
    return {};
  // Enough to see which options were dropped, short of a shell glob's
  // thousands of file names.
  constexpr std::size_t kShownBytes = 200;
  std::string words;
  for (std::size_t i = afterDoubleDash ? 0 : 1; i < rest.size(); i++)
    words += (words.empty() ? "" : " ") + std::string(rest[i]);
  if (afterDoubleDash)
    return "warning: the options end at \"--\", and what follows it is not read: " +
           printableQuote(words, kShownBytes) + "\n";
  std::string line = "warning: " + printableQuote(rest[0], kShownBytes) +
                     " is no option: the options end there, and ";
  if (words.empty())
    return line + "it is not read\n";
  return line + "neither it nor what follows it is read: " + printableQuote(words, kShownBytes) +
         "\n";
}

std::string inputWarning(const std::string &path, const OddLines &odd) {
  if (odd.Count == 0)
    return {};
  // Enough to recognise a hosts-file line or a URL, short of a CR-only
  // file's one long line.
  constexpr std::size_t kShownBytes = 60;
  return format("warning: %s: %llu %s characters no host name has, the first line %llu: %s; "
                "each is checked as one name, as it stands%s\n",
                path.c_str(), static_cast<unsigned long long>(odd.Count),
                odd.Count == 1 ? "line holds" : "lines hold",
                static_cast<unsigned long long>(odd.FirstLine),
                printableQuote(odd.FirstText, kShownBytes).c_str(),
                odd.LoneCr ? " (a CR alone ends no line: lines end in LF or CR LF)" : "");
}

} // namespace orvane
