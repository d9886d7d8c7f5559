#pragma once
// DNS wire codec: builds the one query the check sends and parses the
// replies it reads. Bytes in, structs out; no sockets, no clock, so it is
// fuzzed and table-tested on its own.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

// Why a name could not be encoded or a datagram could not be parsed.
enum class WireError : std::uint8_t {
  None,
  // Encoding a name into a query.
  LabelTooLong,      // a label of 64 bytes or more
  EmptyLabel,        // two unescaped dots in a row
  LeadingDot,        // a name that begins with "." but is not "." itself
  NotFullyQualified, // the name does not end in an unescaped dot
  QueryTooLong,      // the query would exceed 65535 bytes
  BadEscape,         // "\DDD" with a value above 255
  // Parsing a reply.
  Truncated,    // the datagram ends inside an entry (or RDLENGTH runs past it)
  BadPointer,   // a compression pointer that does not point strictly backwards
  BadLabelType, // a label whose length byte starts with the reserved bits 01 or 10
  NameTooLong,  // a name in the reply that expands to more than 255 bytes
  BadRdata,     // record data that does not decode to exactly RDLENGTH bytes
};

// A short English phrase for `error`, for logs and test messages.
const char *describe(WireError error);

// Size limits the codec works with.
inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kMaxQueryBytes = 65535;
inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr std::size_t kMaxNameWireBytes = 255; // enforced on replies only

// Resource record types the parser decodes or looks for.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeTsig = 250;

// True when `name` (presentation form) ends in "." and the run of
// backslashes right before that dot has even length (none is even), so the
// dot is not escaped. "." alone is fully qualified; "" is not.
bool isFullyQualified(std::string_view name);

// Builds the query for `fqdn` (presentation form, already fully qualified):
// ID `id` big-endian, flags 0x0100 (RD), QDCOUNT 1, other counts 0, the name
// uncompressed, QTYPE `qtype`, QCLASS 1 (IN), and nothing after it.
//
// Escapes: "\DDD" (three decimal digits) is the byte of that value, "\X" is
// X itself; an unescaped "." ends a label; every other byte goes in as it is
// (letter case, blanks, bytes above 127). "." is the single zero byte.
//
// `out` is cleared first, then filled; reuse one buffer to avoid allocating.
// On failure `out` holds no usable query. Fails with LabelTooLong,
// EmptyLabel, LeadingDot, NotFullyQualified, BadEscape ("\DDD" above 255) or
// QueryTooLong. The whole name's length is not limited: a wire name over
// 255 bytes is encoded all the same.
WireError buildQuery(std::string_view fqdn, std::uint16_t id, std::uint16_t qtype,
                     std::vector<std::uint8_t> &out);

// Why no query can be built for `name` as the check asks it (with a final
// dot added when it has none), or None: such a name ends in "error" with
// nothing sent. Allocates; the batch run asks it of errors only.
WireError queryNameError(std::string_view name);

// What the check needs of a reply.
struct ReplySummary {
  std::uint16_t Id = 0;
  // Header RCODE widened by the last OPT record of the additional section:
  // rcode + 16 * (top 8 bits of that record's TTL).
  int Rcode = 0;
  // Records actually parsed in the answer section, not the header's ANCOUNT.
  std::uint32_t AnswerCount = 0;
  // The last record parsed in the additional section is TSIG (type 250).
  bool TsigLast = false;
  // Some entry of the question section differs from the `question` passed
  // to parseReply: another name (ASCII letters compared without case), type
  // or class. False when the reply holds no question (QDCOUNT 0, or the
  // datagram ends right after the header) and when no question was passed.
  bool OtherQuestion = false;
  // Header bits: RA (recursion available) and AA (authoritative answer).
  bool RecursionAvailable = false;
  bool Authoritative = false;
  // An SOA record of the authority section is owned by a name that is
  // neither the question's name nor an ancestor of it (ASCII letters
  // compared without case): not the SOA of the name's own zone, as a
  // genuine negative answer carries (RFC 2308), but, say, that of a
  // filter's policy zone. False when no `question` was passed.
  bool SoaOutsideName = false;
};

// The question entry of a query that buildQuery wrote: the name in wire form
// (uncompressed), QTYPE and QCLASS. A reply to that query repeats it.
inline std::span<const std::uint8_t> queryQuestion(std::span<const std::uint8_t> query) {
  return query.size() > kHeaderBytes ? query.subspan(kHeaderBytes)
                                     : std::span<const std::uint8_t>{};
}

// Parses one datagram (the caller cuts it to 512 bytes and rejects those
// under 12 first; parseReply is safe on any input and gives Truncated for a
// short one). Reads the header, then the question, answer, authority and
// additional sections up to their counts. A datagram that ends exactly where
// an entry would begin ends the parse without failure; bytes after the last
// counted entry are ignored. Any failure fails the whole datagram: `out` is
// then meaningless. Allocates nothing.
//
// `question` (queryQuestion of the query, or empty to compare nothing) is
// compared with every question entry read, names in the reply possibly
// compressed; the outcome is out.OtherQuestion and never changes the error.
WireError parseReply(std::span<const std::uint8_t> datagram, ReplySummary &out,
                     std::span<const std::uint8_t> question = {});

} // namespace orvane
