// Micro-benchmarks of the wire codec: building the one query each check
// sends, and parsing the two replies most checks get back (an A answer, and
// NXDOMAIN with the zone's SOA in the authority section), each both as the
// engine does it (the reply's question compared with the query's) and
// without the comparison, to show what it costs.

#include "resolve/wire.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes &to, std::initializer_list<std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

Bytes queryFor(std::string_view name) {
  Bytes query;
  if (orvane::buildQuery(name, 0x4242, orvane::kTypeA, query) != orvane::WireError::None)
    std::abort();
  return query;
}

// A reply to the query for `name`: the query's header and question with
// QR, RD, RA and `rcode` set and the given counts.
Bytes replyTo(std::string_view name, std::uint8_t rcode, std::uint8_t ancount,
              std::uint8_t nscount) {
  Bytes reply = queryFor(name);
  reply[2] = 0x81;
  reply[3] = static_cast<std::uint8_t>(0x80 | rcode);
  reply[7] = ancount;
  reply[9] = nscount;
  return reply;
}

// www.example.com. A 93.184.215.14, the owner compressed to the question.
Bytes aReply() {
  Bytes reply = replyTo("www.example.com.", 0, 1, 0);
  append(reply, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 93, 184, 215, 14});
  return reply;
}

// NXDOMAIN for nonexistent-name.example.com. with the SOA of example.com.
// (at offset 29 of the question) in the authority section.
Bytes nxdomainReply() {
  Bytes reply = replyTo("nonexistent-name.example.com.", 3, 0, 1);
  append(
      reply,
      {0xC0, 29,   0,    6,    0,   1,   0,    0,    0x0E, 0x10, // owner example.com., SOA, IN, TTL
       0,    38,                                                 // RDLENGTH
       2,    'n',  's',  0xC0, 29,                               // MNAME ns.example.com.
       10,   'h',  'o',  's',  't', 'm', 'a',  's',  't',  'e',  'r',  0xC0, 29, // RNAME
       0x78, 0x4A, 0x1B, 0x00, 0,   0,   0x1C, 0x20, 0,    0,    0x0E, 0x10,     // SERIAL..RETRY
       0,    0x12, 0x75, 0x00, 0,   0,   0x0E, 0x10});                           // EXPIRE, MINIMUM
  return reply;
}

void buildQueryBench(benchmark::State &state) {
  Bytes query;
  query.reserve(512);
  std::uint16_t id = 0;
  for (auto _ : state) {
    auto e = orvane::buildQuery("nonexistent-name.example.com.", id++, orvane::kTypeA, query);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(query.data());
  }
}

// `query` empty: no question compared.
void parseBench(benchmark::State &state, const Bytes &reply, const Bytes &query) {
  std::span<const std::uint8_t> question = orvane::queryQuestion(query);
  orvane::ReplySummary summary;
  if (orvane::parseReply(reply, summary, question) != orvane::WireError::None ||
      summary.OtherQuestion)
    state.SkipWithError("the benchmark's reply does not parse as the query's");
  for (auto _ : state) {
    auto e = orvane::parseReply(reply, summary, question);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(reply.size()));
}

void parseAReply(benchmark::State &state) {
  parseBench(state, aReply(), queryFor("www.example.com."));
}
void parseNxdomainReply(benchmark::State &state) {
  parseBench(state, nxdomainReply(), queryFor("nonexistent-name.example.com."));
}
void parseAReplyUncompared(benchmark::State &state) { parseBench(state, aReply(), {}); }
void parseNxdomainReplyUncompared(benchmark::State &state) {
  parseBench(state, nxdomainReply(), {});
}

} // namespace

BENCHMARK(buildQueryBench);
BENCHMARK(parseAReply);
BENCHMARK(parseAReplyUncompared);
BENCHMARK(parseNxdomainReply);
BENCHMARK(parseNxdomainReplyUncompared);

BENCHMARK_MAIN();
