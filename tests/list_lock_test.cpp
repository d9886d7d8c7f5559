// The lock a run holds on a result list: who meets it, what survives a
// save, and what a planted lock file cannot make it do.

#include "lists/list_file.h"
#include "lists/list_lock.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using State = ListLock::State;

// Every spelling of one list meets the lock, whether the list exists yet
// or not; another list does not.
TEST(ListLock, EverySpellingOfOneListMeetsTheLock) {
  test::ScratchDir dir;
  dir.write("list.txt", "a.test\n");
  fs::create_directory(dir.file("sub"));
  ASSERT_EQ(::symlink("list.txt", dir.file("link").c_str()), 0);
  ASSERT_EQ(::link(dir.file("list.txt").c_str(), dir.file("sub/hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink("new.txt", dir.file("dangling").c_str()), 0);
  const struct {
    const char *held, *other;
    State want;
  } cases[] = {
      {"list.txt", "list.txt", State::Busy},
      {"list.txt", "sub/../list.txt", State::Busy},
      {"list.txt", "link", State::Busy},
      {"link", "list.txt", State::Busy},
      {"list.txt", "sub/hard.txt", State::Busy}, // another lock file, the same inode
      {"sub/hard.txt", "list.txt", State::Busy},
      {"new.txt", "dangling", State::Busy}, // not there yet: by its path
      {"new.txt", "./new.txt", State::Busy},
      {"list.txt", "new.txt", State::Held},
      {"new.txt", "other.txt", State::Held},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.held) + " held, " + c.other + " asked");
    ListLock held = ListLock::take(dir.file(c.held));
    ASSERT_EQ(held.state(), State::Held) << held.error();
    ListLock other = ListLock::take(dir.file(c.other));
    EXPECT_EQ(other.state(), c.want);
    if (c.want == State::Busy) {
      EXPECT_EQ(other.error(), EWOULDBLOCK);
      // Gone with its holder.
      held = ListLock();
      EXPECT_EQ(ListLock::take(dir.file(c.other)).state(), State::Held);
    }
  }
  EXPECT_FALSE(fs::exists(dir.file("new.txt"))); // a lock makes no list
}

// A save replaces the list's file by a rename, yet the lock file stays, so
// the lock outlasts the save; and the lock file is no list and no save's
// leftover.
TEST(ListLock, OutlastsTheSaveOfTheList) {
  test::ScratchDir dir;
  dir.write("list.txt", "a.test\n");
  ListLock held = ListLock::take(dir.file("list.txt"));
  ASSERT_EQ(held.state(), State::Held);
  EXPECT_EQ(held.lockPath(), dir.file(".list.txt.orvane-lock"));
  struct stat before {};
  ASSERT_EQ(::stat(dir.file("list.txt").c_str(), &before), 0);
  Status saved = saveDomainFile(dir.file("list.txt"), DomainSet{}, "T");
  ASSERT_TRUE(saved.ok()) << saved.message();
  struct stat after {};
  ASSERT_EQ(::stat(dir.file("list.txt").c_str(), &after), 0);
  ASSERT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ListLock::take(dir.file("list.txt")).state(), State::Busy);

  held = ListLock();
  // Kept, empty, beside the list alone.
  std::vector<std::string> entries;
  for (const auto &e : fs::directory_iterator(dir.path()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".list.txt.orvane-lock", "list.txt"}));
  EXPECT_EQ(dir.read(".list.txt.orvane-lock"), "");
  EXPECT_EQ(ListLock::take(dir.file("list.txt")).state(), State::Held);
}

TEST(ListLock, DevicesNeedNoLock) {
  ListLock a = ListLock::take("/dev/null"), b = ListLock::take("/dev/null");
  EXPECT_EQ(a.state(), State::Unneeded);
  EXPECT_EQ(b.state(), State::Unneeded);
  EXPECT_EQ(a.lockPath(), "");
}

// A link in the lock file's place, planted by another user of a shared
// directory, fails the lock rather than create or lock a file elsewhere.
TEST(ListLock, PlantedLinkFailsTheLock) {
  test::ScratchDir dir;
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(".list.txt.orvane-lock").c_str()), 0);
  ListLock lock = ListLock::take(dir.file("list.txt"));
  EXPECT_EQ(lock.state(), State::Failed);
  EXPECT_EQ(lock.error(), ELOOP);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

// A list name as long as a file name may be still gets a lock file.
TEST(ListLock, LongListNamesFit) {
  test::ScratchDir dir;
  std::string name(255, 'n');
  ListLock held = ListLock::take(dir.file(name));
  ASSERT_EQ(held.state(), State::Held) << held.error();
  EXPECT_EQ(ListLock::take(dir.file(name)).state(), State::Busy);
}

// Two list names that share their first 200 bytes are two lists, with two
// locks; one name still meets its own lock.
TEST(ListLock, LongNamesSharingTheirBeginningGetTwoLocks) {
  test::ScratchDir dir;
  const std::string common(200, 'n');
  for (const std::string &tail : {std::string("a"), std::string(55, 'b')}) {
    SCOPED_TRACE(tail.size());
    ListLock a = ListLock::take(dir.file(common + tail));
    ASSERT_EQ(a.state(), State::Held) << a.error();
    ListLock b = ListLock::take(dir.file(common + tail + "x"));
    EXPECT_EQ(b.state(), State::Held) << b.error();
    EXPECT_NE(a.lockPath(), b.lockPath());
    EXPECT_EQ(ListLock::take(dir.file(common + tail)).state(), State::Busy);
  }
  // A name of 200 bytes or fewer keeps its lock file's name.
  EXPECT_EQ(ListLock::take(dir.file(common)).lockPath(), dir.file("." + common + ".orvane-lock"));
}

// A lock file made under a narrow umask is as readable as its list, so a
// group that shares the lists is not locked out after one member's run.
TEST(ListLock, LockFileIsAsReadableAsItsList) {
  test::ScratchDir dir;
  dir.write("shared.txt", "a.test\n");
  ASSERT_EQ(::chmod(dir.file("shared.txt").c_str(), 0664), 0);
  mode_t old = ::umask(077);
  ListLock held = ListLock::take(dir.file("shared.txt"));
  ListLock fresh = ListLock::take(dir.file("new.txt")); // no list yet: as the list will be
  ::umask(old);
  ASSERT_EQ(held.state(), State::Held);
  ASSERT_EQ(fresh.state(), State::Held);
  struct stat st {};
  ASSERT_EQ(::stat(held.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ASSERT_EQ(::stat(fresh.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One left narrow by an earlier run is widened by its owner's next run.
  held = ListLock();
  ASSERT_EQ(::chmod(dir.file(".shared.txt.orvane-lock").c_str(), 0600), 0);
  held = ListLock::take(dir.file("shared.txt"));
  ASSERT_EQ(::stat(held.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// A copy of a directory made with hard links (cp -al, as snapshots are
// made) shares its lock files and lists with the original: runs on the two
// copies must not lock each other out, while two runs on one still do.
TEST(ListLock, HardLinkedCopyOfTheDirectoryIsAListOfItsOwn) {
  test::ScratchDir dir;
  fs::create_directory(dir.file("live"));
  dir.write("live/list.txt", "a.test\n");
  { ListLock first = ListLock::take(dir.file("live/list.txt")); } // leaves its lock file
  fs::create_directory(dir.file("copy"));
  for (const char *name : {"list.txt", ".list.txt.orvane-lock"})
    ASSERT_EQ(::link(dir.file(std::string("live/") + name).c_str(),
                     dir.file(std::string("copy/") + name).c_str()),
              0);
  for (const char *first : {"copy", "live"}) {
    SCOPED_TRACE(std::string(first) + " locked first");
    const char *second = std::string(first) == "copy" ? "live" : "copy";
    ListLock a = ListLock::take(dir.file(std::string(first) + "/list.txt"));
    ASSERT_EQ(a.state(), State::Held) << a.error();
    ListLock b = ListLock::take(dir.file(std::string(second) + "/list.txt"));
    EXPECT_EQ(b.state(), State::Held) << b.error();
    EXPECT_EQ(ListLock::take(dir.file(std::string(first) + "/list.txt")).state(), State::Busy);
    EXPECT_EQ(ListLock::take(dir.file(std::string(second) + "/list.txt")).state(), State::Busy);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("copy/.list.txt.orvane-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  // Nothing else is left behind in either directory.
  for (const char *d : {"live", "copy"}) {
    std::vector<std::string> entries;
    for (const auto &e : fs::directory_iterator(dir.file(d)))
      entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".list.txt.orvane-lock", "list.txt"}));
  }
}

// Once a save has renamed a new file over the list, the lock lets go of the
// old file when asked, so the disk can take it back during a long run; the
// list stays locked by its lock file.
TEST(ListLock, LetsGoOfTheOldFileOnceASaveReplacedIt) {
  test::ScratchDir dir;
  dir.write("list.txt", "a.test\n");
  // This process's descriptors that name the file the list was before the
  // save (the kernel shows a removed file's path with " (deleted)").
  auto heldOldFiles = [] {
    int n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string target = fs::read_symlink(entry.path(), ec).string();
      if (!ec && target.find("list.txt (deleted)") != std::string::npos)
        n++;
    }
    return n;
  };
  ListLock lock = ListLock::take(dir.file("list.txt"));
  ASSERT_EQ(lock.state(), State::Held) << lock.error();
  dir.write("new.txt", "a.test\nb.test\n");
  ASSERT_EQ(::rename(dir.file("new.txt").c_str(), dir.file("list.txt").c_str()), 0);
  EXPECT_EQ(heldOldFiles(), 1) << "the lock held the list's own file";
  lock.releaseListFile();
  EXPECT_EQ(heldOldFiles(), 0);
  EXPECT_EQ(ListLock::take(dir.file("list.txt")).state(), State::Busy);
}

} // namespace
} // namespace orvane
