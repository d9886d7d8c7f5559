#pragma once
// A scripted DNS resolver for tests: binds a UDP port on loopback (inside the
// test program's private network), logs every query, and answers each name
// from a script, including the broken, late, wrong-ID and silent replies
// that a real resolver sends only on a bad day.

#include "tests/support/dns_message.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::test {

// One received datagram, as the fake read it.
struct Query {
  // Presentation form of the question name, as sent: case kept, final ".",
  // "." and "\" escaped, other unprintable bytes as "\DDD" (presentName).
  // Empty when the datagram held no readable question.
  std::string Name;
  std::vector<std::string> Labels; // the question's raw labels
  std::uint16_t Id = 0;
  std::uint16_t Flags = 0;
  std::uint16_t Type = 0;
  std::uint16_t Class = 0;
  Bytes Question; // the first question exactly as sent
  Bytes Raw;      // the whole datagram exactly as received
  bool Parsed = false;
  std::string Resolver;         // address of the fake that got it, e.g. "127.0.0.2"
  std::string SourceAddress;    // the sender's address, e.g. "127.0.0.1"
  std::uint16_t SourcePort = 0; // the sender's port: one per client socket
  // Arrival order over every fake of the process, so the logs of several
  // fakes merge into the order in which the resolvers were asked.
  std::uint64_t Seq = 0;
  // When the fake read it, the very instant its reply's delays count from
  // (unless the reply is held), so a delay is a sure lower bound between
  // this and a later query that the reply let the client send.
  std::chrono::steady_clock::time_point Received;
};

// How long a held reply waits at most for what it waits for (see
// Reply::afterQueries): far longer than sending a window of queries takes,
// even under a sanitizer on a loaded machine, yet short enough that a test
// whose count never comes ends instead of hanging.
inline constexpr int kHoldLimitMs = 5000;

// replyTo(id, question, rcode) for a logged query.
Message replyTo(const Query &query, int rcode);

// What the fake sends for one query: zero or more datagrams, each built from
// the query and sent a delay after the query arrived, or after its hold
// ended (datagrams with equal delays go in order). A small value type;
// combine them freely.
//
// Unless a kind says otherwise, a reply carries the query's ID and question,
// flags QR RD RA, and answer owners that point at the question name.
class Reply {
public:
  using Build = std::function<Bytes(const Query &)>;
  struct Datagram {
    int DelayMs = 0;
    Build Make;
    // Held when HoldUntil is not 0: the datagram waits until the fake has
    // logged HoldUntil queries (SIZE_MAX: never), until release(), or
    // HoldLimitMs after its query arrived, whichever comes first, and its
    // DelayMs counts from then.
    std::size_t HoldUntil = 0;
    int HoldLimitMs = 0;
  };

  // RCODE 3 with the SOA of the name's top-level zone (the root for ".") in
  // the authority section, as a genuine answer has, and `answers` A
  // records in the answer section.
  static Reply nxdomain(int answers = 0);
  // RCODE 3 as above but with RA clear, as a filter marks what it blocks.
  static Reply nxdomainWithoutRecursion();
  // RCODE 3 with AA set beside RA and no authority section, as Unbound's
  // local zones (always_nxdomain) and its RPZ answer.
  static Reply nxdomainFromLocalData();
  // RCODE 3 with an SOA owned by `owner` (presentation form, e.g.
  // "rpz.example.") in the authority section, and AA when `authoritative`.
  static Reply nxdomainUnderSoa(std::string owner, bool authoritative = false);
  // NOERROR with `count` A records (192.0.2.1, 192.0.2.2, ...).
  static Reply a(int count = 1);
  // NOERROR whose answer section is one CNAME to "target.test.", nothing else.
  static Reply cnameOnly();
  // NOERROR, empty answer section, an SOA in the authority section.
  static Reply nodata();
  // Header and question only, with the given RCODE.
  static Reply rcode(int rcode);
  static Reply servfail() { return rcode(kRcodeServFail); }
  static Reply refused() { return rcode(kRcodeRefused); }
  static Reply formerr() { return rcode(kRcodeFormErr); }
  // Exactly 12 bytes: the query's ID, replyFlags(rcode), all counts 0.
  static Reply bareHeader(int rcode);

  // TC set, ANCOUNT `announced`, and one whole A record: a reply cut at an
  // entry boundary, as a server truncates for UDP.
  static Reply truncatedWithAnswer(int announced = 2);
  // NOERROR, ANCOUNT 1, and the datagram ends two bytes before the end of
  // that A record's data (its RDLENGTH runs past the end).
  static Reply cutInsideAnswer();
  // Where the 512th byte falls in a reply longer than 512 bytes.
  enum class Cut512 { InsideRecord, AtRecordBoundary };
  // NOERROR with enough A records to pass 512 bytes; every record of the
  // whole datagram is complete, so only a reader that keeps the first 512
  // bytes sees the cut. With AtRecordBoundary those bytes end exactly after
  // a record; with InsideRecord they end 8 bytes into one. Needs a question
  // of at most 460 bytes, else the datagram is just long.
  static Reply longerThan512(Cut512 cut);
  // The header RCODE plus an OPT record, last in the additional section,
  // whose TTL carries `extended` as the RCODE's upper 8 bits. With a header
  // RCODE of 0 the answer section holds one A record.
  static Reply extendedRcode(int headerRcode, std::uint8_t extended);
  // The given RCODE (one A record when 0) and a TSIG record last in the
  // additional section.
  static Reply tsigLast(int rcode = kRcodeNoError);

  // `then`, preceded by `decoy` with the query's ID changed (every bit
  // flipped). The decoy differs in verdict from the usual `then`, so a
  // client that takes it shows.
  static Reply wrongIdThen(Reply then, Reply decoy = nxdomain());
  // An 11-byte datagram (an NXDOMAIN header with the query's ID, one byte
  // short), then `then`.
  static Reply shortThen(Reply then);
  // A datagram with the query's ID and an NXDOMAIN header that no reader
  // can parse (its one answer record announces 200 bytes of data and holds
  // 4), then `then`.
  static Reply malformedThen(Reply then);
  // The datagrams of each reply in turn.
  static Reply sequence(std::vector<Reply> replies);

  // Never answers.
  static Reply silent();
  // `reply`, each of its datagrams `ms` later; the fake keeps serving
  // other queries meanwhile.
  static Reply delayed(int ms, Reply reply);
  // Exactly these bytes, whatever the query.
  static Reply raw(Bytes bytes);
  // These bytes with the first two replaced by the query's ID.
  static Reply rawWithQueryId(Bytes bytes);
  // One datagram built by `build` from the query (see replyTo, Message).
  static Reply build(Build build);

  // `reply`, held until the fake has logged `queries` queries (this one
  // included; clear() starts the count again), until release(), or
  // `limitMs` after this query arrived, whichever comes first; its delays
  // count from then. A held query is in flight (see maxInFlight), so a test
  // can keep a whole window in flight at once, or answer a name only once
  // other names were asked, instead of betting that a delay outlasts the
  // client's sending. The limit only keeps a test from hanging when the
  // count never comes; heldPastLimit() tells.
  static Reply afterQueries(std::size_t queries, Reply reply, int limitMs = kHoldLimitMs);
  // `reply`, held until release() or `limitMs` after this query arrived:
  // for a test that answers once something else has happened.
  static Reply held(Reply reply, int limitMs = kHoldLimitMs);

  const std::vector<Datagram> &datagrams() const { return datagrams_; }

private:
  explicit Reply(std::vector<Datagram> datagrams) : datagrams_(std::move(datagrams)) {}
  std::vector<Datagram> datagrams_;
};

// A resolver on one address. Its serving thread starts in the constructor
// and is stopped and joined in the destructor; pending delayed and held
// datagrams are then dropped. All methods may be called from the test
// thread while the fake serves.
class FakeResolver {
public:
  // Script keys are names in the form Query::Name has ("gone.test."); a key
  // without a final "." gets one. Matching is byte for byte, so "A.test."
  // and "a.test." are two names.
  using Script = std::vector<std::pair<std::string, Reply>>;
  using Choose = std::function<Reply(const Query &)>;

  // Binds UDP `address` ("127.0.0.x" or "::1") at `port` (0 lets the
  // kernel pick; see port()). Throws std::runtime_error when the address is
  // not a literal or cannot be bound.
  explicit FakeResolver(std::string address, Script script = {}, std::uint16_t port = 53);
  ~FakeResolver();
  FakeResolver(const FakeResolver &) = delete;
  FakeResolver &operator=(const FakeResolver &) = delete;

  // Sets or replaces the reply for one name.
  void setReply(std::string name, Reply reply);
  // The reply for names not in the script (REFUSED until set), or a
  // function that chooses it from the query; it runs on the serving thread,
  // outside the fake's lock.
  void defaultReply(Reply reply);
  void defaultReply(Choose choose);

  // Every datagram received, in arrival order (unreadable ones too: they
  // are logged with Parsed false and not answered).
  std::vector<Query> queries() const;
  // Query::Name of every logged query, in arrival order.
  std::vector<std::string> names() const;
  std::size_t queryCount() const;
  // Waits until at least `n` queries were logged or `limit` has passed;
  // true when they were.
  bool waitForQueries(std::size_t n, std::chrono::milliseconds limit) const;
  // The most queries received and not yet fully answered at one time. A
  // query is in flight from its arrival until its last datagram is sent;
  // silent queries never count. Meaningful with delayed or held replies: an
  // immediate reply goes out before the next datagram is read. Only a held
  // reply makes it a sure count: a delay lets the first replies leave
  // before a slow client has sent the rest of its window.
  int maxInFlight() const;
  // Datagrams sent so far (counted as each is handed to the kernel).
  std::uint64_t datagramsSent() const;
  // Lets every datagram held so far go (Reply::afterQueries, Reply::held),
  // each its delay later; replies to queries that arrive after the call are
  // held again as scripted. May be called from any thread.
  void release();
  // Held datagrams that left because their limit passed, not because their
  // count came or release() was called: 0 when every hold ended on its
  // event.
  std::uint64_t heldPastLimit() const;
  // Forgets the log and resets the counters (not the script, nor what is
  // held).
  void clear();
  // Sends `datagram` at once from the fake's own address and port to where
  // `to` came from, outside any script and uncounted: what someone able to
  // forge the resolver's address lands on the client's connected socket.
  // May be called from any thread. False when the send fails.
  bool inject(const Query &to, const Bytes &datagram) const;

  const std::string &address() const { return address_; }
  std::uint16_t port() const { return port_; }

private:
  // Owns one descriptor, so a constructor that throws half way leaks none.
  struct Fd {
    int Value = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
  };

  void serve();
  void wake() const;
  std::shared_ptr<const Reply> choose(const Query &query) const;

  std::string address_;
  std::uint16_t port_ = 0;
  Fd socket_;
  Fd wake_; // eventfd: wakes serve() for release() and, with stopping_, to end

  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::unordered_map<std::string, std::shared_ptr<const Reply>> script_;
  std::shared_ptr<const Reply> default_;
  std::shared_ptr<const Choose> chooser_;
  std::vector<Query> log_;
  std::uint64_t arrived_ = 0;  // queries ever logged; clear() keeps it
  std::uint64_t releases_ = 0; // release() calls so far
  bool stopping_ = false;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t heldPastLimit_ = 0;

  std::thread thread_; // last: starts once everything above is ready
};

// The logs of several fakes merged in arrival order (by Query::Seq).
std::vector<Query> mergedQueries(std::initializer_list<const FakeResolver *> fakes);

} // namespace orvane::test
