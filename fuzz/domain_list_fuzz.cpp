// Fuzzes the list reader against a plain reference reading, then the writer
// by reading its output back, and the writer's merge against the union.
//
// Input: the first byte picks the size of the reader's read(2) calls (so
// lines straddle reads at every point); the rest is the list file.
// Run: build/fuzz/fuzz/domain_list_fuzz -max_len=70000 fuzz/corpus/domain_list

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lists/list_file.h"

namespace {

using orvane::DomainSet;
using orvane::LoadReport;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "domain_list_fuzz: %s\n", what);
    std::abort();
  }
}

// The reference below is the harness's own code, not what is fuzzed: left
// out of the coverage instrumentation, whose comparison callbacks cost
// time in every input and gave the fuzzer nothing to steer by.
#ifdef __clang__
#define NOT_FUZZED __attribute__((no_sanitize("coverage")))
#else
#define NOT_FUZZED
#endif

// Length of the UTF-8 character at s[i] by the well-formedness table of the
// Unicode standard, and whether it is White_Space; an ill-formed byte is a
// one-byte character that is not.
NOT_FUZZED std::size_t decodeAt(std::string_view s, std::size_t i, bool *space) {
  auto b = [&](std::size_t k) { return unsigned{static_cast<unsigned char>(s[i + k])}; };
  auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  unsigned c = b(0);
  std::size_t len = 1;
  char32_t cp = c;
  if (c >= 0xC2 && c <= 0xDF && cont(1, 0x80, 0xBF)) {
    len = 2, cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
  } else if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
             cont(2, 0x80, 0xBF)) {
    len = 3, cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
             cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
    len = 4, cp = 0x10000; // no four-byte character is whitespace
  } else if (c >= 0x80) {
    cp = 0xFFFD;
  }
  *space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
  return len;
}

// Decodes the whole line left to right and keeps the span from the first to
// the last character that is not whitespace.
NOT_FUZZED std::string_view referenceTrim(std::string_view line) {
  std::size_t first = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < line.size();) {
    bool space;
    std::size_t len = decodeAt(line, i, &space);
    if (!space) {
      if (first == std::string_view::npos)
        first = i;
      end = i + len;
    }
    i += len;
  }
  return first == std::string_view::npos ? std::string_view() : line.substr(first, end - first);
}

struct Reference {
  std::vector<std::string> names; // sorted, distinct
  bool complete = true;
  std::uint64_t stopLine = 0;
};

// The reading rules applied to the whole file at once, line by line.
NOT_FUZZED Reference referenceRead(std::string_view file) {
  Reference r;
  std::uint64_t lineNo = 0;
  while (!file.empty()) {
    std::size_t lf = file.find('\n');
    std::string_view line = file.substr(0, lf);
    lineNo++;
    if (line.size() > orvane::kMaxLineBytes) {
      r.complete = false;
      r.stopLine = lineNo;
      break;
    }
    file.remove_prefix(lf == std::string_view::npos ? file.size() : lf + 1);
    // A byte order mark at the very start of the file belongs to no line.
    if (lineNo == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
      line.remove_prefix(3);
    std::string_view name = referenceTrim(line);
    if (!name.empty() && name[0] != '#')
      r.names.emplace_back(name);
  }
  std::sort(r.names.begin(), r.names.end());
  r.names.erase(std::unique(r.names.begin(), r.names.end()), r.names.end());
  return r;
}

int fileWith(std::string_view bytes) {
  int fd = ::memfd_create("fuzz-list", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  check(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  return fd;
}

// The whole content of `fd`, read from its start.
std::string contentOf(int fd) {
  off_t size = ::lseek(fd, 0, SEEK_END);
  check(size >= 0 && ::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  check(::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "read");
  return bytes;
}

// Names to add, ascending, from a list of them.
class Probes : public orvane::AddedNames {
public:
  explicit Probes(std::vector<std::string_view> names) : names_(std::move(names)) {}
  std::size_t count() const override { return names_.size(); }
  std::uint64_t bytes() const override {
    std::uint64_t sum = 0;
    for (std::string_view n : names_)
      sum += n.size();
    return sum;
  }
  std::string_view next() override { return names_[at_++]; }

private:
  std::vector<std::string_view> names_;
  std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  // The reader's own block size is left out: its buffer is a megabyte,
  // which the address sanitizer maps and unmaps for every input, and no
  // line straddles anything at that size in an input this small.
  static const std::size_t kBlocks[] = {1, 2, 3, 5, 8, 64, 512, 4096};
  std::string_view file(reinterpret_cast<const char *>(data + 1), size - 1);
  // At most about 8 reads per input: a system call costs more than the
  // rest of an input's checks, and small inputs still straddle reads at
  // every byte.
  std::size_t block = std::max(kBlocks[data[0] % std::size(kBlocks)], file.size() / 8);

  int fd = fileWith(file);
  LoadReport report;
  orvane::OddLines odd;
  DomainSet set = orvane::loadDomainFd(fd, &report, block, &odd);
  ::close(fd);
  // The tally counts lines, so never more than the file has, and its first
  // line is one of them.
  check(odd.Count <= static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) + 1,
        "more odd lines than lines");
  check((odd.Count == 0) == (odd.FirstLine == 0), "odd lines without a first one");

  Reference want = referenceRead(file);
  check(report.Complete == want.complete, "Complete differs from the reference");
  check(report.StopLine == want.stopLine, "StopLine differs from the reference");
  std::vector<std::string_view> names(set.begin(), set.end());
  check(names.size() == set.size(), "the walk and size() disagree");
  check(std::equal(names.begin(), names.end(), want.names.begin(), want.names.end()),
        "names differ from the reference");
  for (std::string_view n : names) {
    check(!n.empty() && n[0] != '#' && n.size() <= orvane::kMaxLineBytes, "bad name");
    check(n.find('\n') == std::string_view::npos, "LF in a name");
    check(referenceTrim(n) == n, "whitespace at an end of a name");
  }

  // Membership of an ascending list by one walk: every name and the name
  // one byte shorter, which may or may not be a member.
  std::vector<std::string> probes = want.names;
  for (const std::string &n : want.names)
    probes.push_back(n.substr(0, n.size() - 1));
  std::sort(probes.begin(), probes.end());
  probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
  orvane::SortedLookup lookup(set);
  for (const std::string &p : probes) {
    bool member = std::binary_search(want.names.begin(), want.names.end(), p);
    check(lookup.contains(p) == member, "membership differs from the reference");
  }

  // Write the list and read it back, into an in-memory file with the writer
  // the save uses: the save's own steps (new file, flush, rename) are the
  // crash tests' to cover; here they would only tie the rate to the disk.
  // A list said to be as written must be exactly what writing it gives: the
  // run leaves such a list alone instead of saving it again.
  bool asWritten = report.AsWritten;
  std::string title = asWritten ? report.Title : "Fuzz";
  Probes none({});
  int out = fileWith({});
  check(orvane::writeDomainFd(out, set, none, title, "memfd").ok(), "writeDomainFd failed");
  std::string saved = contentOf(out);
  check(!asWritten || saved == file, "a list read as written writes other bytes");
  check(::lseek(out, 0, SEEK_SET) == 0, "lseek");
  DomainSet back = orvane::loadDomainFd(out, &report, block);
  ::close(out);
  check(report.Complete, "written list does not read back whole");
  check(report.AsWritten && report.Title == title, "written list does not read as written");
  std::vector<std::string_view> again(back.begin(), back.end());
  check(again == names, "written list reads back as another set");

  // The probes that are not members, merged in as the list is written: the
  // union of the names and the probes is the probes (the names are among
  // them), so the list is the probes, each on its line, under the header.
  std::vector<std::string_view> newcomers;
  for (const std::string &p : probes)
    if (!std::binary_search(want.names.begin(), want.names.end(), p))
      newcomers.push_back(p);
  Probes added(newcomers);
  out = fileWith({});
  check(orvane::writeDomainFd(out, set, added, title, "memfd").ok(), "merged write failed");
  std::string unionList = "# " + title + "\n# Total: " + std::to_string(probes.size()) + "\n";
  for (const std::string &p : probes)
    unionList += p + "\n";
  check(contentOf(out) == unionList, "the merged write differs from the union");
  ::close(out);
  return 0;
}
