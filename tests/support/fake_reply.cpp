// The reply kinds of the scripted resolver: each builds its datagrams from
// the query when it arrives.

#include "tests/support/fake_resolver.h"

#include <algorithm>
#include <cstdint>

namespace orvane::test {
namespace {

// Turns a scripted answer into DNS datagrams shaped by the query they answer. A Reply holds a list
// of datagrams, each with a function that the serving thread calls with the query, so IDs and
// questions are filled in on arrival. Simple kinds start from replyTo, adjust flags, records or
// counts, and encode; some then damage the encoded bytes. Combinators join the lists of several
// replies or change their delays and holds without building anything.
std::array<std::uint8_t, 4> testAddress(int i) {
  return {192, 0, 2, static_cast<std::uint8_t>(1 + i % 254)};
}

void addARecords(Message &m, int count) {
  for (int i = 0; i < count; i++)
    m.Answer.push_back(aRecord(kQuestionNamePointer, testAddress(i)));
}

// Writes the ID big-endian over the first two bytes; a buffer too short to hold one stays as it
// is.
void setId(Bytes &bytes, std::uint16_t id) {
  if (bytes.size() >= 2) {
    bytes[0] = static_cast<std::uint8_t>(id >> 8);
    bytes[1] = static_cast<std::uint8_t>(id & 0xFF);
  }
}

// The A record that opens a reply longer than 512 bytes: its size is
// chosen so that 512 lands where `cut` asks once 16-byte records follow.
// Sizes 16 (owner: pointer) and 17..31 (owner: one uncompressed label of
// 1..15 bytes) cover every remainder modulo 16. (When the question leaves
// no room the subtraction wraps, harmlessly: 2^64 is a multiple of 16.)
Record alignmentRecord(std::size_t start, Reply::Cut512 cut) {
  // The remainder left after this record: 0 makes a later record end exactly at 512, 8 puts 512 in
  // the middle of one.
  std::size_t want = cut == Reply::Cut512::AtRecordBoundary ? 0 : 8;
  std::size_t room = 512 > start ? 512 - start : 0;
  std::size_t size = 16;
  // For "n0.test." the question takes 13 bytes, so start is 25 and room 487; a boundary cut stops
  // at size 23, leaving 464 bytes, or 29 records of 16.
  while ((room - size) % 16 != want && size < 31)
    size++;
  if (size == 16)
    return aRecord(kQuestionNamePointer, testAddress(0));
  // A one-label owner takes the label's length plus 2 bytes, and the fixed part and address 14
  // more, hence a label of size - 16.
  Bytes owner{static_cast<std::uint8_t>(size - 16)};
  owner.insert(owner.end(), size - 16, 'p');
  owner.push_back(0);
  return aRecord(std::move(owner), testAddress(0));
}

} // namespace

Message replyTo(const Query &query, int rcode) { return replyTo(query.Id, query.Question, rcode); }

Reply Reply::build(Build make) { return Reply({Datagram{0, std::move(make)}}); }

namespace {
// The question name's top-level zone, as a genuine negative answer's SOA
// for a name under a zone that is not delegated; the root for ".".
Bytes topZoneOf(const Query &q) {
  if (q.Labels.empty())
    return Bytes{0};
  // The raw label is copied instead of going through encodeName, which would split it at a dot and
  // resolve backslashes in it.
  const std::string &top = q.Labels.back();
  Bytes owner{static_cast<std::uint8_t>(top.size())};
  owner.insert(owner.end(), top.begin(), top.end());
  owner.push_back(0);
  return owner;
}
} // namespace

Reply Reply::nxdomain(int answers) {
  return build([answers](const Query &q) {
    Message m = replyTo(q, kRcodeNxDomain);
    addARecords(m, answers);
    m.Authority.push_back(soaRecord(topZoneOf(q)));
    return m.encode();
  });
}

Reply Reply::nxdomainWithoutRecursion() {
  return build([](const Query &q) {
    Message m = replyTo(q, kRcodeNxDomain);
    // replyTo has set RA through replyFlags, so it has to be cleared afterwards.
    m.Flags = static_cast<std::uint16_t>(m.Flags & ~kFlagRa);
    m.Authority.push_back(soaRecord(topZoneOf(q)));
    return m.encode();
  });
}

Reply Reply::nxdomainFromLocalData() {
  return build([](const Query &q) {
    Message m = replyTo(q, kRcodeNxDomain);
    // AA is set and the authority section stays empty, unlike the other NXDOMAIN kinds here.
    m.Flags = static_cast<std::uint16_t>(m.Flags | kFlagAa);
    return m.encode();
  });
}

Reply Reply::nxdomainUnderSoa(std::string owner, bool authoritative) {
  return build([owner, authoritative](const Query &q) {
    Message m = replyTo(q, kRcodeNxDomain);
    if (authoritative)
      m.Flags = static_cast<std::uint16_t>(m.Flags | kFlagAa);
    m.Authority.push_back(soaRecord(encodeName(owner)));
    return m.encode();
  });
}

Reply Reply::a(int count) {
  return build([count](const Query &q) {
    Message m = replyTo(q, kRcodeNoError);
    addARecords(m, count);
    return m.encode();
  });
}

Reply Reply::cnameOnly() {
  return build([](const Query &q) {
    Message m = replyTo(q, kRcodeNoError);
    m.Answer.push_back(cnameRecord(kQuestionNamePointer, "target.test."));
    return m.encode();
  });
}

Reply Reply::nodata() {
  return build([](const Query &q) {
    Message m = replyTo(q, kRcodeNoError);
    m.Authority.push_back(soaRecord(encodeName("test.")));
    return m.encode();
  });
}

Reply Reply::rcode(int rcode) {
  return build([rcode](const Query &q) { return replyTo(q, rcode).encode(); });
}

// Skips replyTo so that no question is copied: QDCOUNT becomes 0 and the message is the 12-byte
// header alone.
Reply Reply::bareHeader(int rcode) {
  return build([rcode](const Query &q) {
    Message m;
    m.Id = q.Id;
    m.Flags = replyFlags(rcode);
    return m.encode();
  });
}

Reply Reply::truncatedWithAnswer(int announced) {
  return build([announced](const Query &q) {
    Message m = replyTo(q, kRcodeNoError);
    m.Flags = replyFlags(kRcodeNoError, true);
    addARecords(m, 1);
    // Overrides only the header count: with `announced` 3, the header promises three answers while
    // one is written.
    m.AnCount = static_cast<std::uint16_t>(announced);
    return m.encode();
  });
}

Reply Reply::cutInsideAnswer() {
  return build([](const Query &q) {
    Message m = replyTo(q, kRcodeNoError);
    addARecords(m, 1);
    Bytes bytes = m.encode();
    // Drops half of the last address: RDLENGTH still says 4 but only 2 bytes follow.
    bytes.resize(bytes.size() - 2);
    return bytes;
  });
}

Reply Reply::longerThan512(Cut512 cut) {
  return build([cut](const Query &q) {
    Message m = replyTo(q, kRcodeNoError);
    std::size_t start = 12 + q.Question.size();
    m.Answer.push_back(alignmentRecord(start, cut));
    std::size_t size = start + m.Answer.back().wireSize();
    // Fill up to 512, then three more whole records past it.
    int index = 1;
    // Stops at 512 for a boundary cut or at 520 for a cut inside a record, so the three extra
    // records end the message at 560 or 568. Index 0 went to the alignment record.
    for (; size < 512; index++, size += 16)
      m.Answer.push_back(aRecord(kQuestionNamePointer, testAddress(index)));
    for (int extra = 0; extra < 3; extra++, index++)
      m.Answer.push_back(aRecord(kQuestionNamePointer, testAddress(index)));
    return m.encode();
  });
}

// The full code is the extended part times 16 plus the header's four bits: header 0 with extended
// 1 reads as 16, although the header alone looks like success with an answer.
Reply Reply::extendedRcode(int headerRcode, std::uint8_t extended) {
  return build([headerRcode, extended](const Query &q) {
    Message m = replyTo(q, headerRcode);
    if (headerRcode == kRcodeNoError)
      addARecords(m, 1);
    m.Additional.push_back(optRecord(extended));
    return m.encode();
  });
}

Reply Reply::tsigLast(int rcode) {
  return build([rcode](const Query &q) {
    Message m = replyTo(q, rcode);
    if (rcode == kRcodeNoError)
      addARecords(m, 1);
    // TSIG has to be the last record of the additional section, so anything added to this reply
    // must go before it.
    m.Additional.push_back(tsigRecord(encodeName("key.test."), q.Id));
    return m.encode();
  });
}

Reply Reply::wrongIdThen(Reply then, Reply decoy) {
  std::vector<Datagram> out;
  for (Datagram d : decoy.datagrams_) {
    // The old function moves into the capture before the assignment replaces it, so the wrapper
    // calls the original and not itself. The decoy's delays and holds are kept.
    d.Make = [make = std::move(d.Make)](const Query &q) {
      Bytes bytes = make(q);
      // Inverting every bit guarantees a mismatch: 0x1234 becomes 0xEDCB. The cast drops the high
      // bits that integer promotion adds.
      setId(bytes, static_cast<std::uint16_t>(~q.Id));
      return bytes;
    };
    out.push_back(std::move(d));
  }
  out.insert(out.end(), then.datagrams_.begin(), then.datagrams_.end());
  return Reply(std::move(out));
}

Reply Reply::shortThen(Reply then) {
  Reply shortOne = build([](const Query &q) {
    Message m;
    m.Id = q.Id;
    m.Flags = replyFlags(kRcodeNxDomain);
    Bytes bytes = m.encode();
    // One byte short of a full header, though the matching ID and the NXDOMAIN code are still
    // readable.
    bytes.resize(11);
    return bytes;
  });
  return sequence({std::move(shortOne), std::move(then)});
}

Reply Reply::malformedThen(Reply then) {
  Reply broken = build([](const Query &q) {
    Message m = replyTo(q, kRcodeNxDomain);
    addARecords(m, 1);
    Bytes bytes = m.encode();
    // The RDLENGTH field sits just before the record's 4 data bytes.
    bytes[bytes.size() - 6] = 0;
    // RDLENGTH now claims 200 bytes where 4 remain, so the record runs past the end of the
    // datagram.
    bytes[bytes.size() - 5] = 200;
    return bytes;
  });
  return sequence({std::move(broken), std::move(then)});
}

// Delays are not added up along the list: each datagram's delay counts from the query's arrival or
// the end of its own hold, and datagrams due together leave in list order.
Reply Reply::sequence(std::vector<Reply> replies) {
  std::vector<Datagram> out;
  for (Reply &r : replies)
    for (Datagram &d : r.datagrams_)
      out.push_back(std::move(d));
  return Reply(std::move(out));
}

// With no datagrams the query is still logged but never counts as in flight.
Reply Reply::silent() { return Reply({}); }

// Delays add up when nested: 50 around 20 gives 70. For a held datagram the delay starts when its
// hold ends.
Reply Reply::delayed(int ms, Reply reply) {
  for (Datagram &d : reply.datagrams_)
    d.DelayMs += ms;
  return reply;
}

Reply Reply::afterQueries(std::size_t queries, Reply reply, int limitMs) {
  // Wrapped twice, a datagram waits for the later count and the longer limit.
  for (Datagram &d : reply.datagrams_) {
    // Raised to at least 1 because the serving thread takes 0 as no hold; a query's own arrival
    // counts, so 1 is met at once.
    d.HoldUntil = std::max(d.HoldUntil, std::max<std::size_t>(queries, 1));
    d.HoldLimitMs = std::max(d.HoldLimitMs, limitMs);
  }
  return reply;
}

Reply Reply::held(Reply reply, int limitMs) {
  // The serving thread turns SIZE_MAX into a count that arrivals do not reach, leaving release()
  // or the time limit to end the hold.
  return afterQueries(SIZE_MAX, std::move(reply), limitMs);
}

Reply Reply::raw(Bytes bytes) {
  return build([bytes = std::move(bytes)](const Query &) { return bytes; });
}

Reply Reply::rawWithQueryId(Bytes bytes) {
  return build([bytes = std::move(bytes)](const Query &q) {
    // Patches a copy, as the captured bytes are const in the lambda and must serve later queries
    // unchanged.
    Bytes out = bytes;
    setId(out, q.Id);
    return out;
  });
}

} // namespace orvane::test
