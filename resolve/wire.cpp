// DNS wire codec: the query encoder and the reply parser. Every byte of a
// reply is read through Reader, which checks the bound before each read.

#include "resolve/wire.h"

#include <array>
#include <cassert>
#include <string>

namespace orvane {
namespace {

constexpr std::uint16_t kFlagsRecursionDesired = 0x0100;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kFlagAuthoritative = 0x0400;
constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;

// Big-endian reads from bytes [pos, end) of one datagram. Names inside
// record data may point anywhere earlier in the datagram, so the reader
// keeps the whole datagram and a separate end for what it may consume.
class Reader {
public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t end)
      : bytes_(bytes), pos_(pos), end_(end) {
    assert(pos <= end && end <= bytes.size());
  }
  explicit Reader(std::span<const std::uint8_t> bytes) : Reader(bytes, 0, bytes.size()) {}

  std::span<const std::uint8_t> datagram() const { return bytes_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return end_ - pos_; }

  bool u8(std::uint8_t &v) {
    if (remaining() < 1)
      return false;
    v = bytes_[pos_];
    pos_ += 1;
    return true;
  }
  bool u16(std::uint16_t &v) {
    if (remaining() < 2)
      return false;
    v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t &v) {
    if (remaining() < 4)
      return false;
    v = std::uint32_t{bytes_[pos_]} << 24 | std::uint32_t{bytes_[pos_ + 1]} << 16 |
        std::uint32_t{bytes_[pos_ + 2]} << 8 | std::uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool skip(std::size_t n) {
    if (remaining() < n)
      return false;
    pos_ += n;
    return true;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  std::size_t end_;
};

// Compares a question entry of a reply, label by label as the name walker
// reads it (through any compression pointers), with the question of our
// query, which is uncompressed. Works in place: nothing is copied or
// allocated, and a mismatch stops the comparing but not the walk.
class QuestionMatch {
public:
  // `ours`: a wire name, QTYPE and QCLASS. If it is malformed itself, no
  // entry matches it; every read below is bounded by its size.
  explicit QuestionMatch(std::span<const std::uint8_t> ours) : ours_(ours) {}

  void label(std::span<const std::uint8_t> bytes) {
    if (!same_)
      return;
    if (pos_ >= ours_.size() || ours_[pos_] != bytes.size() ||
        ours_.size() - pos_ - 1 < bytes.size()) {
      same_ = false;
      return;
    }
    const std::uint8_t *want = ours_.data() + pos_ + 1;
    for (std::size_t i = 0; i < bytes.size(); i++) {
      if (bytes[i] != want[i] && fold(bytes[i]) != fold(want[i])) {
        same_ = false;
        return;
      }
    }
    pos_ += 1 + bytes.size();
  }

  // The name's zero byte, then the entry's type and class, which must be
  // the last four bytes of ours.
  bool sameEntry(std::uint16_t type, std::uint16_t rrclass) const {
    return same_ && ours_.size() - pos_ == 5 && ours_[pos_] == 0 && ours_[pos_ + 1] == type >> 8 &&
           ours_[pos_ + 2] == (type & 0xFF) && ours_[pos_ + 3] == rrclass >> 8 &&
           ours_[pos_ + 4] == (rrclass & 0xFF);
  }

private:
  // ASCII letters only: other bytes, those above 127 included, are compared
  // as they are, as name servers compare names.
  static std::uint8_t fold(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c | 0x20) : c;
  }

  std::span<const std::uint8_t> ours_;
  std::size_t pos_ = 0;
  bool same_ = true;
};

// The labels of one name as skipName shows them, kept as views into the
// datagram (a wire name has at most 127 labels), to be compared from the
// root down with another name's.
class NameLabels {
public:
  void label(std::span<const std::uint8_t> bytes) {
    if (count_ < labels_.size())
      labels_[count_++] = bytes;
  }
  // Whether this name is `name` or one of its ancestors: its labels are the
  // last ones of `name`, ASCII letters compared without case.
  bool ancestorOrSelfOf(const NameLabels &name) const {
    if (count_ > name.count_)
      return false;
    for (std::size_t i = 1; i <= count_; i++) {
      std::span<const std::uint8_t> a = labels_[count_ - i], b = name.labels_[name.count_ - i];
      if (a.size() != b.size())
        return false;
      for (std::size_t k = 0; k < a.size(); k++)
        if (a[k] != b[k] && fold(a[k]) != fold(b[k]))
          return false;
    }
    return true;
  }
  // The labels of a wire name that buildQuery wrote (uncompressed); stops
  // at anything malformed.
  static NameLabels ofQuestion(std::span<const std::uint8_t> question) {
    NameLabels out;
    std::size_t pos = 0;
    while (pos < question.size() && question[pos] != 0 && question[pos] <= kMaxLabelBytes &&
           question.size() - pos - 1 >= question[pos]) {
      out.label(question.subspan(pos + 1, question[pos]));
      pos += 1 + std::size_t{question[pos]};
    }
    return out;
  }

private:
  static std::uint8_t fold(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c | 0x20) : c;
  }
  std::array<std::span<const std::uint8_t>, 128> labels_{};
  std::size_t count_ = 0;
};

// Consumes the name that starts at in.pos(): its labels in place up to the
// zero byte or the first compression pointer. Labels reached through
// pointers are read from the whole datagram and only checked, not kept.
// `overrun` is the error for in-place bytes running past in's end: a cut
// datagram for an owner name, bad record data for a name inside RDATA. A
// pointer's target running off the datagram is always Truncated, so a cut
// of a good datagram can fail only as Truncated. `match`, when given, is
// shown every label on the way.
template <typename Match = QuestionMatch>
WireError skipName(Reader &in, WireError overrun, Match *match = nullptr) {
  Reader *cur = &in;
  Reader jumped = in;
  // A compression pointer must point strictly before the start of the run of
  // labels that holds it (the name's own start, or the previous pointer's
  // target). Run starts then strictly decrease, so a chain of pointers
  // cannot loop and makes at most one jump per byte of the datagram.
  std::size_t runStart = in.pos();
  // Names are at most 255 bytes on the wire (length bytes, labels and the
  // zero byte). Enforced here because backward pointers can still reuse
  // labels, making a name that expands to far more than the datagram holds;
  // no resolver sends one, and it caps the work of decoding each name.
  std::size_t wireBytes = 1;
  for (;;) {
    const WireError cut = cur == &in ? overrun : WireError::Truncated;
    std::uint8_t length = 0;
    if (!cur->u8(length))
      return cut;
    switch (length >> 6) {
    case 0:
      if (length == 0)
        return WireError::None;
      wireBytes += std::size_t{length} + 1;
      if (wireBytes > kMaxNameWireBytes)
        return WireError::NameTooLong;
      if (!cur->skip(length))
        return cut;
      if (match != nullptr)
        match->label(cur->datagram().subspan(cur->pos() - length, length));
      break;
    case 3: {
      std::uint8_t low = 0;
      if (!cur->u8(low))
        return cut;
      std::size_t target = std::size_t{length & 0x3Fu} << 8 | low;
      if (target >= runStart)
        return WireError::BadPointer;
      runStart = target;
      jumped = Reader(in.datagram(), target, in.datagram().size());
      cur = &jumped;
      break;
    }
    default: // 01 and 10: extended and reserved label types, never valid here
      return WireError::BadLabelType;
    }
  }
}

// Checks that the data of a record of `type` decodes to exactly the bytes
// of `rd` (which is bounded to RDLENGTH). Unknown types are opaque bytes.
WireError checkRdata(std::uint16_t type, Reader rd) {
  // A name running past RDLENGTH is record data that does not decode to
  // RDLENGTH bytes, not a cut datagram: RDLENGTH was checked to fit.
  auto nameThen = [&rd]() { return skipName(rd, WireError::BadRdata); };
  WireError e = WireError::None;
  switch (type) {
  case 1: // A
    return rd.remaining() == 4 ? WireError::None : WireError::BadRdata;
  case 28: // AAAA
    return rd.remaining() == 16 ? WireError::None : WireError::BadRdata;
  case 2:  // NS
  case 5:  // CNAME
  case 12: // PTR
  case 39: // DNAME
    e = nameThen();
    break;
  case 15: // MX: preference, exchange
    if (!rd.skip(2))
      return WireError::BadRdata;
    e = nameThen();
    break;
  case 6: // SOA: mname, rname, serial, refresh, retry, expire, minimum
    e = nameThen();
    if (e == WireError::None)
      e = nameThen();
    if (e == WireError::None && !rd.skip(20))
      return WireError::BadRdata;
    break;
  case 33: // SRV: priority, weight, port, target
    if (!rd.skip(6))
      return WireError::BadRdata;
    e = nameThen();
    break;
  case 16: // TXT: one or more character-strings
    // Zero strings is no valid TXT record, and common decoders reject it.
    if (rd.remaining() == 0)
      return WireError::BadRdata;
    while (rd.remaining() > 0) {
      std::uint8_t length = 0;
      if (!rd.u8(length) || !rd.skip(length))
        return WireError::BadRdata;
    }
    break;
  case kTypeOpt: // a sequence of option code, length, data; may be empty
    while (rd.remaining() > 0) {
      std::uint16_t length = 0;
      if (!rd.skip(2) || !rd.u16(length) || !rd.skip(length))
        return WireError::BadRdata;
    }
    break;
  default:
    rd.skip(rd.remaining());
    break;
  }
  if (e != WireError::None)
    return e;
  return rd.remaining() == 0 ? WireError::None : WireError::BadRdata;
}

struct Record {
  std::uint16_t Type = 0;
  std::uint32_t Ttl = 0;
};

// With `owner`, the record's owner name's labels are kept there.
WireError readRecord(Reader &in, Record &record, NameLabels *owner = nullptr) {
  if (WireError e = skipName(in, WireError::Truncated, owner); e != WireError::None)
    return e;
  std::uint16_t rrclass = 0, rdlength = 0;
  if (!in.u16(record.Type) || !in.u16(rrclass) || !in.u32(record.Ttl) || !in.u16(rdlength) ||
      in.remaining() < rdlength)
    return WireError::Truncated;
  Reader rd(in.datagram(), in.pos(), in.pos() + rdlength);
  in.skip(rdlength);
  return checkRdata(record.Type, rd);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

const char *describe(WireError error) {
  switch (error) {
  case WireError::None:
    return "no error";
  case WireError::LabelTooLong:
    return "label longer than 63 bytes";
  case WireError::EmptyLabel:
    return "empty label";
  case WireError::LeadingDot:
    return "name begins with a dot";
  case WireError::NotFullyQualified:
    return "name not fully qualified";
  case WireError::QueryTooLong:
    return "query longer than 65535 bytes";
  case WireError::BadEscape:
    return "escape \\DDD above 255";
  case WireError::Truncated:
    return "datagram ends inside an entry";
  case WireError::BadPointer:
    return "compression pointer not pointing backwards";
  case WireError::BadLabelType:
    return "reserved label type";
  case WireError::NameTooLong:
    return "name longer than 255 bytes";
  case WireError::BadRdata:
    return "record data does not match its length";
  }
  return "unknown wire error";
}

bool isFullyQualified(std::string_view name) {
  if (name.empty() || name.back() != '.')
    return false;
  std::size_t backslashes = 0;
  for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; i--)
    backslashes++;
  return backslashes % 2 == 0;
}

WireError queryNameError(std::string_view name) {
  // Only the last byte can differ from what buildQuery is given: a name that
  // is not fully qualified gets the dot the check appends.
  std::string fqdn(name);
  if (!isFullyQualified(fqdn))
    fqdn.push_back('.');
  std::vector<std::uint8_t> query;
  return buildQuery(fqdn, 0, kTypeA, query);
}

WireError buildQuery(std::string_view fqdn, std::uint16_t id, std::uint16_t qtype,
                     std::vector<std::uint8_t> &out) {
  out.clear();
  if (!isFullyQualified(fqdn))
    return WireError::NotFullyQualified;
  if (fqdn.size() > 1 && fqdn.front() == '.')
    return WireError::LeadingDot;

  // Each byte of text becomes at most one byte on the wire (escapes only
  // shrink), plus the first label's length byte: size the buffer once for
  // that and write by index, then cut it to what was written.
  out.resize(kHeaderBytes + fqdn.size() + 1 + 4);
  std::size_t w = 0;
  auto put16 = [&out, &w](std::uint16_t v) {
    out[w++] = static_cast<std::uint8_t>(v >> 8);
    out[w++] = static_cast<std::uint8_t>(v);
  };
  auto fail = [&out](WireError e) {
    out.clear();
    return e;
  };
  put16(id);
  put16(kFlagsRecursionDesired);
  put16(1); // QDCOUNT
  put16(0); // ANCOUNT
  put16(0); // NSCOUNT
  put16(0); // ARCOUNT

  // Each label's length byte is reserved first and filled in at its dot.
  // The final (unescaped) dot opens one more, empty label: its length byte
  // stays 0 and is the name's terminating zero byte. "." skips the loop.
  std::size_t lengthAt = w;
  out[w++] = 0;
  for (std::size_t i = fqdn == "." ? fqdn.size() : 0; i < fqdn.size();) {
    char c = fqdn[i];
    if (c == '.') {
      std::size_t length = w - lengthAt - 1;
      if (length == 0)
        return fail(WireError::EmptyLabel);
      out[lengthAt] = static_cast<std::uint8_t>(length);
      lengthAt = w;
      out[w++] = 0;
      i++;
      continue;
    }
    std::uint8_t byte = static_cast<std::uint8_t>(c);
    if (c != '\\') {
      i++;
    } else if (i + 3 < fqdn.size() && isDigit(fqdn[i + 1]) && isDigit(fqdn[i + 2]) &&
               isDigit(fqdn[i + 3])) {
      int value = (fqdn[i + 1] - '0') * 100 + (fqdn[i + 2] - '0') * 10 + (fqdn[i + 3] - '0');
      // No byte has a value above 255; wrapping it round would send a name
      // nobody typed.
      if (value > 255)
        return fail(WireError::BadEscape);
      byte = static_cast<std::uint8_t>(value);
      i += 4;
    } else {
      // A fully qualified name ends in an unescaped dot, so a backslash is
      // never the last byte.
      assert(i + 1 < fqdn.size());
      byte = static_cast<std::uint8_t>(fqdn[i + 1]);
      i += 2;
    }
    out[w++] = byte;
    if (w - lengthAt - 1 > kMaxLabelBytes)
      return fail(WireError::LabelTooLong);
  }

  if (w + 4 > kMaxQueryBytes)
    return fail(WireError::QueryTooLong);
  put16(qtype);
  put16(kClassIn);
  out.resize(w);
  return WireError::None;
}

WireError parseReply(std::span<const std::uint8_t> datagram, ReplySummary &out,
                     std::span<const std::uint8_t> question) {
  out = ReplySummary{};
  Reader in(datagram);
  std::uint16_t flags = 0, qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  if (!in.u16(out.Id) || !in.u16(flags) || !in.u16(qdcount) || !in.u16(ancount) ||
      !in.u16(nscount) || !in.u16(arcount))
    return WireError::Truncated;

  // A datagram that ends exactly where an entry would begin is a reply with
  // the entries before that point; every later section is then empty too.
  for (std::uint16_t i = 0; i < qdcount && in.remaining() > 0; i++) {
    QuestionMatch match(question);
    if (WireError e = skipName(in, WireError::Truncated, question.empty() ? nullptr : &match);
        e != WireError::None)
      return e;
    std::uint16_t qtype = 0, qclass = 0;
    if (!in.u16(qtype) || !in.u16(qclass))
      return WireError::Truncated;
    if (!question.empty() && !match.sameEntry(qtype, qclass))
      out.OtherQuestion = true;
  }

  Record record;
  for (std::uint16_t i = 0; i < ancount && in.remaining() > 0; i++) {
    if (WireError e = readRecord(in, record); e != WireError::None)
      return e;
    out.AnswerCount++;
  }
  NameLabels asked;
  if (!question.empty())
    asked = NameLabels::ofQuestion(question);
  for (std::uint16_t i = 0; i < nscount && in.remaining() > 0; i++) {
    NameLabels owner;
    if (WireError e = readRecord(in, record, question.empty() ? nullptr : &owner);
        e != WireError::None)
      return e;
    if (!question.empty() && record.Type == kTypeSoa && !owner.ancestorOrSelfOf(asked))
      out.SoaOutsideName = true;
  }
  std::uint32_t extendedRcode = 0;
  for (std::uint16_t i = 0; i < arcount && in.remaining() > 0; i++) {
    if (WireError e = readRecord(in, record); e != WireError::None)
      return e;
    out.TsigLast = record.Type == kTypeTsig;
    if (record.Type == kTypeOpt)
      extendedRcode = record.Ttl >> 24;
  }
  out.Rcode = static_cast<int>((flags & 0xFu) + 16 * extendedRcode);
  out.RecursionAvailable = (flags & kFlagRecursionAvailable) != 0;
  out.Authoritative = (flags & kFlagAuthoritative) != 0;
  return WireError::None;
}

} // namespace orvane
