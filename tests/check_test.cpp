// The domain check against scripted resolvers on loopback: resolver order,
// which replies decide (and which answer another question), the query on
// the wire, deadlines, unusable entries, repeated and forged replies, the
// engine's set-up. The window and stopping, on one engine thread or
// several, are tested in engine_pool_test.

#include "resolve/check.h"
#include "resolve/engine.h"
#include "tests/support/engine_runs.h"
#include "tests/support/fake_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using test::Bytes;
using test::Collect;
using test::FakeResolver;
using test::FreeDescriptors;
using test::kTransports;
using test::MixedNames;
using test::numberedNames;
using test::runsHere;
using test::Query;
using test::Reply;
using test::transportName;
using Clock = std::chrono::steady_clock;

CheckOptions optionsFor(std::vector<std::string> resolvers, std::int64_t timeout = 2) {
  return {std::move(resolvers), timeout};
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
    if (!runsHere(io))
      continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(transportName(io)) + ": " + c.label);
      FakeResolver first("127.0.0.2", {{"name.test", c.first}});
      FakeResolver second("127.0.0.3", {{"name.test", c.second}});
      EXPECT_EQ(checkDomain("name.test", optionsFor({"127.0.0.2", "127.0.0.3"}), io), c.want);
      EXPECT_EQ(first.queryCount(), 1u);
      EXPECT_EQ(second.queryCount(), c.secondAsked ? 1u : 0u);
    }
  }
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A question entry: a wire name, then type and class.
Bytes entry(Bytes wireName, std::uint16_t type = test::kTypeA,
            std::uint16_t rrclass = test::kClassIn) {
  return wireName + Bytes{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                          static_cast<std::uint8_t>(rrclass >> 8),
                          static_cast<std::uint8_t>(rrclass)};
}

// A reply with the query's ID whose question section is `question`
// (`count` entries) instead of the query's: NXDOMAIN with an SOA, or
// NOERROR with one A record. Either decides a check that takes it. With an
// empty `question` the datagram ends after the header, whatever `count`
// (then only NXDOMAIN decides).
Bytes answerTo(std::uint16_t id, Bytes question, std::uint16_t count, bool nxdomain) {
  test::Message m = test::replyTo(id, question, nxdomain ? test::kRcodeNxDomain : 0);
  m.QdCount = count;
  if (question.empty())
    return m.encode();
  if (nxdomain)
    m.Authority.push_back(test::soaRecord(test::encodeName("test.")));
  else
    m.Answer.push_back(test::aRecord(test::kQuestionNamePointer, {192, 0, 2, 9}));
  return m.encode();
}

Reply answeringInstead(Bytes question, std::uint16_t count, bool nxdomain) {
  return Reply::build([question, count, nxdomain](const Query &q) {
    return answerTo(q.Id, question, count, nxdomain);
  });
}

TEST(Check, OnlyRepliesToOurQuestionCount) {
  const Bytes ours = entry(test::encodeName("name.test."));
  const Bytes other = entry(test::encodeName("other.test."));
  const struct {
    const char *label;
    Bytes question; // the first datagram's question section
    std::uint16_t count;
    bool nxdomain; // what the first datagram says
    const char *want;
  } cases[] = {
      // Dropped: the reply that follows decides.
      {"another name", other, 1, true, "valid"},
      {"another name, saying valid", other, 1, false, "nxdomain"},
      {"type AAAA", entry(test::encodeName("name.test."), 28), 1, true, "valid"},
      {"class CH", entry(test::encodeName("name.test."), test::kTypeA, 3), 1, true, "valid"},
      {"ours, then another", ours + other, 2, true, "valid"},
      {"another, then ours", other + ours, 2, false, "nxdomain"},
      // Taken: the first datagram decides.
      {"our name in other letter case", entry(test::encodeName("NAME.Test.")), 1, true, "nxdomain"},
      // The name ends in a pointer to QDCOUNT's high byte, a zero: the root.
      {"our name compressed", entry({4, 'n', 'a', 'm', 'e', 4, 't', 'e', 's', 't', 0xC0, 4}), 1,
       false, "valid"},
      {"no question section", {}, 0, true, "nxdomain"},
      {"QDCOUNT 1, nothing after the header", {}, 1, true, "nxdomain"},
  };
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(transportName(io)) + ": " + c.label);
      Reply right = c.nxdomain ? Reply::a() : Reply::nxdomain();
      FakeResolver r(
          "127.0.0.2",
          {{"name.test",
            Reply::sequence({answeringInstead(c.question, c.count, c.nxdomain), right})}});
      EXPECT_EQ(checkDomain("name.test", optionsFor({"127.0.0.2"}), io), std::string_view(c.want));
      EXPECT_EQ(r.queryCount(), 1u);
    }
  }
}

TEST(Check, DefaultTransportIsIoUringWhereOffered) {
  // The fast path should be the one taken, and the fallback must stay
  // usable when pinned.
  Engine engine({}, 2, 4);
  ASSERT_TRUE(engine.status().ok()) << engine.status().message();
  EXPECT_EQ(engine.usesUring(), test::available(EngineIo::Uring));
  Engine epoll({}, 2, 4, EngineIo::Epoll);
  ASSERT_TRUE(epoll.status().ok()) << epoll.status().message();
  EXPECT_FALSE(epoll.usesUring());
}

TEST(Check, OneQueryPerNameSentUnchangedToEveryResolver) {
  FakeResolver first("127.0.0.2", {{"a.bc", Reply::servfail()}, {"A.BC", Reply::servfail()}});
  FakeResolver second("127.0.0.3", {{"a.bc", Reply::a()}, {"A.BC", Reply::a()}});
  CheckOptions options = optionsFor({"127.0.0.2", "127.0.0.3"});
  ASSERT_EQ(checkDomain("a.bc", options), "valid");
  ASSERT_EQ(checkDomain("a.bc.", options), "valid");
  ASSERT_EQ(checkDomain("A.BC", options), "valid");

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
  EXPECT_EQ(checkDomain(label63 + ".test", optionsFor({"127.0.0.2"})), "valid");
  for (const std::string &name : {label64 + ".test", std::string("a..test"), std::string(".a.test"),
                                  std::string("a.test\\")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(checkDomain(name, optionsFor({"127.0.0.2"})), "error");
  }
  EXPECT_EQ(r.queryCount(), 1u);
}

TEST(Check, UnusableEntriesGetNoQuery) {
  FakeResolver v4("127.0.0.2"), v6("::1");
  v4.defaultReply(Reply::nxdomain());
  v6.defaultReply(Reply::nxdomain());
  EXPECT_EQ(checkDomain("n.test", optionsFor({"::1", "127.0.0.2:53", " 127.0.0.2", "127.0.0.2 "})),
            "error");
  EXPECT_EQ(v4.queryCount() + v6.queryCount(), 0u);
  EXPECT_EQ(checkDomain("n.test", optionsFor({"[::1]"})), "nxdomain");
  EXPECT_EQ(v6.queryCount(), 1u);
}

TEST(Check, EmptyEntryAndHostNamesReachTheLocalSystem) {
  FakeResolver local("127.0.0.1"), local6("::1");
  local.defaultReply(Reply::a());
  local6.defaultReply(Reply::a());
  EXPECT_EQ(checkDomain("n.test", optionsFor({""})), "valid");
  EXPECT_EQ(local.queryCount(), 1u);
  EXPECT_EQ(checkDomain("n.test", optionsFor({"localhost"})), "valid");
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
  // Nor does a datagram with our ID and another question.
  FakeResolver asker(
      "127.0.0.7",
      {{"n.test",
        Reply::sequence(
            {Reply::delayed(600, answeringInstead(entry(test::encodeName("x.test.")), 1, true)),
             Reply::delayed(1200, Reply::nxdomain())})}});
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    for (const char *first : {"127.0.0.2", "127.0.0.4", "127.0.0.6", "127.0.0.7"}) {
      SCOPED_TRACE(first);
      auto start = Clock::now();
      EXPECT_EQ(checkDomain("n.test", optionsFor({first, "127.0.0.3"}, 1), io), "valid");
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
    }
  }
}

TEST(Check, ClosedPortFailsAtOnce) {
  FakeResolver next("127.0.0.3", {{"n.test", Reply::nxdomain()}});
  // Each attempt ends on the error the system reports, not on its 60-second
  // deadline: an attempt that waited would count as "no reply". Nothing
  // leaves the test's namespace: it has no route but loopback.
  const struct {
    const char *label;
    const char *resolver;
  } cases[] = {
      {"nothing listens: the ICMP error ends it", "127.0.0.5"},
      {"no route: connect fails, the read must not wait", "192.0.2.1"},
  };
  const std::string_view names[] = {"n.test"};
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(transportName(io)) + ": " + c.label);
      Engine engine({c.resolver, "127.0.0.3"}, 60, 1, io);
      Collect sink;
      ASSERT_TRUE(engine.run(names, sink));
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(sink.got[0].second, Verdict::Nxdomain);
      ResolverReport first = engine.report()[0];
      EXPECT_EQ(first.NoReply, 0u) << "the attempt waited for its deadline";
      EXPECT_EQ(first.Unreachable + first.Local, 1u);
    }
  }
}

TEST(Check, NegativeTimeoutFailsEveryAttemptUnsent) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  for (std::int64_t timeout : {std::int64_t{-1}, std::int64_t{9'300'000'000}}) {
    SCOPED_TRACE(timeout); // the second wraps negative in nanoseconds
    EXPECT_EQ(checkDomain("n.test", optionsFor({"127.0.0.2"}, timeout)), "error");
  }
  EXPECT_EQ(r.queryCount(), 0u);
}

// Narrows the local port range of the test's network namespace, so sockets
// get ports that other sockets of the run had a moment before; restores it.
class NarrowPortRange {
public:
  NarrowPortRange(int first, int last) {
    std::ifstream(kPath) >> old_[0] >> old_[1];
    std::ofstream(kPath) << first << " " << last << "\n";
  }
  ~NarrowPortRange() { std::ofstream(kPath) << old_[0] << " " << old_[1] << "\n"; }

private:
  static constexpr const char *kPath = "/proc/sys/net/ipv4/ip_local_port_range";
  int old_[2] = {32768, 60999};
};

TEST(Engine, RepeatedRepliesOnReusedPortsChangeNoVerdict) {
  // Each reply comes twice, the second 2 ms later: by then the first has
  // ended its check and the port, one of 64, often carries another name.
  NarrowPortRange ports(40000, 40063);
  MixedNames m(3000);
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    r.defaultReply([](const Query &q) {
      Reply once = MixedNames::isNx(q.Name) ? Reply::nxdomain() : Reply::a();
      return Reply::sequence({once, Reply::delayed(2, once)});
    });
    Engine engine({"127.0.0.2"}, 2, 24, io);
    Collect sink;
    ASSERT_TRUE(engine.run(m.names, sink));
    EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
    std::set<std::uint16_t> used;
    for (const Query &q : r.queries())
      used.insert(q.SourcePort);
    EXPECT_LE(used.size(), 64u) << "the port range was not narrowed";
  }
}

// Forged replies, sent from the resolver's own address and port (the fake's
// socket): the only datagrams a connected socket takes. The forger sees
// each query as it arrives, so every forgery carries the port and the ID of
// a check in flight, as a flood does when it guesses right, and as a late
// reply does that lands on a reused port with a matching ID. The fake holds
// each real reply back until the forger has sent its burst for that query,
// so the forgeries always arrive first, however slow the machine.
TEST(Engine, ForgedRepliesChangeNoVerdict) {
  MixedNames m(1000);
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Query> arrived;
    std::size_t queued = 0, forgedFor = 0; // queries handed over, and done with
    bool done = false;
    FakeResolver r("127.0.0.2");
    r.defaultReply([&](const Query &q) {
      std::unique_lock lock(mu);
      arrived.push_back(q);
      std::size_t mine = ++queued;
      wake.notify_all();
      wake.wait_for(lock, std::chrono::seconds(5), [&] { return done || forgedFor >= mine; });
      return MixedNames::isNx(q.Name) ? Reply::nxdomain() : Reply::a();
    });

    std::atomic<int> forged = 0;
    std::thread forger([&] {
      // Bounded in count and time, whatever the engine does.
      constexpr int kMaxForged = 20000;
      const auto until = Clock::now() + std::chrono::seconds(30);
      std::unique_lock lock(mu);
      while (!done && forged < kMaxForged && Clock::now() < until) {
        if (arrived.empty()) {
          wake.wait_for(lock, std::chrono::milliseconds(50));
          continue;
        }
        Query q = arrived.front();
        arrived.pop_front();
        lock.unlock();
        // Each forgery says the opposite of the truth for q's name.
        bool sayNx = !MixedNames::isNx(q.Name);
        Bytes ours = entry(test::encodeName(q.Name));
        Bytes other = entry(test::encodeName((sayNx ? "nx" : "ok") + q.Name.substr(2)));
        const Bytes forgeries[] = {
            answerTo(q.Id, other, 1, sayNx),
            answerTo(q.Id, entry(test::encodeName(q.Name), 28), 1, sayNx),
            answerTo(q.Id, entry(test::encodeName(q.Name), test::kTypeA, 255), 1, sayNx),
            answerTo(q.Id, ours + other, 2, sayNx),
            answerTo(static_cast<std::uint16_t>(q.Id ^ 0x5A5A), ours, 1, sayNx),
        };
        for (const Bytes &f : forgeries)
          if (r.inject(q, f))
            forged++;
        lock.lock();
        forgedFor++;
        wake.notify_all();
      }
    });

    Engine engine({"127.0.0.2"}, 2, 50, io);
    Collect sink;
    bool ran = engine.run(m.names, sink);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    wake.notify_all();
    forger.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(forged, 5 * static_cast<int>(m.names.size()));
    EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
  }
}

TEST(Engine, FailedSetUpIsReportedAndStartsNothing) {
  const struct {
    const char *label;
    std::uint64_t free;
    const char *resolver;
    EngineIo io;
    const char *want; // status().message(), or "" for a working engine
  } cases[] = {
      {"no descriptor: no transport", 0, "127.0.0.2", EngineIo::Auto,
       "cannot set up the event loop (io_uring: too many open files; epoll: too many open "
       "files)"},
      {"no descriptor for epoll", 0, "127.0.0.2", EngineIo::Epoll,
       "cannot set up the event loop (epoll: too many open files)"},
      // The one descriptor goes to the ring; host names need an eventfd too.
      {"none left for the lookups' eventfd", 1, "localhost", EngineIo::Uring,
       "cannot set up host-name lookups (eventfd: too many open files)"},
      {"none left for the lookups' eventfd after epoll", 1, "localhost", EngineIo::Epoll,
       "cannot set up host-name lookups (eventfd: too many open files)"},
      // io_uring's sockets take no descriptor: the ring's is all it needs.
      {"the ring alone is enough", 1, "127.0.0.2", EngineIo::Uring, ""},
  };
  FakeResolver local("127.0.0.1"), r("127.0.0.2");
  local.defaultReply(Reply::a());
  r.defaultReply(Reply::a());
  const std::string_view names[] = {"a.test", "b.test"};
  // The undefined-behaviour sanitizer reads a type's vtable through a pipe
  // the first time it checks a call on that type; with no descriptor free
  // that read fails and looks like a bad object. So every type gets its
  // first call here, with descriptors to spare.
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    Engine engine({"127.0.0.2"}, 2, 2, io);
    Collect sink;
    ASSERT_TRUE(engine.run(names, sink));
  }
  r.clear();
  for (const auto &c : cases) {
    if (!runsHere(c.io))
      continue;
    SCOPED_TRACE(c.label);
    Collect sink;
    bool ran = false;
    {
      FreeDescriptors limit(c.free);
      Engine engine({c.resolver}, 2, 2, c.io);
      EXPECT_EQ(engine.status().ok(), *c.want == '\0');
      EXPECT_EQ(engine.status().message(), c.want);
      ran = engine.run(names, sink);
    }
    if (*c.want != '\0') {
      EXPECT_FALSE(ran);
      EXPECT_TRUE(sink.got.empty());
    } else {
      EXPECT_TRUE(ran);
      EXPECT_EQ(sink.got.size(), 2u);
      for (const auto &[i, v] : sink.got)
        EXPECT_EQ(v, Verdict::Valid) << names[i];
    }
  }
  EXPECT_EQ(local.queryCount(), 0u);
  EXPECT_EQ(r.queryCount(), 2u);
}

TEST(Engine, AttemptsPastTheirDeadlineEndTogetherAndTheirSlotsServeTheNext) {
  // Every fourth name gets no reply, every fourth but one a reply after the
  // deadline: several attempts expire in the same wake-up, and their slots
  // take the next names at once. A slot whose ended attempt still acts on
  // the new one (a stale completion, a cancel that reaches the new socket)
  // turns a valid name into the second resolver's nxdomain.
  auto storage = numberedNames(24);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  auto late = [](std::uint32_t i) { return i % 4 < 2; };
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver first("127.0.0.2");
    first.defaultReply([](const test::Query &q) {
      std::uint32_t i = static_cast<std::uint32_t>(std::stoul(q.Name.substr(1)));
      if (i % 4 == 0)
        return Reply::silent();
      return i % 4 == 1 ? Reply::delayed(1300, Reply::a()) : Reply::delayed(10, Reply::a());
    });
    FakeResolver second("127.0.0.3");
    second.defaultReply(Reply::nxdomain());
    Engine engine({"127.0.0.2", "127.0.0.3"}, 1, 12, io);
    Collect sink;
    auto start = Clock::now();
    ASSERT_TRUE(engine.run(names, sink));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
    ASSERT_EQ(sink.got.size(), names.size());
    for (const auto &[i, v] : sink.got)
      EXPECT_EQ(v, late(i) ? Verdict::Nxdomain : Verdict::Valid) << storage[i];
    EXPECT_EQ(second.queryCount(), 12u);
  }
}

TEST(Engine, OneSlotChecksInQueueOrder) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::nxdomain());
  auto storage = numberedNames(20);
  std::vector<std::string_view> names;
  for (std::size_t i : {5u, 3u, 19u, 0u, 7u})
    names.push_back(storage[i]);
  Engine engine({"127.0.0.2"}, 2, 1);
  Collect sink;
  ASSERT_TRUE(engine.run(names, sink));
  std::vector<std::string> asked = r.names();
  ASSERT_EQ(asked.size(), names.size());
  for (std::uint32_t k = 0; k < names.size(); k++) {
    EXPECT_EQ(asked[k], std::string(names[k]) + ".");
    EXPECT_EQ(sink.got[k].first, k);
  }
}

} // namespace
} // namespace orvane
