#pragma once
// Domain list files: the domain set, its reader and its writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// An unordered set of distinct names (exact byte strings). Names live in one
// contiguous store; an open-addressing table refers into it, so adding a name
// allocates nothing of its own. Views returned by the set stay valid until
// the set is destroyed or moved from (the store never moves existing names).
class DomainSet {
public:
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(std::string_view name) const;
  // Adds a copy of `name`; returns false when it was already present.
  bool insert(std::string_view name);
  // Every name once, in ascending byte order (unsigned bytes, a prefix first).
  std::vector<std::string_view> sortedNames() const;
  // (private state chosen by the implementation)
};

// Why reading stopped before the end of the file, if it did.
struct LoadReport {
  bool Complete = true;      // false when reading stopped short
  std::uint64_t StopLine = 0; // 1-based line number where it stopped
  std::string Reason;        // e.g. "line longer than 65535 bytes", "input/output error"
};

// Reads a list file into a set. Never fails: a file that cannot be opened
// gives the empty set (Complete stays true: there was nothing to read).
DomainSet loadDomainFile(const std::string &path, LoadReport *report = nullptr);

// Writes `set` as a list file titled `title`. On failure returns false and
// sets `error` to the line to print, without newline: "open <path>: <reason>"
// when the file cannot be opened, "write <path>: <reason>" when the content
// cannot be written whole (the previous content is then kept where possible).
bool saveDomainFile(const std::string &path, const DomainSet &set, std::string_view title,
                    std::string *error);

} // namespace orvane
