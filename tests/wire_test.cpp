// The wire codec: query bytes for names with escapes and limits, and which
// reply datagrams parse, byte array by byte array.

#include "resolve/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A reply header with ID 0xABCD.
Bytes header(std::uint16_t flags, std::uint16_t qdcount, std::uint16_t ancount,
             std::uint16_t nscount, std::uint16_t arcount) {
  return Bytes{0xAB, 0xCD} + u16(flags) + u16(qdcount) + u16(ancount) + u16(nscount) + u16(arcount);
}

constexpr std::uint16_t kNoError = 0x8180;          // QR, RD, RA; RCODE 0
constexpr std::uint16_t kNxDomain = 0x8183;         // QR, RD, RA; RCODE 3
constexpr std::uint16_t kTruncatedNoError = 0x8380; // QR, TC, RD, RA; RCODE 0

// The question "a.bc. A IN", at offset 12; "bc." starts at offset 14.
const Bytes kQuestion = {1, 'a', 2, 'b', 'c', 0, // QNAME
                         0, 1,                   // QTYPE A
                         0, 1};                  // QCLASS IN

// Records below sit at offset 22 when they follow kQuestion.
const Bytes kAnswerA = {0xC0, 12,         // owner: pointer to a.bc.
                        0,    1,  0,  1,  // type A, class IN
                        0,    0,  14, 16, // TTL 3600
                        0,    4,          // RDLENGTH 4
                        192,  0,  2,  1}; // 192.0.2.1

const Bytes kAnswerCname = {0xC0, 12,                       // owner: a.bc.
                            0,    5,   0,   1,              // type CNAME, class IN
                            0,    0,   0,   60,             // TTL
                            0,    6,                        // RDLENGTH 6
                            3,    'w', 'w', 'w', 0xC0, 14}; // www + pointer to bc.

const Bytes kAuthoritySoa = {0xC0, 14,                            // owner: bc.
                             0,    6,   0,   1,                   // type SOA, class IN
                             0,    0,   0,   60,                  // TTL
                             0,    32,                            // RDLENGTH 32
                             2,    'n', 's', 0xC0, 14,            // MNAME ns.bc.
                             4,    'h', 'o', 's',  't', 0xC0, 14, // RNAME host.bc.
                             0,    0,   0,   1,                   // SERIAL
                             0,    0,   1,   0,                   // REFRESH
                             0,    0,   0,   100,                 // RETRY
                             0,    1,   0,   0,                   // EXPIRE
                             0,    0,   0,   60};                 // MINIMUM

// An OPT record whose TTL carries `extendedRcode` in its top byte.
Bytes opt(std::uint8_t extendedRcode) {
  const Bytes ownerTypeClass = {0, 0, 41, 0x04, 0xD0}; // root, OPT, UDP payload size 1232
  const Bytes ttl = {extendedRcode, 0, 0, 0};          // extended RCODE, version, flags
  return ownerTypeClass + ttl + Bytes{0, 0};           // RDLENGTH 0
}

const Bytes kTsig = {1,    'k',  0,        // owner: key name k.
                     0,    250,  0,   255, // type TSIG, class ANY
                     0,    0,    0,   0,   // TTL 0
                     0,    3,              // RDLENGTH 3
                     0xDE, 0xAD, 0xBF};    // (opaque to the parser)

struct ReplyCase {
  const char *label;
  Bytes bytes;
  WireError want;
  int rcode = 0;
  std::uint32_t answers = 0;
  bool tsigLast = false;
};

void expectReplies(const std::vector<ReplyCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ReplySummary got;
    WireError e = parseReply(c.bytes, got);
    ASSERT_EQ(e, c.want) << describe(e);
    if (c.want != WireError::None)
      continue;
    EXPECT_EQ(got.Id, 0xABCD);
    EXPECT_EQ(got.Rcode, c.rcode);
    EXPECT_EQ(got.AnswerCount, c.answers);
    EXPECT_EQ(got.TsigLast, c.tsigLast);
  }
}

TEST(Wire, QueryForABcIsExactBytes) {
  std::vector<std::uint8_t> q;
  ASSERT_EQ(buildQuery("a.bc.", 0x1234, 1, q), WireError::None);
  const Bytes want = {0x12, 0x34,                       // ID
                      0x01, 0x00,                       // flags: RD only
                      0,    1,    0, 0,   0,   0, 0, 0, // QDCOUNT 1, others 0
                      1,    'a',  2, 'b', 'c', 0,       // QNAME a.bc.
                      0,    1,                          // QTYPE A
                      0,    1};                         // QCLASS IN
  EXPECT_EQ(q, want);

  // The buffer is reused: a second query replaces the first entirely.
  ASSERT_EQ(buildQuery(".", 0xFFFF, 28, q), WireError::None);
  EXPECT_EQ(q, (Bytes{0xFF, 0xFF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 1}));
}

TEST(Wire, EncodesNamesWithEscapesAndLimits) {
  const std::string l63(63, 'x');
  const std::string l64(64, 'x');
  std::string escaped63; // 63 bytes once the escapes are resolved
  for (int i = 0; i < 63; i++)
    escaped63 += "\\065";
  const struct {
    const char *label;
    std::string name;
    WireError want;
    Bytes qname; // the wire name when `want` is None
  } cases[] = {
      {"root", ".", WireError::None, {0}},
      {"plain", "a.bc.", WireError::None, {1, 'a', 2, 'b', 'c', 0}},
      {"decimal escape of a dot stays in the label",
       "a\\046b.",
       WireError::None,
       {3, 'a', '.', 'b', 0}},
      {"escaped dot stays in the label", "a\\.b.", WireError::None, {3, 'a', '.', 'b', 0}},
      {"escaped backslash", "a\\\\b.", WireError::None, {3, 'a', '\\', 'b', 0}},
      {"escaped backslash before the final dot", "a\\\\.", WireError::None, {2, 'a', '\\', 0}},
      {"label that is only an escaped dot", "\\..", WireError::None, {1, '.', 0}},
      {"escaped letter", "\\a.", WireError::None, {1, 'a', 0}},
      {"fewer than three digits is a plain escape",
       "\\12x.",
       WireError::None,
       {3, '1', '2', 'x', 0}},
      {"zero byte and 255", "\\000\\255.", WireError::None, {2, 0, 255, 0}},
      {"case, blanks, high bytes unchanged",
       "A b.\xC3\xA9.",
       WireError::None,
       {3, 'A', ' ', 'b', 2, 0xC3, 0xA9, 0}},
      {"63-byte label", l63 + ".", WireError::None, Bytes{63} + Bytes(63, 'x') + Bytes{0}},
      {"63 bytes after escapes", escaped63 + ".", WireError::None,
       Bytes{63} + Bytes(63, 'A') + Bytes{0}},
      {"64-byte label", "a." + l64 + ".", WireError::LabelTooLong, {}},
      {"64 bytes after escapes", escaped63 + "\\..", WireError::LabelTooLong, {}},
      {"decimal escape above 255", "a\\256.", WireError::BadEscape, {}},
      {"empty label", "a..bc.", WireError::EmptyLabel, {}},
      {"leading dot", ".a.", WireError::LeadingDot, {}},
      {"two dots", "..", WireError::LeadingDot, {}},
      {"ends in an escaped dot", "a.bc\\.", WireError::NotFullyQualified, {}},
      {"no final dot", "a.bc", WireError::NotFullyQualified, {}},
      {"empty", "", WireError::NotFullyQualified, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> q;
    WireError e = buildQuery(c.name, 7, 1, q);
    ASSERT_EQ(e, c.want) << describe(e);
    if (c.want != WireError::None)
      continue;
    ASSERT_EQ(q.size(), 16 + c.qname.size());
    EXPECT_EQ(Bytes(q.begin() + 12, q.end() - 4), c.qname);
  }
}

TEST(Wire, FullyQualifiedWhenFinalDotIsUnescaped) {
  const struct {
    const char *name;
    bool want;
  } cases[] = {
      {".", true},          {"a.", true},        {"a.bc.", true}, {"a\\\\.", true}, {"\\\\.", true},
      {"a\\\\\\\\.", true}, {"", false},         {"a", false},    {"a.bc", false},  {"a\\.", false},
      {"\\.", false},       {"a\\\\\\.", false}, {"a.\\", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isFullyQualified(c.name), c.want);
  }
}

// Labels of 63 bytes, `count` of them, then one of `last` bytes.
std::string longName(std::size_t count, std::size_t last) {
  std::string name;
  for (std::size_t i = 0; i < count; i++)
    name += std::string(63, 'x') + ".";
  return name + std::string(last, 'y') + ".";
}

// Names as the input holds them, the final dot added where missing, as the
// check asks them.
TEST(Wire, TellsNamesNoQueryCanBeBuiltFor) {
  const struct {
    std::string name;
    WireError want;
  } cases[] = {
      {"a.bc", WireError::None},
      {"a.bc.", WireError::None},
      {".", WireError::None},
      {"a\\.bc", WireError::None},
      {".a.bc", WireError::LeadingDot},
      {"a..bc", WireError::EmptyLabel},
      {"a.bc..", WireError::EmptyLabel},
      {std::string(64, 'x') + ".bc", WireError::LabelTooLong},
      {"a\\256.bc", WireError::BadEscape},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryNameError(c.name), c.want);
  }
}

TEST(Wire, WholeNameIsLimitedOnlyByQuerySize) {
  std::vector<std::uint8_t> q;
  // 5 labels: a 321-byte wire name, over the 255 a reply may hold.
  ASSERT_EQ(buildQuery(longName(4, 60), 1, 1, q), WireError::None);
  EXPECT_EQ(q.size(), 16u + 4 * 64 + 61 + 1);

  // 1023 full labels and one of 45 bytes: a wire name of 65519 bytes, so a
  // query of exactly 65535. One more byte is too long for any datagram.
  ASSERT_EQ(buildQuery(longName(1023, 45), 1, 1, q), WireError::None);
  EXPECT_EQ(q.size(), 65535u);
  EXPECT_EQ(buildQuery(longName(1023, 46), 1, 1, q), WireError::QueryTooLong);
}

// The parser reads what the encoder writes: a query parses as a message
// with one question, and so does a reply that compresses against it.
TEST(Wire, ParsesQueriesAndRepliesBuiltOnThem) {
  const struct {
    const char *label;
    std::string name;
    WireError want;
  } cases[] = {
      {"root", ".", WireError::None},
      {"plain", "a.bc.", WireError::None},
      {"escapes", "a\\.b\\\\c\\000.d.", WireError::None},
      {"255-byte wire name", longName(3, 61), WireError::None},
      // Encodable, but a reply holding this name is refused (NameTooLong).
      {"256-byte wire name", longName(3, 62), WireError::NameTooLong},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> q;
    ASSERT_EQ(buildQuery(c.name, 0xBEEF, 1, q), WireError::None);
    ReplySummary got;
    ASSERT_EQ(parseReply(q, got), c.want);
    if (c.want != WireError::None)
      continue;
    EXPECT_EQ(got.Id, 0xBEEF);
    EXPECT_EQ(got.AnswerCount, 0u);

    Bytes reply = Bytes(q.begin(), q.end()) + kAnswerA; // owner: pointer to the question
    reply[2] = 0x81;                                    // QR, RD
    reply[7] = 1;                                       // ANCOUNT 1
    ASSERT_EQ(parseReply(reply, got, queryQuestion(q)), WireError::None);
    EXPECT_EQ(got.AnswerCount, 1u);
    EXPECT_EQ(got.Rcode, 0);
    EXPECT_FALSE(got.OtherQuestion) << "a reply built on the query repeats its question";
  }
}

// Our question is "a.bc. A IN" (kQuestion) unless a case names another.
TEST(Wire, TellsRepliesToAnotherQuestion) {
  auto question = [](Bytes name, std::uint16_t type = 1, std::uint16_t rrclass = 1) {
    return name + u16(type) + u16(rrclass);
  };
  const Bytes aBc = {1, 'a', 2, 'b', 'c', 0};
  const struct {
    const char *label;
    Bytes reply;
    bool wantOther;
    Bytes ours = kQuestion;
  } cases[] = {
      {"the same question", header(kNoError, 1, 0, 0, 0) + kQuestion, false},
      {"letters in other case", header(kNoError, 1, 0, 0, 0) + question({1, 'A', 2, 'B', 'c', 0}),
       false},
      {"Z and z are one letter", header(kNoError, 1, 0, 0, 0) + question({1, 'z', 0}), false,
       question({1, 'Z', 0})},
      // Bytes that differ only in the case bit but are no ASCII letters.
      {"@ is not `", header(kNoError, 1, 0, 0, 0) + question({1, '`', 0}), true,
       question({1, '@', 0})},
      {"[ is not {", header(kNoError, 1, 0, 0, 0) + question({1, '{', 0}), true,
       question({1, '[', 0})},
      {"bytes above 127 are not folded", header(kNoError, 1, 0, 0, 0) + question({1, 0xE9, 0}),
       true, question({1, 0xC9, 0})},
      {"another name", header(kNoError, 1, 0, 0, 0) + question({1, 'b', 2, 'b', 'c', 0}), true},
      {"the same bytes in other labels",
       header(kNoError, 1, 0, 0, 0) + question({2, 'a', 'b', 1, 'c', 0}), true},
      {"a longer name", header(kNoError, 1, 0, 0, 0) + question({1, 'a', 2, 'b', 'c', 1, 'd', 0}),
       true},
      {"a shorter name", header(kNoError, 1, 0, 0, 0) + question({1, 'a', 0}), true},
      {"the root", header(kNoError, 1, 0, 0, 0) + question({0}), true},
      {"type AAAA", header(kNoError, 1, 0, 0, 0) + question(aBc, 28), true},
      {"class CH", header(kNoError, 1, 0, 0, 0) + question(aBc, 1, 3), true},
      // QDCOUNT's high byte, at offset 4, is a zero byte: the root.
      {"compressed against the header",
       header(kNoError, 1, 0, 0, 0) + question({1, 'a', 2, 'b', 'c', 0xC0, 4}), false},
      {"twice, the second a pointer to the first",
       header(kNoError, 2, 0, 0, 0) + kQuestion + question({0xC0, 12}), false},
      {"ours, then another through a pointer",
       header(kNoError, 2, 0, 0, 0) + kQuestion + question({1, 'x', 0xC0, 14}), true},
      {"another, then ours", header(kNoError, 2, 0, 0, 0) + question({1, 'x', 0}) + kQuestion,
       true},
      {"no question section", header(kNxDomain, 0, 0, 0, 0), false},
      {"QDCOUNT 1 and nothing after the header", header(kNxDomain, 1, 0, 0, 0), false},
      {"a second question announced, not present", header(kNoError, 2, 0, 0, 0) + kQuestion, false},
      {"nothing to compare with", header(kNoError, 1, 0, 0, 0) + question({1, 'x', 0}), false,
       Bytes{}},
      {"another question and TSIG last",
       header(kNoError, 1, 0, 0, 1) + question({1, 'x', 0}) + kTsig, true},
      {"another question in a malformed datagram",
       header(kNoError, 1, 1, 0, 0) + question({1, 'x', 0}) + Bytes{0xC0, 12, 0, 1}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ReplySummary plain, got;
    WireError plainError = parseReply(c.reply, plain);
    WireError e = parseReply(c.reply, got, c.ours);
    // Comparing the question changes nothing else: a datagram that fails,
    // or carries TSIG last, fails the attempt whatever its question.
    ASSERT_EQ(e, plainError) << describe(e);
    EXPECT_FALSE(plain.OtherQuestion);
    if (e != WireError::None)
      continue;
    EXPECT_EQ(got.OtherQuestion, c.wantOther);
    EXPECT_EQ(got.Rcode, plain.Rcode);
    EXPECT_EQ(got.AnswerCount, plain.AnswerCount);
    EXPECT_EQ(got.TsigLast, plain.TsigLast);
  }
}

TEST(Wire, ParsesWellFormedReplies) {
  expectReplies({
      {"bare header, NXDOMAIN", header(kNxDomain, 0, 0, 0, 0), WireError::None, 3},
      {"bare header whose counts announce entries", header(kNoError, 1, 2, 1, 1), WireError::None},
      {"question only", header(kNoError, 1, 0, 0, 0) + kQuestion, WireError::None},
      {"one A answer", header(kNoError, 1, 1, 0, 0) + kQuestion + kAnswerA, WireError::None, 0, 1},
      {"CNAME only", header(kNoError, 1, 1, 0, 0) + kQuestion + kAnswerCname, WireError::None, 0,
       1},
      {"CNAME then A: compression two deep",
       header(kNoError, 1, 2, 0, 0) + kQuestion + kAnswerCname +
           Bytes{0xC0, 34,                // owner: www.bc. (the CNAME's target, at 34)
                 0, 1, 0, 1, 0, 0, 0, 60, // type A, class IN, TTL
                 0, 4, 192, 0, 2, 7},     // RDLENGTH 4, address
       WireError::None, 0, 2},
      {"NXDOMAIN with answers still counts them",
       header(kNxDomain, 1, 1, 1, 0) + kQuestion + kAnswerA + kAuthoritySoa, WireError::None, 3, 1},
      {"NXDOMAIN with SOA in authority", header(kNxDomain, 1, 0, 1, 0) + kQuestion + kAuthoritySoa,
       WireError::None, 3},
      {"TC set, one whole answer", header(kTruncatedNoError, 1, 1, 0, 0) + kQuestion + kAnswerA,
       WireError::None, 0, 1},
      {"cut exactly after the first of two answers",
       header(kNoError, 1, 2, 0, 0) + kQuestion + kAnswerA, WireError::None, 0, 1},
      {"cut exactly after the question, answers announced",
       header(kNoError, 2, 3, 0, 0) + kQuestion, WireError::None},
      {"bytes after the counted entries are ignored",
       header(kNoError, 1, 1, 0, 0) + kQuestion + kAnswerA + Bytes{0xC0, 0xFF, 7}, WireError::None,
       0, 1},
      {"MX, SRV, AAAA, TXT and an unknown type",
       header(kNoError, 1, 5, 0, 0) + kQuestion +
           Bytes{0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60,  // MX
                 0, 7,                                // RDLENGTH 7
                 0, 10,                               // preference
                 2, 'm', 'x', 0xC0, 14} +             // mx.bc.
           Bytes{0xC0, 12, 0, 33, 0, 1,  0, 0, 0, 60, // SRV
                 0,    8,                             // RDLENGTH 8
                 0,    1,  0, 2,  0, 53,              // priority, weight, port
                 0xC0, 12} +                          // target a.bc.
           Bytes{0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60,  // AAAA
                 0, 16} +                             // RDLENGTH 16
           Bytes(16, 0x20) +                          // address
           Bytes{0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60,  // TXT
                 0, 4,                                // RDLENGTH 4
                 2, 'h', 'i',                         // "hi"
                 0} +                                 // ""
           Bytes{0xC0, 12, 0, 99, 0, 1, 0, 0, 0, 60,  // type 99: opaque
                 0, 3, 1, 2, 3},
       WireError::None, 0, 5},
      {"OPT with options",
       header(kNoError, 1, 0, 0, 1) + kQuestion +
           Bytes{0, 0,  41, 0x04, 0xD0, 0,    0, 0, 0, // OPT, TTL 0
                 0, 10,                                // RDLENGTH 10
                 0, 10, 0,  2,    0xAA, 0xBB,          // COOKIE, 2 bytes
                 0, 12, 0,  0},                        // PADDING, empty
       WireError::None},
  });
}

// The signs of a filter on an NXDOMAIN: the RA and AA bits, and an SOA in
// the authority section owned by neither the question's name (a.bc.) nor
// an ancestor of it.
TEST(Wire, ReadsRecursionAuthorityAndWhoseSoaItIs) {
  // SOA data after the owner: type, class, TTL, RDLENGTH 22, root mname and
  // rname, five 32-bit numbers.
  auto soa = [](Bytes owner) {
    return owner + u16(6) + u16(1) + Bytes{0, 0, 0, 60} + u16(22) + Bytes(22, 0);
  };
  const struct {
    const char *label;
    Bytes reply;
    bool ra, aa, outside;
  } cases[] = {
      {"RA, no SOA", header(kNxDomain, 1, 0, 0, 0) + kQuestion, true, false, false},
      {"RA clear, AA set", header(0x8583 & ~0x0080, 1, 0, 0, 0) + kQuestion, false, true, false},
      {"SOA of the root", header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({0}), true, false, false},
      {"SOA of the parent, other case",
       header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({2, 'B', 'c', 0}), true, false, false},
      {"SOA of the name itself, by pointer",
       header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({0xC0, 12}), true, false, false},
      {"SOA of the parent, by pointer", header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({0xC0, 14}),
       true, false, false},
      {"SOA of a policy zone",
       header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({3, 'r', 'p', 'z', 0}), true, false, true},
      {"SOA of a child of the name",
       header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({1, 'x', 0xC0, 12}), true, false, true},
      {"SOA of a name ending like it",
       header(kNxDomain, 1, 0, 1, 0) + kQuestion + soa({3, 'x', 'b', 'c', 0}), true, false, true},
      {"a foreign SOA after a good one",
       header(kNxDomain, 1, 0, 2, 0) + kQuestion + soa({0}) + soa({1, 'z', 0}), true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ReplySummary got;
    ASSERT_EQ(parseReply(c.reply, got, kQuestion), WireError::None);
    EXPECT_EQ(got.Rcode, 3);
    EXPECT_EQ(got.RecursionAvailable, c.ra);
    EXPECT_EQ(got.Authoritative, c.aa);
    EXPECT_EQ(got.SoaOutsideName, c.outside);
    // Without a question to compare, no SOA is anyone's.
    ASSERT_EQ(parseReply(c.reply, got), WireError::None);
    EXPECT_FALSE(got.SoaOutsideName);
  }
}

TEST(Wire, WidensRcodeWithLastOptAndFindsTsigLast) {
  expectReplies({
      {"OPT extended bits make NXDOMAIN 19", header(kNxDomain, 1, 0, 0, 1) + kQuestion + opt(1),
       WireError::None, 3 + 16},
      {"top extended value", header(kNoError, 0, 0, 0, 1) + opt(255), WireError::None, 16 * 255},
      {"last OPT wins", header(kNxDomain, 1, 0, 0, 2) + kQuestion + opt(1) + opt(0),
       WireError::None, 3},
      {"OPT outside the additional section does not widen",
       header(kNxDomain, 1, 1, 0, 0) + kQuestion + opt(1), WireError::None, 3, 1},
      {"TSIG last", header(kNoError, 1, 1, 0, 2) + kQuestion + kAnswerA + opt(0) + kTsig,
       WireError::None, 0, 1, true},
      {"TSIG not last", header(kNoError, 1, 1, 0, 2) + kQuestion + kAnswerA + kTsig + opt(0),
       WireError::None, 0, 1, false},
      {"TSIG in the answer section", header(kNoError, 1, 1, 0, 0) + kQuestion + kTsig,
       WireError::None, 0, 1, false},
      {"TSIG last of the additional records present",
       header(kNoError, 1, 0, 0, 3) + kQuestion + kTsig, WireError::None, 0, 0, true},
  });
}

TEST(Wire, RejectsMalformedReplies) {
  const Bytes answerHeader = header(kNoError, 1, 1, 0, 0) + kQuestion;
  expectReplies({
      {"empty", {}, WireError::Truncated},
      {"11 bytes", Bytes(11, 0), WireError::Truncated},
      {"cut inside the question name", header(kNoError, 1, 0, 0, 0) + Bytes{1, 'a', 2, 'b'},
       WireError::Truncated},
      {"cut inside QTYPE", header(kNoError, 1, 0, 0, 0) + Bytes{0, 0, 1, 0}, WireError::Truncated},
      {"cut inside a record", answerHeader + Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 14, 16},
       WireError::Truncated},
      {"cut inside an owner pointer", answerHeader + Bytes{0xC0}, WireError::Truncated},
      {"RDLENGTH past the end",
       answerHeader + Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 14, 16, // A, IN, TTL
                            0, 4,                               // RDLENGTH 4
                            192, 0},                            // only 2 bytes follow
       WireError::Truncated},
      {"forward pointer",
       answerHeader + Bytes{0xC0, 30,                 // owner: pointer past itself
                            0, 1, 0, 1, 0, 0, 14, 16, // A, IN, TTL
                            0, 4, 192, 0, 2, 1},
       WireError::BadPointer},
      {"pointer to itself",
       answerHeader + Bytes{0xC0, 22, 0, 1, 0, 1, 0, 0, 14, 16, 0, 4, 1, 2, 3, 4},
       WireError::BadPointer},
      {"pointer to the start of its own name",
       answerHeader + Bytes{1, 'x', 0xC0, 22, // x + pointer back to offset 22
                            0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4},
       WireError::BadPointer},
      // The pointer at 16 is before itself but inside its own name: a loop.
      {"pointer back into its own name",
       header(kNoError, 1, 0, 0, 0) + Bytes{1, 'x', 1, 'y', // labels x, y at 12 and 14
                                            0xC0, 14,       // pointer to y
                                            0, 1, 0, 1},    // QTYPE, QCLASS
       WireError::BadPointer},
      {"pointer beyond 16 KiB", answerHeader + Bytes{0xFF, 0xFF}, WireError::BadPointer},
      {"label type 01", answerHeader + Bytes{0x41, 'a', 0}, WireError::BadLabelType},
      {"label type 10", header(kNoError, 1, 0, 0, 0) + Bytes{0x80, 0, 0, 1, 0, 1},
       WireError::BadLabelType},
      {"A with RDLENGTH 5",
       answerHeader + Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 14, 16, // A, IN, TTL
                            0, 5,                               // RDLENGTH 5
                            192, 0, 2, 1, 0},                   // one byte too many
       WireError::BadRdata},
      {"AAAA with RDLENGTH 4",
       answerHeader + Bytes{0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4},
       WireError::BadRdata},
      {"CNAME whose name ends before RDLENGTH",
       answerHeader + Bytes{0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, // CNAME, IN, TTL
                            0, 4,                              // RDLENGTH 4
                            0xC0, 14,                          // bc. in 2 bytes
                            0xAA, 0xBB},                       // 2 bytes left over
       WireError::BadRdata},
      {"CNAME whose name runs past RDLENGTH",
       answerHeader + Bytes{0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, // CNAME, IN, TTL
                            0, 2,                              // RDLENGTH 2
                            3, 'w', 'w', 'w', 0xC0, 14},       // a 6-byte name
       WireError::BadRdata},
      {"CNAME with a forward pointer",
       answerHeader + Bytes{0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 36},
       WireError::BadPointer},
      {"SOA without its five numbers",
       answerHeader + Bytes{0xC0, 12, 0, 6, 0, 1, 0, 0, 0, 60, // SOA, IN, TTL
                            0, 4,                              // RDLENGTH 4
                            0xC0, 14, 0xC0, 14},               // MNAME, RNAME
       WireError::BadRdata},
      {"MX without exchange", answerHeader + Bytes{0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 2, 0, 10},
       WireError::BadRdata},
      {"TXT with no string", answerHeader + Bytes{0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 0},
       WireError::BadRdata},
      {"TXT string past RDLENGTH",
       answerHeader + Bytes{0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, // TXT, IN, TTL
                            0, 3,                               // RDLENGTH 3
                            3, 'a', 'b', 'c'},                  // a 4-byte string
       WireError::BadRdata},
      {"OPT option past RDLENGTH",
       header(kNoError, 0, 0, 0, 1) + Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, // OPT
                                            0, 6,                             // RDLENGTH 6
                                            0, 10, 0, 8, 1, 2},               // says 8 bytes
       WireError::BadRdata},
      {"malformed record after a good answer fails the whole datagram",
       header(kNoError, 1, 2, 0, 0) + kQuestion + kAnswerA +
           Bytes{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 1, 2, 3},
       WireError::BadRdata},
      {"malformed additional record after the answers",
       header(kNoError, 1, 1, 0, 1) + kQuestion + kAnswerA + Bytes{0xC0, 12}, WireError::Truncated},
  });
}

// Compression may reuse labels, so a name can expand past the 255 bytes a
// name may have; such a reply is refused, at 256 but not at 255.
TEST(Wire, RefusesNamesOver255BytesBuiltFromPointers) {
  for (std::uint8_t lastLabel : {std::uint8_t{61}, std::uint8_t{62}}) {
    SCOPED_TRACE(lastLabel);
    Bytes reply = header(kNoError, 4, 0, 0, 0);
    std::size_t previous = 0;
    for (std::uint8_t length : {std::uint8_t{63}, std::uint8_t{63}, std::uint8_t{63}, lastLabel}) {
      std::size_t start = reply.size();
      reply = reply + Bytes{length} + Bytes(length, 'z');
      if (previous == 0) // the first name ends here; each later one points to the one before
        reply = reply + Bytes{0};
      else
        reply = reply + Bytes{0xC0, static_cast<std::uint8_t>(previous)};
      reply = reply + Bytes{0, 1, 0, 1}; // QTYPE, QCLASS
      previous = start;
    }
    // Wire lengths: 65, 129, 193, then 193 + 1 + lastLabel.
    ReplySummary got;
    EXPECT_EQ(parseReply(reply, got), lastLabel == 61 ? WireError::None : WireError::NameTooLong);
  }
}

} // namespace
} // namespace orvane
