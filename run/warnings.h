#pragma once
// Warnings before the first query about what the options will really do
// when that is not what they seem to ask: the run goes on as asked, and
// the user learns why its verdicts look as they will.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "lists/odd_lines.h"

namespace orvane {

// One line per -resolvers entry that no query can go through (each query
// to it fails unsent) or that is empty (it asks port 53 of this machine),
// and one more when no entry can be asked at all. Each line begins
// "warning: " and ends in a newline. None when every entry is usable.
std::vector<std::string> resolverWarnings(const std::vector<std::string> &entries);

// The words the option parser left unread: after a "--" when
// AfterDoubleDash, else from the first word that is no option.
struct LeftOverWords {
  std::span<const std::string_view> Words;
  bool AfterDoubleDash = false;
};

// The warnings about the options, one line each, in the order to print
// them: the one of leftOverWarning (every option after a stray word is
// dropped), those of resolverWarnings, and one for a -timeout that is
// negative or so large that it wraps in nanoseconds (below zero, every
// check then ends at once with nothing sent).
std::vector<std::string> optionWarnings(const Config &config, const LeftOverWords &leftOver);

// The warning, or "" for none, about the words the option parser left
// unread (`rest`), after a "--" when `afterDoubleDash`, else from the first
// word that is no option: every option among them is dropped. The line
// begins "warning: " and ends in a newline.
std::string leftOverWarning(std::span<const std::string_view> rest, bool afterDoubleDash);

// The warning, or "" for none, when lines of the input list `path` cannot
// be host names as they stand: how many, the first one's number and text
// (escaped, cut short), and that each is asked as one name all the same;
// and, when a line holds a CR inside it, that a CR alone ends no line.
std::string inputWarning(const std::string &path, const OddLines &odd);

} // namespace orvane
