// Fuzzes parseReply with arbitrary datagrams. Besides memory safety it
// checks what the check relies on: the summary agrees with the header, and
// cutting a datagram that parses can only end the parse early (success with
// fewer answers) or fail as Truncated, never give some other verdict.

#include "resolve/wire.h"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "reply_fuzz: invariant broken: %s\n", what);
    std::abort();
  }
}

std::uint16_t headerField(std::span<const std::uint8_t> bytes, std::size_t index) {
  return static_cast<std::uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using orvane::WireError;
  std::span<const std::uint8_t> bytes(data, size);
  orvane::ReplySummary got;
  WireError e = orvane::parseReply(bytes, got);
  if (size < orvane::kHeaderBytes) {
    require(e == WireError::Truncated, "a datagram under 12 bytes is Truncated");
    return 0;
  }
  if (e != WireError::None)
    return 0;

  require(got.Id == headerField(bytes, 0), "Id is the header's ID");
  require(got.AnswerCount <= headerField(bytes, 3), "AnswerCount <= ANCOUNT");
  int headerRcode = headerField(bytes, 1) & 0xF;
  require(got.Rcode >= headerRcode && (got.Rcode - headerRcode) % 16 == 0 &&
              got.Rcode <= headerRcode + 16 * 255,
          "Rcode is the header RCODE plus 16 times an 8-bit extension");
  require(!got.TsigLast || headerField(bytes, 5) > 0, "TsigLast needs an additional record");

  // Pointers only point backwards, so a prefix of a good datagram holds the
  // same entries up to the cut: it parses, or ends inside an entry.
  for (std::size_t cut : {size - 1, orvane::kHeaderBytes + (size - orvane::kHeaderBytes) / 2}) {
    orvane::ReplySummary part;
    WireError pe = orvane::parseReply(bytes.first(cut), part);
    require(pe == WireError::None || pe == WireError::Truncated,
            "a cut good datagram parses or is Truncated");
    if (pe == WireError::None)
      require(part.AnswerCount <= got.AnswerCount, "a cut keeps no more answers");
  }
  return 0;
}
