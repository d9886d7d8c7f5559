// DNS message building and query reading for tests; shares no code with
// resolve/wire so the two can check each other.

#include "tests/support/dns_message.h"

#include <cstdio>

namespace orvane::test {
namespace {

// Network byte order, high byte first: 0x1234 is appended as 0x12, 0x34.
void putU16(Bytes &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void putU32(Bytes &out, std::uint32_t v) {
  putU16(out, static_cast<std::uint16_t>(v >> 16));
  putU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

void putBytes(Bytes &out, const Bytes &bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Owner and Data are already in wire form and are copied as they stand, so malformed names pass
// through unchanged. Only the data length is computed here.
void putRecord(Bytes &out, const Record &r) {
  putBytes(out, r.Owner);
  putU16(out, r.Type);
  putU16(out, r.Class);
  putU32(out, r.Ttl);
  // Records a test builds stay far below 64 KiB; the cast only marks that.
  putU16(out, static_cast<std::uint16_t>(r.Data.size()));
  putBytes(out, r.Data);
}

// A set override wins even when it is zero, which lets a test send a header whose counts disagree
// with its sections.
std::uint16_t count(const std::optional<std::uint16_t> &set, std::size_t actual) {
  return set ? *set : static_cast<std::uint16_t>(actual);
}

} // namespace

// Turns dotted text into length-prefixed labels ending in a zero byte: "a.b" gives 01 'a' 01 'b'
// 00. Names are never compressed. Both "" and "." give the single root byte.
Bytes encodeName(std::string_view name) {
  Bytes out;
  std::string label;
  auto endLabel = [&] {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
  };
  bool pending = false; // a label has begun and not been written yet
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '.') {
      // "." alone is the root; an empty label elsewhere is written as such
      // (a zero byte mid-name) because a test asked for it.
      if (pending || i != 0 || name.size() != 1)
        endLabel();
      pending = false;
      continue;
    }
    pending = true;
    // The size test keeps i + 3 in range before the digits are read. An escaped byte is label
    // data, so "\046" puts a '.' inside the label instead of ending it.
    if (c == '\\' && name.size() - i > 3 && isDigit(name[i + 1]) && isDigit(name[i + 2]) &&
        isDigit(name[i + 3])) {
      int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      label.push_back(static_cast<char>(v & 0xFF));
      i += 3;
    } else if (c == '\\' && i + 1 < name.size()) {
      label.push_back(name[++i]);
    } else {
      // A lone backslash at the very end of the name also lands here and is kept literally.
      label.push_back(c);
    }
  }
  // Writes the last label when the text has no trailing dot, so "a.b" and "a.b." encode alike.
  if (pending)
    endLabel();
  out.push_back(0);
  return out;
}

// Reverses encodeName: dots, backslashes and unprintable bytes are escaped so that the text
// encodes back to the same labels.
std::string presentName(const std::vector<std::string> &labels) {
  if (labels.empty())
    return ".";
  std::string out;
  for (const std::string &label : labels) {
    for (char c : label) {
      // Plain char may be signed; without this, byte 0xE9 could turn negative and print as a huge
      // number.
      auto b = static_cast<unsigned char>(c);
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (b < 0x21 || b > 0x7E) {
        // Room for the backslash, three digits and the terminating NUL.
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(b));
        out += esc;
      } else {
        out.push_back(c);
      }
    }
    out.push_back('.');
  }
  return out;
}

Record aRecord(Bytes owner, std::array<std::uint8_t, 4> address) {
  return Record{std::move(owner), kTypeA, kClassIn, 300, Bytes(address.begin(), address.end())};
}

Record cnameRecord(Bytes owner, std::string_view target) {
  return Record{std::move(owner), kTypeCname, kClassIn, 300, encodeName(target)};
}

Record soaRecord(Bytes owner) {
  Bytes data = encodeName("ns.test.");
  putBytes(data, encodeName("hostmaster.test."));
  for (std::uint32_t v : {2024010101u, 3600u, 600u, 86400u, 300u}) // serial, refresh..minimum
    putU32(data, v);
  return Record{std::move(owner), kTypeSoa, kClassIn, 300, std::move(data)};
}

// OPT reuses the fixed fields: Class carries the UDP payload size, and the top byte of Ttl the
// upper eight bits of the response code. The version and flags below it stay zero.
Record optRecord(std::uint8_t extendedRcode, std::uint16_t udpSize) {
  return Record{Bytes{0}, kTypeOpt, udpSize, static_cast<std::uint32_t>(extendedRcode) << 24, {}};
}

Record tsigRecord(Bytes owner, std::uint16_t originalId) {
  Bytes data = encodeName("hmac-sha256.");
  putU16(data, 0);                // time signed, high 16 of 48 bits
  putU32(data, 1700000000u);      // time signed, low 32 bits
  putU16(data, 300);              // fudge
  putU16(data, 32);               // MAC size
  // The number of bytes inserted must match the MAC size written just before.
  data.insert(data.end(), 32, 0); // MAC
  putU16(data, originalId);
  putU16(data, 0); // error
  putU16(data, 0); // other len
  return Record{std::move(owner), kTypeTsig, kClassAny, 0, std::move(data)};
}

// 0x8180 sets QR, RD and RA; 0x0200 is TC. Only four bits of rcode fit, so 3 gives 0x8183, or
// 0x8383 when truncated. Higher codes also need optRecord.
std::uint16_t replyFlags(int rcode, bool truncated) {
  unsigned flags = 0x8180u | (static_cast<unsigned>(rcode) & 0xFu);
  if (truncated)
    flags |= 0x0200u;
  return static_cast<std::uint16_t>(flags);
}

Bytes Message::encode() const {
  Bytes out;
  putU16(out, Id);
  putU16(out, Flags);
  // Question is raw bytes, so any non-empty value counts as one question unless QdCount overrides
  // it.
  putU16(out, count(QdCount, Question.empty() ? 0 : 1));
  putU16(out, count(AnCount, Answer.size()));
  putU16(out, count(NsCount, Authority.size()));
  putU16(out, count(ArCount, Additional.size()));
  putBytes(out, Question);
  for (const auto *section : {&Answer, &Authority, &Additional})
    for (const Record &r : *section)
      putRecord(out, r);
  return out;
}

// Reads the header and the first question only; later questions and records are ignored. Returns
// nullopt if the question count is zero or the data ends early.
std::optional<ParsedQuery> parseQuery(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 12 || readU16(datagram, 4) == 0)
    return std::nullopt;
  ParsedQuery q;
  q.Id = readU16(datagram, 0);
  q.Flags = readU16(datagram, 2);
  std::size_t pos = 12;
  for (;;) {
    if (pos >= datagram.size())
      return std::nullopt;
    std::size_t len = datagram[pos++];
    if (len == 0)
      break;
    // Top bits 01, 10 and 11 are pointers or reserved label types; a query
    // of ours never holds one, so the fake does not follow them.
    if ((len & 0xC0) != 0 || datagram.size() - pos < len)
      return std::nullopt;
    q.Labels.emplace_back(reinterpret_cast<const char *>(datagram.data() + pos), len);
    pos += len;
  }
  // pos never passes the end of the datagram, so this subtraction cannot wrap.
  if (datagram.size() - pos < 4)
    return std::nullopt;
  q.Type = readU16(datagram, pos);
  q.Class = readU16(datagram, pos + 2);
  pos += 4;
  q.Name = presentName(q.Labels);
  // Keeps the question's exact bytes, including letter case, so that replyTo can echo them
  // unchanged.
  q.Question.assign(datagram.begin() + 12, datagram.begin() + static_cast<std::ptrdiff_t>(pos));
  return q;
}

Message replyTo(std::uint16_t id, const Bytes &question, int rcode) {
  Message m;
  m.Id = id;
  m.Flags = replyFlags(rcode);
  m.Question = question;
  return m;
}

// Returns 0 when two bytes are not available, which looks the same as a real zero, so callers that
// care must check the length first. Testing offset before subtracting keeps the unsigned
// difference from wrapping.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2)
    return 0;
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

} // namespace orvane::test
