// Fuzzes buildQuery and isFullyQualified with arbitrary names, against a
// second, deliberately plain reading of the name rules kept in this file:
// both must agree on the verdict, and an encoded query must hold exactly
// the labels that reading finds, survive a round trip through presentation
// form, and parse as a message.

#include "resolve/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvane::WireError;

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "name_fuzz: invariant broken: %s\n", what);
    std::abort();
  }
}

// One character of presentation form after its escape is resolved.
struct Token {
  int Value = 0;        // above 255 for an out-of-range \DDD
  bool Escaped = false; // came from an escape, so a dot is just a byte
};

struct Reading {
  WireError Error = WireError::None;
  std::vector<std::string> Labels;
  bool FullyQualified = false;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads the name left to right into tokens, then applies the rules in the
// order buildQuery reports them. Fully qualified here means the last token
// is an unescaped dot, found by tokenizing rather than by counting
// backslashes as isFullyQualified does.
Reading readName(std::string_view name) {
  std::vector<Token> tokens;
  bool danglingBackslash = false;
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] != '\\') {
      tokens.push_back({static_cast<unsigned char>(name[i]), false});
      i += 1;
    } else if (i + 1 == name.size()) {
      danglingBackslash = true;
      i += 1;
    } else if (i + 3 < name.size() && digit(name[i + 1]) && digit(name[i + 2]) &&
               digit(name[i + 3])) {
      tokens.push_back(
          {(name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0'), true});
      i += 4;
    } else {
      tokens.push_back({static_cast<unsigned char>(name[i + 1]), true});
      i += 2;
    }
  }
  Reading r;
  r.FullyQualified =
      !danglingBackslash && !tokens.empty() && tokens.back().Value == '.' && !tokens.back().Escaped;
  if (!r.FullyQualified)
    return {WireError::NotFullyQualified, {}, false};
  if (name == ".")
    return r;
  if (name.front() == '.')
    return {WireError::LeadingDot, {}, true};
  std::string label;
  std::size_t wire = 1;
  for (const Token &t : tokens) {
    if (t.Value == '.' && !t.Escaped) {
      if (label.empty())
        return {WireError::EmptyLabel, {}, true};
      wire += label.size() + 1;
      r.Labels.push_back(label);
      label.clear();
      continue;
    }
    if (t.Value > 255)
      return {WireError::BadEscape, {}, true};
    label += static_cast<char>(t.Value);
    if (label.size() > 63)
      return {WireError::LabelTooLong, {}, true};
  }
  if (orvane::kHeaderBytes + wire + 4 > orvane::kMaxQueryBytes)
    return {WireError::QueryTooLong, {}, true};
  return r;
}

// Presentation form of wire labels: dots, backslashes and every byte
// outside printable ASCII written as \DDD, the rest as they are.
std::string present(const std::vector<std::string> &labels) {
  if (labels.empty())
    return ".";
  std::string out;
  for (const std::string &label : labels) {
    for (char c : label) {
      auto b = static_cast<unsigned char>(c);
      if (b == '.' || b == '\\' || b < 0x21 || b > 0x7E) {
        char ddd[5];
        std::snprintf(ddd, sizeof ddd, "\\%03u", unsigned{b});
        out += ddd;
      } else {
        out += c;
      }
    }
    out += '.';
  }
  return out;
}

void checkName(std::string_view name) {
  Reading want = readName(name);
  require(orvane::isFullyQualified(name) == want.FullyQualified,
          "isFullyQualified agrees with a left-to-right reading");

  std::vector<std::uint8_t> query;
  WireError e = orvane::buildQuery(name, 0x1234, 1, query);
  require(e == want.Error, "buildQuery gives the error of the plain reading");
  if (e != WireError::None)
    return;

  const std::uint8_t header[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  require(query.size() >= 17 && query.size() <= orvane::kMaxQueryBytes, "query size");
  require(std::equal(std::begin(header), std::end(header), query.begin()), "header bytes");
  require(query[query.size() - 4] == 0 && query[query.size() - 3] == 1 &&
              query[query.size() - 2] == 0 && query[query.size() - 1] == 1,
          "QTYPE A, QCLASS IN at the end");

  // The wire name holds exactly the labels read, then the zero byte.
  std::size_t pos = orvane::kHeaderBytes;
  for (const std::string &label : want.Labels) {
    require(pos + 1 + label.size() < query.size() && query[pos] == label.size(),
            "label length byte");
    require(std::equal(label.begin(), label.end(), query.begin() + static_cast<long>(pos) + 1,
                       [](char c, std::uint8_t b) { return static_cast<unsigned char>(c) == b; }),
            "label bytes");
    pos += 1 + label.size();
  }
  require(query[pos] == 0 && pos + 5 == query.size(), "zero byte ends the name");

  std::vector<std::uint8_t> again;
  require(orvane::buildQuery(present(want.Labels), 0x1234, 1, again) == WireError::None &&
              again == query,
          "presentation form encodes to the same query");

  std::size_t wireName = query.size() - 16;
  orvane::ReplySummary summary;
  WireError pe = orvane::parseReply(query, summary);
  if (wireName <= orvane::kMaxNameWireBytes)
    require(pe == WireError::None && summary.Id == 0x1234 && summary.AnswerCount == 0,
            "the query parses as a message");
  else
    require(pe == WireError::NameTooLong, "a name over 255 bytes does not parse");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string name(data, data + size);
  checkName(name);
  // The check appends a dot to a name that is not fully qualified; most
  // fuzzed names need it to get past that first rule.
  if (!orvane::isFullyQualified(name))
    checkName(name + ".");
  return 0;
}
