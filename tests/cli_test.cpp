// The command line as a user sees it: the built binary's streams, exit
// status and files, each run in a fresh directory of its own.

#include "tests/support/run_binary.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvane::test::runBinary;
using orvane::test::RunResult;

const std::string kUsageLine = "Usage: orvane --input <domains.txt> [options]\n";

const std::string kListing = "  -batch int\n"
                             "    \tBatch size for processing (default 50000)\n"
                             "  -input string\n"
                             "    \tInput domain list file (one per line)\n"
                             "  -output-fp string\n"
                             "    \tOutput false-positives file (default \"false-positives.txt\")\n"
                             "  -output-valid string\n"
                             "    \tOutput valid domains file (default \"valid-domains.txt\")\n"
                             "  -rate-limit float\n"
                             "    \tRate limit threshold (0-1) (default 0.7)\n"
                             "  -resolvers string\n"
                             "    \tComma-separated DNS resolvers (default \"1.1.1.1,8.8.8.8\")\n"
                             "  -timeout int\n"
                             "    \tDNS query timeout in seconds (default 3)\n"
                             "  -workers int\n"
                             "    \tConcurrent DNS workers (default 1000)\n";

const std::string kHelp = std::string("Usage of ") + ORVANE_BINARY + ":\n" + kListing;

std::string label(const std::vector<std::string> &args) {
  std::string out;
  for (const auto &a : args)
    out += "[" + a + "] ";
  return out;
}

class Cli : public ::testing::Test {
protected:
  // Runs the binary in this test's directory, as a user would type it.
  RunResult run(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{ORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runBinary(ORVANE_BINARY, argv, dir_.string());
  }

  void write(const std::string &name, const std::string &bytes) const {
    scratch_.write(name, bytes);
  }
  std::string read(const std::string &name) const { return scratch_.read(name); }
  bool exists(const std::string &name) const { return fs::exists(dir_ / name); }

  // Nothing but the files the test wrote itself: no result list was created.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  orvane::test::ScratchDir scratch_;
  const fs::path dir_{scratch_.path()};
};

TEST_F(Cli, UsageWhenNoInputIsNamed) {
  const std::vector<std::string> cases[] = {
      {},
      {"-input="},
      {"-input", ""},
      {"list.txt", "-input", "a.txt"}, // parsing ends at the operand
      {"-workers", "5"},               // the listing still shows the built-in 1000
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(label(args));
    RunResult r = run(args);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kUsageLine + kListing);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(Cli, OptionErrors) {
  // A readable list, so a parse that went on past the fault would show.
  write("names.txt", "example.test\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-input"}, "flag needs an argument: -input"},
      {{"-input", "names.txt", "-workers"}, "flag needs an argument: -workers"},
      {{"-Input", "names.txt"}, "flag provided but not defined: -Input"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-input", "names.txt", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"---input", "names.txt"}, "bad flag syntax: ---input"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-input", "names.txt", "-workers", "0"},
       "invalid value \"0\" for flag -workers: must be at least 1"},
      {{"-input", "names.txt", "-batch", "0"},
       "invalid value \"0\" for flag -batch: must be at least 1"},
      {{"-batch=-1", "-input", "names.txt"},
       "invalid value \"-1\" for flag -batch: must be at least 1"},
      {{"-workers", "08"}, "invalid value \"08\" for flag -workers: parse error"},
      {{"-timeout", "1__0"}, "invalid value \"1__0\" for flag -timeout: parse error"},
      {{"-batch", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -batch: value out of range"},
      {{"-rate-limit", "1e400"},
       "invalid value \"1e400\" for flag -rate-limit: value out of range"},
      {{"-rate-limit", "-nan"}, "invalid value \"-nan\" for flag -rate-limit: parse error"},
      {{"-rate-limit", "0.5\xc2\xa0"},
       "invalid value \"0.5\\u00a0\" for flag -rate-limit: parse error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(label(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.ExitStatus, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.message + "\n" + kHelp);
    EXPECT_EQ(files(), std::vector<std::string>{"names.txt"});
  }
}

TEST_F(Cli, HelpRequests) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-input", "names.txt", "-h", "-bogus"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(label(args));
    RunResult r = run(args);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, kHelp);
    EXPECT_TRUE(files().empty());
  }
}

// The heading names the program the way it was invoked, not its resolved path.
TEST_F(Cli, HelpHeadingShowsInvocationNameAsTyped) {
  fs::create_symlink(ORVANE_BINARY, dir_ / "orvane");
  for (std::string argv0 : {"./orvane", "orvane", ".//orvane"}) {
    SCOPED_TRACE(argv0);
    RunResult r = runBinary((dir_ / "orvane").string(), {argv0, "--help"}, dir_.string());
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Err, "Usage of " + argv0 + ":\n" + kListing);
  }
}

// Where parsing stops decides which input is read: a missing file says so on
// standard output, and an option parsed by mistake (-workers 0) would fail.
TEST_F(Cli, ParsingStopsWhereTheOptionsEnd) {
  const struct {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"-input", "a.txt", "--", "-workers", "0"}, "a.txt"},
      {{"-input", "a.txt", "-", "-workers", "0"}, "a.txt"},
      {{"-input", "a.txt", "", "-workers", "0"}, "a.txt"},
      {{"--input", "a.txt", "extra", "-workers", "0"}, "a.txt"},
      {{"-input", "-workers", "0"}, "-workers"},
      {{"-input", "a.txt", "-input=b.txt"}, "b.txt"},
      {{"-workers", "0", "-workers", "7", "-input", "a.txt"}, "a.txt"},
      {{"-input", "dir/x y.txt"}, "dir/x y.txt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(label(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "No domains found in " + c.input + "\n");
    EXPECT_EQ(r.Err, "warning: " + c.input + ": no such file or directory\n");
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(Cli, InputWithoutNamesEndsTheRunAndLeavesTheListsAlone) {
  const struct {
    const char *label;
    const char *content; // nullptr: no file at all
    std::string err;
  } cases[] = {
      {"missing", nullptr, "warning: in.txt: no such file or directory\n"},
      {"empty", "", ""},
      {"blank and comment lines", "# Brimwell list\n# Total: 0\n\n   \t\r\n  # indented\n", ""},
  };
  const std::string fp = "# old nxdomain list\n# Total: 1\ngone.test\n";
  const std::string valid = "# old valid list\n# Total: 1\nlive.test\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir_ / "in.txt");
    if (c.content)
      write("in.txt", c.content);
    RunResult r = run({"-input", "in.txt"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "No domains found in in.txt\n");
    EXPECT_EQ(r.Err, c.err);
    EXPECT_FALSE(exists("false-positives.txt"));
    EXPECT_FALSE(exists("valid-domains.txt"));

    // Lists that already exist are neither read nor rewritten.
    write("fp.txt", fp);
    write("valid.txt", valid);
    r = run({"-input", "in.txt", "-output-fp", "fp.txt", "-output-valid", "valid.txt"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "No domains found in in.txt\n");
    EXPECT_EQ(read("fp.txt"), fp);
    EXPECT_EQ(read("valid.txt"), valid);
  }
}

// Reaches the check: nothing listens on 127.0.0.1 in the test's private
// network, so every check fails at once and the run ends quickly.
TEST_F(Cli, LoadedCountsEachNameOnce) {
  write("in.txt", "twice.test\n# comment\ntwice.test\r\n  twice.test\t\n");
  RunResult r =
      run({"-input", "in.txt", "-resolvers", "127.0.0.1", "-timeout", "1", "-workers", "4"});
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out.substr(0, r.Out.find('\n') + 1), "Loaded 1 domains from in.txt\n");
}

} // namespace
