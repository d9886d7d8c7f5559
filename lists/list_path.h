#pragma once
// Where a result list really is and whether it can be saved there. The run
// asks before its first query, so that a path that could never be written
// costs no run's work, and the writer uses the same steps at the end.

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/status.h"

namespace orvane {

// The file that `path` finally names: symbolic links followed one by one
// (a relative target is taken from the link's own directory), the last one
// possibly dangling, so the result may name a file that does not exist yet.
// A path that cannot be followed (a missing directory, a link loop) comes
// back as far as it was followed; the caller's next system call on it then
// fails with the reason. Saving through the result keeps the link a link.
std::string followLinks(const std::string &path);

// Who a path names, so that two paths can be compared: device and inode of
// the file when it exists, else those of its directory plus its name (two
// spellings of one file not yet created compare equal).
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Name; // empty when the file exists
  bool operator==(const FileIdentity &) const = default;
};
// Nothing when even the directory cannot be found.
std::optional<FileIdentity> identifyFile(const std::string &path);

// Whether a list could be saved at `path` now, without writing anything that
// stays: the file is a regular file that may be written, or a character
// device (written in place), or does not exist yet; a new file can be
// created in its directory (a save writes a new file there and renames it
// over the list); in a sticky directory, this process may rename over the
// list; and the new file can keep what the list's mode counts on of its
// owner and group (checkOwnershipKept). Fails with the writer's own line,
// "open <path>: <reason>", for the rename "write <path>: operation not
// permitted (...)", or checkOwnershipKept's line.
Status checkListWritable(const std::string &path);

// Fails when the directory of `target` (the list `path` with its links
// followed) is append-only or immutable: a save there could make its new
// file but neither rename it over the list nor remove it again, so it would
// leave the file behind, which no one could then remove. Asked before any
// new file is made, by the check before the run and by each save.
Status checkDirectoryReplaceable(const std::string &path, const std::string &target);

// Who owns a file: its user and group.
struct FileOwner {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Gives a save's new file `fd` the owner and the group of the list `list`,
// each as far as this process may, and returns who owns the new file then.
FileOwner keepOwnership(int fd, const struct stat &list);

// Fails, with the line to print, when a new list owned by `saved` would
// take away access that the mode of the list `list` gives its owner or its
// group: a save by another user who cannot keep the group of a list of
// mode 0660, say, would shut that group out.
Status checkOwnershipKept(const std::string &path, const struct stat &list, FileOwner saved);

// Creates a new, empty file for a save of `target` in `target`'s directory,
// with mode 0666 less the umask, and sets `tempPath`. Its name starts with a
// dot and does not end like a list, so nothing takes it for one. Returns the
// descriptor, or -1 with errno set.
int createSaveFile(const std::string &target, std::string &tempPath);

// Why a file of this mode cannot be a result list ("is a directory", a
// named pipe or a socket, which would block the read or swallow the list),
// or null when it can.
const char *notAListReason(mode_t mode);

// The directory part of `path` ("." when there is none).
std::string directoryOf(const std::string &path);

} // namespace orvane
