// Reading a list file into a domain set, and writing a set as a list file.

#include "lists/domain_list.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lists/trim.h"

namespace orvane {

namespace {

// Bytes gathered before each write(2) of a list.
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;

// The system's description of `err` in lower case, as the messages want it
// ("no such file or directory").
std::string errorText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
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

DomainSet loadDomainFd(int fd, LoadReport *report, std::size_t blockBytes) {
  DomainSet set;
  LineReader reader(fd, blockBytes);
  std::vector<std::string_view> lines;
  std::vector<std::string_view> names;
  while (reader.next(lines)) {
    names.clear();
    for (std::string_view line : lines) {
      std::string_view name = trimWhitespace(line);
      if (!name.empty() && name[0] != '#')
        names.push_back(name);
    }
    set.appendNames(names);
  }
  // Repeats are dropped by sorting at the end, not looked up line by line:
  // a list of millions of names then needs no table at all.
  set.mergeUnchecked();
  if (report != nullptr) {
    *report = LoadReport{};
    if (reader.stop() == LineReader::Stop::LineTooLong) {
      report->Complete = false;
      report->StopLine = reader.stopLine();
      report->Reason = "line longer than 65535 bytes";
    } else if (reader.stop() == LineReader::Stop::ReadFailed) {
      report->Complete = false;
      report->StopLine = reader.stopLine();
      report->Reason = errorText(reader.readError());
    }
  }
  return set;
}

DomainSet loadDomainFile(const std::string &path, LoadReport *report) {
  if (report != nullptr)
    *report = LoadReport{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  FileCloser closer(fd); // a failed close of a file only read changes nothing
  // A directory opens for reading but is no list: read(2) would fail with
  // EISDIR and look like a broken file.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    return {};
  // The kernel reads ahead further when told the file goes front to back.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return loadDomainFd(fd, report);
}

bool saveDomainFile(const std::string &path, const DomainSet &set, std::string_view title,
                    std::string *error) {
  auto fail = [&](const char *op, int err) {
    if (error != nullptr)
      *error = std::string(op) + " " + path + ": " + errorText(err);
    return false;
  };
  // No O_TRUNC: emptying the file first would lose the old list if the new
  // one then does not fit. The old bytes are overwritten from the start and
  // the rest cut off at the end instead; an existing file keeps its inode,
  // owner and mode that way.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail("open", errno);
  FileCloser closer(fd);

  char count[24];
  auto [countEnd, ec] = std::to_chars(count, count + sizeof count, set.size());
  std::string_view countText(count, static_cast<std::size_t>(countEnd - count));
  constexpr std::string_view kTitleHead = "# ", kCountHead = "# Total: ";
  std::uint64_t newSize = kTitleHead.size() + title.size() + 1 + kCountHead.size() +
                          countText.size() + 1 + set.nameBytes() + set.size();

  // Only a regular file can take a size (a result list may be /dev/null).
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail("write", errno);
  bool regular = S_ISREG(st.st_mode);
  if (regular) {
    // Reserving the blocks up front turns a full disk into an error before
    // the old content is touched. File systems without fallocate(2) go on
    // unreserved, as any writer would.
    int r;
    do
      r = ::fallocate(fd, 0, 0, static_cast<off_t>(newSize));
    while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
      return fail("write", errno);
  }

  ListWriter out(fd, newSize);
  out.line(kTitleHead, title);
  out.line(kCountHead, countText);
  set.forEachSorted([&out](std::string_view name) { out.line(name); });
  if (int err = out.finish(); err != 0)
    return fail("write", err);
  // The size reserved and cut to must be the size written.
  assert(out.written() == newSize);
  if (regular && ::ftruncate(fd, static_cast<off_t>(newSize)) != 0)
    return fail("write", errno);
  // No fsync: it would cost a flush of the whole list on every run, and the
  // reservation above already keeps a full disk from failing the write-back
  // later. close(2) still reports what the file system knows by then (NFS).
  if (closer.close() != 0)
    return fail("write", errno);
  return true;
}

} // namespace orvane
