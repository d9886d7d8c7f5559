#pragma once
// Domain list files: the domain set, its reader and its writer.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "lists/line_reader.h"
#include "lists/name_arena.h"
#include "lists/page_buffer.h"

namespace orvane {

// Whether a list was read whole, and if not, why.
struct LoadReport {
  // False when the file could not be read at all (StopLine 0), or when
  // reading stopped before its end (StopLine is the 1-based line where).
  bool Complete = true;
  bool Missing = false;       // not read because it does not exist (ENOENT)
  std::uint64_t StopLine = 0; // see Complete
  std::string Reason;         // e.g. "line longer than 65535 bytes", "permission denied"
};

// An unordered set of distinct names (exact byte strings). Names live in one
// contiguous store; an open-addressing table, built when first needed,
// refers into it, so adding a name allocates nothing of its own. Views
// returned by the set stay valid until the set is destroyed or moved from
// (the store never moves existing names).
//
// A set whose names all came in ascending order (every list read from a
// file, and every list this program wrote) keeps them in that order in the
// store and needs no table at all: each new name is checked against the last
// one only, sortedNames() is a walk through the store, and markMembers() a
// merge. The table is built the first time something needs it: an insert()
// out of order, or contains().
//
// Const members may be called from many threads at once (the table that
// contains() may build is built once, under a lock); anything that inserts
// needs the set to itself.
class DomainSet {
public:
  DomainSet() = default;
  DomainSet(DomainSet &&other) noexcept;
  DomainSet &operator=(DomainSet &&other) noexcept;
  // Copies of sets of millions of names are never wanted by accident;
  // insertAll() makes an explicit union.
  DomainSet(const DomainSet &) = delete;
  DomainSet &operator=(const DomainSet &) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size() == 0; }
  bool contains(std::string_view name) const;
  // Adds a copy of `name`; returns false when it was already present.
  bool insert(std::string_view name);
  // Adds every name of `names` (repeats allowed, any order). An ordered set
  // without a table keeps going without one: the names are sorted and
  // checked against the set in one walk through it (none when they all sort
  // after its last name). A set with names out of order uses the table, and
  // so does a stream of small unions, which would otherwise walk each time.
  void insertAll(std::span<const std::string_view> names);
  // Adds every name of `other`: a union in place.
  void insertAll(const DomainSet &other);

  // For every i with names[i] in the set, sets marks[i] (marks.size() must
  // be names.size()); leaves the other marks alone, so several sets can mark
  // one vector. With `names` ascending (a name list), at least 1/64 as many
  // as the set holds, and a set without a table, this is one merge through
  // both and builds no table: the batch run's filter of millions of names.
  void markMembers(std::span<const std::string_view> names, std::vector<bool> &marks) const;

  // Every name once, in ascending byte order (unsigned bytes, a prefix first).
  std::vector<std::string_view> sortedNames() const;
  // Calls `visit(name)` for every name in the order of sortedNames(), without
  // building the whole list (only names inserted out of order are gathered).
  template <class Visit> void forEachSorted(Visit &&visit) const;

  // Sum of the names' lengths, in bytes.
  std::uint64_t nameBytes() const { return nameBytes_; }

private:
  friend DomainSet loadDomainFd(int fd, LoadReport *report, std::size_t blockBytes);

  struct Probe {
    std::size_t index; // where the name is, or the free slot to put it in
    bool found;
  };
  std::uint64_t *slots() const { return static_cast<std::uint64_t *>(slots_.data()); }
  Probe find(std::string_view name, std::uint64_t hash) const;
  void ensureTable() const;
  void buildTable(unsigned bits) const;
  bool insertHashed(std::string_view name, std::uint64_t hash);
  void insertHashedAll(std::span<const std::string_view> names);
  // Appends names after the last one, unchecked once one is out of order,
  // until mergeUnchecked() sorts them, drops repeats and merges them in.
  void appendNames(std::span<const std::string_view> names);
  void mergeUnchecked();
  // Appends a name known to be new; returns its offset in the store.
  std::uint64_t appendName(std::string_view name);
  std::vector<std::string_view> sortedTail() const;

  NameArena arena_;
  std::size_t size_ = 0; // names in the store (distinct, except while unchecked_)
  std::uint64_t nameBytes_ = 0;
  // The first orderedCount_ names of the store are strictly ascending;
  // orderedEnd_ is the store's end just after them, lastOffset_ the newest.
  std::size_t orderedCount_ = 0;
  std::uint64_t orderedEnd_ = 0;
  std::uint64_t lastOffset_ = 0;
  bool unchecked_ = false; // names past the ordered ones may repeat (loading)
  // Walks left for insertAll() of few names into an ordered set without a
  // table; a walk costs a fraction of the table, so a few are free.
  static constexpr unsigned kSmallWalks = 4;
  unsigned smallWalksLeft_ = kSmallWalks;

  // The table. Slot: hash tag in the top 24 bits, store offset in the low
  // 40; 0 is free. The tag lets a probe skip other names without touching
  // their bytes.
  mutable PageBuffer slots_;
  mutable unsigned slotBits_ = 0; // 1 << slotBits_ slots
  mutable std::atomic<bool> hasTable_{false};
  mutable std::mutex tableLock_; // held while contains() builds the table
};

template <class Visit> void DomainSet::forEachSorted(Visit &&visit) const {
  std::uint64_t at = arena_.begin();
  if (orderedCount_ == size_) {
    for (; at != arena_.end(); at = arena_.next(at))
      visit(arena_.at(at));
    return;
  }
  std::vector<std::string_view> tail = sortedTail();
  auto t = tail.begin();
  for (std::size_t k = 0; k < orderedCount_; k++, at = arena_.next(at)) {
    std::string_view name = arena_.at(at);
    for (; t != tail.end() && *t < name; ++t)
      visit(*t);
    visit(name);
  }
  for (; t != tail.end(); ++t)
    visit(*t);
}

// Reads a list file into a set. Never fails: a file that cannot be opened,
// and a directory, give the empty set; `report` says why nothing was read
// or where reading stopped, for the caller to decide what that means.
DomainSet loadDomainFile(const std::string &path, LoadReport *report = nullptr);

// Reads list lines from `fd`, from its current position to its end, into a
// set, as loadDomainFile does once the file is open. Does not close `fd`.
// `blockBytes` is the size of each read(2) (tests make lines straddle reads).
DomainSet loadDomainFd(int fd, LoadReport *report = nullptr,
                       std::size_t blockBytes = kReadBlockBytes);

// Writes `set` as a list file titled `title`, so that whatever happens
// the file at `path` holds either its old content or the whole new list:
// the list goes into a new file in the same directory, is flushed to disk,
// renamed over the old one, and the directory is flushed too. An existing
// list keeps its mode (and owner, where the process may set it); a new one
// gets 0666 less the umask. A symbolic link is written through to the file
// it names. A character device (/dev/null) is written in place.
//
// Fails with the line to print: "open <path>: <reason>" when no new file can
// be made there (a missing or read-only directory, a read-only list, a
// directory, a named pipe or a socket in its place), "write <path>:
// <reason>" when the content cannot be written whole (a full disk). The old
// list is then untouched and the new file removed.
Status saveDomainFile(const std::string &path, const DomainSet &set, std::string_view title);

} // namespace orvane
