// A run stopped from outside keeps what it found: the stop signals, the
// second signal, a kill, and the saves as the run goes that bound what a
// kill can lose.

#include "tests/support/fake_resolver.h"
#include "tests/support/run_binary.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::FakeResolver;
using test::Reply;
using test::RunResult;
using Clock = std::chrono::steady_clock;

const std::string kNxTitle = "# Brimwell DNS False Positives (NXDOMAIN)\n";
const std::string kValidTitle = "# Brimwell DNS Valid Domains (A record confirmed)\n";

// A list as the run writes it, read strictly: Whole only when it is the
// title, the count line and that many names in ascending order, nothing
// else. A save cut short anywhere fails this.
struct List {
  bool Whole = false;
  std::set<std::string> Names;
};

List parseList(const std::string &bytes, const std::string &title) {
  List out;
  if (!bytes.starts_with(title) || bytes.empty() || bytes.back() != '\n')
    return out;
  std::istringstream lines(bytes.substr(title.size()));
  std::string line;
  if (!std::getline(lines, line) || !line.starts_with("# Total: "))
    return out;
  std::size_t count = std::stoul(line.substr(9));
  std::string last;
  while (std::getline(lines, line)) {
    if (line.empty() || (!out.Names.empty() && line <= last))
      return out;
    out.Names.insert(line);
    last = line;
  }
  out.Whole = out.Names.size() == count;
  return out;
}

// "g1000.test" ... are gone (NXDOMAIN), "l1000.test" ... live.
std::string names(int each) {
  std::string out;
  for (int i = 0; i < each; i++)
    out += "g" + std::to_string(1000 + i) + ".test\nl" + std::to_string(1000 + i) + ".test\n";
  return out;
}

// Answers by the first letter, `delayMs` later.
void answerByName(FakeResolver &r, int delayMs) {
  r.defaultReply([delayMs](const test::Query &q) {
    Reply verdict = q.Name.starts_with("g") ? Reply::nxdomain() : Reply::a();
    return delayMs > 0 ? Reply::delayed(delayMs, verdict) : verdict;
  });
}

std::string signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// A save's new file beside its list (not the lock file kept there).
bool isSaveFile(const fs::path &path) {
  std::string name = path.filename().string();
  return name.find(".orvane-") != std::string::npos && !name.ends_with(".orvane-lock");
}

// While it lives, ASan's leak check is off for the programs started:
// strace's ptrace keeps LeakSanitizer from reading their threads. Restored
// however the test ends, an early ASSERT included.
class NoLeakCheckUnderStrace {
public:
  NoLeakCheckUnderStrace() {
    if (const char *v = std::getenv("ASAN_OPTIONS"); v != nullptr)
      kept_ = v;
    std::string with = kept_.value_or("");
    ::setenv("ASAN_OPTIONS", (with + (with.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  }
  ~NoLeakCheckUnderStrace() {
    if (kept_)
      ::setenv("ASAN_OPTIONS", kept_->c_str(), 1);
    else
      ::unsetenv("ASAN_OPTIONS");
  }
  NoLeakCheckUnderStrace(const NoLeakCheckUnderStrace &) = delete;
  NoLeakCheckUnderStrace &operator=(const NoLeakCheckUnderStrace &) = delete;

private:
  std::optional<std::string> kept_;
};

class Stop : public ::testing::Test {
protected:
  // A run in the background, and its process once it has started.
  struct Running {
    std::thread Thread;
    RunResult Result;
    pid_t Pid = -1;
    Clock::time_point Ended;
  };

  void start(Running &run, const std::string &program, std::vector<std::string> argv) {
    run.Thread = std::thread([this, &run, program, argv] {
      run.Result = test::runBinary(program, argv, dir_.string(), 120);
      run.Ended = Clock::now();
    });
  }

  // The process of `exe` working in the scratch directory, once it runs.
  pid_t find(const std::string &exe) const {
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      for (const auto &e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) == fs::path(exe) &&
            fs::read_symlink(e.path() / "cwd", ec) == dir_)
          return static_cast<pid_t>(std::stoi(e.path().filename().string()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  // Waits for a save's new file beside the lists; true when one appeared.
  bool waitForSaveFile(std::chrono::seconds limit) const {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      for (const auto &e : fs::directory_iterator(dir_))
        if (isSaveFile(e.path()))
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::vector<std::string> orvaneArgs(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {"orvane",    "-input",        "in.txt",    "-output-fp",
                                     "nx.txt",    "-output-valid", "valid.txt", "-resolvers",
                                     "127.0.0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // The run that saves during the run every `everyMs` (0: every batch).
  std::vector<std::string> savingOftenArgs(int everyMs, int timeout, int workers,
                                           int batch) const {
    return {"run_saving_often", std::to_string(everyMs), "in.txt",  "nx.txt", "valid.txt",
            "127.0.0.2",        std::to_string(timeout), std::to_string(workers),
            std::to_string(batch)};
  }

  // Both lists, whole, each holding its old name and only names of its
  // own kind; the names the run added, both lists together.
  std::set<std::string> checkLists() const {
    List nx = parseList(scratch_.read("nx.txt"), kNxTitle);
    List valid = parseList(scratch_.read("valid.txt"), kValidTitle);
    EXPECT_TRUE(nx.Whole) << scratch_.read("nx.txt");
    EXPECT_TRUE(valid.Whole) << scratch_.read("valid.txt");
    EXPECT_EQ(nx.Names.count("old-nx.test"), 1u);
    EXPECT_EQ(valid.Names.count("old-valid.test"), 1u);
    std::set<std::string> added;
    for (const std::string &n : nx.Names)
      if (n != "old-nx.test") {
        EXPECT_TRUE(n.starts_with("g")) << n;
        added.insert(n);
      }
    for (const std::string &n : valid.Names)
      if (n != "old-valid.test") {
        EXPECT_TRUE(n.starts_with("l")) << n;
        added.insert(n);
      }
    return added;
  }

  void writeOldLists() const {
    scratch_.write("nx.txt", kNxTitle + "# Total: 1\nold-nx.test\n");
    scratch_.write("valid.txt", kValidTitle + "# Total: 1\nold-valid.test\n");
  }

  test::ScratchDir scratch_;
  const fs::path dir_{scratch_.path()};
};

std::set<std::string> queried(const FakeResolver &r) {
  std::set<std::string> out;
  for (std::string n : r.names()) {
    n.pop_back(); // the final "."
    out.insert(n);
  }
  return out;
}

// How many names the "Done" line counts.
int doneTotal(const std::string &out) {
  std::size_t at = out.find("Done: ");
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + 6));
}

// The first signal while checks run: no name is started after it, the
// checks in flight end with their verdicts, both lists keep what was found,
// and the next run checks exactly the rest.
TEST_F(Stop, SignalWhileChecksRunKeepsWhatWasFound) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalName(sig));
    FakeResolver r("127.0.0.2");
    answerByName(r, 100);
    scratch_.write("in.txt", names(1000));
    writeOldLists();
    Running run;
    start(run, ORVANE_BINARY, orvaneArgs({"-timeout", "2", "-workers", "50", "-batch", "500"}));
    pid_t pid = find(ORVANE_BINARY);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(r.waitForQueries(300, std::chrono::seconds(30)));
    // Twice at once, as timeout(1) sends it (to the process, then to its
    // group): one stop, not a second one that drops the checks in flight.
    ::kill(pid, sig);
    ::kill(pid, sig);
    Clock::time_point sent = Clock::now();
    run.Thread.join();
    const RunResult &res = run.Result;
    // Within the checks' timeout and some room for a slow machine.
    EXPECT_LT(run.Ended - sent, std::chrono::seconds(2 + 3));
    EXPECT_EQ(res.ExitStatus, 128 + sig) << res.Err;
    int total = doneTotal(res.Out);
    ASSERT_GT(total, 0) << res.Out;
    EXPECT_LT(total, 2000);
    EXPECT_NE(res.Err.find("note: stopped by " + signalName(sig) + ": " +
                           std::to_string(2000 - total) +
                           " names were not started; the next run checks them\n"),
              std::string::npos)
        << res.Err;
    // Every name asked got its verdict, and is listed.
    std::set<std::string> added = checkLists();
    EXPECT_EQ(added, queried(r));
    EXPECT_EQ(added.size(), static_cast<std::size_t>(total));

    r.clear();
    RunResult next = test::runBinary(ORVANE_BINARY, orvaneArgs({"-timeout", "2"}), dir_.string());
    ASSERT_EQ(next.ExitStatus, 0) << next.Err;
    std::set<std::string> rest = queried(r);
    EXPECT_EQ(rest.size(), static_cast<std::size_t>(2000 - total));
    for (const std::string &n : rest)
      EXPECT_EQ(added.count(n), 0u) << n;
    EXPECT_EQ(checkLists().size(), 2000u);
  }
}

// With every flush of a list held up, a signal is sure to come during a
// save: the save ends whole, and then the run ends, starting no further
// batch (during a save as the run goes) or having checked everything
// (during the last save).
TEST_F(Stop, SignalDuringASaveTakesEffectOnceItHasEnded) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace";
  NoLeakCheckUnderStrace noLeakCheck;
  for (bool last : {false, true}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(signalName(sig) + (last ? " during the last save" : " during a save"));
      FakeResolver r("127.0.0.2");
      answerByName(r, 0);
      scratch_.write("in.txt", names(500));
      writeOldLists();
      // Saving at every batch's end, or (the product's minute) only at the end.
      std::vector<std::string> argv = {"strace", "-f", "-qq", "--seccomp-bpf",
                                       "-e",     "trace=fdatasync",
                                       "-e",     "inject=fdatasync:delay_enter=700000",
                                       "-o",     "/dev/null"};
      std::string exe = last ? ORVANE_BINARY : ORVANE_SAVING_OFTEN;
      std::vector<std::string> run_args =
          last ? orvaneArgs({"-timeout", "2", "-batch", "100"}) : savingOftenArgs(0, 2, 50, 100);
      argv.push_back(exe);
      argv.insert(argv.end(), run_args.begin() + 1, run_args.end());
      Running run;
      start(run, "/usr/bin/strace", argv);
      pid_t pid = find(exe);
      ASSERT_GT(pid, 0);
      // Not the path check's own trial file, made before the run begins.
      ASSERT_TRUE(r.waitForQueries(last ? 1000 : 1, std::chrono::seconds(60)));
      ASSERT_TRUE(waitForSaveFile(std::chrono::seconds(60)));
      ::kill(pid, sig);
      run.Thread.join();
      const RunResult &res = run.Result;
      EXPECT_EQ(res.ExitStatus, 128 + sig) << res.Err;
      int total = doneTotal(res.Out);
      std::set<std::string> added = checkLists();
      EXPECT_EQ(added.size(), static_cast<std::size_t>(total));
      EXPECT_EQ(added, queried(r));
      if (last) {
        EXPECT_EQ(total, 1000);
        EXPECT_NE(res.Err.find("note: stopped by " + signalName(sig) +
                               " as the run ended; both lists were saved first\n"),
                  std::string::npos)
            << res.Err;
      } else {
        // Whole batches only: none began after the save.
        EXPECT_GT(total, 0);
        EXPECT_LT(total, 1000);
        EXPECT_EQ(total % 100, 0);
        EXPECT_NE(res.Err.find("note: stopped by " + signalName(sig) + ": "), std::string::npos)
            << res.Err;
      }
      for (const auto &e : fs::directory_iterator(dir_))
        EXPECT_FALSE(isSaveFile(e.path())) << e.path();
    }
  }
}

// A second signal stops the wait for checks that would take their whole
// timeout: what was found is saved at once.
TEST_F(Stop, SecondSignalDropsTheChecksInFlight) {
  FakeResolver r("127.0.0.2");
  r.defaultReply([](const test::Query &q) {
    // Every third name is never answered.
    return q.Name.ends_with("0.test.") || q.Name.ends_with("3.test.") ||
                   q.Name.ends_with("6.test.")
               ? Reply::silent()
               : q.Name.starts_with("g") ? Reply::nxdomain() : Reply::a();
  });
  scratch_.write("in.txt", names(1000));
  writeOldLists();
  Running run;
  start(run, ORVANE_BINARY, orvaneArgs({"-timeout", "30", "-workers", "100"}));
  pid_t pid = find(ORVANE_BINARY);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(r.waitForQueries(200, std::chrono::seconds(30)));
  ::kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGINT);
  Clock::time_point sent = Clock::now();
  run.Thread.join();
  const RunResult &res = run.Result;
  EXPECT_LT(run.Ended - sent, std::chrono::seconds(3));
  EXPECT_EQ(res.ExitStatus, 130) << res.Err;
  EXPECT_NE(res.Err.find("note: stopped by SIGINT, then by SIGINT: the checks still in flight "
                         "were dropped"),
            std::string::npos)
      << res.Err;
  std::set<std::string> added = checkLists();
  std::set<std::string> asked = queried(r);
  std::size_t answered = 0;
  for (const std::string &n : asked)
    if (!(n.ends_with("0.test") || n.ends_with("3.test") || n.ends_with("6.test"))) {
      answered++;
      EXPECT_EQ(added.count(n), 1u) << n;
    }
  EXPECT_EQ(added.size(), answered);
}

// A kill after a save as the run goes leaves the lists as that save wrote
// them, or as a later one did: never fewer names.
TEST_F(Stop, KillAfterASaveAsTheRunGoesKeepsWhatItSaved) {
  FakeResolver r("127.0.0.2");
  answerByName(r, 20);
  scratch_.write("in.txt", names(2000));
  writeOldLists();
  const std::string oldNx = scratch_.read("nx.txt");
  Running run;
  start(run, ORVANE_SAVING_OFTEN, savingOftenArgs(0, 2, 20, 50));
  pid_t pid = find(ORVANE_SAVING_OFTEN);
  ASSERT_GT(pid, 0);
  std::string saved;
  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until && (saved = scratch_.read("nx.txt")) == oldNx;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGKILL);
  run.Thread.join();
  EXPECT_EQ(run.Result.Signal, SIGKILL);
  List before = parseList(saved, kNxTitle);
  ASSERT_TRUE(before.Whole) << saved;
  ASSERT_GT(before.Names.size(), 1u);
  std::set<std::string> added = checkLists();
  for (const std::string &n : before.Names)
    EXPECT_TRUE(n == "old-nx.test" || added.count(n) == 1) << n;
  EXPECT_LT(added.size(), 4000u);
}

// A run that finds nothing new rewrites neither list, during the run or at
// its end; one that adds only to one list rewrites only that one.
TEST_F(Stop, SavesAsTheRunGoesRewriteOnlyWhatChanged) {
  for (bool anyValid : {false, true}) {
    SCOPED_TRACE(anyValid ? "valid names found" : "nothing found");
    FakeResolver r("127.0.0.2");
    r.defaultReply([anyValid](const test::Query &q) {
      return anyValid && q.Name.starts_with("l") ? Reply::delayed(5, Reply::a())
                                                 : Reply::delayed(5, Reply::servfail());
    });
    scratch_.write("in.txt", names(300));
    writeOldLists();
    struct stat nxBefore {}, validBefore {};
    ASSERT_EQ(::stat(scratch_.file("nx.txt").c_str(), &nxBefore), 0);
    ASSERT_EQ(::stat(scratch_.file("valid.txt").c_str(), &validBefore), 0);
    RunResult res =
        test::runBinary(ORVANE_SAVING_OFTEN, savingOftenArgs(0, 2, 20, 30), dir_.string());
    ASSERT_EQ(res.ExitStatus, 0) << res.Err;
    struct stat nxAfter {}, validAfter {};
    ASSERT_EQ(::stat(scratch_.file("nx.txt").c_str(), &nxAfter), 0);
    ASSERT_EQ(::stat(scratch_.file("valid.txt").c_str(), &validAfter), 0);
    // A save renames a new file over the list; once the run lets go of the
    // old one its inode number may come back for a later save's file, so
    // the change time tells a rewrite too.
    auto same = [](const struct stat &a, const struct stat &b) {
      return a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
             a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    EXPECT_TRUE(same(nxAfter, nxBefore));
    EXPECT_EQ(same(validAfter, validBefore), !anyValid);
    EXPECT_EQ(checkLists().size(), anyValid ? 300u : 0u);
  }
}

// A run killed at any system call of any of its saves, those as the run
// goes included, leaves each list old or whole.
TEST_F(Stop, KillAtAnyStepOfTheSavesAsTheRunGoesLeavesEachListOldOrWhole) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace";
  NoLeakCheckUnderStrace noLeakCheck;
  FakeResolver r("127.0.0.2");
  answerByName(r, 0);
  scratch_.write("in.txt", names(40));
  // As a hand or another tool left them: not as the run writes them.
  const std::string oldNx = "old-nx.test\r\n", oldValid = "old-valid.test\r\n";
  // How many names a list held, by kill; a list must never lose one.
  std::set<std::size_t> sizes;
  int kills = 0;
  for (const char *call : {"openat", "write", "fdatasync", "rename", "fsync", "close"}) {
    for (int n = 1; n < 400; n++) {
      scratch_.write("nx.txt", oldNx);
      scratch_.write("valid.txt", oldValid);
      std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                       std::string("inject=") + call +
                                           ":signal=KILL:when=" + std::to_string(n),
                                       ORVANE_SAVING_OFTEN};
      std::vector<std::string> runArgs = savingOftenArgs(0, 2, 10, 10);
      argv.insert(argv.end(), runArgs.begin() + 1, runArgs.end());
      RunResult res = test::runBinary("/usr/bin/strace", argv, dir_.string(), 60);
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      for (auto [file, old, title] : {std::tuple{"nx.txt", oldNx, kNxTitle},
                                      std::tuple{"valid.txt", oldValid, kValidTitle}}) {
        std::string bytes = scratch_.read(file);
        if (bytes == old)
          continue;
        List list = parseList(bytes, title);
        EXPECT_TRUE(list.Whole) << bytes;
        EXPECT_EQ(list.Names.count(std::string(file) == "nx.txt" ? "old-nx.test"
                                                                 : "old-valid.test"),
                  1u);
        sizes.insert(list.Names.size());
      }
      if (res.ExitStatus == 0) // fewer such calls than n: all were tried
        break;
      kills++;
    }
  }
  // Kills fell between saves as the run goes: lists of 1 + 10k/2 names
  // for several k, besides the whole list of 41.
  EXPECT_GT(kills, 20);
  EXPECT_GE(sizes.size(), 3u) << kills << " kills";
  EXPECT_EQ(sizes.count(41u), 1u);
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// A list the save could not replace is refused before the first query,
// not after the run: a file bind-mounted in place of the list (as
// `docker run -v host/fp.txt:/data/fp.txt` does), and an append-only list
// or directory, which would also keep the save's new file.
TEST_F(Stop, ListsTheSaveCannotReplaceAreRefusedBeforeTheFirstQuery) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  scratch_.write("in.txt", "a.test\n");
  scratch_.write("host.txt", "old.test\n");
  scratch_.write("nx.txt", "");
  std::string orvane = ORVANE_BINARY;
  RunResult res = test::runBinary(
      "/usr/bin/unshare",
      {"unshare", "-rm", "sh", "-c",
       "mount --bind host.txt nx.txt || exit 99; exec " + orvane +
           " -input in.txt -output-fp nx.txt -output-valid valid.txt -resolvers 127.0.0.2"},
      dir_.string());
  if (res.ExitStatus == 99)
    GTEST_SKIP() << "cannot bind-mount here: " << res.Err;
  EXPECT_EQ(res.ExitStatus, 2) << res.Err;
  EXPECT_TRUE(res.Err.starts_with("write nx.txt: device or resource busy (the list is a mount "
                                  "point"))
      << res.Err;
  EXPECT_NE(res.Err.find("mount the directory that holds it instead"), std::string::npos);
  EXPECT_EQ(r.queryCount(), 0u);
  EXPECT_EQ(scratch_.read("host.txt"), "old.test\n");

  // chattr needs a capability a user namespace does not give.
  fs::create_directory(dir_ / "sub");
  for (const char *what : {"sub/nx.txt", "sub"}) {
    SCOPED_TRACE(what);
    scratch_.write("sub/nx.txt", "old.test\n");
    RunResult set = test::runBinary("/usr/bin/chattr", {"chattr", "+a", what}, dir_.string());
    if (set.ExitStatus != 0) {
      std::cout << "skipped append-only " << what << ": " << set.Err;
      continue;
    }
    RunResult ran = test::runBinary(ORVANE_BINARY,
                                    {"orvane", "-input", "in.txt", "-output-fp", "sub/nx.txt",
                                     "-output-valid", "valid.txt", "-resolvers", "127.0.0.2"},
                                    dir_.string());
    test::runBinary("/usr/bin/chattr", {"chattr", "-a", what}, dir_.string());
    EXPECT_EQ(ran.ExitStatus, 2) << ran.Err;
    EXPECT_NE(ran.Err.find("append-only (chattr +a)"), std::string::npos) << ran.Err;
    EXPECT_EQ(r.queryCount(), 0u);
    for (const auto &e : fs::directory_iterator(dir_ / "sub"))
      EXPECT_FALSE(isSaveFile(e.path())) << e.path();
  }
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// A small file system of its own in the scratch directory, gone with the
// fixture; mounted() is false where this process may not mount.
class SmallDisk : public Stop {
protected:
  void SetUp() override {
    fs::create_directory(dir_ / "small");
    mounted_ = ::mount("none", (dir_ / "small").c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  void TearDown() override {
    if (mounted_)
      ::umount2((dir_ / "small").c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

// A list of about `bytes` bytes as the run writes it, names "nNNNNNN.test".
std::string listOf(const std::string &title, std::size_t bytes) {
  std::string names;
  std::size_t count = 0;
  for (; names.size() < bytes; count++)
    names += "n" + std::to_string(1000000 + count) + ".test\n";
  return title + "# Total: " + std::to_string(count) + "\n" + names;
}

// A disk too full for a save's new copy of a list is refused before the
// first query; one where it is tight is warned of, and the run goes on.
TEST_F(SmallDisk, TooLittleRoomForTheSaveIsRefusedOrWarnedOfBeforeTheFirstQuery) {
  if (!mounted_)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const struct Case {
    const char *what;
    std::size_t nxBytes, validBytes; // 0: no such list
    int status;
    const char *line; // the line on standard error, up to its list
  } cases[] = {
      {"a list larger than the room left", 700000, 0, 2, "error: small/nx.txt: "},
      {"the two lists together", 300000, 400000, 2, "error: small/valid.txt: "},
      {"a list half the room", 350000, 0, 0, "warning: small/nx.txt: "},
      {"small lists", 2000, 2000, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::nxdomain());
    scratch_.write("in.txt", "a.test\n");
    fs::remove(dir_ / "small/nx.txt");
    fs::remove(dir_ / "small/valid.txt");
    if (c.nxBytes > 0)
      scratch_.write("small/nx.txt", listOf(kNxTitle, c.nxBytes));
    if (c.validBytes > 0)
      scratch_.write("small/valid.txt", listOf(kValidTitle, c.validBytes));
    const std::string nxBefore = c.nxBytes > 0 ? scratch_.read("small/nx.txt") : "";
    const std::size_t validSize = c.validBytes > 0 ? scratch_.read("small/valid.txt").size() : 0;
    RunResult res = test::runBinary(ORVANE_BINARY,
                                    {"orvane", "-input", "in.txt", "-output-fp", "small/nx.txt",
                                     "-output-valid", "small/valid.txt", "-resolvers",
                                     "127.0.0.2", "-timeout", "2"},
                                    dir_.string());
    EXPECT_EQ(res.ExitStatus, c.status) << res.Err;
    if (c.line == nullptr) {
      EXPECT_EQ(res.Err, "");
    } else {
      // One line, naming the list, the free space and the list's size.
      EXPECT_TRUE(res.Err.starts_with(c.line)) << res.Err;
      EXPECT_EQ(std::count(res.Err.begin(), res.Err.end(), '\n'), 1) << res.Err;
      EXPECT_NE(res.Err.find(" bytes free"), std::string::npos) << res.Err;
      bool valid = std::string_view(c.line).find("valid") != std::string_view::npos;
      EXPECT_NE(res.Err.find("(" + std::to_string(valid ? validSize : nxBefore.size()) +
                             " bytes now"),
                std::string::npos)
          << res.Err;
    }
    if (c.status == 2) {
      EXPECT_EQ(r.queryCount(), 0u);
      EXPECT_EQ(res.Out, "");
      EXPECT_EQ(scratch_.read("small/nx.txt"), nxBefore);
    } else {
      EXPECT_EQ(parseList(scratch_.read("small/nx.txt"), kNxTitle).Names.count("a.test"), 1u);
    }
    for (const auto &e : fs::directory_iterator(dir_ / "small"))
      EXPECT_FALSE(isSaveFile(e.path())) << e.path();
  }
}

// A save that fails leaves no new file behind: the disk filled during the
// run (no space left), or the directory made append-only during the run.
TEST_F(SmallDisk, AFailedSaveLeavesNoNewFileBehind) {
  if (!mounted_)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  for (bool appendOnly : {false, true}) {
    SCOPED_TRACE(appendOnly ? "append-only directory" : "full disk");
    FakeResolver r("127.0.0.2");
    answerByName(r, 200);
    scratch_.write("in.txt", names(100));
    fs::remove(dir_ / "small/fill");
    scratch_.write("small/nx.txt", listOf(kNxTitle, 20000));
    scratch_.write("small/valid.txt", kValidTitle + "# Total: 0\n");
    const std::string nxBefore = scratch_.read("small/nx.txt");
    Running run;
    start(run, ORVANE_BINARY,
          {"orvane", "-input", "in.txt", "-output-fp", "small/nx.txt", "-output-valid",
           "small/valid.txt", "-resolvers", "127.0.0.2", "-timeout", "2", "-workers", "10"});
    ASSERT_TRUE(r.waitForQueries(1, std::chrono::seconds(30)));
    bool made = true;
    if (appendOnly) {
      made = test::runBinary("/usr/bin/chattr", {"chattr", "+a", "small"}, dir_.string())
                 .ExitStatus == 0;
    } else {
      // Everything the file system has left, to the last byte.
      int fd = ::open((dir_ / "small/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      std::string block(4096, 'x');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
      }
      if (fd >= 0)
        ::close(fd);
    }
    run.Thread.join();
    if (appendOnly)
      test::runBinary("/usr/bin/chattr", {"chattr", "-a", "small"}, dir_.string());
    if (!made) {
      std::cout << "skipped the append-only directory: chattr failed\n";
      continue;
    }
    const RunResult &res = run.Result;
    EXPECT_EQ(res.ExitStatus, 2) << res.Err;
    EXPECT_NE(res.Err.find(appendOnly ? "write small/nx.txt: operation not permitted"
                                      : "write small/nx.txt: no space left on device"),
              std::string::npos)
        << res.Err;
    EXPECT_EQ(scratch_.read("small/nx.txt"), nxBefore);
    for (const auto &e : fs::directory_iterator(dir_ / "small"))
      EXPECT_FALSE(isSaveFile(e.path())) << e.path();
    fs::remove(dir_ / "small/fill");
  }
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

// A line another program appends to a result list during the run is kept
// by the saves, those as the run goes and the last one, with a note.
TEST_F(Stop, ALineAppendedDuringTheRunIsKeptByTheSave) {
  for (bool often : {true, false}) {
    SCOPED_TRACE(often ? "saves as the run goes" : "the last save");
    FakeResolver r("127.0.0.2");
    answerByName(r, 100);
    scratch_.write("in.txt", names(200));
    writeOldLists();
    Running run;
    if (often)
      start(run, ORVANE_SAVING_OFTEN, savingOftenArgs(0, 2, 10, 50));
    else
      start(run, ORVANE_BINARY, orvaneArgs({"-timeout", "2", "-workers", "10"}));
    ASSERT_TRUE(r.waitForQueries(often ? 120 : 20, std::chrono::seconds(30)));
    {
      // As `echo name >> list` does: one write at the end of the file. The
      // second name is one the run finds too, near its end: listed once.
      int fd = ::open(scratch_.file("nx.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "appended.test\ng1199.test\n", 25), 25);
      ::close(fd);
    }
    run.Thread.join();
    const RunResult &res = run.Result;
    ASSERT_EQ(res.ExitStatus, 0) << res.Err;
    List nx = parseList(scratch_.read("nx.txt"), kNxTitle);
    EXPECT_TRUE(nx.Whole) << scratch_.read("nx.txt");
    EXPECT_EQ(nx.Names.count("appended.test"), 1u);
    nx.Names.erase("appended.test");
    scratch_.write("nx.txt", kNxTitle + "# Total: " + std::to_string(nx.Names.size()) + "\n" +
                                 [&nx] {
                                   std::string s;
                                   for (const std::string &n : nx.Names)
                                     s += n + "\n";
                                   return s;
                                 }());
    // Every name of the run is there besides it, and the old ones.
    EXPECT_EQ(checkLists().size(), 400u);
    std::string note = "note: nx.txt was changed by another program during the run; the save "
                       "keeps the ";
    std::size_t at = res.Err.find(note);
    EXPECT_NE(at, std::string::npos) << res.Err;
    EXPECT_EQ(res.Err.find(note, at + 1), std::string::npos) << res.Err;
    EXPECT_EQ(res.Err.find("valid.txt"), std::string::npos) << res.Err;
  }
}

} // namespace
} // namespace orvane
