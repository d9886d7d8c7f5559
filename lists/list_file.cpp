// Reading a list file into a domain set, and writing a set as a list file.

#include "lists/list_file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/errors.h"
#include "lists/list_path.h"
#include "lists/trim.h"

namespace orvane {

namespace {

// Bytes gathered before each write(2) of a list.
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;

// The heads of the two header lines the writer puts above the names.
constexpr std::string_view kTitleHead = "# ", kCountHead = "# Total: ";
// U+FEFF in UTF-8, as an editor may put it before a file's first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct CountText {
  char digits[24];
  std::size_t size;
  std::string_view view() const { return {digits, size}; }
};
CountText countText(std::size_t count) {
  CountText t{};
  auto [end, ec] = std::to_chars(t.digits, t.digits + sizeof t.digits, count);
  t.size = static_cast<std::size_t>(end - t.digits);
  return t;
}

class FileCloser {
public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileCloser(const FileCloser &) = delete;
  FileCloser &operator=(const FileCloser &) = delete;
  // Closes now and gives close(2)'s result; the destructor then does nothing.
  int close() { return ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

// Writes all of `bytes` at the file position, through short writes and
// signals. Returns 0, or the errno of the write that failed.
int writeFully(int fd, const char *bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Gathers lines into one large buffer, so a list of millions of names costs
// a few hundred write(2) calls. Remembers the first failure and then drops
// everything after it.
class ListWriter {
public:
  ListWriter(int fd, std::uint64_t totalBytes)
      : fd_(fd), cap_(totalBytes < kWriteBufferBytes ? totalBytes : kWriteBufferBytes),
        buf_(std::make_unique_for_overwrite<char[]>(cap_)) {}

  void line(std::string_view a, std::string_view b = {}) {
    std::size_t need = a.size() + b.size() + 1;
    if (need > cap_ - used_)
      flush();
    if (need > cap_) { // a name of megabytes: straight through
      put(a.data(), a.size());
      put(b.data(), b.size());
      put("\n", 1);
      return;
    }
    char *p = buf_.get() + used_;
    if (!a.empty()) // an empty view may carry a null pointer, which memcpy must not get
      std::memcpy(p, a.data(), a.size());
    if (!b.empty())
      std::memcpy(p + a.size(), b.data(), b.size());
    p[a.size() + b.size()] = '\n';
    used_ += need;
  }
  // Returns 0, or the errno of the first failed write.
  int finish() {
    flush();
    return error_;
  }
  std::uint64_t written() const { return written_; }

private:
  void flush() {
    put(buf_.get(), used_);
    used_ = 0;
  }
  void put(const char *bytes, std::size_t size) {
    if (error_ == 0 && size > 0)
      error_ = writeFully(fd_, bytes, size);
    written_ += size;
  }

  int fd_;
  std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  int error_ = 0;
};

} // namespace

DomainSet loadDomainFd(int fd, LoadReport *report, std::size_t blockBytes, OddLines *odd,
                       const AtFirstName &atFirstName) {
  DomainSetBuilder names;
  LineReader reader(fd, blockBytes);
  std::vector<std::string_view> lines;
  // Whether the lines so far are those the writer writes, and the header's.
  bool asWritten = true;
  std::uint64_t lineNumber = 0;
  std::string title, count, firstLine;
  bool byteOrderMark = false;
  bool anyName = false, abandoned = false;
  while (!abandoned && reader.next(lines)) {
    for (std::string_view line : lines) {
      if (lineNumber == 0 && line.starts_with(kByteOrderMark)) {
        line.remove_prefix(kByteOrderMark.size());
        byteOrderMark = true;
      }
      std::string_view name = trimWhitespace(line);
      if (++lineNumber <= 2) {
        std::string_view head = lineNumber == 1 ? kTitleHead : kCountHead;
        asWritten = asWritten && line.starts_with(head);
        (lineNumber == 1 ? title : count).assign(line.substr(std::min(head.size(), line.size())));
        if (lineNumber == 1)
          firstLine.assign(name);
      } else {
        asWritten = asWritten && name.size() == line.size() && !name.empty() && name[0] != '#';
      }
      if (!name.empty() && name[0] != '#') {
        names.add(name);
        if (!std::exchange(anyName, true) && atFirstName && !atFirstName()) {
          abandoned = true;
          break;
        }
      }
      if (odd != nullptr && !name.empty())
        odd->note(lineNumber, name, name[0] == '#');
    }
  }
  asWritten = asWritten && !byteOrderMark && lineNumber >= 2 && reader.lastLineEnded() &&
              names.strictlyAscending();
  DomainSet set = std::move(names).finish();
  if (report == nullptr)
    return set;
  *report = LoadReport{};
  report->FirstLine = std::move(firstLine);
  report->ByteOrderMark = byteOrderMark;
  if (abandoned) {
    report->Complete = false;
    report->Abandoned = true;
    report->StopLine = lineNumber;
    report->Reason = "abandoned by the caller";
  } else if (reader.stop() == LineReader::Stop::LineTooLong) {
    report->Complete = false;
    report->StopLine = reader.stopLine();
    report->Reason = "line longer than 65535 bytes";
  } else if (reader.stop() == LineReader::Stop::ReadFailed) {
    report->Complete = false;
    report->StopLine = reader.stopLine();
    report->Reason = errorText(reader.readError());
  } else if (asWritten && count == countText(set.size()).view()) {
    report->AsWritten = true;
    report->Title = std::move(title);
  }
  return set;
}

FileStamp stampOf(const struct stat &st) {
  FileStamp stamp;
  stamp.Is = S_ISREG(st.st_mode) ? FileStamp::Kind::Regular : FileStamp::Kind::Other;
  if (stamp.Is != FileStamp::Kind::Regular)
    return stamp;
  stamp.Device = st.st_dev;
  stamp.Inode = st.st_ino;
  stamp.Size = static_cast<std::int64_t>(st.st_size);
  stamp.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

FileStamp stampOf(const std::string &path) {
  struct stat st {};
  if (::stat(followLinks(path).c_str(), &st) == 0)
    return stampOf(st);
  FileStamp stamp;
  if (errno != ENOENT)
    stamp.Is = FileStamp::Kind::Other;
  return stamp;
}

std::vector<std::string> namesNotIn(const std::string &path, const DomainSet &set,
                                    const std::function<bool(std::string_view)> &held,
                                    FileStamp &stamp) {
  std::vector<std::string> out;
  stamp = FileStamp{};
  int fd = ::open(followLinks(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      stamp.Is = FileStamp::Kind::Other;
    return out;
  }
  FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    stamp.Is = FileStamp::Kind::Other;
    return out;
  }
  stamp = stampOf(st);
  LineReader reader(fd, kReadBlockBytes);
  std::vector<std::string_view> lines;
  // A list mostly comes in byte order (its own save, then lines appended):
  // one walk through the set, started again where a name comes out of order.
  SortedLookup lookup(set);
  std::string last;
  bool first = true;
  while (reader.next(lines)) {
    for (std::string_view line : lines) {
      if (first && line.starts_with(kByteOrderMark))
        line.remove_prefix(kByteOrderMark.size());
      first = false;
      std::string_view name = trimWhitespace(line);
      if (name.empty() || name[0] == '#')
        continue;
      if (name < last)
        lookup = SortedLookup(set, name);
      last.assign(name);
      if (!lookup.contains(name) && !held(name))
        out.emplace_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

DomainSet loadDomainFile(const std::string &path, LoadReport *report, OddLines *odd,
                         const AtFirstName &atFirstName) {
  LoadReport ignored;
  LoadReport &r = report != nullptr ? *report : ignored;
  r = LoadReport{};
  auto unreadable = [&r](int err) {
    r.Complete = false;
    r.Missing = err == ENOENT;
    r.Reason = errorText(err);
    return DomainSet{};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return unreadable(errno);
  FileCloser closer(fd); // a failed close of a file only read changes nothing
  // A directory opens for reading but is no list: read(2) would fail with
  // EISDIR after the open succeeded.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    return unreadable(EISDIR);
  FileStamp stamp = stampOf(st);
  // The kernel reads ahead further when told the file goes front to back.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  DomainSet set = loadDomainFd(fd, report, kReadBlockBytes, odd, atFirstName);
  if (report != nullptr)
    report->Stamp = stamp;
  return set;
}

namespace {

// writeList's failure when the names to add break their contract: the
// count line would not match the names below it.
constexpr int kAddedOutOfOrder = -1;

class NoNames : public AddedNames {
public:
  std::size_t count() const override { return 0; }
  std::uint64_t bytes() const override { return 0; }
  std::string_view next() override { return {}; }
};

// The list's bytes in the order the reader takes them back: the set's names
// and the added ones merged by one walk through both. Returns 0, the errno
// of a failed write, or kAddedOutOfOrder.
int writeList(int fd, const DomainSet &set, AddedNames &added, std::string_view title) {
  std::size_t total = set.size() + added.count();
  CountText count = countText(total);
  std::uint64_t size = kTitleHead.size() + title.size() + 1 + kCountHead.size() +
                       count.view().size() + 1 + set.nameBytes() + added.bytes() + total;
  ListWriter out(fd, size);
  out.line(kTitleHead, title);
  out.line(kCountHead, count.view());
  std::size_t left = added.count();
  std::string_view next = left > 0 ? added.next() : std::string_view();
  bool inOrder = true;
  // Writes `next` and takes the one after it, which must come later.
  auto writeAdded = [&] {
    out.line(next);
    if (--left > 0) {
      std::string_view after = added.next();
      inOrder = inOrder && next < after;
      next = after;
    }
  };
  for (std::string_view name : set) {
    while (left > 0 && next < name)
      writeAdded();
    inOrder = inOrder && (left == 0 || next != name);
    out.line(name);
  }
  while (left > 0)
    writeAdded();
  int err = out.finish();
  if (err == 0 && (!inOrder || out.written() != size))
    return kAddedOutOfOrder;
  return err;
}

// A save's new file until it is renamed over the list: removed on every
// way out that does not get that far.
class SaveFile {
public:
  SaveFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SaveFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  SaveFile(const SaveFile &) = delete;
  SaveFile &operator=(const SaveFile &) = delete;
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  int close() { return ::close(std::exchange(fd_, -1)); }
  void renamed() { path_.clear(); }

private:
  int fd_;
  std::string path_;
};

// The line that says why a list could not be written.
Status writeFailure(const char *op, std::string_view what, int err) {
  std::string line = std::string(op) + " " + std::string(what) + ": ";
  if (err == kAddedOutOfOrder)
    return Status::failure(line + "the names to add are out of order or already listed");
  return Status::failure(line + errorText(err));
}

} // namespace

Status writeDomainFd(int fd, const DomainSet &set, AddedNames &added, std::string_view title,
                     std::string_view what) {
  if (int err = writeList(fd, set, added, title); err != 0)
    return writeFailure("write", what, err);
  return {};
}

Status saveDomainFile(const std::string &path, const DomainSet &set, std::string_view title) {
  NoNames none;
  return saveDomainFile(path, set, none, title);
}

Status saveDomainFile(const std::string &path, const DomainSet &set, AddedNames &added,
                      std::string_view title) {
  return saveDomainFile(path, set, added, title, nullptr);
}

Status saveDomainFile(const std::string &path, const DomainSet &set, AddedNames &added,
                      std::string_view title, SaveWatch *watch) {
  auto fail = [&](const char *op, int err) { return writeFailure(op, path, err); };
  if (path.empty())
    return fail("open", ENOENT);
  // Through a symbolic link to the file it names, so the link stays a link.
  std::string target = followLinks(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT)
    return fail("open", errno);
  if (exists) {
    if (const char *reason = notAListReason(st.st_mode))
      return Status::failure("open " + path + ": " + reason);
    // A read-only list stays unwritten, as it would for any writer, though
    // replacing it needs only the directory's permission.
    if (::access(target.c_str(), W_OK) != 0)
      return fail("open", errno);
    if (!S_ISREG(st.st_mode)) {
      // A device (/dev/null as a list) cannot be replaced: written in place.
      int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0)
        return fail("open", errno);
      FileCloser closer(fd);
      if (int err = writeList(fd, set, added, title); err != 0)
        return fail("write", err);
      if (closer.close() != 0)
        return fail("write", errno);
      return {};
    }
  }

  // The new list goes into a file of its own, on disk before it replaces
  // the old one in a single rename: a crash, a kill or a power loss at any
  // instant leaves the old list or the new one, never a mix, and a full
  // disk fails the new file while the old list stays as it was.
  // A directory made append-only during the run would keep the new file.
  if (Status dir = checkDirectoryReplaceable(path, target); !dir.ok())
    return dir;
  std::string tempPath;
  int fd = createSaveFile(target, tempPath);
  if (fd < 0)
    return fail("open", errno);
  SaveFile temp(fd, tempPath);
  if (exists) {
    // What the process cannot keep, the path check said before the run.
    keepOwnership(fd, st);
    if (::fchmod(fd, st.st_mode & 07777) != 0)
      return fail("write", errno);
  }
  if (int err = writeList(fd, set, added, title); err != 0)
    return fail("write", err);
  struct stat written {};
  if (::fdatasync(fd) != 0 || ::fstat(fd, &written) != 0 || temp.close() != 0)
    return fail("write", errno);
  if (watch != nullptr) {
    // Written to by another program since the caller last saw it: what it
    // wrote would be lost with the old file.
    if (stampOf(target) != watch->Expected) {
      watch->Changed = true;
      return Status::failure("write " + path + ": changed by another program during the save");
    }
    watch->Written = stampOf(written);
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return fail("write", errno);
  temp.renamed();
  // The rename itself lasts only once the directory is on disk. File
  // systems that cannot sync a directory say EINVAL; their rename is as
  // durable as they make it.
  int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return fail("write", errno);
  FileCloser dirCloser(dir);
  if (::fsync(dir) != 0 && errno != EINVAL)
    return fail("write", errno);
  return {};
}

} // namespace orvane
