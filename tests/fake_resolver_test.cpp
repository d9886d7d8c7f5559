// Self-tests of the scripted resolver the other tests lean on, through plain
// UDP sockets on loopback and a datagram walker of their own, so the fake is
// trusted before it judges the product.

#include "tests/support/dns_message.h"
#include "tests/support/fake_resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound for a datagram that should come; only a failing test waits it.
constexpr int kReplyWaitMs = 5000;

// A UDP socket connected to a fake's port 53, as a resolver client has one.
class Client {
public:
  explicit Client(const std::string &address) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(53);
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(53);
      len = sizeof *v6;
    }
    fd_ = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&addr), len), 0) << address;
    len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  ~Client() { ::close(fd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  void send(const Bytes &datagram) {
    EXPECT_EQ(::send(fd_, datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram, or nothing once `waitMs` has passed.
  std::optional<Bytes> receive(int waitMs = kReplyWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1)
      return std::nullopt;
    Bytes buffer(65536);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0)
      return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

Bytes makeQuery(std::uint16_t id, std::string_view name) {
  Message m;
  m.Id = id;
  m.Flags = 0x0100; // RD
  m.Question = encodeName(name);
  m.Question.insert(m.Question.end(), {0, 1, 0, 1}); // A, IN
  return m.encode();
}

// What an independent reader finds in a datagram. Like the product's rule,
// it stops without fault where the datagram ends exactly at an entry start.
struct Walk {
  bool Malformed = false;
  std::uint16_t Id = 0;
  int Rcode = 0;
  bool Tc = false;
  int Questions = 0;
  std::vector<std::uint16_t> Sections[3]; // record types: answer, authority, additional
  std::uint32_t LastAdditionalTtl = 0;
};

// Steps over a name; a pointer must point before the name that holds it.
bool skipName(const Bytes &b, std::size_t &pos) {
  std::size_t start = pos;
  while (pos < b.size()) {
    std::uint8_t len = b[pos];
    if ((len & 0xC0) == 0xC0) {
      std::size_t target =
          static_cast<std::size_t>((len & 0x3F) << 8 | (pos + 1 < b.size() ? b[pos + 1] : 0));
      pos += 2;
      return pos <= b.size() && target < start;
    }
    if ((len & 0xC0) != 0)
      return false;
    pos += 1 + len;
    if (len == 0)
      return pos <= b.size();
  }
  return false;
}

Walk walk(const Bytes &b) {
  Walk w;
  if (b.size() < 12) {
    w.Malformed = true;
    return w;
  }
  w.Id = readU16(b, 0);
  w.Rcode = readU16(b, 2) & 0xF;
  w.Tc = (readU16(b, 2) & 0x0200) != 0;
  std::size_t pos = 12;
  int counts[4] = {readU16(b, 4), readU16(b, 6), readU16(b, 8), readU16(b, 10)};
  for (int section = 0; section < 4; section++) {
    for (int i = 0; i < counts[section]; i++) {
      if (pos == b.size())
        return w;
      bool ok = skipName(b, pos);
      std::size_t fixed = section == 0 ? 4 : kRecordFixedBytes;
      if (!ok || b.size() - pos < fixed) {
        w.Malformed = true;
        return w;
      }
      if (section == 0) {
        w.Questions++;
        pos += fixed;
        continue;
      }
      std::uint16_t type = readU16(b, pos);
      std::uint32_t ttl =
          static_cast<std::uint32_t>(readU16(b, pos + 4)) << 16 | readU16(b, pos + 6);
      std::size_t rdLength = readU16(b, pos + 8);
      pos += fixed;
      if (b.size() - pos < rdLength) {
        w.Malformed = true;
        return w;
      }
      pos += rdLength;
      w.Sections[section - 1].push_back(type);
      if (section == 3)
        w.LastAdditionalTtl = ttl;
    }
  }
  return w;
}

using Types = std::vector<std::uint16_t>;
const std::uint16_t A = kTypeA, CNAME = kTypeCname, SOA = kTypeSoa, OPT = kTypeOpt,
                    TSIG = kTypeTsig;

TEST(FakeResolver, AnswersEachKindWithTheQueryIdAndQuestion) {
  const struct {
    const char *label;
    Reply reply;
    int rcode;
    bool echoesQuestion;
    Types answer, authority, additional;
    bool tc = false;
  } cases[] = {
      {"nxdomain", Reply::nxdomain(), 3, true, {}, {SOA}, {}},
      {"nxdomain with answers", Reply::nxdomain(2), 3, true, {A, A}, {SOA}, {}},
      {"a", Reply::a(), 0, true, {A}, {}, {}},
      {"three a", Reply::a(3), 0, true, {A, A, A}, {}, {}},
      {"cname only", Reply::cnameOnly(), 0, true, {CNAME}, {}, {}},
      {"nodata", Reply::nodata(), 0, true, {}, {SOA}, {}},
      {"servfail", Reply::servfail(), 2, true, {}, {}, {}},
      {"refused", Reply::refused(), 5, true, {}, {}, {}},
      {"formerr", Reply::formerr(), 1, true, {}, {}, {}},
      {"bare header", Reply::bareHeader(3), 3, false, {}, {}, {}},
      {"truncated, cut at an entry boundary",
       Reply::truncatedWithAnswer(),
       0,
       true,
       {A},
       {},
       {},
       true},
      {"extended rcode", Reply::extendedRcode(3, 1), 3, true, {}, {}, {OPT}},
      {"tsig last", Reply::tsigLast(), 0, true, {A}, {}, {TSIG}},
  };
  FakeResolver fake("127.0.0.2");
  for (std::size_t i = 0; i < std::size(cases); i++)
    fake.setReply("k" + std::to_string(i) + ".Fake.test", cases[i].reply);

  for (std::size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    std::string name = "k" + std::to_string(i) + ".Fake.test.";
    auto id = static_cast<std::uint16_t>(0xA000 + i);
    Bytes query = makeQuery(id, name);
    Client client("127.0.0.2");
    client.send(query);
    std::optional<Bytes> reply = client.receive();
    ASSERT_TRUE(reply);
    Walk w = walk(*reply);
    EXPECT_FALSE(w.Malformed);
    EXPECT_EQ(w.Id, id);
    EXPECT_EQ(w.Rcode, c.rcode);
    EXPECT_EQ(w.Tc, c.tc);
    EXPECT_EQ(w.Questions, c.echoesQuestion ? 1 : 0);
    if (c.echoesQuestion) {
      ASSERT_GE(reply->size(), query.size());
      EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + static_cast<long>(query.size())),
                Bytes(query.begin() + 12, query.end()));
    } else {
      EXPECT_EQ(reply->size(), 12u);
    }
    EXPECT_EQ(w.Sections[0], c.answer);
    EXPECT_EQ(w.Sections[1], c.authority);
    EXPECT_EQ(w.Sections[2], c.additional);
    if (c.additional == Types{OPT}) { // upper RCODE bits in the TTL's top byte
      EXPECT_EQ(w.LastAdditionalTtl >> 24, 1u);
    }

    std::vector<Query> log = fake.queries();
    ASSERT_EQ(log.size(), i + 1);
    EXPECT_EQ(log.back().Name, name);
    EXPECT_EQ(log.back().Id, id);
    EXPECT_EQ(log.back().Raw, query);
    EXPECT_EQ(log.back().SourcePort, client.port());
  }
}

TEST(FakeResolver, LogsNamesInPresentationFormAsSent) {
  const struct {
    const char *sent;
    const char *logged;
  } cases[] = {
      {"a.bc", "a.bc."},
      {"a.bc.", "a.bc."},
      {"A.Bc.", "A.Bc."},
      {"a\\.b.c.", "a\\.b.c."},     // a dot inside a label
      {"a\\\\b.c.", "a\\\\b.c."},   // a backslash inside a label
      {"a\\032b.c.", "a\\032b.c."}, // a blank
      {"\\200x.c.", "\\200x.c."},   // a byte above 127
      {".", "."},
  };
  FakeResolver fake("127.0.0.2");
  Client client("127.0.0.2");
  for (const auto &c : cases)
    client.send(makeQuery(7, c.sent));
  ASSERT_TRUE(fake.waitForQueries(std::size(cases), 5s));
  std::vector<std::string> names = fake.names();
  for (std::size_t i = 0; i < std::size(cases); i++)
    EXPECT_EQ(names[i], cases[i].logged) << cases[i].sent;
}

TEST(FakeResolver, SendsTheBrokenDatagramBeforeTheRealReply) {
  enum class First { WrongId, ElevenBytes, Malformed };
  const struct {
    const char *label;
    Reply reply;
    First first;
  } cases[] = {
      {"wrong id", Reply::wrongIdThen(Reply::a()), First::WrongId},
      {"short", Reply::shortThen(Reply::a()), First::ElevenBytes},
      {"malformed", Reply::malformedThen(Reply::a()), First::Malformed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    FakeResolver fake("127.0.0.2", {{"two.test", c.reply}});
    Client client("127.0.0.2");
    client.send(makeQuery(0x1234, "two.test."));
    std::optional<Bytes> first = client.receive();
    std::optional<Bytes> second = client.receive();
    ASSERT_TRUE(first && second);

    Walk w = walk(*first);
    switch (c.first) {
    case First::WrongId:
      EXPECT_FALSE(w.Malformed);
      EXPECT_NE(w.Id, 0x1234);
      EXPECT_EQ(w.Rcode, 3); // decisive, and not what the real reply says
      break;
    case First::ElevenBytes:
      EXPECT_EQ(first->size(), 11u);
      EXPECT_EQ(readU16(*first, 0), 0x1234);
      break;
    case First::Malformed:
      EXPECT_TRUE(w.Malformed);
      EXPECT_EQ(readU16(*first, 0), 0x1234);
      break;
    }
    Walk real = walk(*second);
    EXPECT_FALSE(real.Malformed);
    EXPECT_EQ(real.Id, 0x1234);
    EXPECT_EQ(real.Rcode, 0);
    EXPECT_EQ(real.Sections[0], Types{A});
    EXPECT_EQ(fake.datagramsSent(), 2u);
  }
}

TEST(FakeResolver, CutsLongRepliesWhereAskedAt512Bytes) {
  const struct {
    const char *label;
    Reply::Cut512 cut;
    const char *name;
  } cases[] = {
      {"boundary, short name", Reply::Cut512::AtRecordBoundary, "a.bc."},
      {"boundary, odd name", Reply::Cut512::AtRecordBoundary, "seven77.x.test."},
      {"boundary, long name", Reply::Cut512::AtRecordBoundary,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.test."},
      {"inside, short name", Reply::Cut512::InsideRecord, "a.bc."},
      {"inside, odd name", Reply::Cut512::InsideRecord, "seven77.x.test."},
      {"inside, long name", Reply::Cut512::InsideRecord,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.test."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    FakeResolver fake("127.0.0.2", {{c.name, Reply::longerThan512(c.cut)}});
    Client client("127.0.0.2");
    client.send(makeQuery(9, c.name));
    std::optional<Bytes> reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_GT(reply->size(), 512u);
    Walk whole = walk(*reply);
    EXPECT_FALSE(whole.Malformed);
    EXPECT_EQ(whole.Sections[0].size(), readU16(*reply, 6)); // every announced record is there

    Walk first512 = walk(Bytes(reply->begin(), reply->begin() + 512));
    if (c.cut == Reply::Cut512::AtRecordBoundary) {
      EXPECT_FALSE(first512.Malformed);
      EXPECT_LT(first512.Sections[0].size(), whole.Sections[0].size());
    } else {
      EXPECT_TRUE(first512.Malformed);
    }
  }
  // The datagram that ends inside its only answer.
  FakeResolver fake("127.0.0.2", {{"cut.test", Reply::cutInsideAnswer()}});
  Client client("127.0.0.2");
  client.send(makeQuery(9, "cut.test."));
  std::optional<Bytes> reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(walk(*reply).Malformed);
}

TEST(FakeResolver, DelaysRepliesWithoutHoldingOthersBack) {
  constexpr int kDelayMs = 1000;
  FakeResolver fake("127.0.0.2", {{"slow.test", Reply::delayed(kDelayMs, Reply::a())},
                                  {"never.test", Reply::delayed(600'000, Reply::a())},
                                  {"fast.test", Reply::nxdomain()}});
  Client never("127.0.0.2");
  Client slow[3] = {Client("127.0.0.2"), Client("127.0.0.2"), Client("127.0.0.2")};
  Client fast("127.0.0.2");
  auto start = Clock::now();
  never.send(makeQuery(3, "never.test."));
  for (Client &s : slow)
    s.send(makeQuery(1, "slow.test."));
  fast.send(makeQuery(2, "fast.test."));

  // A reply due in ten minutes is pending: the fast one cannot have waited
  // for it, however slow the machine.
  ASSERT_TRUE(fast.receive());
  for (Client &s : slow) {
    std::optional<Bytes> reply = s.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(walk(*reply).Rcode, 0);
    // Lower bounds only: a delayed reply can come late, never early.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kDelayMs));
  }
  // Every query whose delay had not run out when the fast one came was in
  // flight with it: the never-answered one, and each slow one sent less
  // than its delay before (all three, unless the machine stalled).
  std::vector<Query> log = fake.queries();
  ASSERT_EQ(log.size(), 5u);
  int overlapping = 2;
  for (std::size_t i = 1; i < 4; i++)
    if (log[4].Received - log[i].Received < std::chrono::milliseconds(kDelayMs))
      overlapping++;
  EXPECT_GE(fake.maxInFlight(), overlapping);
  EXPECT_LE(fake.maxInFlight(), 5);
}

// A held query is in flight, so queries held until the third has come are
// all in flight at once, however slowly they were sent; a delay counts from
// the hold's end, and a count that never comes ends at the limit.
TEST(FakeResolver, HeldRepliesWaitForTheirCountThenTheirDelay) {
  constexpr int kDelayMs = 100;
  FakeResolver fake("127.0.0.2",
                    {{"held.test", Reply::afterQueries(3, Reply::delayed(kDelayMs, Reply::a()))},
                     {"stuck.test", Reply::afterQueries(100, Reply::nxdomain(), 300)}});
  Client held[3] = {Client("127.0.0.2"), Client("127.0.0.2"), Client("127.0.0.2")};
  held[0].send(makeQuery(1, "held.test."));
  held[1].send(makeQuery(2, "held.test."));
  ASSERT_TRUE(fake.waitForQueries(2, 5s));
  EXPECT_FALSE(held[0].receive(4 * kDelayMs)) << "answered before the third query came";
  auto third = Clock::now();
  held[2].send(makeQuery(3, "held.test."));
  for (Client &c : held) {
    std::optional<Bytes> reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(walk(*reply).Rcode, 0);
    EXPECT_GE(Clock::now() - third, std::chrono::milliseconds(kDelayMs));
  }
  EXPECT_EQ(fake.maxInFlight(), 3);
  EXPECT_EQ(fake.heldPastLimit(), 0u);

  Client stuck("127.0.0.2");
  auto start = Clock::now();
  stuck.send(makeQuery(4, "stuck.test."));
  std::optional<Bytes> reply = stuck.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(walk(*reply).Rcode, kRcodeNxDomain);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(fake.heldPastLimit(), 1u);
}

TEST(FakeResolver, ReleaseLetsGoWhatIsHeldAndNoLaterQuery) {
  FakeResolver fake("127.0.0.2", {{"gate.test", Reply::held(Reply::a())}});
  Client first("127.0.0.2"), second("127.0.0.2");
  first.send(makeQuery(1, "gate.test."));
  ASSERT_TRUE(fake.waitForQueries(1, 5s));
  EXPECT_FALSE(first.receive(300)) << "answered before release()";
  fake.release();
  EXPECT_TRUE(first.receive());
  second.send(makeQuery(2, "gate.test."));
  ASSERT_TRUE(fake.waitForQueries(2, 5s));
  EXPECT_FALSE(second.receive(300)) << "held by a release() that came before it";
  fake.release();
  EXPECT_TRUE(second.receive());
  EXPECT_EQ(fake.heldPastLimit(), 0u);
}

TEST(FakeResolver, KeepsOneLogPerResolverInArrivalOrder) {
  FakeResolver r1("127.0.0.2", {{"x.test", Reply::servfail()}});
  FakeResolver r2("127.0.0.3", {{"x.test", Reply::servfail()}});
  FakeResolver r6("::1", {{"x.test", Reply::a()}});
  Bytes query = makeQuery(0x4242, "x.test.");
  for (const char *address : {"127.0.0.3", "::1", "127.0.0.2"}) {
    Client client(address);
    client.send(query);
    ASSERT_TRUE(client.receive()) << address;
  }
  std::vector<Query> log = mergedQueries({&r1, &r2, &r6});
  ASSERT_EQ(log.size(), 3u);
  const char *order[] = {"127.0.0.3", "::1", "127.0.0.2"};
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(log[i].Resolver, order[i]);
    EXPECT_EQ(log[i].Id, 0x4242);
    EXPECT_EQ(log[i].Raw, query);
  }
}

TEST(FakeResolver, UnscriptedNamesGetTheDefault) {
  FakeResolver fake("127.0.0.2");
  Client client("127.0.0.2");
  auto rcodeFor = [&](const char *name) {
    client.send(makeQuery(3, name));
    std::optional<Bytes> reply = client.receive();
    return reply ? walk(*reply).Rcode : -1;
  };
  EXPECT_EQ(rcodeFor("any.test."), kRcodeRefused);
  fake.defaultReply(Reply::servfail());
  EXPECT_EQ(rcodeFor("any.test."), kRcodeServFail);
  fake.defaultReply(
      [](const Query &q) { return q.Labels.at(0) == "nx" ? Reply::nxdomain() : Reply::a(); });
  EXPECT_EQ(rcodeFor("nx.test."), kRcodeNxDomain);
  EXPECT_EQ(rcodeFor("ok.test."), kRcodeNoError);
  fake.setReply("ok.test", Reply::formerr());
  EXPECT_EQ(rcodeFor("ok.test."), kRcodeFormErr);
}

TEST(FakeResolver, InjectedDatagramsReachTheConnectedClient) {
  for (const char *address : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    FakeResolver fake(address, {{"x.test", Reply::silent()}});
    Client client(address);
    client.send(makeQuery(7, "x.test."));
    ASSERT_TRUE(fake.waitForQueries(1, 5s));
    Query q = fake.queries()[0];
    EXPECT_EQ(q.SourcePort, client.port());
    // From the fake's own address and port 53: the connected socket takes it.
    const Bytes forged = {0, 7, 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(fake.inject(q, forged));
    EXPECT_EQ(client.receive(), forged);
    EXPECT_EQ(fake.datagramsSent(), 0u);
  }
}

TEST(FakeResolver, SilentPendingAndHeldQueriesNeverBlockTheDestructor) {
  auto fake = std::make_unique<FakeResolver>(
      "127.0.0.2", FakeResolver::Script{{"mute.test", Reply::silent()},
                                        {"late.test", Reply::delayed(600'000, Reply::a())},
                                        {"held.test", Reply::held(Reply::a(), 600'000)}});
  Client client("127.0.0.2");
  client.send(makeQuery(5, "mute.test."));
  client.send(makeQuery(6, "late.test."));
  client.send(makeQuery(7, "held.test."));
  client.send(Bytes{1, 2, 3, 4, 5}); // no question: logged, never answered
  ASSERT_TRUE(fake->waitForQueries(4, 5s));
  EXPECT_FALSE(client.receive(300));
  EXPECT_EQ(fake->datagramsSent(), 0u);
  EXPECT_FALSE(fake->queries()[3].Parsed);

  // A ten-minute timer and a ten-minute hold are pending; stopping must not
  // wait for them. A destructor that did would hold this test past its
  // time limit, which fails it; a bound on the time here would only add a
  // figure that a loaded machine can break.
  fake.reset();
}

} // namespace
} // namespace orvane::test
