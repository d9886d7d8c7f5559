// The window per resolver in the engines, against scripted resolvers on
// loopback: one that drops what is over its rate, one that refuses or
// fails every name (answers, not a limit), and one slot that waits for its
// resolver's window keeps its place. What a loaded machine cannot change is
// asserted: bounds on drops and on cuts, every verdict right.

#include "resolve/engine_pool.h"
#include "tests/support/engine_runs.h"
#include "tests/support/fake_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::Collect;
using test::FakeResolver;
using test::MixedNames;
using test::Query;
using test::Reply;

Reply truth(const Query &q) { return MixedNames::isNx(q.Name) ? Reply::nxdomain() : Reply::a(); }

// Answers at most `perSecond` queries in each second of the clock, 20 ms
// late, and drops the rest without a word, as public resolvers do.
class Allowance {
public:
  explicit Allowance(int perSecond) : perSecond_(perSecond) {}
  Reply operator()(const Query &q) {
    auto second = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    std::lock_guard lock(mu_);
    if (second != second_) {
      second_ = second;
      used_ = 0;
    }
    if (used_++ >= perSecond_) {
      dropped_++;
      return Reply::silent();
    }
    return Reply::delayed(20, truth(q));
  }
  int dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

private:
  std::mutex mu_;
  int perSecond_;
  long long second_ = -1;
  int used_ = 0, dropped_ = 0;
};

struct Cuts : Collect {
  int droppedSaid = 0;
  void droppedQueries(std::uint32_t, double, std::size_t, std::size_t) override { droppedSaid++; }
};

TEST(Window, FindsWhatAResolverAllowsInsteadOfFloodingIt) {
  // 400 a second against a window of 600: a fixed window sends 600 at
  // once and has most of them dropped, second after second.
  MixedNames m(1600);
  for (std::size_t threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    FakeResolver r("127.0.0.2");
    auto allowance = std::make_shared<Allowance>(400);
    r.defaultReply([allowance](const Query &q) { return (*allowance)(q); });
    EnginePool pool({"127.0.0.2"}, 1, 600, threads);
    Cuts sink;
    ASSERT_TRUE(pool.run(m.names, sink));
    ASSERT_EQ(sink.got.size(), m.names.size());
    int errors = 0;
    for (const auto &[i, v] : sink.got) {
      if (v == Verdict::Error)
        errors++;
      else
        EXPECT_EQ(v, m.want(i)) << m.names[i];
    }
    EXPECT_EQ(errors, allowance->dropped());
    // The opening burst may lose up to about a second's allowance (on
    // loopback, where a round trip is a fraction of a millisecond, the
    // opening sends the next round on the replies of the one before it
    // until the allowance runs out); a window stuck at 600 would lose most
    // of every second's queries, about half of the 1600.
    EXPECT_LE(errors, 500) << "the window did not come down to the rate";
    EXPECT_EQ(sink.droppedSaid, 1) << "said once per resolver, whichever engine cut";
    std::vector<ResolverReport> report = pool.report();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_GE(report[0].Cuts, 1u);
    EXPECT_LT(report[0].Window, 600.0);
    EXPECT_EQ(report[0].Ceiling, 600u);
    EXPECT_EQ(report[0].NoReply, static_cast<std::uint64_t>(errors));
  }
}

TEST(Window, ACutThatLateRepliesTookBackSaysNothingOfDrops) {
  // Quick answers, then a stretch of names answered only after 400 ms
  // (their servers slow), long enough to fill the window, then quick ones
  // again: the slow stretch is counted lost and cuts the window, yet every
  // name is answered within the timeout. The resolver dropped nothing, and
  // must not be said to.
  MixedNames m(1600);
  FakeResolver r("127.0.0.2");
  auto asked = std::make_shared<std::atomic<int>>(0);
  r.defaultReply([asked](const Query &q) {
    int n = asked->fetch_add(1);
    return Reply::delayed(n >= 400 && n < 1000 ? 400 : 5, truth(q));
  });
  EnginePool pool({"127.0.0.2"}, 2, 300, 1);
  Cuts sink;
  ASSERT_TRUE(pool.run(m.names, sink));
  EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
  ResolverReport report = pool.report()[0];
  EXPECT_EQ(report.NoReply, 0u);
  EXPECT_GE(report.Cuts, 1u) << "the slow stretch did not cut: nothing tested";
  EXPECT_EQ(sink.droppedSaid, 0) << "said to drop queries, yet it answered every one";
}

TEST(Window, AnswersOfAnyKindAreNoLimit) {
  // A resolver that refuses every name as policy, or fails them, answers
  // all the same: its window is never cut, and the next resolver gets
  // every name at once.
  const struct {
    const char *kind;
    Reply reply;
  } cases[] = {{"REFUSED", Reply::refused()}, {"SERVFAIL", Reply::servfail()}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    MixedNames m(800);
    FakeResolver first("127.0.0.2"), second("127.0.0.3");
    first.defaultReply(Reply::delayed(20, c.reply));
    second.defaultReply(truth);
    EnginePool pool({"127.0.0.2", "127.0.0.3"}, 2, 400, 1);
    Collect sink;
    ASSERT_TRUE(pool.run(m.names, sink));
    EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
    std::vector<ResolverReport> report = pool.report();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].Cuts, 0u);
    EXPECT_GT(report[0].Window, 128.0) << "it did not grow as replies came";
    EXPECT_EQ(report[0].Refused + report[0].ServFail, 800u);
    EXPECT_EQ(report[1].Replies, 800u);
  }
}

TEST(Window, ASilentResolverPassesItsNamesOnAtTheOldPace) {
  // Never answered: down, not limiting. Its names must reach the second
  // resolver a window at a time, not a probe at a time.
  MixedNames m(300);
  FakeResolver silent("127.0.0.2"), second("127.0.0.3");
  silent.defaultReply(Reply::silent());
  second.defaultReply(truth);
  EnginePool pool({"127.0.0.2", "127.0.0.3"}, 1, 300, 1);
  Collect sink;
  ASSERT_TRUE(pool.run(m.names, sink));
  EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
  // The first 32 wait out the timeout while the window opens whole: two
  // timeouts in all, not one per name or per probe. The pace of probes
  // would come from a cut (silence taken for a limit), or from a window
  // that stays at its start; the window's state shows either, where the
  // run's duration would depend on the machine.
  ResolverReport silentReport = pool.report()[0];
  EXPECT_EQ(silentReport.NoReply, 300u);
  EXPECT_EQ(silentReport.Cuts, 0u) << "silence was taken for a limit";
  EXPECT_GT(silentReport.Window, 32.0) << "the window never opened past its start";
}

} // namespace
} // namespace orvane
