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

} // namespace
} // namespace orvane
