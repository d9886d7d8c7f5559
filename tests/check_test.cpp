// The domain check against scripted resolvers on loopback: resolver order,
// which replies decide, the query on the wire, deadlines, unusable entries,
// and the engine's window.

#include "resolve/check.h"
#include "resolve/engine.h"
#include "tests/support/fake_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::FakeResolver;
using test::Reply;
using Clock = std::chrono::steady_clock;

Config configFor(std::vector<std::string> resolvers, std::int64_t timeout = 2) {
  Config c;
  c.Resolvers = std::move(resolvers);
  c.Timeout = timeout;
  return c;
}

// Both transports must give the same verdicts; checkDomain uses the default.
const EngineIo kTransports[] = {EngineIo::Uring, EngineIo::Epoll};

const char *transportName(EngineIo io) { return io == EngineIo::Uring ? "io_uring" : "epoll"; }

bool available(EngineIo io) {
  return io != EngineIo::Uring || Engine(configFor({}), 1, EngineIo::Uring).usesUring();
}

std::string_view verdictWith(EngineIo io, std::string_view name, const Config &config) {
  struct One : ResultSink {
    Verdict verdict = Verdict::Error;
    void record(std::uint32_t, Verdict v) override { verdict = v; }
  } sink;
  Engine engine(config, 1, io);
  const std::string_view names[] = {name};
  const std::uint32_t order[] = {0};
  EXPECT_TRUE(engine.run(names, order, sink));
  return verdictName(sink.verdict);
}

TEST(Check, FirstDecisiveReplyWins) {
  const struct {
    const char *label;
    Reply first;
    Reply second;
    const char *want;
    bool secondAsked;
  } cases[] = {
      {"nxdomain is final", Reply::nxdomain(), Reply::a(), "nxdomain", false},
      {"nxdomain with answers", Reply::nxdomain(1), Reply::a(), "nxdomain", false},
      {"bare nxdomain header", Reply::bareHeader(3), Reply::a(), "nxdomain", false},
      {"one A record", Reply::a(), Reply::nxdomain(), "valid", false},
      {"CNAME alone counts", Reply::cnameOnly(), Reply::nxdomain(), "valid", false},
      {"TC with a whole answer", Reply::truncatedWithAnswer(), Reply::nxdomain(), "valid", false},
      {"cut at 512 on a boundary", Reply::longerThan512(Reply::Cut512::AtRecordBoundary),
       Reply::nxdomain(), "valid", false},
      {"wrong ID, then the reply", Reply::wrongIdThen(Reply::a()), Reply::nxdomain(), "valid",
       false},
      {"servfail moves on", Reply::servfail(), Reply::a(), "valid", true},
      {"refused moves on", Reply::refused(), Reply::a(), "valid", true},
      {"formerr moves on", Reply::formerr(), Reply::nxdomain(), "nxdomain", true},
      {"nodata moves on", Reply::nodata(), Reply::a(), "valid", true},
      {"bare noerror header moves on", Reply::bareHeader(0), Reply::a(), "valid", true},
      {"11 bytes fail the attempt", Reply::shortThen(Reply::nxdomain()), Reply::a(), "valid", true},
      {"malformed fails the attempt", Reply::malformedThen(Reply::nxdomain()), Reply::a(), "valid",
       true},
      {"cut inside the answer", Reply::cutInsideAnswer(), Reply::nxdomain(), "nxdomain", true},
      {"cut at 512 inside a record", Reply::longerThan512(Reply::Cut512::InsideRecord),
       Reply::nxdomain(), "nxdomain", true},
      {"extended rcode is neither", Reply::extendedRcode(3, 1), Reply::a(), "valid", true},
      {"TSIG last fails", Reply::tsigLast(), Reply::nxdomain(), "nxdomain", true},
      {"nothing decisive", Reply::servfail(), Reply::nodata(), "error", true},
  };
  for (EngineIo io : kTransports) {
    if (!available(io))
      continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(transportName(io)) + ": " + c.label);
      FakeResolver first("127.0.0.2", {{"name.test", c.first}});
      FakeResolver second("127.0.0.3", {{"name.test", c.second}});
      EXPECT_EQ(verdictWith(io, "name.test", configFor({"127.0.0.2", "127.0.0.3"})), c.want);
      EXPECT_EQ(first.queryCount(), 1u);
      EXPECT_EQ(second.queryCount(), c.secondAsked ? 1u : 0u);
    }
  }
}

TEST(Check, DefaultTransportIsIoUringWhereOffered) {
  // The fallback must stay usable; the fast path should be the one taken.
  EXPECT_TRUE(available(EngineIo::Epoll));
  Engine engine(configFor({}), 4);
  EXPECT_EQ(engine.usesUring(), available(EngineIo::Uring));
}

TEST(Check, OneQueryPerNameSentUnchangedToEveryResolver) {
  FakeResolver first("127.0.0.2", {{"a.bc", Reply::servfail()}, {"A.BC", Reply::servfail()}});
  FakeResolver second("127.0.0.3", {{"a.bc", Reply::a()}, {"A.BC", Reply::a()}});
  Config config = configFor({"127.0.0.2", "127.0.0.3"});
  ASSERT_EQ(checkDomain("a.bc", config), "valid");
  ASSERT_EQ(checkDomain("a.bc.", config), "valid");
  ASSERT_EQ(checkDomain("A.BC", config), "valid");

  auto q1 = first.queries(), q2 = second.queries();
  ASSERT_EQ(q1.size(), 3u);
  ASSERT_EQ(q2.size(), 3u);
  // ID, flags 0x0100, one question, no other record; "a.bc" then A IN.
  const std::vector<std::uint8_t> body = {0x01, 0x00, 0, 1,   0,   0, 0, 0, 0, 0,
                                          1,    'a',  2, 'b', 'c', 0, 0, 1, 0, 1};
  for (std::size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "a.bc" : "a.bc.");
    ASSERT_EQ(q1[i].Raw.size(), 22u);
    EXPECT_EQ(std::vector<std::uint8_t>(q1[i].Raw.begin() + 2, q1[i].Raw.end()), body);
    EXPECT_EQ(q1[i].Raw, q2[i].Raw) << "both resolvers get the same bytes and ID";
  }
  EXPECT_EQ(q1[2].Name, "A.BC.") << "letter case goes out unchanged";
  EXPECT_EQ(q1[2].Raw, q2[2].Raw);
  // Source ports differ: a new socket for every attempt.
  EXPECT_NE(q1[0].SourcePort, q2[0].SourcePort);
}

TEST(Check, NamesThatCannotBeEncodedSendNothing) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  const std::string label63(63, 'x'), label64(64, 'x');
  EXPECT_EQ(checkDomain(label63 + ".test", configFor({"127.0.0.2"})), "valid");
  for (const std::string &name : {label64 + ".test", std::string("a..test"), std::string(".a.test"),
                                  std::string("a.test\\")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(checkDomain(name, configFor({"127.0.0.2"})), "error");
  }
  EXPECT_EQ(r.queryCount(), 1u);
}

TEST(Check, UnusableEntriesGetNoQuery) {
  FakeResolver v4("127.0.0.2"), v6("::1");
  v4.defaultReply(Reply::nxdomain());
  v6.defaultReply(Reply::nxdomain());
  EXPECT_EQ(checkDomain("n.test", configFor({"::1", "127.0.0.2:53", " 127.0.0.2", "127.0.0.2 "})),
            "error");
  EXPECT_EQ(v4.queryCount() + v6.queryCount(), 0u);
  EXPECT_EQ(checkDomain("n.test", configFor({"[::1]"})), "nxdomain");
  EXPECT_EQ(v6.queryCount(), 1u);
}

TEST(Check, EmptyEntryAndHostNamesReachTheLocalSystem) {
  FakeResolver local("127.0.0.1"), local6("::1");
  local.defaultReply(Reply::a());
  local6.defaultReply(Reply::a());
  EXPECT_EQ(checkDomain("n.test", configFor({""})), "valid");
  EXPECT_EQ(local.queryCount(), 1u);
  EXPECT_EQ(checkDomain("n.test", configFor({"localhost"})), "valid");
  EXPECT_EQ(local.queryCount() + local6.queryCount(), 2u);
}

TEST(Check, SilentResolverCostsTheTimeoutThenTheNextIsAsked) {
  FakeResolver silent("127.0.0.2", {{"n.test", Reply::silent()}});
  FakeResolver next("127.0.0.3", {{"n.test", Reply::a()}});
  // A reply delayed past the deadline loses to the timeout, and a wrong-ID
  // datagram does not move the deadline.
  FakeResolver late("127.0.0.4", {{"n.test", Reply::delayed(1500, Reply::nxdomain())}});
  FakeResolver liar(
      "127.0.0.6",
      {{"n.test", Reply::sequence({Reply::delayed(600, Reply::wrongIdThen(Reply::silent())),
                                   Reply::delayed(1200, Reply::nxdomain())})}});
  for (EngineIo io : kTransports) {
    if (!available(io))
      continue;
    SCOPED_TRACE(transportName(io));
    for (const char *first : {"127.0.0.2", "127.0.0.4", "127.0.0.6"}) {
      SCOPED_TRACE(first);
      auto start = Clock::now();
      EXPECT_EQ(verdictWith(io, "n.test", configFor({first, "127.0.0.3"}, 1)), "valid");
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
    }
  }
}

TEST(Check, ClosedPortFailsAtOnce) {
  FakeResolver next("127.0.0.3", {{"n.test", Reply::nxdomain()}});
  for (EngineIo io : kTransports) {
    if (!available(io))
      continue;
    SCOPED_TRACE(transportName(io));
    auto start = Clock::now();
    // Nothing listens on 127.0.0.5: the ICMP error ends the attempt long
    // before its 60-second deadline.
    EXPECT_EQ(verdictWith(io, "n.test", configFor({"127.0.0.5", "127.0.0.3"}, 60)), "nxdomain");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(Check, NegativeTimeoutFailsEveryAttemptUnsent) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  for (std::int64_t timeout : {std::int64_t{-1}, std::int64_t{9'300'000'000}}) {
    SCOPED_TRACE(timeout); // the second wraps negative in nanoseconds
    EXPECT_EQ(checkDomain("n.test", configFor({"127.0.0.2"}, timeout)), "error");
  }
  EXPECT_EQ(r.queryCount(), 0u);
}

// Collects an engine run's verdicts in completion order.
struct Collect : ResultSink {
  std::vector<std::pair<std::uint32_t, Verdict>> got;
  std::size_t stopAfter = SIZE_MAX;
  void record(std::uint32_t i, Verdict v) override { got.emplace_back(i, v); }
  bool keepDispatching() override { return got.size() < stopAfter; }
};

std::vector<std::string> numberedNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++)
    out.push_back("n" + std::to_string(i) + ".test");
  return out;
}

TEST(Engine, NeverMoreInFlightThanSlots) {
  auto storage = numberedNames(300);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t i = 0; i < order.size(); i++)
    order[i] = i;
  for (EngineIo io : kTransports) {
    if (!available(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::delayed(20, Reply::a()));
    // A slot that fails over to the next resolver keeps its place.
    r.setReply("n7.test", Reply::servfail());
    FakeResolver second("127.0.0.3");
    second.defaultReply(Reply::nxdomain());
    Engine engine(configFor({"127.0.0.2", "127.0.0.3"}), 25, io);
    Collect sink;
    ASSERT_TRUE(engine.run(names, order, sink));
    ASSERT_EQ(sink.got.size(), names.size());
    EXPECT_EQ(r.maxInFlight(), 25);
    for (const auto &[i, v] : sink.got)
      EXPECT_EQ(v, i == 7 ? Verdict::Nxdomain : Verdict::Valid) << storage[i];
    // The same engine runs the next batch.
    Collect again;
    ASSERT_TRUE(engine.run(names, std::span(order).first(30), again));
    EXPECT_EQ(again.got.size(), 30u);
  }
}

TEST(Engine, OneSlotChecksInQueueOrder) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  auto storage = numberedNames(20);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  std::vector<std::uint32_t> order = {5, 3, 19, 0, 7};
  Engine engine(configFor({"127.0.0.2"}), 1);
  Collect sink;
  ASSERT_TRUE(engine.run(names, order, sink));
  std::vector<std::string> asked = r.names();
  ASSERT_EQ(asked.size(), order.size());
  for (std::size_t k = 0; k < order.size(); k++) {
    EXPECT_EQ(asked[k], storage[order[k]] + ".");
    EXPECT_EQ(sink.got[k].first, order[k]);
  }
}

TEST(Engine, StoppingDispatchLetsChecksInFlightFinish) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::delayed(50, Reply::a()));
  auto storage = numberedNames(100);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t i = 0; i < order.size(); i++)
    order[i] = i;
  Engine engine(configFor({"127.0.0.2"}), 10);
  Collect sink;
  sink.stopAfter = 1;
  ASSERT_TRUE(engine.run(names, order, sink));
  // The first ten were in flight when dispatch stopped; all ten finish.
  EXPECT_EQ(sink.got.size(), 10u);
  EXPECT_EQ(r.queryCount(), 10u);
}

} // namespace
} // namespace orvane
