#pragma once
// Domain list files: the one text format of the input list and both result
// lists, its reader and its writer.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "common/status.h"
#include "lists/domain_set.h"
#include "lists/line_reader.h"
#include "lists/odd_lines.h"

namespace orvane {

// What a list file is, as far as another program that writes it changes
// it: appending to it changes its size and modification time, replacing it
// its inode. Only regular files and missing ones are told apart (a device
// such as /dev/null keeps nothing to lose).
struct FileStamp {
  enum class Kind : std::uint8_t { Missing, Regular, Other } Is = Kind::Missing;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const FileStamp &) const = default;
};
FileStamp stampOf(const struct stat &st);
// Of the file `path` names, links followed; Other when it cannot be asked.
FileStamp stampOf(const std::string &path);

// Whether a list was read whole, and if not, why.
struct LoadReport {
  // False when the file could not be read at all (StopLine 0), or when
  // reading stopped before its end (StopLine is the 1-based line where).
  bool Complete = true;
  bool Missing = false;       // not read because it does not exist (ENOENT)
  std::uint64_t StopLine = 0; // see Complete
  std::string Reason;         // e.g. "line longer than 65535 bytes", "permission denied"
  // The file is byte for byte what saveDomainFile writes for the set read
  // under Title: the title line, the count line, the names alone on their
  // lines in strictly ascending order, nothing else. Saving that set again
  // under that title would change nothing.
  bool AsWritten = false;
  std::string Title;
  // The first line, trimmed, whatever it holds: a result list's title line
  // says which list the file is, written as it is or not.
  std::string FirstLine;
  // The file began with a UTF-8 byte order mark, which is not part of its
  // first line (some editors write one; it would make a title a name).
  bool ByteOrderMark = false;
  // Reading stopped after the first name because the caller's
  // `atFirstName` said so (Complete is then false, StopLine that name's).
  bool Abandoned = false;
  // The file as it was opened, before it was read (Missing when it was not).
  FileStamp Stamp;
};

// Called once, when a read finds the file's first name; reading goes on
// only when it returns true.
using AtFirstName = std::function<bool()>;

// Reads a list file into a set, a UTF-8 byte order mark at its very start
// left out. Never fails: a file that cannot be opened,
// and a directory, give the empty set; `report` says why nothing was read
// or where reading stopped, for the caller to decide what that means.
// With `odd`, the names that cannot be host names as they stand are
// tallied there too (they are read all the same). With `atFirstName`, a
// caller that must do something only for a list with names (and before it
// is read whole) is asked at its first name whether to go on.
DomainSet loadDomainFile(const std::string &path, LoadReport *report = nullptr,
                         OddLines *odd = nullptr, const AtFirstName &atFirstName = {});

// Reads list lines from `fd`, from its current position to its end, into a
// set, as loadDomainFile does once the file is open. Does not close `fd`.
// `blockBytes` is the size of each read(2) (tests make lines straddle reads).
DomainSet loadDomainFd(int fd, LoadReport *report = nullptr,
                       std::size_t blockBytes = kReadBlockBytes, OddLines *odd = nullptr,
                       const AtFirstName &atFirstName = {});

// The names the list file at `path` holds that neither `set` holds nor
// `held` says are held elsewhere, in strictly ascending order, each once:
// what another program wrote into a list the run read and saved. Memory:
// those names alone, besides a read buffer. `stamp`
// becomes the file as it was opened, before it was read. A file that cannot
// be read gives no names; reading stops where loadDomainFile's would.
std::vector<std::string> namesNotIn(const std::string &path, const DomainSet &set,
                                    const std::function<bool(std::string_view)> &held,
                                    FileStamp &stamp);

// Names to write into a list beside those of a set, one at a time: the
// union is merged as the file is written, so saving a run's findings needs
// no second copy of the list in memory.
class AddedNames {
public:
  virtual ~AddedNames() = default;
  // How many names next() gives, and the sum of their lengths: the list's
  // header and the size of its buffer come before its names.
  virtual std::size_t count() const = 0;
  virtual std::uint64_t bytes() const = 0;
  // The next name; called count() times at most. The names come in
  // strictly ascending byte order and none is in the set they are added to.
  virtual std::string_view next() = 0;
};

// Writes `set` as a list file titled `title`, so that whatever happens
// the file at `path` holds either its old content or the whole new list:
// the list goes into a new file in the same directory, is flushed to disk,
// renamed over the old one, and the directory is flushed too. An existing
// list keeps its mode, and its owner and its group each where the process
// may set it (keepOwnership); a new one
// gets 0666 less the umask. A symbolic link is written through to the file
// it names. A character device (/dev/null) is written in place.
//
// Fails with the line to print: "open <path>: <reason>" when no new file can
// be made there (a missing or read-only directory, a read-only list, a
// directory, a named pipe or a socket in its place), "write <path>:
// <reason>" when the content cannot be written whole (a full disk). The old
// list is then untouched and the new file removed; except when the failure
// comes after the rename, from opening or flushing the directory: the path
// then already names the new list, but a power loss before the directory
// reaches the disk may still bring back the old one.
//
// Memory: one buffer of at most 1 MiB besides the set. When even that runs
// out, throws std::bad_alloc with the old list untouched and the new file
// removed.
Status saveDomainFile(const std::string &path, const DomainSet &set, std::string_view title);

// The bytes saveDomainFile writes for `set` and `added` under `title`,
// written to `fd` at its position, and nothing else: no new file, no flush,
// no rename. For bytes kept elsewhere, such as an in-memory file. Fails as
// the save's write does, naming `what` where the save names the path.
Status writeDomainFd(int fd, const DomainSet &set, AddedNames &added, std::string_view title,
                     std::string_view what);

// The same for the union of `set` and `added`, merged as it is written.
// Names of `added` that break its contract (out of order, or already in the
// set) fail the save with "write <path>: ..." and leave the old list.
Status saveDomainFile(const std::string &path, const DomainSet &set, AddedNames &added,
                      std::string_view title);

// For a save of a list that another program may write at the same time.
struct SaveWatch {
  // The list as the caller last saw it. When the list is no longer that
  // just before the save would replace it, nothing is replaced: the new file
  // is removed, Changed set and the save fails, so that the caller can take
  // in what was written and save again.
  FileStamp Expected;
  bool Changed = false;
  // The new list as saved, once the save has succeeded.
  FileStamp Written;
};
Status saveDomainFile(const std::string &path, const DomainSet &set, AddedNames &added,
                      std::string_view title, SaveWatch *watch);

} // namespace orvane
