// Whole runs of the built binary against scripted resolvers: the filter,
// batches and their barrier, the window, the report lines, the rate-limit
// watch, merging, and what is left on disk when things go wrong.

#include "lists/list_lock.h"
#include "resolve/engine_pool.h"
#include "tests/support/engine_runs.h"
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
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::FakeResolver;
using test::Reply;
using test::RunResult;

const std::string kNxTitle = "# Brimwell DNS False Positives (NXDOMAIN)\n";
const std::string kValidTitle = "# Brimwell DNS Valid Domains (A record confirmed)\n";

class Batch : public ::testing::Test {
protected:
  void write(const std::string &name, const std::string &bytes) const {
    scratch_.write(name, bytes);
  }
  std::string read(const std::string &name) const { return scratch_.read(name); }
  RunResult run(std::vector<std::string> extra, int timeoutSeconds = 120) {
    std::vector<std::string> argv = {"orvane",    "-input",        "in.txt",    "-output-fp",
                                     "nx.txt",    "-output-valid", "valid.txt", "-resolvers",
                                     "127.0.0.2", "-timeout",      "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::runBinary(ORVANE_BINARY, argv, dir_.string(), timeoutSeconds);
  }
  // The same run on the first `cpus` CPUs, which the engine count follows.
  RunResult runOnCpus(int cpus, std::vector<std::string> extra, int timeoutSeconds = 120) {
    std::vector<std::string> argv = {"taskset",     "-c",         "0-" + std::to_string(cpus - 1),
                                     ORVANE_BINARY, "-input",     "in.txt",
                                     "-output-fp",  "nx.txt",     "-output-valid",
                                     "valid.txt",   "-resolvers", "127.0.0.2",
                                     "-timeout",    "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::runBinary("/usr/bin/taskset", argv, dir_.string(), timeoutSeconds);
  }
  // CPUs this test may run on, at most `most`.
  static int cpusHere(int most) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      return 1;
    return std::min(CPU_COUNT(&set), most);
  }
  // The same run under a limit set as the user's shell sets it: `ulimit -n`
  // (open files, soft and hard) or `ulimit -v` (address space, in KiB).
  RunResult runUnderUlimit(const std::string &ulimit, long value, const std::string &input,
                           std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     "ulimit " + ulimit + " " + std::to_string(value) +
                                         " && exec \"$0\" \"$@\"",
                                     ORVANE_BINARY,
                                     "-input",
                                     input,
                                     "-output-fp",
                                     "nx.txt",
                                     "-output-valid",
                                     "valid.txt",
                                     "-resolvers",
                                     "127.0.0.2",
                                     "-timeout",
                                     "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::runBinary("/bin/sh", argv, dir_.string());
  }
  RunResult runWithFileLimit(int limit, std::vector<std::string> extra) {
    return runUnderUlimit("-n", limit, "in.txt", std::move(extra));
  }
  RunResult runWithMemoryLimit(long kib, const std::string &input) {
    return runUnderUlimit("-v", kib, input);
  }

  test::ScratchDir scratch_;
  const fs::path dir_{scratch_.path()};
};

// The sanitizers reserve terabytes of address space for their shadow
// memory, so no limit on it leaves them room to start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string numbered(int n, const char *suffix = ".test") {
  std::string out;
  for (int i = 0; i < n; i++)
    out += "n" + std::to_string(100000 + i) + suffix + "\n";
  return out;
}

// The summary line with its timing fields masked.
std::string summaryOf(const std::string &out) {
  std::smatch m;
  static const std::regex line(R"(Done: (\d+) checked in \d+\.\ds \(\d+/s\), (.*)\n)");
  if (!std::regex_search(out, m, line))
    return "no summary in: " + out;
  return m[1].str() + " " + m[2].str();
}

TEST_F(Batch, FiltersKnownAndWildcardNamesThenMergesSorted) {
  FakeResolver r("127.0.0.2", {{"gone.test", Reply::nxdomain()},
                               {"Live.test", Reply::a()},
                               {"*", Reply::a()},
                               {"a*.b", Reply::nxdomain()},
                               {"flaky.test", Reply::servfail()}});
  write("in.txt", "gone.test\nLive.test\nold-nx.test\nold-valid.test\n*.wild.test\n"
                  "*.listed.test\n*\na*.b\nflaky.test\nlive.test\n");
  write("nx.txt", kNxTitle + "# Total: 2\n*.listed.test\nold-nx.test\n");
  write("valid.txt", "old-valid.test\n");
  r.setReply("live.test", Reply::refused()); // case matters: not the known Live.test

  RunResult first = run({});
  ASSERT_EQ(first.ExitStatus, 0) << first.Err;
  EXPECT_NE(first.Out.find("Loaded 10 domains from in.txt\n"), std::string::npos) << first.Out;
  EXPECT_NE(first.Out.find("To check: 6 (skipped 3 known, 1 wildcards)\n"), std::string::npos)
      << first.Out;
  EXPECT_EQ(summaryOf(first.Out), "6 nxdomain=2 valid=2 errors=2");
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 4\n*.listed.test\na*.b\ngone.test\nold-nx.test\n");
  EXPECT_EQ(read("valid.txt"), kValidTitle + "# Total: 3\n*\nLive.test\nold-valid.test\n");

  // The next run skips what is listed and asks again about the errors.
  r.clear();
  RunResult second = run({});
  ASSERT_EQ(second.ExitStatus, 0) << second.Err;
  EXPECT_NE(second.Out.find("To check: 2 (skipped 7 known, 1 wildcards)\n"), std::string::npos)
      << second.Out;
  EXPECT_EQ(r.names(), (std::vector<std::string>{"flaky.test.", "live.test."}));
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 4\n*.listed.test\na*.b\ngone.test\nold-nx.test\n");
}

// From 100,000 names the filter walks the two halves of the input on two
// threads, each with lookups of its own: names unknown at the ends and on
// both sides of the middle must all be asked, in byte order, and every known
// one skipped, with the files in byte order and out of it.
TEST_F(Batch, TheFilterSplitAtTheMiddleMissesNothing) {
  constexpr int kNames = 120000;
  std::string in, nx, valid;
  std::vector<std::string> unknown;
  for (int i = 0; i < kNames; i++) {
    std::string name = "n" + std::to_string(100000 + i) + ".test";
    in += name + "\n";
    bool asked =
        i < 2 || i >= kNames - 2 || (i >= kNames / 2 - 3 && i < kNames / 2 + 3) || i % 9973 == 0;
    if (asked)
      unknown.push_back(name + ".");
    else
      (i % 2 == 0 ? nx : valid) += name + "\n";
  }
  std::sort(unknown.begin(), unknown.end());
  for (bool listsInOrder : {true, false}) {
    SCOPED_TRACE(listsInOrder ? "files in byte order" : "files out of order");
    FakeResolver r("127.0.0.2", {});
    r.defaultReply(Reply::nxdomain());
    // Out of order: the first name moved to the end.
    auto order = [&](const std::string &body) {
      if (listsInOrder)
        return body;
      std::size_t first = body.find('\n') + 1;
      return body.substr(first) + body.substr(0, first);
    };
    write("in.txt", order(in));
    write("nx.txt", order(nx));
    write("valid.txt", order(valid));
    RunResult res = run({});
    ASSERT_EQ(res.ExitStatus, 0) << res.Err;
    std::string known = std::to_string(kNames - static_cast<int>(unknown.size()));
    EXPECT_NE(res.Out.find("To check: " + std::to_string(unknown.size()) + " (skipped " + known +
                           " known, 0 wildcards)\n"),
              std::string::npos)
        << res.Out;
    std::vector<std::string> asked = r.names(); // two engines ask in turn
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, unknown);
  }
}

TEST_F(Batch, NothingToCheckStillRewritesBothLists) {
  write("in.txt", "a.test\n*.b.test\n");
  write("nx.txt", "a.test\n");
  RunResult res = run({});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_NE(res.Out.find("To check: 0 (skipped 1 known, 1 wildcards)\n"
                         "Done: 0 checked in 0.0s (0/s), nxdomain=0 valid=0 errors=0\n"),
            std::string::npos)
      << res.Out;
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\na.test\n");
  EXPECT_EQ(read("valid.txt"), kValidTitle + "# Total: 0\n");
}

// A repeated run that adds nothing to a list saved by an earlier run leaves
// that file alone (the same bytes would be written and flushed); a list
// that gains names, or is not yet in the written form, is saved.
TEST_F(Batch, ListsThatWouldNotChangeAreNotRewritten) {
  FakeResolver r("127.0.0.2", {{"gone.test", Reply::nxdomain()}});
  write("in.txt", "gone.test\nold.test\n");
  const std::string valid = kValidTitle + "# Total: 1\nold.test\n";
  write("valid.txt", valid);
  auto inodeOf = [this](const char *name) {
    struct stat st {};
    return ::stat((dir_ / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ino_t validInode = inodeOf("valid.txt");
  RunResult res = run({});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\ngone.test\n");
  EXPECT_EQ(read("valid.txt"), valid);
  EXPECT_EQ(inodeOf("valid.txt"), validInode);

  // Under another title the list is saved again, with the right one.
  write("valid.txt", "# Some other list\n# Total: 1\nold.test\n");
  validInode = inodeOf("valid.txt");
  ino_t nxInode = inodeOf("nx.txt");
  res = run({});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(read("valid.txt"), valid);
  EXPECT_NE(inodeOf("valid.txt"), validInode);
  EXPECT_EQ(inodeOf("nx.txt"), nxInode);
}

TEST_F(Batch, OneWorkerChecksInByteOrder) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "b.test\nB.test\na.test\nab.test\n-x.test\n");
  RunResult res = run({"-workers", "1"});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(r.names(),
            (std::vector<std::string>{"-x.test.", "B.test.", "a.test.", "ab.test.", "b.test."}));
}

TEST_F(Batch, WindowAndBarrierBoundTheChecksInFlight) {
  const struct {
    const char *label;
    std::vector<std::string> options;
    int names;
    int mostInFlight;
  } cases[] = {
      {"workers bound the window", {"-workers", "4"}, 40, 4},
      // Batches of 3 with room for 10: the barrier keeps batches apart.
      {"the barrier", {"-workers", "10", "-batch", "3"}, 8, 3},
      {"workers above the batch", {"-workers", "100", "-batch", "7"}, 14, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::delayed(40, Reply::a()));
    write("in.txt", numbered(c.names));
    fs::remove(dir_ / "valid.txt");
    RunResult res = run(c.options);
    ASSERT_EQ(res.ExitStatus, 0) << res.Err;
    EXPECT_EQ(r.queryCount(), static_cast<std::size_t>(c.names));
    // A bound, not a fill: how many are in flight at once also depends on
    // how fast the run sends, which a loaded machine slows.
    EXPECT_LE(r.maxInFlight(), c.mostInFlight);
  }
}

TEST_F(Batch, WindowFitsTheOpenFileLimit) {
  FakeResolver r("127.0.0.2");
  r.defaultReply([](const test::Query &q) {
    return Reply::delayed(40, q.Name.starts_with("n1000") ? Reply::nxdomain() : Reply::a());
  });
  write("in.txt", numbered(300)); // n100000 .. n100299: 100 nxdomain, 200 valid
  RunResult res = runWithFileLimit(64, {"-workers", "5000"});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  std::smatch m;
  static const std::regex warning(
      R"(^warning: -workers 5000 lowered to (\d+): the open-file limit \(64\) allows no more sockets\n$)");
  ASSERT_TRUE(std::regex_match(res.Err, m, warning)) << res.Err;
  int window = std::stoi(m[1].str());
  EXPECT_GT(window, 32); // a few descriptors are open and kept, not half
  EXPECT_LT(window, 64);
  EXPECT_LE(r.maxInFlight(), window);
  EXPECT_EQ(summaryOf(res.Out), "300 nxdomain=100 valid=200 errors=0");
  std::string nx = read("nx.txt"), valid = read("valid.txt");
  EXPECT_TRUE(nx.starts_with(kNxTitle + "# Total: 100\nn100000.test\n")) << nx;
  EXPECT_TRUE(valid.starts_with(kValidTitle + "# Total: 200\nn100100.test\n")) << valid;
}

// Every attempt in flight holds a local port of its own; past the local
// port range the next attempts would fail unsent, as resolver errors. The
// range is set in the test program's own network namespace.
TEST_F(Batch, WindowFitsTheLocalPortRange) {
  const char *sysctl = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string old = test::readFile(sysctl);
  {
    std::ofstream set(sysctl);
    set << "40000 40999\n";
  }
  if (test::readFile(sysctl) != "40000\t40999\n")
    GTEST_SKIP() << "cannot set " << sysctl << " here";
  struct Restore {
    const char *path;
    std::string text;
    ~Restore() { std::ofstream(path) << text; }
  } restore{sysctl, old};

  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::delayed(300, Reply::a()));
  write("in.txt", numbered(1500));
  RunResult res = run({"-workers", "5000"});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  std::smatch m;
  static const std::regex warning(
      R"(warning: -workers 5000 lowered to (\d+): the local port range \(1000 ports, 40000-40999\) allows no more sockets, with an eighth kept for other programs\n)");
  ASSERT_TRUE(std::regex_search(res.Err, m, warning)) << res.Err;
  int window = std::stoi(m[1].str());
  EXPECT_GT(window, 500);
  EXPECT_LT(window, 1000);
  EXPECT_LE(r.maxInFlight(), window);
  // Not one attempt went without a port.
  EXPECT_EQ(summaryOf(res.Out), "1500 nxdomain=0 valid=1500 errors=0");
}

TEST_F(Batch, SetUpFailureLeavesBothListsUntouched) {
  // UBSan checks a new thread's dynamic type by reading memory through a
  // pipe, which 11 descriptors leave no room for: it then reports a fault
  // that is not there.
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own under this limit";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  write("nx.txt", "hand made\n");
  write("valid.txt", "v.test\n");
  // Standard input, output and error take 3 of the 11; the rest is reserve.
  RunResult res = runWithFileLimit(11, {});
  EXPECT_EQ(res.ExitStatus, 2);
  static const std::regex error(
      R"(^error: the open-file limit \(11\) leaves no descriptor for a DNS socket \(\d+ open, \d+ kept for the run\); raise it with ulimit -n; nothing was checked or written\n$)");
  EXPECT_TRUE(std::regex_match(res.Err, error)) << res.Err;
  EXPECT_EQ(r.queryCount(), 0u);
  EXPECT_EQ(read("nx.txt"), "hand made\n");
  EXPECT_EQ(read("valid.txt"), "v.test\n");
}

// Options that cannot do what they seem to ask are said before the first
// query, and the run still does what they say.
TEST_F(Batch, OptionsThatCannotWorkAreWarnedOfAndKept) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  const std::string none = "warning: no -resolvers entry can be asked, so no name can get a "
                           "verdict: every check ends in error\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
    const char *summary;
  } cases[] = {
      {{"-resolvers", "127.0.0.2,localhost,[::1]"}, "", "1 nxdomain=1 valid=0 errors=0"},
      {{"-resolvers", "127.0.0.9:53,127.0.0.2"},
       "warning: -resolvers entry \"127.0.0.9:53\" is not an address or host name (an entry takes "
       "no port: port 53 is always used); every query to it fails\n",
       "1 nxdomain=1 valid=0 errors=0"},
      {{"-resolvers", "127.0.0.2,"},
       "warning: -resolvers entry 2 is empty; it asks port 53 of this machine\n",
       "1 nxdomain=1 valid=0 errors=0"},
      // Nothing listens on this machine's port 53 in the test's network.
      {{"-resolvers", ",,"},
       "warning: -resolvers entry 1 is empty; it asks port 53 of this machine\n"
       "warning: -resolvers entry 2 is empty; it asks port 53 of this machine\n"
       "warning: -resolvers entry 3 is empty; it asks port 53 of this machine\n",
       "1 nxdomain=0 valid=0 errors=1"},
      {{"-resolvers", "127.0.0.2 "},
       "warning: -resolvers entry \"127.0.0.2 \" is not an address or host name (it holds a "
       "blank or a control character); every query to it fails\n" +
           none,
       "1 nxdomain=0 valid=0 errors=1"},
      {{"-resolvers", "::1,[::1]:53,bad..example,\x1b[2J"},
       "warning: -resolvers entry \"::1\" is not an address or host name (an IPv6 address goes "
       "in brackets: [::1]); every query to it fails\n"
       "warning: -resolvers entry \"[::1]:53\" is not an address or host name (an entry takes "
       "no port: port 53 is always used); every query to it fails\n"
       "warning: -resolvers entry \"bad..example\" is not an address or host name; every query "
       "to it fails\n"
       "warning: -resolvers entry \"\\x1b[2J\" is not an address or host name (it holds a "
       "blank or a control character); every query to it fails\n" +
           none,
       "1 nxdomain=0 valid=0 errors=1"},
      {{"-timeout", "-1"},
       "warning: -timeout -1 is negative: every check ends at once in error, with nothing "
       "sent\n",
       "1 nxdomain=0 valid=0 errors=1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    fs::remove(dir_ / "nx.txt");
    fs::remove(dir_ / "valid.txt");
    r.clear();
    // A reply may take longer than the usual second on a loaded machine
    // (sanitizers, parallel tests): the verdict must not hang on that.
    std::vector<std::string> args = c.args;
    if (args[0] != "-timeout")
      args.insert(args.end(), {"-timeout", "10"});
    RunResult res = run(args, 60);
    EXPECT_EQ(res.ExitStatus, 0);
    // What the run says of each resolver at its end has a test of its own.
    EXPECT_EQ(res.Err.substr(0, res.Err.find("note: resolver ")), c.err);
    EXPECT_EQ(summaryOf(res.Out), c.summary);
    EXPECT_TRUE(res.Out.starts_with("Loaded 1 domains from in.txt\n")) << res.Out;
    if (std::string(c.summary).ends_with("errors=1")) {
      EXPECT_EQ(r.queryCount(), 0u);
    }
  }
}

// A word that is no option ends the options, dropping every option after
// it, and a -timeout too large to count in nanoseconds wraps: both are said
// before the first query, and the run does what the parse gave.
TEST_F(Batch, DroppedOptionsAndAWrappingTimeoutAreWarnedOf) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
    const char *summary;
  } cases[] = {
      {{"stray", "-workers", "0"},
       "warning: \"stray\" is no option: the options end there, and neither it nor what follows "
       "it is read: \"-workers 0\"\n",
       "1 nxdomain=1 valid=0 errors=0"},
      {{"-", "-resolvers", "127.0.0.9"},
       "warning: \"-\" is no option: the options end there, and neither it nor what follows it "
       "is read: \"-resolvers 127.0.0.9\"\n",
       "1 nxdomain=1 valid=0 errors=0"},
      {{""},
       "warning: \"\" is no option: the options end there, and it is not read\n",
       "1 nxdomain=1 valid=0 errors=0"},
      {{"--", "-workers", "0"},
       "warning: the options end at \"--\", and what follows it is not read: \"-workers 0\"\n",
       "1 nxdomain=1 valid=0 errors=0"},
      {{"--"}, "", "1 nxdomain=1 valid=0 errors=0"},
      {{"-timeout", "10000000000"},
       "warning: -timeout 10000000000 is too large: counted in nanoseconds it wraps below zero, "
       "so every check ends at once in error, with nothing sent\n",
       "1 nxdomain=0 valid=0 errors=1"},
      // 18446744074 s is 2^64 ns and 290448384 ns more.
      {{"-timeout", "18446744074"},
       "warning: -timeout 18446744074 is too large: counted in nanoseconds it wraps, and each "
       "query waits 0.290 s instead\n",
       "1 nxdomain=1 valid=0 errors=0"},
      // The first that wraps, and a large one that does not.
      {{"-timeout", "9223372037"},
       "warning: -timeout 9223372037 is too large: counted in nanoseconds it wraps below zero, "
       "so every check ends at once in error, with nothing sent\n",
       "1 nxdomain=0 valid=0 errors=1"},
      {{"-timeout", "2000000000"}, "", "1 nxdomain=1 valid=0 errors=0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    fs::remove(dir_ / "nx.txt");
    fs::remove(dir_ / "valid.txt");
    r.clear();
    RunResult res = run(c.args, 60);
    EXPECT_EQ(res.ExitStatus, 0);
    EXPECT_EQ(res.Err.substr(0, res.Err.find("note: resolver ")), c.err);
    EXPECT_EQ(summaryOf(res.Out), c.summary);
    EXPECT_EQ(r.queryCount(), std::string(c.summary).ends_with("errors=1") ? 0u : 1u);
  }
}

// An input that is not a list of names (a hosts file, filter rules, CR
// line ends) is said once, with where it starts; its lines are still asked
// as they stand. Result lists are not looked at this way.
TEST_F(Batch, InputLinesThatCannotBeHostNamesAreWarnedOfOnce) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  // Long enough to be cut, in labels short enough to be asked.
  const std::string longLine = "||" + std::string(40, 'y') + "." + std::string(40, 'y') + "^";
  const struct {
    const char *label;
    std::string input;
    std::string err;
    std::string out; // the first line on standard output
    std::size_t asked;
  } cases[] = {
      {"names", "a.example\n_srv.example\n*.w.example\n", "", "Loaded 3 domains from in.txt\n", 2},
      {"hosts file", "# hosts\n127.0.0.1 localhost\n0.0.0.0 ads.example\n0.0.0.0 b.example\n",
       "warning: in.txt: 3 lines hold characters no host name has, the first line 2: \"127.0.0.1 "
       "localhost\"; each is checked as one name, as it stands\n",
       "Loaded 3 domains from in.txt\n", 3},
      {"long line, cut", "ok.example\n" + longLine + "\n",
       "warning: in.txt: 1 line holds characters no host name has, the first line 2: \"" +
           longLine.substr(0, 60) + "\"...; each is checked as one name, as it stands\n",
       "Loaded 2 domains from in.txt\n", 2},
      {"escaped", "ok.example\nx\ty.example\n",
       "warning: in.txt: 1 line holds characters no host name has, the first line 2: "
       "\"x\\ty.example\"; each is checked as one name, as it stands\n",
       "Loaded 2 domains from in.txt\n", 2},
      {"CR line ends", "a.example\rb.example\r",
       "warning: in.txt: 1 line holds characters no host name has, the first line 1: "
       "\"a.example\\rb.example\"; each is checked as one name, as it stands (a CR alone ends no "
       "line: lines end in LF or CR LF)\n",
       "Loaded 1 domains from in.txt\n", 1},
      {"CR line ends after a comment", "# list\ra.example\rb.example\r",
       "warning: in.txt: 1 line holds characters no host name has, the first line 1: \"# "
       "list\\ra.example\\rb.example\"; each is checked as one name, as it stands (a CR alone "
       "ends no line: lines end in LF or CR LF)\n",
       "No domains found in in.txt\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    write("in.txt", c.input);
    write("nx.txt", kNxTitle + "# Total: 1\n0.0.0.0 old.example\n");
    fs::remove(dir_ / "valid.txt");
    r.clear();
    RunResult res = run({});
    EXPECT_EQ(res.ExitStatus, 0);
    EXPECT_EQ(res.Err, c.err);
    EXPECT_EQ(res.Out.substr(0, res.Out.find('\n') + 1), c.out);
    EXPECT_EQ(r.queryCount(), c.asked);
  }
}

TEST_F(Batch, SlowNameHoldsBackTheNextBatch) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  r.setReply("n100001.test", Reply::delayed(400, Reply::a()));
  write("in.txt", numbered(6));
  RunResult res = run({"-batch", "3"});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  auto q = r.queries();
  ASSERT_EQ(q.size(), 6u);
  // The second batch starts only after the slow name of the first has ended.
  EXPECT_EQ(q[3].Name, "n100003.test.");
  EXPECT_GE(q[3].Received - q[1].Received, std::chrono::milliseconds(390));
}

TEST_F(Batch, ProgressLinesCountTheWholeRun) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", numbered(100001));
  RunResult res = run({"-batch", "30000"}, 300);
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  std::regex progress(R"(Progress: (\d+)/(\d+) checked, rate=\d+/s, elapsed=\d+s\n)");
  std::vector<std::string> seen;
  for (std::sregex_iterator it(res.Out.begin(), res.Out.end(), progress), end; it != end; ++it)
    seen.push_back((*it)[1].str() + "/" + (*it)[2].str());
  EXPECT_EQ(seen, (std::vector<std::string>{"50000/100001", "100000/100001"})) << res.Out;
  EXPECT_EQ(summaryOf(res.Out), "100001 nxdomain=100001 valid=0 errors=0");
}

TEST_F(Batch, WatchFiresWhenTheErrorShareExceedsTheThreshold) {
  const struct {
    int errors;
    const char *threshold;
    const char *want; // the watch line, or "" for none
  } cases[] = {
      {350, "0.7", ""}, // equal to the threshold: not above it
      {351, "0.7", "Rate limit detected (70% errors), stopping early\n"},
      {500, "1", ""},
      {500, "nan", ""},
      {0, "-0.5", "Rate limit detected (0% errors), stopping early\n"},
      {499, "0.997", "Rate limit detected (100% errors), stopping early\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.errors) + " errors, threshold " + c.threshold);
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::a());
    for (int i = 0; i < c.errors; i++)
      r.setReply("n" + std::to_string(100000 + i) + ".test", Reply::refused());
    write("in.txt", numbered(500));
    fs::remove(dir_ / "valid.txt");
    RunResult res = run({"-rate-limit", c.threshold});
    ASSERT_EQ(res.ExitStatus, 0) << res.Err;
    std::string::size_type at = res.Out.find("Rate limit detected");
    EXPECT_EQ(at == std::string::npos ? "" : res.Out.substr(at, res.Out.find('\n', at) - at + 1),
              c.want);
    EXPECT_EQ(summaryOf(res.Out), "500 nxdomain=0 valid=" + std::to_string(500 - c.errors) +
                                      " errors=" + std::to_string(c.errors));
  }
}

// After a run with errors, one note per resolver asked says why its
// attempts gave no verdict, so the user sees why names ended in "error".
TEST_F(Batch, NotesAtTheEndSayWhyNamesEndedInError) {
  FakeResolver r("127.0.0.2", {{"n100000.test", Reply::refused()},
                               {"n100001.test", Reply::servfail()},
                               {"n100002.test", Reply::nodata()},
                               {"n100003.test", Reply::silent()}});
  r.defaultReply(Reply::a());
  write("in.txt", numbered(6));
  // 127.0.0.3: nothing listens there, so the kernel says unreachable.
  RunResult res = run({"-resolvers", "127.0.0.2,127.0.0.3"});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(summaryOf(res.Out), "6 nxdomain=0 valid=2 errors=4");
  static const std::regex notes(
      "note: resolver 127\\.0\\.0\\.2: window \\d+ of \\d+ at the end, cut 0 times; attempts "
      "without a verdict: 1 no reply, 1 REFUSED, 1 SERVFAIL, 1 no answer record, 0 ICMP "
      "unreachable, 0 local failures\n"
      "note: resolver 127\\.0\\.0\\.3: window \\d+ of \\d+ at the end, cut 0 times; attempts "
      "without a verdict: 0 no reply, 0 REFUSED, 0 SERVFAIL, 0 no answer record, 4 ICMP "
      "unreachable, 0 local failures\n");
  EXPECT_TRUE(std::regex_match(res.Err, notes)) << res.Err;
  // A run without errors or cuts says nothing.
  write("in.txt", "more.test\nother.test\n");
  res = run({});
  EXPECT_EQ(res.Err, "");
}

// A filtering resolver answers NXDOMAIN for the names it blocks, marked by
// RA clear or by the SOA of a policy zone of its own: the run warns once,
// at the first such answer, counts them in the resolver's note, and keeps
// the verdicts. A genuine NXDOMAIN says nothing.
TEST_F(Batch, FilteringResolversNxdomainIsFlagged) {
  const std::string raClear = "with RA (recursion available) clear, which it sets on its other "
                              "replies";
  const std::string foreignSoa = "with the SOA of a zone that is neither the name's nor above it";
  const std::string localData = "with AA (authoritative answer) set: from its own data, not from "
                                "the name's zone";
  const struct {
    const char *label;
    std::vector<std::pair<std::string, Reply>> replies; // in byte order of the names
    std::string first, sign; // the warning's name and sign; "" for no warning
    int flagged;
    const char *summary;
  } cases[] = {
      {"RA clear",
       {{"a.test", Reply::a()},
        {"blocked1.test", Reply::nxdomainWithoutRecursion()},
        {"blocked2.test", Reply::nxdomainWithoutRecursion()},
        {"gone.test", Reply::nxdomain()}},
       "blocked1.test",
       raClear,
       2,
       "4 nxdomain=3 valid=1 errors=0"},
      {"RA clear before any RA set",
       {{"a1.test", Reply::nxdomainWithoutRecursion()},
        {"a2.test", Reply::nxdomainWithoutRecursion()},
        {"b.test", Reply::nxdomain()}},
       "a1.test",
       raClear,
       2,
       "3 nxdomain=3 valid=0 errors=0"},
      {"a policy zone's SOA",
       {{"ads.example", Reply::nxdomainUnderSoa("rpz.blocklist.example.")},
        {"b.test", Reply::a()},
        {"tracker.example", Reply::nxdomainUnderSoa("rpz.blocklist.example.", true)}},
       "ads.example",
       foreignSoa,
       2,
       "3 nxdomain=2 valid=1 errors=0"},
      {"AA set, from the resolver's own data",
       {{"a.test", Reply::nxdomain()},
        {"b.example", Reply::nxdomainFromLocalData()},
        {"c.example", Reply::nxdomainFromLocalData()},
        {"d.example", Reply::nxdomainFromLocalData()}},
       "b.example",
       localData,
       3,
       "4 nxdomain=4 valid=0 errors=0"},
      {"genuine answers",
       {{"a.test", Reply::a()},
        {"gone.example", Reply::nxdomain()},
        {"gone2.example", Reply::nxdomainUnderSoa("gone2.example.")},
        {"x.gone3.example", Reply::nxdomainUnderSoa("Gone3.example.")},
        {"y.example", Reply::nxdomainUnderSoa(".")}},
       "",
       "",
       0,
       "5 nxdomain=4 valid=1 errors=0"},
      // A server that never sets RA (an authoritative one) shows no change.
      {"RA never set",
       {{"a.test", Reply::nxdomainWithoutRecursion()},
        {"b.test", Reply::nxdomainWithoutRecursion()}},
       "",
       "",
       0,
       "2 nxdomain=2 valid=0 errors=0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    FakeResolver r("127.0.0.2");
    std::string in;
    for (const auto &[name, reply] : c.replies) {
      r.setReply(name, reply);
      in += name + "\n";
    }
    write("in.txt", in);
    fs::remove(dir_ / "nx.txt");
    fs::remove(dir_ / "valid.txt");
    // One at a time, so the first such answer is the first in byte order.
    RunResult res = run({"-workers", "1"});
    ASSERT_EQ(res.ExitStatus, 0) << res.Err;
    EXPECT_EQ(summaryOf(res.Out), c.summary);
    if (c.first.empty()) {
      EXPECT_EQ(res.Err, "");
      continue;
    }
    std::string warning = "warning: resolver 127.0.0.2 answered NXDOMAIN for \"" + c.first + "\" " +
                          c.sign +
                          ": it may filter names, answering NXDOMAIN for those it blocks, so its "
                          "NXDOMAIN verdicts may be live names; choose a resolver that does not "
                          "filter. The verdicts stand; the note at the end counts such answers\n";
    EXPECT_TRUE(res.Err.starts_with(warning)) << res.Err;
    EXPECT_EQ(res.Err.find("warning:"), res.Err.rfind("warning:")) << res.Err;
    std::regex note("\nnote: resolver 127\\.0\\.0\\.2: window \\d+ of \\d+ at the end, .*, 0 local "
                    "failures; " +
                    std::to_string(c.flagged) + " NXDOMAIN answers that look filtered\n$");
    EXPECT_TRUE(std::regex_search(res.Err, note)) << res.Err;
  }
}

// The watch looks for resolvers that drop or refuse us. Names that a
// resolver answered with an error of its own stay "error" and unlisted, but
// never stop a run: sorted first, they would stop every later run before
// the names behind them were checked.
TEST_F(Batch, WatchCountsOnlyNamesNoResolverAnsweredOrOneRefused) {
  const struct {
    const char *kind;
    Reply reply;
    bool fires;
  } cases[] = {
      {"SERVFAIL", Reply::servfail(), false}, {"NOERROR without an answer", Reply::nodata(), false},
      {"FORMERR", Reply::formerr(), false},   {"REFUSED", Reply::refused(), true},
      {"no reply", Reply::silent(), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::a());
    // 600 such names sort before 400 live ones ("e" before "l").
    std::string in;
    for (int i = 0; i < 600; i++) {
      std::string name = "e" + std::to_string(1000 + i) + ".test";
      r.setReply(name, c.reply);
      in += name + "\n";
    }
    for (int i = 0; i < 400; i++)
      in += "l" + std::to_string(1000 + i) + ".test\n";
    write("in.txt", in);
    fs::remove(dir_ / "nx.txt");
    fs::remove(dir_ / "valid.txt");
    for (int pass = 1; pass <= 2; pass++) {
      SCOPED_TRACE("run " + std::to_string(pass));
      // A window below the count of such names: the first 500 results are
      // theirs alone.
      RunResult res = run({"-workers", "100"});
      ASSERT_EQ(res.ExitStatus, 0) << res.Err;
      EXPECT_EQ(res.Out.find("Rate limit detected") != std::string::npos, c.fires) << res.Out;
      if (c.fires)
        continue;
      EXPECT_EQ(summaryOf(res.Out), pass == 1 ? "1000 nxdomain=0 valid=400 errors=600"
                                              : "600 nxdomain=0 valid=0 errors=600");
      EXPECT_TRUE(read("valid.txt").starts_with(kValidTitle + "# Total: 400\n"));
    }
  }
}

// A name no query can be built for is never asked, so it says nothing of
// a limit: sorted first (a leading dot sorts before letters), such names
// would stop every run before the names after them were asked. They stay
// "error", and the run says once how many there are and which comes first.
TEST_F(Batch, NamesThatCannotBeSentNeverStopTheRun) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  const struct {
    const char *label;
    std::string first; // the first bad name in byte order
    std::string why;
  } cases[] = {
      {"leading dot", ".a1000.test", "name begins with a dot"},
      {"two dots", "-a1000..test", "empty label"},
      {"long label", "-" + std::string(70, 'a') + "1000.test", "label longer than 63 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string in;
    for (int i = 0; i < 600; i++) {
      std::string name = c.first;
      name.replace(name.find("1000"), 4, std::to_string(1000 + i));
      in += name + "\n";
    }
    in += numbered(2000);
    write("in.txt", in);
    fs::remove(dir_ / "nx.txt");
    fs::remove(dir_ / "valid.txt");
    for (int pass = 1; pass <= 2; pass++) {
      SCOPED_TRACE("run " + std::to_string(pass));
      r.clear();
      RunResult res = run({"-workers", "100"});
      ASSERT_EQ(res.ExitStatus, 0) << res.Err;
      EXPECT_EQ(res.Out.find("Rate limit detected"), std::string::npos) << res.Out;
      EXPECT_EQ(summaryOf(res.Out), pass == 1 ? "2600 nxdomain=0 valid=2000 errors=600"
                                              : "600 nxdomain=0 valid=0 errors=600");
      std::string warning = "warning: 600 names cannot be put in a DNS query, the first \"" +
                            c.first.substr(0, 60) + "\"" + (c.first.size() > 60 ? "..." : "") +
                            " (" + c.why +
                            "): each ends in error with nothing sent, on every "
                            "run; correct or remove them in the input list\n";
      EXPECT_NE(res.Err.find(warning), std::string::npos) << res.Err;
      EXPECT_EQ(res.Err.find("warning:"), res.Err.rfind("warning:")) << res.Err;
      EXPECT_EQ(r.queryCount(), pass == 1 ? 2000u : 0u);
      EXPECT_TRUE(read("valid.txt").starts_with(kValidTitle + "# Total: 2000\n"));
    }
  }
}

TEST_F(Batch, StoppingEarlyLeavesUncheckedNamesForTheNextRun) {
  // The wider windows run on two and three engine threads (as many as the
  // CPUs the run is given, one per kMinSlotsPerThread slots): the stop
  // must reach every engine before any takes another name.
  const struct {
    int cpus, workers, runs;
  } cases[] = {
      {1, 20, 1},
      {2, 2 * static_cast<int>(kMinSlotsPerThread), 3},
      {3, 3 * static_cast<int>(kMinSlotsPerThread), 3},
  };
  for (const auto &c : cases) {
    if (c.cpus > cpusHere(c.cpus))
      continue;
    for (int i = 0; i < c.runs; i++) {
      const int workers = c.workers;
      SCOPED_TRACE(std::to_string(workers) + " workers on " + std::to_string(c.cpus) + " CPUs");
      FakeResolver r("127.0.0.2");
      r.defaultReply(Reply::refused());
      r.setReply("n100000.test", Reply::nxdomain());
      write("in.txt", numbered(3000));
      fs::remove(dir_ / "nx.txt");
      fs::remove(dir_ / "valid.txt");
      RunResult res = runOnCpus(c.cpus, {"-workers", std::to_string(workers)});
      ASSERT_EQ(res.ExitStatus, 0) << res.Err;
      EXPECT_NE(res.Out.find("Rate limit detected (100% errors), stopping early\n"),
                std::string::npos);
      // Dispatch stopped at the 500th result; only those in flight then
      // (at most the window less one) finished.
      std::size_t asked = r.queryCount();
      EXPECT_GE(asked, 500u);
      EXPECT_LT(asked, 500u + static_cast<std::size_t>(workers));
      EXPECT_EQ(summaryOf(res.Out),
                std::to_string(asked) + " nxdomain=1 valid=0 errors=" + std::to_string(asked - 1));
      EXPECT_EQ(res.Out.find("Rate limit detected"), res.Out.rfind("Rate limit detected"));
      EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\nn100000.test\n");
      EXPECT_EQ(read("valid.txt"), kValidTitle + "# Total: 0\n");
    }
  }
}

// The kernel refuses an io_uring submission: a passing refusal (no room in
// the completion queue, EBUSY; no memory for requests just now, EAGAIN)
// costs nothing, and a lasting one (ENOMEM from then on) ends the run with
// status 2 and its line, saving what was found; on one engine or several,
// and never a run that does not end. Rings of 8 entries fill at the third
// attempt of a turn, so the submissions come while attempts start.
TEST_F(Batch, RefusedRingSubmissionsPassOrEndTheRunSavingWhatWasFound) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's runtime must come first among the libraries loaded";
  if (!test::runsHere(EngineIo::Uring))
    GTEST_SKIP() << "no io_uring here";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  std::string in;
  std::set<std::string> gone, live;
  for (int i = 0; i < 3000; i++) {
    std::string name = (i % 2 ? "gone" : "live") + std::to_string(10000 + i) + ".test";
    if (i % 2)
      r.setReply(name, Reply::nxdomain());
    (i % 2 ? gone : live).insert(name);
    in += name + "\n";
  }
  write("in.txt", in);
  // The names a list holds, less its title and total.
  auto namesIn = [&](const std::string &list) {
    std::set<std::string> out;
    std::istringstream lines(read(list));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#')
        out.insert(line);
    return out;
  };
  const struct {
    const char *plan; // errno:from:count
    bool lasting;
  } cases[] = {
      {"16:1:3", false}, // EBUSY
      {"11:1:3", false}, // EAGAIN
      {"12:1:-1", true}, // ENOMEM, from the first on
  };
  for (int cpus = 1; cpus <= cpusHere(3); cpus++) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(cpus) + " CPUs, " + c.plan);
      fs::remove(dir_ / "nx.txt");
      fs::remove(dir_ / "valid.txt");
      std::vector<std::string> argv = {"env",
                                       std::string("LD_PRELOAD=") + ORVANE_FAIL_URING,
                                       std::string("ORVANE_URING_SUBMIT_FAIL=") + c.plan,
                                       "ORVANE_URING_ENTRIES=8",
                                       "taskset",
                                       "-c",
                                       "0-" + std::to_string(cpus - 1),
                                       ORVANE_BINARY,
                                       "-input",
                                       "in.txt",
                                       "-output-fp",
                                       "nx.txt",
                                       "-output-valid",
                                       "valid.txt",
                                       "-resolvers",
                                       "127.0.0.2",
                                       "-timeout",
                                       "1"};
      RunResult res = test::runBinary("/usr/bin/env", argv, dir_.string(), 60);
      ASSERT_FALSE(res.TimedOut) << "the run never ended: " << res.Out << res.Err;
      std::set<std::string> nx = namesIn("nx.txt"), valid = namesIn("valid.txt");
      if (!c.lasting) {
        EXPECT_EQ(res.ExitStatus, 0) << res.Err;
        EXPECT_EQ(nx, gone);
        EXPECT_EQ(valid, live);
        continue;
      }
      EXPECT_EQ(res.ExitStatus, 2) << res.Err;
      EXPECT_NE(res.Err.find("error: waiting for DNS replies failed; stopping the run early\n"),
                std::string::npos)
          << res.Err;
      // What was found is saved, and only that: every listed verdict right.
      EXPECT_TRUE(std::includes(gone.begin(), gone.end(), nx.begin(), nx.end()));
      EXPECT_TRUE(std::includes(live.begin(), live.end(), valid.begin(), valid.end()));
    }
  }
}

// The defaults' two resolvers, the first limiting its clients and the
// second not, on two and three engine threads: names the first drops move
// on to the second, whose window is still opening. An engine that is done
// first must not keep its share of that window, or the checks that other
// engines move there wait for room that never comes and the run never ends.
TEST_F(Batch, EveryRunEndsWhenTheFirstResolverLimitsAndEnginesShareTheSecond) {
  FakeResolver limited("127.0.0.2");
  FakeResolver open("127.0.0.3");
  // A token bucket of 500 a second with room for a burst of 20: what goes
  // over it gets no reply, as from a public resolver's limiter.
  struct Bucket {
    std::mutex mu;
    double tokens = 20;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };
  auto bucket = std::make_shared<Bucket>();
  limited.defaultReply([bucket](const test::Query &) {
    std::lock_guard lock(bucket->mu);
    auto now = std::chrono::steady_clock::now();
    bucket->tokens = std::min(
        20.0, bucket->tokens + 500 * std::chrono::duration<double>(now - bucket->last).count());
    bucket->last = now;
    if (bucket->tokens < 1)
      return Reply::silent();
    bucket->tokens -= 1;
    return Reply::delayed(20, Reply::a());
  });
  open.defaultReply(Reply::delayed(20, Reply::a()));
  write("in.txt", numbered(300));
  const std::string want = read("in.txt");
  for (int cpus = 2; cpus <= cpusHere(3); cpus++) {
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(std::to_string(cpus) + " CPUs, run " + std::to_string(i + 1));
      fs::remove(dir_ / "nx.txt");
      fs::remove(dir_ / "valid.txt");
      RunResult res = runOnCpus(cpus, {"-resolvers", "127.0.0.2,127.0.0.3"}, 60);
      ASSERT_FALSE(res.TimedOut) << "the run never ended: " << res.Out << res.Err;
      ASSERT_EQ(res.ExitStatus, 0) << res.Err;
      EXPECT_NE(res.Out.find(" nxdomain=0 valid=300 errors=0\n"), std::string::npos) << res.Out;
      EXPECT_EQ(read("valid.txt"), kValidTitle + "# Total: 300\n" + want);
    }
  }
}

TEST_F(Batch, KilledRunLeavesBothListsAsTheyWere) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::silent());
  write("in.txt", numbered(50));
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n", valid = "hand made\n";
  write("nx.txt", nx);
  write("valid.txt", valid);
  RunResult res = run({"-timeout", "60"}, 2);
  EXPECT_TRUE(res.TimedOut);
  EXPECT_EQ(read("nx.txt"), nx);
  EXPECT_EQ(read("valid.txt"), valid);
}

// The process id of a run of our binary working in `dir`, or "".
std::string runningIn(const fs::path &dir) {
  std::string pid;
  for (const auto &e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(ORVANE_BINARY) &&
        fs::read_symlink(e.path() / "cwd", ec) == dir)
      pid = e.path().filename().string();
  }
  return pid;
}

// A signal sent to the process goes to any thread that does not block it,
// and ends the process there. Every thread the run starts (lookups of
// host-name resolvers, engine threads, the stop signals' watcher) blocks
// them all; the main thread blocks the stop signals, which the watcher
// reads, and takes only a quit, which it holds off while the lists are
// saved.
TEST_F(Batch, OnlyTheMainThreadTakesSignalsThatEndTheRun) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::silent());
  write("in.txt", numbered(2000));
  RunResult res;
  std::thread runner([&] {
    // "localhost" is a host name: the lookups get threads of their own.
    res = run({"-resolvers", "localhost,127.0.0.2", "-timeout", "30", "-workers", "1000"}, 60);
  });
  ASSERT_TRUE(r.waitForQueries(20, std::chrono::seconds(20)));
  std::string pid = runningIn(dir_);
  ASSERT_FALSE(pid.empty());
  const std::uint64_t ending =
      1u << (SIGHUP - 1) | 1u << (SIGINT - 1) | 1u << (SIGQUIT - 1) | 1u << (SIGTERM - 1);
  const std::uint64_t stops = ending & ~(1u << (SIGQUIT - 1));
  int others = 0;
  for (const auto &task : fs::directory_iterator(fs::path("/proc") / pid / "task")) {
    bool main = task.path().filename() == pid;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("SigBlk:")) {
        std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
        std::uint64_t want = main ? stops : ending;
        EXPECT_EQ(blocked & ending, want) << "thread " << task.path().filename() << ": " << line;
        others += main ? 0 : 1;
      }
  }
  EXPECT_GT(others, 0);
  ::kill(std::stoi(pid), SIGKILL);
  runner.join();
}

// A run that finds either of its lists held by another run stops before
// its first query and writes nothing, whichever spelling each run uses.
TEST_F(Batch, ListHeldByAnotherRunIsRefused) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n";
  fs::create_directory(dir_ / "sub");
  const struct {
    const char *held;    // as the other run named it
    bool validExists;    // whether valid.txt is there before the run
    const char *refused; // the list the message names
  } cases[] = {
      {"nx.txt", true, "nx.txt"},
      {"valid.txt", true, "valid.txt"},
      {"other-name.txt", true, "valid.txt"}, // a hard link of valid.txt
      {"sub/../valid.txt", false, "valid.txt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.held);
    write("nx.txt", nx);
    fs::remove(dir_ / "valid.txt");
    fs::remove(dir_ / "other-name.txt");
    if (c.validExists) {
      write("valid.txt", "v.test\n");
      fs::create_hard_link(dir_ / "valid.txt", dir_ / "other-name.txt");
    }
    ListLock other = ListLock::take((dir_ / c.held).string());
    ASSERT_EQ(other.state(), ListLock::State::Held);
    RunResult res = run({});
    EXPECT_EQ(res.ExitStatus, 2);
    EXPECT_EQ(res.Err, std::string("error: ") + c.refused +
                           ": another orvane run is using this list; nothing was checked or "
                           "written\n");
    EXPECT_EQ(res.Out, "");
    EXPECT_EQ(r.queryCount(), 0u);
    EXPECT_EQ(read("nx.txt"), nx);
    if (c.validExists) {
      EXPECT_EQ(read("valid.txt"), "v.test\n");
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "valid.txt"));
    }
  }
}

// The paths and the locks are looked at once the input shows a name, not
// after all of it is read: a run that cannot save fails before a long input
// costs it minutes. The input here is a pipe that gives one name and never
// ends, so a run that read it whole before the check would never fail.
TEST_F(Batch, UnsavableListFailsBeforeTheInputIsReadWhole) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  fs::create_directory(dir_ / "dir");
  const struct {
    const char *label;
    std::vector<std::string> extra;
    std::string errStart;
  } cases[] = {
      {"held by another run", {}, "error: nx.txt: another orvane run is using this list"},
      {"a directory in its place", {"-output-fp", "dir"}, "open dir: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir_ / "in.txt");
    ASSERT_EQ(::mkfifo((dir_ / "in.txt").c_str(), 0600), 0);
    // Opened for reading and writing, the pipe has a writer at once, and
    // keeps it until the run has ended.
    int fd = ::open((dir_ / "in.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first.test\nsecond.test\n", 23), 23);
    ListLock other = ListLock::take((dir_ / "nx.txt").string());
    ASSERT_EQ(other.state(), ListLock::State::Held);
    RunResult res = run(c.extra, 20);
    ::close(fd);
    EXPECT_FALSE(res.TimedOut);
    EXPECT_EQ(res.ExitStatus, 2);
    EXPECT_TRUE(res.Err.starts_with(c.errStart)) << res.Err;
    EXPECT_EQ(res.Out, "");
    EXPECT_EQ(r.queryCount(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "valid.txt"));
  }
}

// The hold lasts as long as the run, and ends with it even when the run is
// killed: a later run goes ahead.
TEST_F(Batch, RunHoldsItsListsUntilItEndsEvenWhenKilled) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::silent());
  write("in.txt", numbered(20));
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n";
  write("nx.txt", nx);
  RunResult first;
  std::thread runner([&] { first = run({"-timeout", "60", "-workers", "1"}, 60); });
  bool asked = r.waitForQueries(1, std::chrono::seconds(20));
  std::string pid = runningIn(dir_);
  RunResult second;
  if (asked && !pid.empty()) {
    // Another list of its own, the same NXDOMAIN list.
    second = run({"-output-valid", "valid2.txt"});
    ::kill(std::stoi(pid), SIGKILL);
  }
  runner.join();
  ASSERT_TRUE(asked);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(first.Signal, SIGKILL);
  EXPECT_EQ(second.ExitStatus, 2);
  EXPECT_EQ(second.Err, "error: nx.txt: another orvane run is using this list; nothing was "
                        "checked or written\n");
  EXPECT_EQ(r.queryCount(), 1u); // the first run's one check in flight
  EXPECT_FALSE(fs::exists(dir_ / "valid2.txt"));
  EXPECT_EQ(read("nx.txt"), nx);

  r.defaultReply(Reply::nxdomain());
  RunResult third = run({});
  ASSERT_EQ(third.ExitStatus, 0) << third.Err;
  EXPECT_EQ(summaryOf(third.Out), "20 nxdomain=20 valid=0 errors=0");
}

TEST_F(Batch, ClosedStandardOutputDoesNotLoseTheRun) {
  FakeResolver r("127.0.0.2", {{"gone.test", Reply::nxdomain()}});
  write("in.txt", "gone.test\n");
  // The reader of the console lines is gone before the first line: it
  // opens the pipe and leaves, and the run starts once it has left.
  RunResult res = test::runBinary(
      "/bin/sh",
      {"sh", "-c",
       std::string("mkfifo lines; (: <lines) & exec 4>lines; wait $!; ") + ORVANE_BINARY +
           " -input in.txt -output-fp nx.txt -output-valid valid.txt -resolvers 127.0.0.2 >&4; "
           "echo status=$? >&2"},
      dir_.string());
  EXPECT_NE(res.Err.find("status=0"), std::string::npos) << res.Err;
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\ngone.test\n");
}

TEST_F(Batch, ResultListReadShortStopsBeforeAnyCheck) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  const std::string nx = "kept.test\n" + std::string(70000, 'x') + "\nafter.test\n";
  write("nx.txt", nx);
  write("valid.txt", "v.test\n");
  RunResult res = run({});
  EXPECT_EQ(res.ExitStatus, 2);
  EXPECT_NE(res.Err.find("nx.txt"), std::string::npos) << res.Err;
  EXPECT_NE(res.Err.find("line 2"), std::string::npos) << res.Err;
  EXPECT_EQ(r.queryCount(), 0u);
  EXPECT_EQ(read("nx.txt"), nx);
  EXPECT_EQ(read("valid.txt"), "v.test\n");
}

// A result list under the other list's title is the other list, named the
// wrong way round: the run would file each list's names under the other's
// verdict. It is refused before the first query; any other title is taken.
TEST_F(Batch, ResultListUnderTheOtherListsTitleIsRefused) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  const std::string nxAsValid = "error: nx.txt: its title is \"Brimwell DNS Valid Domains (A "
                                "record confirmed)\", that of the valid list, but it is given as "
                                "the NXDOMAIN list (titled \"Brimwell DNS False Positives "
                                "(NXDOMAIN)\"); are -output-fp and -output-valid the wrong way "
                                "round? Nothing was checked or written\n";
  const std::string validAsNx = "error: valid.txt: its title is \"Brimwell DNS False Positives "
                                "(NXDOMAIN)\", that of the NXDOMAIN list, but it is given as the "
                                "valid list (titled \"Brimwell DNS Valid Domains (A record "
                                "confirmed)\"); are -output-fp and -output-valid the wrong way "
                                "round? Nothing was checked or written\n";
  const struct {
    const char *label;
    std::string nx, valid; // as they are before the run
    std::string err;       // "" for a run that goes ahead
  } cases[] = {
      {"both swapped", kValidTitle + "# Total: 1\nv.test\n", kNxTitle + "# Total: 1\nx.test\n",
       nxAsValid},
      {"valid list swapped, CR LF", "", "# Brimwell DNS False Positives (NXDOMAIN)\r\nx.test\r\n",
       validAsNx},
      {"NXDOMAIN list swapped, edited by hand", kValidTitle + "# Total: 9\nz.test\nv.test\n",
       "v2.test\n", nxAsValid},
      {"titles of their own", "# my NXDOMAIN names\nx.test\n", "# Brimwell DNS Valid\nv.test\n",
       ""},
      {"a name first", "x.test\n" + kValidTitle, "v.test\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    for (auto [name, bytes] : {std::pair{"nx.txt", &c.nx}, std::pair{"valid.txt", &c.valid}}) {
      fs::remove(dir_ / name);
      if (!bytes->empty())
        write(name, *bytes);
    }
    r.clear();
    RunResult res = run({});
    if (!c.err.empty()) {
      EXPECT_EQ(res.ExitStatus, 2);
      EXPECT_EQ(res.Err, c.err);
      EXPECT_EQ(res.Out, "Loaded 1 domains from in.txt\n");
      EXPECT_EQ(r.queryCount(), 0u);
      EXPECT_EQ(fs::exists(dir_ / "nx.txt") ? read("nx.txt") : "", c.nx);
      EXPECT_EQ(fs::exists(dir_ / "valid.txt") ? read("valid.txt") : "", c.valid);
    } else {
      EXPECT_EQ(res.ExitStatus, 0) << res.Err;
      EXPECT_EQ(summaryOf(res.Out), "1 nxdomain=1 valid=0 errors=0");
      EXPECT_EQ(read("nx.txt").substr(0, kNxTitle.size()), kNxTitle);
    }
  }
}

// A byte order mark, as some editors write one, is no part of a list: the
// input's first name is asked without it, and a result list's title line
// stays a title. Said once for each file that has one.
TEST_F(Batch, ByteOrderMarkAtTheStartOfAListIsLeftOut) {
  const std::string bom = "\xEF\xBB\xBF";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", bom + "a.test\nb.test\n");
  write("nx.txt", bom + kNxTitle + "# Total: 1\nold.test\n");
  write("valid.txt", bom + kValidTitle + "# Total: 0\n");
  RunResult res = run({});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(res.Err, "note: in.txt: the byte order mark (U+FEFF) at its start is not read as part "
                     "of its first name\n"
                     "note: nx.txt: the byte order mark (U+FEFF) at its start is not read as part "
                     "of its first line; the list is saved without it\n"
                     "note: valid.txt: the byte order mark (U+FEFF) at its start is not read as "
                     "part of its first line; the list is saved without it\n");
  std::vector<std::string> asked = r.names();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test.", "b.test."}));
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 3\na.test\nb.test\nold.test\n");
  EXPECT_EQ(read("valid.txt"), kValidTitle + "# Total: 0\n");
}

// Paths that could never be saved are found before the first query, so no
// run's work is thrown away at its end; nothing is written.
TEST_F(Batch, ListPathProblemsStopTheRunBeforeAnyCheck) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  write("in.txt", "a.test\n");
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n", valid = "v.test\n";
  ASSERT_EQ(::symlink("nx.txt", (dir_ / "link.txt").c_str()), 0);
  fs::create_directory(dir_ / "sub");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-output-fp", "x.txt", "-output-valid", "x.txt"},
       "error: -output-fp x.txt and -output-valid x.txt are the same file; each list needs a "
       "file of its own\n"},
      {{"-output-fp", "in.txt"},
       "error: -input in.txt and -output-fp in.txt are the same file; each list needs a file of "
       "its own\n"},
      {{"-output-valid", "./sub/../in.txt"},
       "error: -input in.txt and -output-valid ./sub/../in.txt are the same file; each list "
       "needs a file of its own\n"},
      {{"-output-valid", "link.txt"},
       "error: -output-fp nx.txt and -output-valid link.txt are the same file; each list needs "
       "a file of its own\n"},
      {{"-output-valid", "hard.txt"},
       "error: -output-fp nx.txt and -output-valid hard.txt are the same file; each list needs "
       "a file of its own\n"},
      {{"-output-valid", "missing/valid.txt"},
       "open missing/valid.txt: no such file or directory\n"},
      {{"-output-fp", "sub"}, "open sub: is a directory\n"},
      {{"-output-fp", "fifo"}, "open fifo: is a named pipe, not a list file\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    write("nx.txt", nx);
    write("valid.txt", valid);
    fs::remove(dir_ / "hard.txt");
    fs::create_hard_link(dir_ / "nx.txt", dir_ / "hard.txt");
    RunResult res = run(c.args, 20);
    EXPECT_EQ(res.ExitStatus, 2);
    EXPECT_EQ(res.Err, c.err);
    EXPECT_EQ(res.Out, "");
    EXPECT_EQ(read("nx.txt"), nx);
    EXPECT_EQ(read("valid.txt"), valid);
    EXPECT_FALSE(fs::exists(dir_ / "x.txt"));
    EXPECT_EQ(r.queryCount(), 0u);
  }

  // A device keeps nothing: both lists may be /dev/null.
  RunResult res = run({"-output-fp", "/dev/null", "-output-valid", "/dev/null"});
  EXPECT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(summaryOf(res.Out), "1 nxdomain=1 valid=0 errors=0");
}

// The binary run through `wrapper` (a program and its options that end
// by running the rest of the command line, as setpriv and unshare do).
RunResult runThrough(const fs::path &dir, std::vector<std::string> wrapper,
                     const std::vector<std::string> &args) {
  std::string program = wrapper.front();
  wrapper.push_back(ORVANE_BINARY);
  wrapper.insert(wrapper.end(), args.begin(), args.end());
  return test::runBinary(program, wrapper, dir.string());
}

// What root may always do, another user may not: run the binary as nobody.
RunResult runAsNobody(const fs::path &dir, std::vector<std::string> args) {
  return runThrough(dir, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                    args);
}

// A list that exists but cannot be read would be replaced by one holding
// only this run's names; an input that cannot be read is said so.
TEST_F(Batch, UnreadableListsAreReported) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as another user";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  fs::permissions(dir_, fs::perms::all);
  write("in.txt", "a.test\n");
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n";
  write("nx.txt", nx);
  // Writable, not readable: the check of the paths passes, the read fails.
  fs::permissions(dir_ / "nx.txt",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  const std::vector<std::string> lists = {"-output-fp", "nx.txt",     "-output-valid",
                                          "valid.txt",  "-resolvers", "127.0.0.2"};
  std::vector<std::string> args = {"-input", "in.txt"};
  args.insert(args.end(), lists.begin(), lists.end());
  RunResult res = runAsNobody(dir_, args);
  EXPECT_EQ(res.ExitStatus, 2);
  EXPECT_EQ(res.Err, "error: nx.txt: cannot be read (permission denied); the list would be "
                     "rewritten without the names it holds, so nothing was checked or written. "
                     "Repair or move the file, then run again.\n");
  EXPECT_EQ(r.queryCount(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "valid.txt"));
  fs::permissions(dir_ / "nx.txt", fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(read("nx.txt"), nx);

  // An input list that cannot be read is an empty one, with the reason.
  fs::permissions(dir_ / "in.txt", fs::perms::owner_read | fs::perms::owner_write);
  res = runAsNobody(dir_, args);
  EXPECT_EQ(res.ExitStatus, 0);
  EXPECT_EQ(res.Out, "No domains found in in.txt\n");
  EXPECT_EQ(res.Err, "warning: in.txt: permission denied\n");
}

// In a sticky directory (/tmp's mode 1777) anyone may make a file, but only
// the owner of a file or of the directory, or root, may rename over it: a
// list of another user there, writable by all, passes every other check
// and would fail at the save's rename, after the whole run.
TEST_F(Batch, StickyDirectoryThatForbidsTheSaveIsSaidBeforeAnyCheck) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as other users";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  fs::permissions(dir_, fs::perms::all);
  write("in.txt", "a.test\n");
  const fs::path sticky = dir_ / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chown(sticky.c_str(), 2000, 2000), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n";
  const std::string refused = "write sticky/nx.txt: operation not permitted (in a sticky "
                              "directory only the owner of the list or of the directory may "
                              "replace the list)\n";
  const struct {
    const char *label;
    std::vector<std::string> wrapper;
    bool saves;
  } cases[] = {
      {"another user",
       {"/usr/bin/setpriv", "--reuid=3000", "--regid=3000", "--clear-groups"},
       false},
      {"the list's owner",
       {"/usr/bin/setpriv", "--reuid=1000", "--regid=3000", "--clear-groups"},
       true},
      {"the directory's owner",
       {"/usr/bin/setpriv", "--reuid=2000", "--regid=3000", "--clear-groups"},
       true},
      {"root", {"/usr/bin/env"}, true},
      // Root of a user namespace that maps neither owner: its CAP_FOWNER
      // does not reach their files.
      {"root of a user namespace", {"/usr/bin/unshare", "--map-root-user"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    write("sticky/nx.txt", nx);
    ASSERT_EQ(::chown((sticky / "nx.txt").c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod((sticky / "nx.txt").c_str(), 0666), 0);
    fs::remove(sticky / "valid.txt");
    r.clear();
    RunResult res = runThrough(dir_, c.wrapper,
                               {"-input", "in.txt", "-output-fp", "sticky/nx.txt", "-output-valid",
                                "sticky/valid.txt", "-resolvers", "127.0.0.2"});
    if (c.saves) {
      EXPECT_EQ(res.ExitStatus, 0) << res.Err;
      EXPECT_EQ(res.Err, "");
      EXPECT_EQ(read("sticky/nx.txt"), kNxTitle + "# Total: 2\na.test\nold.test\n");
    } else {
      EXPECT_EQ(res.ExitStatus, 2);
      EXPECT_EQ(res.Err, refused);
      EXPECT_EQ(res.Out, "");
      EXPECT_EQ(r.queryCount(), 0u);
      EXPECT_EQ(read("sticky/nx.txt"), nx);
      EXPECT_FALSE(fs::exists(sticky / "valid.txt"));
    }
  }
}

// A save makes a new file, which takes the saving user's group. A user who
// may set the list's group (a member of it) keeps it; one who may not is
// stopped before the first query where the mode gives that group access
// that others lack, rather than shut the group out after the run.
TEST_F(Batch, SaveByAnotherUserKeepsTheGroupOrIsRefusedFirst) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as other users";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  fs::permissions(dir_, fs::perms::all);
  write("in.txt", "a.test\n");
  const std::string nx = kNxTitle + "# Total: 1\nold.test\n";
  const std::string saved = kNxTitle + "# Total: 2\na.test\nold.test\n";
  auto as = [](const char *uid, const char *groups) {
    std::vector<std::string> w = {"/usr/bin/setpriv", std::string("--reuid=") + uid,
                                  std::string("--regid=") + uid};
    w.push_back(*groups ? std::string("--groups=") + groups : "--clear-groups");
    return w;
  };
  const struct {
    const char *label;
    std::vector<std::string> wrapper;
    mode_t mode;
    const char *err; // "" when the run saves
    uid_t wantUid;   // owner and group of the list afterwards
    gid_t wantGid;
  } cases[] = {
      {"a member of the group", as("3000", "1234"), 0660, "", 3000, 1234},
      {"a member among other groups", as("3000", "77,1234"), 0660, "", 3000, 1234},
      // Another user outside the group may not write the list at all.
      {"neither owner nor member", as("3000", ""), 0660, "open nx.txt: permission denied\n", 1000,
       1234},
      // Set by root, say: the owner may not give its own file that group.
      {"the owner, not a member", as("1000", ""), 0660,
       "error: nx.txt: saved by this user, the list would lose its group 1234 (this user is not "
       "in it) for group 1000, and with it what mode 0660 gives that group; nothing was checked "
       "or written. Run as a member of group 1234 or as root.\n",
       1000, 1234},
      {"not a member, group as others", as("3000", ""), 0666, "", 3000, 3000},
      {"root", {"/usr/bin/env"}, 0660, "", 1000, 1234},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    write("nx.txt", nx);
    ASSERT_EQ(::chown((dir_ / "nx.txt").c_str(), 1000, 1234), 0);
    ASSERT_EQ(::chmod((dir_ / "nx.txt").c_str(), c.mode), 0);
    fs::remove(dir_ / "valid.txt");
    r.clear();
    RunResult res = runThrough(dir_, c.wrapper,
                               {"-input", "in.txt", "-output-fp", "nx.txt", "-output-valid",
                                "valid.txt", "-resolvers", "127.0.0.2"});
    EXPECT_EQ(res.Err, c.err);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "nx.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.wantUid);
    EXPECT_EQ(st.st_gid, c.wantGid);
    if (*c.err == '\0') {
      EXPECT_EQ(res.ExitStatus, 0);
      EXPECT_EQ(read("nx.txt"), saved);
    } else {
      EXPECT_EQ(res.ExitStatus, 2);
      EXPECT_EQ(res.Out, "");
      EXPECT_EQ(r.queryCount(), 0u);
      EXPECT_EQ(read("nx.txt"), nx);
      EXPECT_FALSE(fs::exists(dir_ / "valid.txt"));
    }
  }
}

// The NXDOMAIN list is saved first: when the valid list's directory goes
// away during the run, the NXDOMAIN names are kept and the failure said.
TEST_F(Batch, ValidListLostDuringTheRunKeepsTheNxdomainListWritten) {
  // The run cannot end before live.test's reply, which the fake holds
  // until the directory has gone.
  FakeResolver r("127.0.0.2", {{"gone.test", Reply::nxdomain()},
                               {"live.test", Reply::held(Reply::a(), 30'000)}});
  write("in.txt", "gone.test\nlive.test\n");
  fs::create_directory(dir_ / "sub");
  std::thread remover([&] {
    // With the lock file the run keeps beside the list.
    if (r.waitForQueries(2, std::chrono::seconds(30)))
      fs::remove_all(dir_ / "sub");
    r.release();
  });
  RunResult res = run({"-output-valid", "sub/valid.txt", "-timeout", "60"});
  remover.join();
  EXPECT_EQ(res.ExitStatus, 2);
  EXPECT_EQ(res.Err, "open sub/valid.txt: no such file or directory\n");
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\ngone.test\n");
}

// How many calls of each kind a run made before it wrote its summary line,
// from an strace log ("call(args...) = result" per line, after the thread's
// id once there are threads): every kill before that leaves both lists
// untouched, since they are saved after it.
std::map<std::string, int> callsBeforeSummary(const std::string &log) {
  static const std::regex call(R"(^(?:\[pid +\d+\] |\d+ +)?(\w+)\()");
  std::map<std::string, int> counts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) // "<... call resumed>": counted where it began
      continue;
    if (m[1] == "write" && line.find("\"Done: ") != std::string::npos)
      return counts;
    counts[m[1]]++;
  }
  return counts;
}

// A run killed at any system call of its save, and at any call on the way
// there, leaves each list exactly as it was or exactly as the finished run
// writes it.
TEST_F(Batch, KillAtAnyStepLeavesEachListOldOrNew) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace";
  FakeResolver r("127.0.0.2");
  std::string in, newNx = kNxTitle + "# Total: 42\n", newValid = kValidTitle + "# Total: 41\n";
  for (int i = 10; i < 50; i++) {
    std::string gone = "gone" + std::to_string(i) + ".test";
    std::string live = "live" + std::to_string(i) + ".test";
    r.setReply(gone, Reply::nxdomain());
    r.setReply(live, Reply::a());
    in += gone + "\n" + live + "\n";
    newNx += gone + "\n";
    newValid += live + "\n";
  }
  write("in.txt", in);
  // Old lists as a hand or another tool left them: CR LF, no header.
  const std::string oldNx = "old1.test\r\nold2.test\r\n", oldValid = "old.test\r\n";
  newNx += "old1.test\nold2.test\n";
  newValid += "old.test\n";

  const std::vector<std::string> args = {"-input",        "in.txt",    "-output-fp", "nx.txt",
                                         "-output-valid", "valid.txt", "-resolvers", "127.0.0.2"};
  const char *calls[] = {"openat", "write",  "fchown", "fchmod", "fdatasync",
                         "close",  "rename", "fsync",  "unlink"};
  // The leak checker cannot run under a tracer, and says so with status 1.
  const char *oldAsan = std::getenv("ASAN_OPTIONS");
  std::string keptAsan = oldAsan != nullptr ? oldAsan : "";
  ::setenv("ASAN_OPTIONS", (keptAsan + (keptAsan.empty() ? "" : ":") + "detect_leaks=0").c_str(),
           1);
  struct Restore {
    const char *old;
    std::string kept;
    ~Restore() {
      if (old != nullptr)
        ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
      else
        ::unsetenv("ASAN_OPTIONS");
    }
  } restore{oldAsan, keptAsan};
  auto traced = [&](const std::string &what) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-e", what, ORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runBinary("/usr/bin/strace", argv, dir_.string(), 30);
  };
  // One clean run, traced, tells where the save begins. A sanitizer's
  // runtime alone makes hundreds of calls before that; killing at each of
  // them would only show untouched lists, slowly.
  write("nx.txt", oldNx);
  write("valid.txt", oldValid);
  std::string trace = "trace=";
  for (const char *call : calls)
    trace += std::string(call) + ",";
  trace.pop_back();
  RunResult clean = traced(trace);
  ASSERT_EQ(clean.ExitStatus, 0) << clean.Err;
  std::map<std::string, int> before = callsBeforeSummary(clean.Err);
  ASSERT_GT(before["openat"], 0) << clean.Err;

  // Which of (old, old), (new, old), (new, new) the kills left.
  std::set<std::pair<bool, bool>> seen;
  for (const char *call : calls) {
    // From a few calls before the summary, so the way into the save counts.
    int first = std::max(1, before[call] - 2);
    for (int n = first; n < first + 200; n++) {
      write("nx.txt", oldNx);
      write("valid.txt", oldValid);
      RunResult res =
          traced(std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n));
      std::string nx = read("nx.txt"), valid = read("valid.txt");
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      EXPECT_TRUE(nx == oldNx || nx == newNx) << nx;
      EXPECT_TRUE(valid == oldValid || valid == newValid) << valid;
      if (res.ExitStatus == 0) // the run made fewer such calls: all were tried
        break;
      seen.insert({nx == newNx, valid == newValid});
      ASSERT_LT(n, first + 199) << "still killed after 200 calls";
    }
  }
  // The kills reached every stage of the save: before it, between the two
  // lists, and after both.
  EXPECT_EQ(seen, (std::set<std::pair<bool, bool>>{{false, false}, {true, false}, {true, true}}));
  // Whatever a kill left behind, the next run ends with the new lists.
  write("nx.txt", oldNx);
  write("valid.txt", oldValid);
  RunResult res = test::runBinary(
      ORVANE_BINARY,
      [&] {
        std::vector<std::string> argv = {"orvane"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }(),
      dir_.string());
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_EQ(read("nx.txt"), newNx);
  EXPECT_EQ(read("valid.txt"), newValid);
}

// Wherever memory runs out, the run says so in one line and exits with
// status 2, each list as it was or as the finished run writes it: never an
// abort that loses every verdict. And the merge and save need no more
// memory than the checks before them, so a run whose checks got to the
// "Done" line also saves. Swept over address-space limits from the least
// that lets the binary start to the least that lets this run finish.
TEST_F(Batch, RunningOutOfMemoryIsSaidAndLeavesEachListOldOrNew) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  std::string in;
  for (int i = 0; i < 2000; i++) {
    std::string name = (i % 2 ? "gone" : "live") + std::to_string(10000 + i) + ".test";
    if (i % 2)
      r.setReply(name, Reply::nxdomain());
    in += name + "\n";
  }
  write("in.txt", in);
  write("empty.txt", "");
  // A big NXDOMAIN list not in byte order, so that reading it sorts, and
  // the run's names land among its own.
  std::string oldNx;
  for (int i = 0; i < 200000; i++)
    oldNx += "gone" + std::to_string(100000 + (i * 7919) % 200000) + ".test\n";
  const std::string oldValid = "old.test\n";
  auto reset = [&] {
    write("nx.txt", oldNx);
    write("valid.txt", oldValid);
  };

  reset();
  RunResult unlimited = run({});
  ASSERT_EQ(unlimited.ExitStatus, 0) << unlimited.Err;
  const std::string newNx = read("nx.txt"), newValid = read("valid.txt");
  ASSERT_NE(newNx, oldNx);

  // The least limit, in MiB, under which `works` holds, by bisection.
  auto least = [](long hi, const std::function<bool(long)> &works) {
    long lo = 0; // fails
    while (hi - lo > 1) {
      long mid = (lo + hi) / 2;
      (works(mid) ? hi : lo) = mid;
    }
    return hi;
  };
  long starts = least(
      4096, [&](long mib) { return runWithMemoryLimit(mib * 1024, "empty.txt").ExitStatus == 0; });
  long finishes = least(4096, [&](long mib) {
    reset();
    return runWithMemoryLimit(mib * 1024, "in.txt").ExitStatus == 0;
  });
  ASSERT_LT(starts, finishes);

  int saidOutOfMemory = 0;
  const long steps = std::min<long>(16, finishes - starts);
  for (long k = 0; k < steps; k++) {
    long mib = starts + (finishes - starts) * k / steps;
    SCOPED_TRACE("limit " + std::to_string(mib) + " MiB");
    reset();
    RunResult res = runWithMemoryLimit(mib * 1024, "in.txt");
    std::string nx = read("nx.txt"), valid = read("valid.txt");
    EXPECT_TRUE(nx == oldNx || nx == newNx);
    EXPECT_TRUE(valid == oldValid || valid == newValid);
    if (res.ExitStatus == 0) {
      EXPECT_EQ(nx, newNx);
      EXPECT_EQ(valid, newValid);
      continue;
    }
    ASSERT_EQ(res.ExitStatus, 2) << "signal " << res.Signal << "; " << res.Err;
    EXPECT_EQ(res.Out.find("Done: "), std::string::npos) << "the save ran out after the checks";
    static const std::regex said("error: out of memory while [^\n]*; [^\n]+\n");
    if (std::regex_search(res.Err, said)) {
      saidOutOfMemory++;
      EXPECT_EQ(nx, oldNx);
      EXPECT_EQ(valid, oldValid);
    } else {
      EXPECT_NE(res.Err.find("error: "), std::string::npos) << res.Err;
    }
  }
  EXPECT_GT(saidOutOfMemory, 0);
}

// Memory that runs out at a chosen allocation of chosen threads, so that
// the same faults are reached on every machine: at each engine count the
// CPUs allow (the engine count follows the affinity), on the pool's engine
// threads, on the host-name lookups' threads and on every thread, from the
// first allocation on and at points further and further in, until they are
// no longer reached. Two engines failing at once, or one failing while the
// others go on, must not end the process by a signal or hang it: every run
// ends with status 0 and both lists new, or status 2 and one line that says
// what ran out, each list old or new and whole.
TEST_F(Batch, MemoryRunningOutOnAnyThreadIsSaidAndLeavesEachListOldOrNew) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's allocator cannot be preloaded over";
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  std::string in, oldNx;
  for (int i = 0; i < 2000; i++) {
    std::string name = (i % 2 ? "gone" : "live") + std::to_string(10000 + i) + ".test";
    if (i % 2)
      r.setReply(name, Reply::nxdomain());
    in += name + "\n";
    oldNx += "gone" + std::to_string(100000 + (i * 7919) % 2000) + ".test\n";
  }
  write("in.txt", in);
  const std::string oldValid = "old.test\n";
  auto reset = [&] {
    write("nx.txt", oldNx);
    write("valid.txt", oldValid);
  };
  auto runFailing = [&](int cpus, const std::string &thread, long after,
                        const std::string &resolvers) {
    std::vector<std::string> argv = {"env",
                                     std::string("LD_PRELOAD=") + ORVANE_FAIL_ALLOC,
                                     "ORVANE_FAIL_ALLOC_THREAD=" + thread,
                                     "ORVANE_FAIL_ALLOC_AFTER=" + std::to_string(after),
                                     "taskset",
                                     "-c",
                                     "0-" + std::to_string(cpus - 1),
                                     ORVANE_BINARY,
                                     "-input",
                                     "in.txt",
                                     "-output-fp",
                                     "nx.txt",
                                     "-output-valid",
                                     "valid.txt",
                                     "-resolvers",
                                     resolvers,
                                     "-timeout",
                                     "1"};
    return test::runBinary("/usr/bin/env", argv, dir_.string(), 60);
  };

  reset();
  RunResult unlimited = runFailing(1, "", -1, "127.0.0.2");
  ASSERT_EQ(unlimited.ExitStatus, 0) << unlimited.Err;
  const std::string newNx = read("nx.txt"), newValid = read("valid.txt");
  ASSERT_NE(newNx, oldNx);

  cpu_set_t affinity;
  ASSERT_EQ(sched_getaffinity(0, sizeof affinity, &affinity), 0);
  const int cpus = std::min(CPU_COUNT(&affinity), 3);
  const struct {
    const char *thread; // the name the failing threads' names start with
    const char *resolvers;
  } cases[] = {
      {"engine", "127.0.0.2"},           // the pool's threads, each running an engine
      {"lookup", "localhost,127.0.0.2"}, // host-name lookups
      {"", "127.0.0.2"},                 // every thread, the main one too
  };
  static const std::regex said("(^|\n)error: out of memory while [^\n]*; [^\n]+\n");
  for (int engines = 1; engines <= cpus; engines++) {
    for (const auto &c : cases) {
      int saidOutOfMemory = 0;
      int finishedInARow = 0;
      for (long after = 1; after <= (1L << 22) && finishedInARow < 2; after *= 2) {
        SCOPED_TRACE(std::to_string(engines) + " CPUs, threads '" + c.thread +
                     "', failing from allocation " + std::to_string(after));
        reset();
        RunResult res = runFailing(engines, c.thread, after, c.resolvers);
        ASSERT_FALSE(res.TimedOut) << res.Err;
        EXPECT_EQ(res.Signal, 0) << res.Err;
        if (res.Signal != 0)
          continue;
        std::string nx = read("nx.txt"), valid = read("valid.txt");
        EXPECT_TRUE(nx == oldNx || nx == newNx);
        EXPECT_TRUE(valid == oldValid || valid == newValid);
        if (res.ExitStatus == 0) {
          finishedInARow++;
          EXPECT_EQ(nx, newNx);
          EXPECT_EQ(valid, newValid);
          continue;
        }
        finishedInARow = 0;
        ASSERT_EQ(res.ExitStatus, 2) << res.Err;
        EXPECT_TRUE(std::regex_search(res.Err, said)) << res.Err;
        std::size_t errorLines = 0;
        for (std::size_t at = 0; (at = res.Err.find("error: ", at)) != std::string::npos; at++)
          errorLines++;
        EXPECT_EQ(errorLines, 1u) << res.Err;
        saidOutOfMemory++;
      }
      // The pool's threads exist from two engines on; every run allocates.
      if (std::string(c.thread) != "engine" || engines > 1) {
        EXPECT_GT(saidOutOfMemory, 0) << engines << " CPUs, threads '" << c.thread << "'";
      }
    }
  }
}

} // namespace
} // namespace orvane
