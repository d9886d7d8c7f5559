// The paths of the three lists, checked before the first query.

#include "run/path_check.h"

#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/output.h"
#include "lists/list_path.h"

namespace orvane {

namespace {

// Room kept beside a list's own size for what a save adds: the header of a
// new list, the file system's rounding to blocks, the names of a short run.
constexpr std::uint64_t kSaveMargin = 64 * 1024;
// What any save takes at least: a block.
constexpr std::uint64_t kSmallestSave = 4096;

struct SaveRoom {
  const std::string *Path;
  dev_t Device;
  std::uint64_t ListBytes; // the list's size now (0 when it does not exist)
  std::uint64_t FreeBytes; // for this process, on the list's file system
};

// Where a regular list, or one not made yet, would be saved, and the room
// there; nothing for a device, or where the file system does not say.
std::optional<SaveRoom> measureSaveRoom(const std::string &path) {
  std::string target = followLinks(path);
  struct stat st {};
  std::uint64_t size = 0;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return std::nullopt;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  std::string dir = directoryOf(target);
  struct stat dirSt {};
  struct statvfs vfs {};
  if (::stat(dir.c_str(), &dirSt) != 0 || ::statvfs(dir.c_str(), &vfs) != 0)
    return std::nullopt;
  return SaveRoom{&path, dirSt.st_dev, size,
                  static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

// A save writes a whole new copy of each list beside the old one before it
// replaces it, and the run's lock keeps the old file open until the process
// ends: on one file system the new copies of both lists need room at once.
// Refuses a run whose lists plainly cannot be saved (the run's work would be
// lost at its end, after hours), and warns when the room is tight.
Status checkRoomForSaves(const Config &config) {
  std::optional<SaveRoom> rooms[] = {measureSaveRoom(config.OutputFP),
                                     measureSaveRoom(config.OutputValid)};
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  // What the lists saved before list i on its file system take first.
  auto before = [&rooms](std::size_t i) {
    std::uint64_t bytes = 0;
    for (std::size_t j = 0; j < i; j++)
      if (rooms[j] && rooms[j]->Device == rooms[i]->Device)
        bytes += rooms[j]->ListBytes + kSaveMargin;
    return bytes;
  };
  auto beside = [&n](std::uint64_t bytes) {
    return bytes > 0 ? format(" (with %llu bytes for the other list's copy on the same file "
                              "system)",
                              n(bytes))
                     : std::string();
  };
  for (std::size_t i = 0; i < std::size(rooms); i++) {
    if (!rooms[i])
      continue;
    const SaveRoom &room = *rooms[i];
    if (room.FreeBytes < before(i) + room.ListBytes + kSmallestSave)
      return Status::failure(format(
          "error: %s: its file system has %llu bytes free, but a save writes a whole new copy "
          "of the list (%llu bytes now) beside the old one%s; nothing was checked or written. "
          "Free some space, or put the list on another file system.",
          room.Path->c_str(), n(room.FreeBytes), n(room.ListBytes), beside(before(i)).c_str()));
  }
  // Tight: less than twice what the saves need. Said once for a file system.
  std::optional<dev_t> warnedOn;
  for (std::size_t i = 0; i < std::size(rooms); i++) {
    if (!rooms[i] || warnedOn == rooms[i]->Device)
      continue;
    const SaveRoom &room = *rooms[i];
    if (room.FreeBytes >= 2 * (before(i) + room.ListBytes + kSaveMargin))
      continue;
    warnedOn = room.Device;
    writeAll(STDERR_FILENO,
             format("warning: %s: its file system has %llu bytes free, and a save writes a whole "
                    "new copy of the list (%llu bytes now, and the names the run finds) beside "
                    "the old one%s: the save may fail for want of space; the list would then "
                    "keep what it held\n",
                    room.Path->c_str(), n(room.FreeBytes), n(room.ListBytes),
                    beside(before(i)).c_str()));
  }
  return {};
}

} // namespace

Status checkListPaths(const std::string &inputPath, const Config &config) {
  const struct {
    const char *option;
    const std::string &path;
  } lists[] = {{"-input", inputPath},
               {"-output-fp", config.OutputFP},
               {"-output-valid", config.OutputValid}};
  // One file as two lists would be read as one and saved as the other. A
  // device keeps nothing, so /dev/null may stand for several.
  std::optional<FileIdentity> ids[std::size(lists)];
  for (std::size_t i = 0; i < std::size(lists); i++) {
    struct stat st {};
    if (::stat(followLinks(lists[i].path).c_str(), &st) == 0 && S_ISCHR(st.st_mode))
      continue;
    ids[i] = identifyFile(lists[i].path);
    for (std::size_t j = 0; j < i; j++)
      if (ids[i] && ids[j] == ids[i])
        return Status::failure(format("error: %s %s and %s %s are the same file; each list "
                                      "needs a file of its own",
                                      lists[j].option, lists[j].path.c_str(), lists[i].option,
                                      lists[i].path.c_str()));
  }
  for (const std::string *path : {&config.OutputFP, &config.OutputValid})
    if (Status writable = checkListWritable(*path); !writable.ok())
      return writable;
  return checkRoomForSaves(config);
}

} // namespace orvane
