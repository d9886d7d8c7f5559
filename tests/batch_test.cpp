// Whole runs of the built binary against scripted resolvers: the filter,
// batches and their barrier, the window, the report lines, the rate-limit
// watch, merging, and what is left on disk when things go wrong.

#include "tests/support/fake_resolver.h"
#include "tests/support/run_binary.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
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

  test::ScratchDir scratch_;
  const fs::path dir_{scratch_.path()};
};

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
    int wantMaxInFlight;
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
    EXPECT_EQ(r.maxInFlight(), c.wantMaxInFlight);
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
      r.setReply("n" + std::to_string(100000 + i) + ".test", Reply::servfail());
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

TEST_F(Batch, StoppingEarlyLeavesUncheckedNamesForTheNextRun) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::refused());
  r.setReply("n100000.test", Reply::nxdomain());
  write("in.txt", numbered(3000));
  RunResult res = run({"-workers", "20"});
  ASSERT_EQ(res.ExitStatus, 0) << res.Err;
  EXPECT_NE(res.Out.find("Rate limit detected (100% errors), stopping early\n"), std::string::npos);
  // Dispatch stopped at the 500th result; only the 19 in flight then finished.
  std::size_t asked = r.queryCount();
  EXPECT_GE(asked, 500u);
  EXPECT_LT(asked, 520u);
  EXPECT_EQ(summaryOf(res.Out),
            std::to_string(asked) + " nxdomain=1 valid=0 errors=" + std::to_string(asked - 1));
  EXPECT_EQ(res.Out.find("Rate limit detected"), res.Out.rfind("Rate limit detected"));
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\nn100000.test\n");
  EXPECT_EQ(read("valid.txt"), kValidTitle + "# Total: 0\n");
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

TEST_F(Batch, ClosedStandardOutputDoesNotLoseTheRun) {
  FakeResolver r("127.0.0.2", {{"gone.test", Reply::nxdomain()}});
  write("in.txt", "gone.test\n");
  // The reader of the console lines is gone before the first line.
  RunResult res = test::runBinary(
      "/bin/sh",
      {"sh", "-c",
       std::string("(sleep 0.3; ") + ORVANE_BINARY +
           " -input in.txt -output-fp nx.txt -output-valid valid.txt -resolvers 127.0.0.2; "
           "echo status=$? >&2) | true"},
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

TEST_F(Batch, UnwritableValidListKeepsTheNxdomainListWritten) {
  FakeResolver r("127.0.0.2", {{"gone.test", Reply::nxdomain()}, {"live.test", Reply::a()}});
  write("in.txt", "gone.test\nlive.test\n");
  RunResult res = run({"-output-valid", "missing/valid.txt"});
  EXPECT_EQ(res.ExitStatus, 2);
  EXPECT_EQ(res.Err, "open missing/valid.txt: no such file or directory\n");
  EXPECT_EQ(read("nx.txt"), kNxTitle + "# Total: 1\ngone.test\n");
}

} // namespace
} // namespace orvane
