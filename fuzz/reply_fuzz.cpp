// Fuzzes parseReply with arbitrary datagrams. Besides memory safety it
// checks what the check relies on: the summary agrees with the header;
// cutting a datagram that parses can only end the parse early (success with
// fewer answers) or fail as Truncated, never give some other verdict; and
// comparing the question changes nothing but OtherQuestion, which holds for
// the datagram's own first question in any letter case only when every
// other question is the same too.

#include "resolve/wire.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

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

// The datagram's first question when its name is written out in place (no
// pointer), walked here apart from the parser; empty otherwise.
std::vector<std::uint8_t> firstQuestion(std::span<const std::uint8_t> bytes) {
  std::size_t pos = orvane::kHeaderBytes;
  for (;;) {
    if (pos >= bytes.size() || (bytes[pos] & 0xC0) != 0)
      return {};
    std::size_t length = bytes[pos];
    pos += 1 + length;
    if (length == 0)
      break;
  }
  if (pos + 4 > bytes.size())
    return {};
  return {bytes.begin() + orvane::kHeaderBytes,
          bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4)};
}

bool sameSummary(const orvane::ReplySummary &a, const orvane::ReplySummary &b) {
  return a.Id == b.Id && a.Rcode == b.Rcode && a.AnswerCount == b.AnswerCount &&
         a.TsigLast == b.TsigLast;
}

// Every ASCII letter of the question's name in the other case.
void swapCase(std::vector<std::uint8_t> &question) {
  for (std::size_t i = 0; i + 4 < question.size(); i++) {
    std::uint8_t c = question[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      question[i] = static_cast<std::uint8_t>(c ^ 0x20);
  }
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
  require(!got.OtherQuestion, "no question passed, none compared");

  // The question of a real query, then the datagram's own (as sent and with
  // its letters' case swapped, which must not matter).
  std::vector<std::uint8_t> query;
  orvane::buildQuery("www.example.com.", 1, orvane::kTypeA, query);
  std::vector<std::uint8_t> own = firstQuestion(bytes);
  std::vector<std::uint8_t> swapped = own;
  swapCase(swapped);
  bool ownOther = false;
  for (const auto *question : {&query, &own, &swapped}) {
    std::span<const std::uint8_t> ours =
        question == &query ? orvane::queryQuestion(query) : std::span(*question);
    orvane::ReplySummary compared;
    WireError ce = orvane::parseReply(bytes, compared, ours);
    require(ce == e, "comparing the question never changes the error");
    if (e != WireError::None)
      continue;
    require(sameSummary(compared, got), "comparing the question changes only OtherQuestion");
    if (size == orvane::kHeaderBytes || headerField(bytes, 2) == 0)
      require(!compared.OtherQuestion, "no question section, no other question");
    if (question == &own)
      ownOther = compared.OtherQuestion;
    if (question == &swapped && !own.empty())
      require(compared.OtherQuestion == ownOther, "letter case does not matter");
    if (question == &own && !own.empty() && headerField(bytes, 2) == 1)
      require(!compared.OtherQuestion, "the only question is its own");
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
