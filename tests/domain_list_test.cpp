// Domain list files: the reader's byte rules, the set's order, the writer's
// bytes and its behaviour on a full disk, and the round trip.

#include "lists/domain_set.h"
#include "lists/list_file.h"
#include "lists/list_path.h"
#include "lists/trim.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

using Names = std::vector<std::string>;

using test::readFile;
using test::writeFile;
using TempDir = test::ScratchDir;

// An anonymous in-memory file holding `bytes`, positioned at its start.
int memFile(const std::string &bytes) {
  int fd = ::memfd_create("list", MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Names sortedCopy(const DomainSet &set) {
  Names out;
  for (std::string_view n : set)
    out.emplace_back(n);
  return out;
}

Names sortedUnique(Names names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

DomainSet setOf(const Names &names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  return DomainSet::of(views);
}

// Names to add given from a plain list, as the run gives its findings.
class NamesToAdd : public AddedNames {
public:
  explicit NamesToAdd(const Names &names) : names_(names) {}
  std::size_t count() const override { return names_.size(); }
  std::uint64_t bytes() const override {
    std::uint64_t sum = 0;
    for (const std::string &n : names_)
      sum += n.size();
    return sum;
  }
  std::string_view next() override { return names_.at(at_++); }

private:
  const Names &names_;
  std::size_t at_ = 0;
};

// The union of `set` and `added` (ascending, none in the set), as the run's
// save makes it: merged as the list is written, then read back.
DomainSet unionOf(const DomainSet &set, const Names &added) {
  NamesToAdd names(added);
  int fd = memFile("");
  EXPECT_GE(fd, 0);
  Status written = writeDomainFd(fd, set, names, "T", "memfd");
  EXPECT_TRUE(written.ok()) << written.message();
  ::lseek(fd, 0, SEEK_SET);
  DomainSet out = loadDomainFd(fd);
  ::close(fd);
  return out;
}

// Membership of one name, the way the run asks: a walk from the start.
bool holds(const DomainSet &set, std::string_view name) { return SortedLookup(set).contains(name); }

// Reads `bytes` with several read(2) sizes, so every case also has its lines
// straddle reads at every possible point.
void expectRead(const std::string &bytes, const Names &want, bool complete = true,
                std::uint64_t stopLine = 0) {
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, kReadBlockBytes}) {
    SCOPED_TRACE("read size " + std::to_string(block));
    int fd = memFile(bytes);
    ASSERT_GE(fd, 0);
    LoadReport report;
    DomainSet set = loadDomainFd(fd, &report, block);
    ::close(fd);
    EXPECT_EQ(sortedCopy(set), sortedUnique(want));
    EXPECT_EQ(report.Complete, complete);
    EXPECT_EQ(report.StopLine, stopLine);
    if (!complete) {
      EXPECT_EQ(report.Reason, "line longer than 65535 bytes");
    }
  }
}

const std::string kNbsp = "\xC2\xA0", kIdeoSpace = "\xE3\x80\x80", kZwsp = "\xE2\x80\x8B",
                  kBom = "\xEF\xBB\xBF";

TEST(DomainListRead, LineEndsCommentsAndRepeats) {
  const struct {
    const char *label;
    std::string bytes;
    Names want;
  } cases[] = {
      {"empty file", "", {}},
      {"blank and comment lines only", "\n  \n\t\n# a\n   # b\n#\n\r\n", {}},
      {"LF", "a.com\nb.com\n", {"a.com", "b.com"}},
      {"CR LF", "a.com\r\nb.com\r\n", {"a.com", "b.com"}},
      {"final line without LF", "a.com\nb.com", {"a.com", "b.com"}},
      {"final CR without LF", "a.com\r\nb.com\r", {"a.com", "b.com"}},
      {"CR alone does not end a line", "a.com\rb.com\rc.com\r", {"a.com\rb.com\rc.com"}},
      {"CR inside a line", "a\rb\n", {"a\rb"}},
      {"comment text inside a name stays", "a.com # note\n", {"a.com # note"}},
      {"indented comment", " \t# x.com\n", {}},
      {"case and trailing dot make names", "A.com\na.com\na.com.\n", {"A.com", "a.com", "a.com."}},
      {"repeats are one name", "x\nx\r\n  x\nx", {"x"}},
      {"NUL and tab inside a name", std::string("a\0b\tc\n", 6), {std::string("a\0b\tc", 5)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    expectRead(c.bytes, c.want);
  }
}

// Lines no host name looks like are tallied, by file line number, and
// read as names all the same; lines real lists hold are not.
TEST(DomainListRead, TalliesLinesThatCannotBeHostNames) {
  const struct {
    const char *label;
    std::string bytes;
    std::uint64_t count, firstLine;
    std::string firstText;
    bool loneCr;
    std::size_t names;
  } cases[] = {
      {"plain names",
       "# list: of names\n\n_dmarc.example\n*.wild.example\nxn--bcher-kva.example\nA-B.example.\n"
       "  padded.example \t\r\nb\xC3\xBC"
       "cher.example\n",
       0, 0, "", false, 6},
      {"hosts file, URL, filter rules",
       "# hosts\nok.example\n0.0.0.0 ads.example\nhttps://x.example/p\n||y.example^\n"
       "z.example:443\nq.example\n",
       4, 3, "0.0.0.0 ads.example", false, 6},
      {"tab inside", "a\tb.example\n", 1, 1, "a\tb.example", false, 1},
      // One comment line, so no name at all: the CR still shows.
      {"CR line ends", "# list\ra.example\rb.example\r", 1, 1, "# list\ra.example\rb.example", true,
       0},
      {"CR line ends after a name", "a.example\rb.example\r\nc.example\r\n", 1, 1,
       "a.example\rb.example", true, 2},
      {"CR LF line ends", "a.example\r\nb.example\r\n", 0, 0, "", false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    int fd = memFile(c.bytes);
    ASSERT_GE(fd, 0);
    OddLines odd;
    DomainSet set = loadDomainFd(fd, nullptr, 7, &odd);
    ::close(fd);
    EXPECT_EQ(set.size(), c.names);
    EXPECT_EQ(odd.Count, c.count);
    EXPECT_EQ(odd.FirstLine, c.firstLine);
    EXPECT_EQ(odd.FirstText, c.firstText);
    EXPECT_EQ(odd.LoneCr, c.loneCr);
  }
}

// The caller is asked once, at the first name and never before it, and a
// read it stops keeps nothing past that name.
TEST(DomainListRead, AsksAtTheFirstNameWhetherToGoOn) {
  const struct {
    const char *label;
    std::string bytes;
    bool goOn;
    int asked;
    std::size_t names;
    std::uint64_t stopLine;
  } cases[] = {
      {"no name", "# title\n\n  # note\n", false, 0, 0, 0},
      {"stopped", "# title\n\nfirst.example\nsecond.example\n", false, 1, 1, 3},
      {"going on", "# title\n\nfirst.example\nsecond.example\n", true, 1, 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    int fd = memFile(c.bytes);
    ASSERT_GE(fd, 0);
    int asked = 0;
    LoadReport report;
    DomainSet set = loadDomainFd(fd, &report, 5, nullptr, [&] {
      asked++;
      return c.goOn;
    });
    ::close(fd);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(set.size(), c.names);
    EXPECT_EQ(report.Abandoned, c.asked > 0 && !c.goOn);
    EXPECT_EQ(report.Complete, !report.Abandoned);
    EXPECT_EQ(report.StopLine, c.stopLine);
  }
}

TEST(DomainListRead, TrimsUnicodeWhiteSpaceOnly) {
  std::string allSpaces = "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
                          "\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
                          "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  allSpaces.erase(1, 1); // no LF: that would end the line
  const struct {
    const char *label;
    std::string bytes;
    Names want;
  } cases[] = {
      {"blanks and tabs", " \t a.com \t\n", {"a.com"}},
      {"VT and FF", "\va.com\f\n", {"a.com"}},
      {"every White_Space character at both ends",
       allSpaces + "a.com" + allSpaces + "\n",
       {"a.com"}},
      {"U+00A0 and U+3000",
       kNbsp + "a.com" + kIdeoSpace + "\n" + kIdeoSpace + "b" + kNbsp,
       {"a.com", "b"}},
      {"inner whitespace stays", "a" + kNbsp + " b\n", {"a" + kNbsp + " b"}},
      {"U+200B is no space", kZwsp + "a.com" + kZwsp + "\n", {kZwsp + "a.com" + kZwsp}},
      {"line of whitespace only", kNbsp + " " + kIdeoSpace + "\n", {}},
      {"lone 0xA0 stays, and the space inside it", "\xA0 a.com \xA0\n", {"\xA0 a.com \xA0"}},
      {"0xC2 then space: invalid byte stays", "a\xC2 \n", {"a\xC2"}},
      {"cut-off U+3000 stays", "a\xE3\x80\n", {"a\xE3\x80"}},
      {"U+0085 after a stray lead byte", "a\xE2\xC2\x85\n", {"a\xE2"}},
      // A byte order mark at the very start of the file is no part of it:
      // a first comment stays a comment, a first name is the name alone.
      {"BOM before a first comment", kBom + "# title\nb.com\n", {"b.com"}},
      {"BOM before the first name", kBom + " a.com\n", {"a.com"}},
      {"BOM before a blank first line", kBom + "\r\na.com\n", {"a.com"}},
      {"BOM elsewhere stays", "a.com\n" + kBom + "b.com\n" + kBom, {"a.com", kBom + "b.com", kBom}},
      {"two BOMs: the second stays", kBom + kBom + "a.com\n", {kBom + "a.com"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    expectRead(c.bytes, c.want);
  }
}

TEST(DomainListRead, StopsAtTheFirstLineOver65535Bytes) {
  std::string fits(65535, 'x');
  std::string over(65536, 'y');
  std::string fitsCr(65534, 'z');
  const struct {
    const char *label;
    std::string bytes;
    Names want;
    bool complete;
    std::uint64_t stopLine;
  } cases[] = {
      {"65535 bytes and LF", "a\n" + fits + "\nb\n", {"a", fits, "b"}, true, 0},
      {"65534 bytes and CR LF", fitsCr + "\r\nb\n", {fitsCr, "b"}, true, 0},
      {"65535 bytes at the end, no LF", "a\n" + fits, {"a", fits}, true, 0},
      {"65536 bytes and LF", "a\n#c\n" + over + "\nb\n", {"a"}, false, 3},
      {"65535 bytes and CR LF", "a\n" + fits + "\r\nb\n", {"a"}, false, 2},
      {"65536 bytes at the end, no LF", "a\nb\n" + over, {"a", "b"}, false, 3},
      {"65535 bytes and CR at the end", fits + "\r", {}, false, 1},
      {"long line of blanks counts too",
       "a\n" + std::string(70000, ' ') + "\nb\n",
       {"a"},
       false,
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    expectRead(c.bytes, c.want, c.complete, c.stopLine);
  }
}

TEST(DomainListRead, PathsWithoutAListGiveTheEmptySetAndSayWhy) {
  TempDir dir;
  writeFile(dir.file("file"), "a.com\n");
  const struct {
    std::string path;
    bool missing;
    const char *reason;
  } cases[] = {
      {dir.file("missing.txt"), true, "no such file or directory"},
      {"", true, "no such file or directory"},
      {dir.path(), false, "is a directory"},
      {dir.file("file/below"), false, "not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("path '" + c.path + "'");
    LoadReport report;
    EXPECT_TRUE(loadDomainFile(c.path, &report).empty());
    EXPECT_FALSE(report.Complete);
    EXPECT_EQ(report.Missing, c.missing);
    EXPECT_EQ(report.StopLine, 0u);
    EXPECT_EQ(report.Reason, c.reason);
  }
}

TEST(DomainListRead, FailedReadIsReported) {
  TempDir dir;
  writeFile(dir.file("l.txt"), "a.com\n");
  int fd = ::open(dir.file("l.txt").c_str(), O_WRONLY | O_CLOEXEC); // read(2) fails: EBADF
  ASSERT_GE(fd, 0);
  LoadReport report;
  DomainSet set = loadDomainFd(fd, &report);
  ::close(fd);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(report.Complete);
  EXPECT_EQ(report.StopLine, 1u);
  EXPECT_EQ(report.Reason, "bad file descriptor");
}

// A list exactly as the writer writes it needs no rewriting when nothing is
// added; anything else must be rewritten into that form.
TEST(DomainListRead, TellsAListExactlyAsWritten) {
  const std::string head = "# T\n# Total: 2\n";
  const struct {
    const char *label;
    std::string bytes;
    bool asWritten;
  } cases[] = {
      {"as written", head + "a.com\nb.com\n", true},
      {"empty list as written", "# T\n# Total: 0\n", true},
      {"CR LF line ends", "# T\r\n# Total: 2\r\na.com\r\nb.com\r\n", false},
      {"last line without LF", head + "a.com\nb.com", false},
      {"a repeat", "# T\n# Total: 2\na.com\na.com\nb.com\n", false},
      {"out of order", head + "b.com\na.com\n", false},
      {"wrong count", "# T\n# Total: 3\na.com\nb.com\n", false},
      {"count with a plus", "# T\n# Total: +2\na.com\nb.com\n", false},
      {"a comment among the names", head + "a.com\n# note\nb.com\n", false},
      {"a blank line", head + "a.com\n\nb.com\n", false},
      {"an indented name", head + " a.com\nb.com\n", false},
      {"no header", "a.com\nb.com\n", false},
      {"title line only", "# T\na.com\nb.com\n", false},
      {"empty file", "", false},
      // The writer writes none, so the list is rewritten without it.
      {"a byte order mark first", "\xEF\xBB\xBF" + head + "a.com\nb.com\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    int fd = memFile(c.bytes);
    ASSERT_GE(fd, 0);
    LoadReport report;
    loadDomainFd(fd, &report);
    ::close(fd);
    EXPECT_EQ(report.AsWritten, c.asWritten);
    EXPECT_EQ(report.ByteOrderMark, c.bytes.starts_with("\xEF\xBB\xBF"));
    if (!c.bytes.empty() && c.bytes.find("# T") < 4) {
      EXPECT_EQ(report.FirstLine, "# T"); // as the title line reads, mark and CR left out
    }
    if (c.asWritten) {
      EXPECT_EQ(report.Title, "T");
    }
  }
  // Whatever the writer writes reads back as written, under its title.
  TempDir dir;
  ASSERT_TRUE(saveDomainFile(dir.file("l.txt"), setOf({"b", "a", "c"}), "A title").ok());
  LoadReport report;
  loadDomainFile(dir.file("l.txt"), &report);
  EXPECT_TRUE(report.AsWritten);
  EXPECT_EQ(report.Title, "A title");
}

// Several megabytes, so lines straddle the reader's real 1 MiB reads, with
// line ends and padding varying from line to line.
TEST(DomainListRead, LargeFileReadsWhole) {
  std::mt19937 rng(7);
  Names want;
  std::string bytes;
  while (bytes.size() < (std::size_t{3} << 20) + 12345) {
    std::string name(1 + rng() % 60, 'a');
    for (char &ch : name)
      ch = static_cast<char>('a' + rng() % 26);
    if (rng() % 500 == 0)
      name.append(20000 + rng() % 40000, 'q');
    want.push_back(name);
    const char *ends[] = {"\n", "\r\n", " \t\n", "\xC2\xA0\r\n"};
    bytes += (rng() % 4 == 0 ? " " : "") + name + ends[rng() % 4];
    if (rng() % 10 == 0)
      bytes += "# comment\n\n";
  }
  bytes += want.front(); // a repeat, as a final line without LF
  TempDir dir;
  writeFile(dir.file("big.txt"), bytes);
  LoadReport report;
  DomainSet set = loadDomainFile(dir.file("big.txt"), &report);
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(sortedCopy(set), sortedUnique(want));
}

// Whether `name` reads back from a list line as itself.
bool lineSafe(const std::string &name) {
  return !name.empty() && name[0] != '#' && name.find('\n') == std::string::npos &&
         name.size() <= kMaxLineBytes && trimWhitespace(name) == name;
}

std::string randomName(std::mt19937 &rng, const char *alphabet, std::size_t maxLen) {
  std::string n(rng() % (maxLen + 1), '\0');
  std::size_t letters = std::strlen(alphabet) + 1; // the terminating NUL too
  for (char &ch : n)
    ch = alphabet[rng() % letters];
  return n;
}

TEST(DomainSet, SortedNamesFollowUnsignedByteOrder) {
  Names fixed = {"b", "a", "B", "a-b", "a.b", "a0", "ab", "a", "", "\x80", "\xff", "z", "a"};
  fixed.back().append(2, '\0'); // "a\0\0": NULs past a prefix
  fixed.push_back(std::string("a\0", 2));
  Names shared; // long shared prefixes need several rounds of the sort
  for (std::size_t i = 0; i < 3000; i++)
    shared.push_back(std::string(i % 7 * 5, 'p') + std::to_string(i * 7919 % 1000) + "x" +
                     std::string(i % 3 * 9, 'q'));
  std::mt19937 rng(3);
  Names random, many; // many: enough for the sort to use its threads
  for (int i = 0; i < 2000; i++)
    random.push_back(randomName(rng, "ab\xff.", 12));
  for (int i = 0; i < 150000; i++)
    many.push_back(randomName(rng, "abc.-", 24));
  Names ascending = sortedUnique(random);
  Names ascendingThenMixed = ascending;
  ascendingThenMixed.insert(ascendingThenMixed.end(), {"0", "zz", "ab", "\xff\xff\xff", "b"});
  Names descending(ascending.rbegin(), ascending.rend());
  // Larger than a block of the store, where the reader would stop.
  Names huge = {"b", std::string(NameArena::kChunkBytes + 3, 'h'), "a"};

  const struct {
    const char *label;
    Names inserted;
  } cases[] = {
      {"byte order examples", fixed},
      {"shared prefixes", shared},
      {"random bytes with repeats", random},
      {"ascending", ascending},
      {"ascending, then out of order", ascendingThenMixed},
      {"descending", descending},
      {"150000 names", many},
      {"a name larger than a block of the store", huge},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Names want = sortedUnique(c.inserted);
    DomainSet one = setOf(c.inserted);
    std::string lines;
    for (const std::string &n : c.inserted)
      if (lineSafe(n))
        lines += n + "\n";
    int fd = memFile(lines);
    ASSERT_GE(fd, 0);
    DomainSet loaded = loadDomainFd(fd);
    ::close(fd);
    Names wantLoaded;
    std::copy_if(want.begin(), want.end(), std::back_inserter(wantLoaded), lineSafe);

    EXPECT_EQ(sortedCopy(one), want);
    EXPECT_EQ(sortedCopy(loaded), wantLoaded);
    EXPECT_EQ(one.size(), want.size());
    EXPECT_EQ(loaded.size(), wantLoaded.size());
  }
}

// Random unions and lookups against std::set, from a small alphabet so that
// names repeat. Every 30 steps the set is read afresh from a list in store
// order; the unions between, made as the run's save makes them, give lists
// read in order too. Views taken after each reading stay valid while that
// set lives, whatever walks and lookups go on.
TEST(DomainSet, AgreesWithAReferenceSet) {
  std::mt19937 rng(11);
  auto name = [&rng] { return randomName(rng, "ab.", 7); };
  std::set<std::string> ref;
  for (int i = 0; i < 400; i++)
    ref.insert(name());
  DomainSet set;
  std::vector<std::string_view> views;
  Names viewed;
  auto reload = [&] {
    for (std::size_t k = 0; k < views.size(); k++)
      ASSERT_EQ(views[k], viewed[k]);
    ref.erase(""); // no line holds the empty name
    std::string lines;
    for (const std::string &n : ref)
      lines += n + (rng() % 2 ? "\n" : "\r\n");
    int fd = memFile(lines);
    ASSERT_GE(fd, 0);
    set = loadDomainFd(fd);
    ::close(fd);
    views.assign(set.begin(), set.end());
    viewed.assign(views.begin(), views.end());
  };

  for (int step = 0; step < 300; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step % 30 == 0)
      reload();
    Names batch;
    for (std::size_t k = rng() % 40; k > 0; k--)
      batch.push_back(name());
    if (rng() % 4 == 0) // past the end only
      for (std::string &n : batch)
        n = "\xff" + n;
    batch = sortedUnique(batch);
    switch (rng() % 3) {
    case 0: { // a union, sometimes large, of the names not yet there
      if (rng() % 2 == 0) {
        for (int k = 0; k < 2000; k++)
          batch.push_back(name());
        batch = sortedUnique(batch);
      }
      Names added;
      for (const std::string &n : batch)
        if (lineSafe(n) && ref.count(n) == 0)
          added.push_back(n);
      for (std::size_t k = 0; k < views.size(); k++)
        ASSERT_EQ(views[k], viewed[k]);
      set = unionOf(set, added);
      ref.insert(added.begin(), added.end());
      views.assign(set.begin(), set.end());
      viewed.assign(views.begin(), views.end());
      break;
    }
    case 1: { // membership of an ascending list, in one walk
      SortedLookup lookup(set);
      for (const std::string &n : batch)
        ASSERT_EQ(lookup.contains(n), ref.count(n) == 1) << n;
      break;
    }
    case 2:
      ASSERT_EQ(set.size(), ref.size());
      break;
    }
  }
  EXPECT_EQ(sortedCopy(set), Names(ref.begin(), ref.end()));
  std::uint64_t bytes = 0;
  for (const std::string &n : ref)
    bytes += n.size();
  EXPECT_EQ(set.nameBytes(), bytes);
  DomainSet moved = std::move(set);
  EXPECT_TRUE(holds(moved, *ref.begin()));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  for (std::size_t k = 0; k < views.size(); k++)
    ASSERT_EQ(views[k], viewed[k]);
}

// A walk may start in the middle (the filter's second thread does): at()
// and lowerBound() must land on the same name as a walk from the start, in
// a set kept in store order (marks every 1024 names) and in an indexed one,
// around the marks' edges.
TEST(DomainSet, WalksStartAnywhere) {
  for (std::size_t size : std::initializer_list<std::size_t>{0, 1, 1023, 1024, 1025, 3 * 1024 + 5}) {
    for (bool shuffled : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (shuffled ? " names, out of order" : " names, in order"));
      Names names;
      for (std::size_t i = 0; i < size; i++) // every second number: room between names
        names.push_back("n" + std::to_string(100000 + 2 * i) + ".test");
      Names lines = names;
      if (shuffled)
        std::shuffle(lines.begin(), lines.end(), std::mt19937(5));
      std::string bytes;
      for (const std::string &n : lines)
        bytes += n + "\n";
      int fd = memFile(bytes);
      ASSERT_GE(fd, 0);
      const DomainSet set = loadDomainFd(fd);
      ::close(fd);
      ASSERT_EQ(set.size(), size);
      EXPECT_EQ(set.at(size), set.end());
      EXPECT_EQ(set.lowerBound("o"), set.end());
      EXPECT_EQ(set.lowerBound(""), set.begin());
      for (std::size_t i = 0; i < size; i++) {
        ASSERT_EQ(*set.at(i), names[i]) << i;
        ASSERT_EQ(set.lowerBound(names[i]), set.at(i)) << names[i];
        // A name between this one and the next lands on the next.
        std::string between = "n" + std::to_string(100000 + 2 * i + 1) + ".test";
        ASSERT_EQ(set.lowerBound(between), set.at(i + 1)) << between;
      }
      // A lookup started in the middle answers as one from the start.
      if (size > 2) {
        SortedLookup fromMiddle(set, names[size / 2]);
        for (std::size_t i = size / 2; i < size; i++)
          ASSERT_TRUE(fromMiddle.contains(names[i]) && !fromMiddle.contains(names[i] + "x")) << i;
      }
    }
  }
}

// A set read once is only read afterwards: walks from several threads at
// once must agree, so nothing in it may change behind a const walk.
TEST(DomainSet, ConcurrentReadersAgree) {
  std::string lines;
  Names names;
  for (int i = 0; i < 20000; i++)
    names.push_back("n" + std::to_string(i * 7919 % 20000) + ".test"); // out of order
  for (const std::string &n : names)
    lines += n + "\n";
  int fd = memFile(lines);
  ASSERT_GE(fd, 0);
  const DomainSet set = loadDomainFd(fd);
  ::close(fd);
  Names sorted = sortedUnique(names);

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      SortedLookup lookup(set);
      for (const std::string &n : sorted)
        wrong += !lookup.contains(n) + lookup.contains(n + "\x01");
      wrong += sortedCopy(set) != sorted;
    });
  }
  for (std::thread &r : readers)
    r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DomainListWrite, WritesHeaderCountAndSortedNames) {
  const struct {
    const char *label;
    Names names;
    std::string title;
    std::string want;
  } cases[] = {
      {"empty set", {}, "Empty", "# Empty\n# Total: 0\n"},
      {"byte order",
       {"b.com", "a.com", "B.com", "a.com.", "a-b.com", "0.com"},
       "Brimwell DNS Valid Domains (A record confirmed)",
       "# Brimwell DNS Valid Domains (A record confirmed)\n# Total: 6\n"
       "0.com\nB.com\na-b.com\na.com\na.com.\nb.com\n"},
      {"title bytes unchanged", {"x"}, "t\xff%d", "# t\xff%d\n# Total: 1\nx\n"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Status saved = saveDomainFile(dir.file("out.txt"), setOf(c.names), c.title);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(readFile(dir.file("out.txt")), c.want);
  }
}

// The names in a directory, the save's leftovers included.
Names entriesOf(const std::string &dir) {
  Names out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A save that merges names into the list as it writes gives the very bytes
// of saving the union, wherever the names fall: before, among and after
// the list's, into a list read in order or one sorted when read (it has an
// index), or into nothing; a name longer than the write buffer included.
TEST(DomainListWrite, MergedSaveWritesTheUnion) {
  std::string huge(std::size_t{1} << 21, 'h');
  Names many, manyAdded;
  for (int i = 0; i < 30000; i++)
    (i % 3 == 0 ? manyAdded : many).push_back("n" + std::to_string(i * 7919 % 30000) + ".test");
  const struct {
    const char *label;
    Names list; // in the order the file holds them
    Names added;
  } cases[] = {
      {"nothing to add", {"b", "a"}, {}},
      {"into an empty list", {}, {"a", "b"}},
      {"before, among and after", {"b", "d"}, {"a", "c", "e"}},
      {"a prefix and a longer name", {"ab"}, {"a", "abc"}},
      {"byte order, not letters", {"a.com"}, {"B.com", "\xff"}},
      {"a name larger than the buffer", {"a", "z"}, {huge}},
      {"thousands, into a list not in order", many, sortedUnique(manyAdded)},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string lines;
    for (const std::string &n : c.list)
      lines += n + "\n";
    writeFile(dir.file("list.txt"), lines);
    DomainSet set = loadDomainFile(dir.file("list.txt"));
    NamesToAdd added(c.added);
    Status saved = saveDomainFile(dir.file("merged.txt"), set, added, "T");
    ASSERT_TRUE(saved.ok()) << saved.message();
    Names all = c.list;
    all.insert(all.end(), c.added.begin(), c.added.end());
    ASSERT_TRUE(saveDomainFile(dir.file("union.txt"), setOf(all), "T").ok());
    EXPECT_TRUE(readFile(dir.file("merged.txt")) == readFile(dir.file("union.txt")));
  }
}

// Names to add that break their contract would leave a count line that
// does not match the names: the save fails and the old list stays.
TEST(DomainListWrite, MergedSaveRefusesNamesOutOfOrderOrListed) {
  const struct {
    const char *label;
    Names added;
  } cases[] = {
      {"already listed", {"a", "b"}},
      {"out of order", {"c", "a0"}},
      {"a repeat", {"c", "c"}},
  };
  TempDir dir;
  std::string path = dir.file("list.txt");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path, "b\n");
    NamesToAdd added(c.added);
    Status saved = saveDomainFile(path, setOf({"b"}), added, "T");
    EXPECT_EQ(saved.message(),
              "write " + path + ": the names to add are out of order or already listed");
    EXPECT_EQ(readFile(path), "b\n");
    EXPECT_EQ(entriesOf(dir.path()), Names{"list.txt"});
  }
}

// The sanitizers reserve terabytes of address space for their shadow
// memory, so no limit on it leaves them room to run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Address space the process has mapped, in bytes (VmSize).
std::uint64_t mappedBytes() {
  std::string status = readFile("/proc/self/status");
  std::size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// A save that finds no memory for its write buffer throws std::bad_alloc
// and leaves the old list as it was, with no new file behind. In a child
// process under an address-space limit.
TEST(DomainListWrite, SaveWithoutMemoryKeepsTheOldList) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  TempDir dir;
  std::string path = dir.file("list.txt");
  writeFile(path, "old.test\n");
  Names names;
  for (int i = 0; i < 100000; i++) // over 1 MiB of lines: the buffer is 1 MiB
    names.push_back("name" + std::to_string(100000 + i) + ".test");
  DomainSet set = setOf(names);
  const Names nothing;
  NamesToAdd none(nothing);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No mapping may be added, and the heap's free room is taken but for
    // 128 KiB, enough for the save's small strings and not for its buffer.
    std::vector<void *> held;
    held.reserve(std::size_t{1} << 20);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = mappedBytes();
    if (::setrlimit(RLIMIT_AS, &lim) != 0)
      ::_exit(3);
    while (held.size() < held.capacity())
      if (void *p = std::malloc(4096))
        held.push_back(p);
      else
        break;
    for (int i = 0; i < 32 && !held.empty(); i++) {
      std::free(held.back());
      held.pop_back();
    }
    try {
      Status saved = saveDomainFile(path, set, none, "T");
      ::_exit(saved.ok() ? 1 : 2);
    } catch (const std::bad_alloc &) {
      ::_exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved anyway; 2: failed otherwise; 3: no limit";
  EXPECT_EQ(readFile(path), "old.test\n");
  EXPECT_EQ(entriesOf(dir.path()), Names{"list.txt"});
}

TEST(DomainListWrite, NewFileTakesModeFromUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    mode_t old = ::umask(mask);
    std::string path = dir.file("m" + std::to_string(mask));
    Status saved = saveDomainFile(path, setOf({"a"}), "T");
    ::umask(old);
    EXPECT_TRUE(saved.ok()) << saved.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

// The new list replaces the old one whole: no old byte behind its end, the
// old mode and owner kept, links left as links, no file of the save left.
TEST(DomainListWrite, ReplacesTheListKeepingModeOwnerAndLinks) {
  TempDir dir;
  const std::string want = "# New\n# Total: 1\nnew.com\n";
  const std::string old = "# Old\n# Total: 3\n" + std::string(5000, 'o') + "\nold.com\nzzz\n";

  std::string path = dir.file("list.txt");
  writeFile(path, old);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }
  Status saved = saveDomainFile(path, setOf({"new.com"}), "New");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(readFile(path), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }

  // Links to a list elsewhere, relative and absolute, one through another.
  ASSERT_EQ(::mkdir(dir.file("lists").c_str(), 0755), 0);
  writeFile(dir.file("lists/real.txt"), old);
  ASSERT_EQ(::symlink("lists/real.txt", dir.file("relative").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("relative").c_str(), dir.file("absolute").c_str()), 0);
  ASSERT_EQ(::symlink("lists/new.txt", dir.file("dangling").c_str()), 0);
  for (const char *link : {"relative", "absolute", "dangling"}) {
    SCOPED_TRACE(link);
    saved = saveDomainFile(dir.file(link), setOf({"new.com"}), "New");
    ASSERT_TRUE(saved.ok()) << saved.message();
    struct stat lst {};
    ASSERT_EQ(::lstat(dir.file(link).c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(readFile(dir.file(link)), want);
  }
  EXPECT_EQ(readFile(dir.file("lists/real.txt")), want);
  EXPECT_EQ(readFile(dir.file("lists/new.txt")), want);
  EXPECT_EQ(entriesOf(dir.path()),
            (Names{"absolute", "dangling", "list.txt", "lists", "relative"}));
  EXPECT_EQ(entriesOf(dir.file("lists")), (Names{"new.txt", "real.txt"}));

  // A device cannot be replaced: it is written in place.
  saved = saveDomainFile("/dev/null", setOf({"new.com"}), "New");
  EXPECT_TRUE(saved.ok()) << saved.message();
}

TEST(DomainListWrite, ReportsFilesThatCannotBeWritten) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir.file("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  writeFile(dir.file("plain"), "x\n");

  // A file system mounted read-only refuses even root.
  std::string ro = dir.file("ro");
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  writeFile(ro + "/list.txt", "# Old\n# Total: 1\nold.com\n");
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.file("no/such/dir.txt"),
       "open " + dir.file("no/such/dir.txt") + ": no such file or directory"},
      {dir.file("plain/below"), "open " + dir.file("plain/below") + ": not a directory"},
      {dir.path(), "open " + dir.path() + ": is a directory"},
      {"", "open : no such file or directory"},
      {dir.file("fifo"), "open " + dir.file("fifo") + ": is a named pipe, not a list file"},
      {sockPath, "open " + sockPath + ": is a socket, not a list file"},
      {dir.file("loop"), "open " + dir.file("loop") + ": too many levels of symbolic links"},
      {ro + "/list.txt", "open " + ro + "/list.txt: read-only file system"},
      {ro + "/new.txt", "open " + ro + "/new.txt: read-only file system"},
      // Every write(2) to /dev/full fails as a full disk would.
      {"/dev/full", "write /dev/full: no space left on device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // What the run checks before its first query says what the save would.
    if (c.path != "/dev/full") {
      EXPECT_EQ(checkListWritable(c.path).message(), c.want);
    }
    EXPECT_EQ(saveDomainFile(c.path, setOf({"a.com"}), "T").message(), c.want);
  }
  EXPECT_EQ(entriesOf(dir.path()), (Names{"fifo", "loop", "plain", "ro", "sock"}));
  EXPECT_EQ(entriesOf(ro), (Names{"list.txt"}));
  EXPECT_TRUE(checkListWritable(dir.file("new.txt")).ok());
  EXPECT_TRUE(checkListWritable(dir.file("plain")).ok());
  EXPECT_EQ(entriesOf(dir.path()), (Names{"fifo", "loop", "plain", "ro", "sock"}));
  ::close(sock);
  EXPECT_EQ(::umount(ro.c_str()), 0);
}

// A small file system of `type` mounted in the test's own mount namespace:
// tmpfs directly, ext2/ext4 on a loop device over an image file.
class SmallFileSystem {
public:
  SmallFileSystem(const TempDir &dir, const std::string &type) : mount_(dir.file(type)) {
    if (::mkdir(mount_.c_str(), 0755) != 0)
      return;
    if (type == "tmpfs") {
      mounted_ = ::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=256k") == 0;
      return;
    }
    std::string image = dir.file(type + ".img");
    // -m 0: no blocks kept back for root, so "full" means full for anyone.
    std::string cmd = "truncate -s 2M " + image + " && mkfs." + type + " -q -F -m 0 " + image +
                      " >/dev/null 2>&1 && mount -o loop " + image + " " + mount_ + " 2>/dev/null";
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_)
      ::umount(mount_.c_str());
  }
  bool mounted() const { return mounted_; }
  std::string file(const std::string &name) const { return mount_ + "/" + name; }

  // Takes every free block, so the next block any file needs is refused.
  void fill() const {
    int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Smaller pieces for the last partial block.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
  }
  void unfill() const { ::unlink(file("filler").c_str()); }

private:
  std::string mount_;
  bool mounted_ = false;
};

// A full disk must not cost the list built over earlier runs, whatever the
// file system: ext2 cannot reserve space ahead, ext4 can, tmpfs has no
// blocks at all.
TEST(DomainListWrite, FullDiskKeepsTheOldList) {
  Names oldNames, moreNames;
  for (int i = 0; i < 1000; i++)
    oldNames.push_back("old" + std::to_string(i) + ".example.com");
  moreNames = oldNames;
  for (int i = 0; i < 3000; i++)
    moreNames.push_back("new" + std::to_string(i) + ".example.com");

  for (const char *type : {"tmpfs", "ext4", "ext2"}) {
    SCOPED_TRACE(type);
    TempDir dir;
    SmallFileSystem fs(dir, type);
    if (!fs.mounted()) {
      ADD_FAILURE() << "cannot mount a small " << type << " (needs root and loop devices)";
      continue;
    }
    std::string path = fs.file("list.txt");
    Status saved = saveDomainFile(path, setOf(oldNames), "Old");
    ASSERT_TRUE(saved.ok()) << saved.message();
    std::string before = readFile(path);
    fs.fill();

    for (const Names *names : {&moreNames, &oldNames}) {
      saved = saveDomainFile(path, setOf(*names), "New");
      EXPECT_EQ(saved.message(), "write " + path + ": no space left on device");
      EXPECT_EQ(readFile(path), before);
    }
    fs.unfill();
    // No file of the failed saves is left behind.
    Names want = {"list.txt"};
    if (std::string(type) != "tmpfs")
      want.push_back("lost+found");
    EXPECT_EQ(entriesOf(fs.file("")), want);

    // Room again: the whole new list is written.
    saved = saveDomainFile(path, setOf(moreNames), "New");
    EXPECT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(sortedCopy(loadDomainFile(path)), sortedUnique(moreNames));
  }
}

// What the reader produced, the writer writes and the reader reads back as
// the very same set; a list read back in order needs no sort to write again.
TEST(DomainList, WrittenListReadsBackAsTheSameSet) {
  std::string bytes = "plain.com\nA.com\nname # with hash\n" + kZwsp + "zw\n" +
                      std::string("nul\0inside\n", 11) + "cr\rinside\n\xA0 lone\n" +
                      std::string(65535, 'L') + "\n" + kBom + "bom\nA.com\nplain.com\n";
  TempDir dir;
  writeFile(dir.file("in.txt"), bytes);
  LoadReport report;
  DomainSet first = loadDomainFile(dir.file("in.txt"), &report);
  ASSERT_TRUE(report.Complete);
  ASSERT_EQ(first.size(), 9u);
  ASSERT_TRUE(saveDomainFile(dir.file("out.txt"), first, "T").ok());
  DomainSet second = loadDomainFile(dir.file("out.txt"), &report);
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(sortedCopy(second), sortedCopy(first));
  ASSERT_TRUE(saveDomainFile(dir.file("again.txt"), second, "T").ok());
  EXPECT_EQ(readFile(dir.file("again.txt")), readFile(dir.file("out.txt")));
}

} // namespace
} // namespace orvane
