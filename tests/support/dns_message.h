#pragma once
// DNS messages for tests: builds reply bytes and reads queries, written apart
// from the product's codec so that a fault in that codec cannot hide itself
// by agreeing with its own tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeTsig = 250;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeFormErr = 1;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNxDomain = 3;
inline constexpr int kRcodeRefused = 5;

// Size of the fixed part of a record after its owner name: TYPE, CLASS, TTL,
// RDLENGTH.
inline constexpr std::size_t kRecordFixedBytes = 10;

// An owner name that is a compression pointer to offset 12, where the
// question name of a reply starts; servers write answer owners this way.
inline const Bytes kQuestionNamePointer{0xC0, 0x0C};

// Wire form of a name in presentation form: labels split at unescaped dots,
// "\DDD" (decimal byte) and "\c" (the character c) resolved, a zero byte
// appended; "" and "." give the single zero byte. Nothing is validated, so a
// test can build an overlong label on purpose (a label length of 64 or more
// is written modulo 256, which is the test's own business).
Bytes encodeName(std::string_view name);

// Presentation form of a name given as raw labels: "." and "\" inside a
// label are escaped with a backslash, bytes outside 0x21..0x7E as "\DDD";
// letter case is kept; the result ends in "."; no labels give ".".
std::string presentName(const std::vector<std::string> &labels);

// One resource record; the owner is in wire form (encodeName, or
// kQuestionNamePointer).
struct Record {
  Bytes Owner;
  std::uint16_t Type = kTypeA;
  std::uint16_t Class = kClassIn;
  std::uint32_t Ttl = 300;
  Bytes Data;

  std::size_t wireSize() const { return Owner.size() + kRecordFixedBytes + Data.size(); }
};

Record aRecord(Bytes owner, std::array<std::uint8_t, 4> address);
// CNAME whose target is written uncompressed.
Record cnameRecord(Bytes owner, std::string_view target);
// SOA of "test." with fixed, plausible timers.
Record soaRecord(Bytes owner);
// OPT pseudo-record (owner root, CLASS = UDP payload size) whose TTL carries
// `extendedRcode` in its top 8 bits, version 0 and no flags; no options.
Record optRecord(std::uint8_t extendedRcode, std::uint16_t udpSize = 1232);
// A complete TSIG record (hmac-sha256, a 32-byte MAC of zeros): its data
// decodes field by field to exactly its RDLENGTH.
Record tsigRecord(Bytes owner, std::uint16_t originalId);

// Header bits a test sets or clears on a reply.
inline constexpr std::uint16_t kFlagAa = 0x0400;
inline constexpr std::uint16_t kFlagRa = 0x0080;

// Flags word of a reply: QR, RD and RA set, OPCODE 0, the given RCODE in the
// low four bits, TC when `truncated`.
std::uint16_t replyFlags(int rcode, bool truncated = false);

// A whole message. The header counts are those of the parts given unless
// set explicitly, so a test can announce more entries than it writes.
struct Message {
  std::uint16_t Id = 0;
  std::uint16_t Flags = 0;
  // The question section as bytes (name, type, class); QDCOUNT is 1 when it
  // is non-empty, else 0.
  Bytes Question;
  std::vector<Record> Answer;
  std::vector<Record> Authority;
  std::vector<Record> Additional;
  std::optional<std::uint16_t> QdCount, AnCount, NsCount, ArCount;

  Bytes encode() const;
};

// A query as read from the wire: the header, and the first question.
struct ParsedQuery {
  std::uint16_t Id = 0;
  std::uint16_t Flags = 0;
  std::vector<std::string> Labels; // raw label bytes, escapes resolved
  std::string Name;                // presentName(Labels)
  std::uint16_t Type = 0;
  std::uint16_t Class = 0;
  Bytes Question; // the first question exactly as sent (name, type, class)
};

// Reads a query's header and first question. Empty when the datagram is
// shorter than a header, announces no question, or its first question is
// compressed, uses a reserved label type or runs past the end (a query this
// tool sends never does any of these).
std::optional<ParsedQuery> parseQuery(std::span<const std::uint8_t> datagram);

// A reply skeleton for a query: its ID, replyFlags(rcode), its question.
Message replyTo(std::uint16_t id, const Bytes &question, int rcode);

// Big-endian 16-bit read for tests that look into datagrams; 0 past the end.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset);

} // namespace orvane::test
