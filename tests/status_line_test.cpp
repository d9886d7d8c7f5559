// What the status line says, as a pure function of the figures: that it
// always fits the terminal less one column (a wrapped line would leave a row
// behind when it is erased), that nothing from outside can move the cursor,
// and the time left. Drawing it on a real terminal: status_line_slow_test.sh.

#include "run/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

struct Figures {
  std::vector<std::string> labels;
  std::vector<ResolverGauge> gauges;
  StatusFigures figures;
  Figures(std::int64_t done, std::int64_t total, double rate, std::vector<std::string> entries)
      : labels(std::move(entries)) {
    for (std::size_t i = 0; i < labels.size(); i++)
      gauges.push_back({512.7 + static_cast<double>(i), 1000, 32000 + i});
    figures = {done, total, rate, &labels, &gauges};
  }
};

bool printableAscii(const std::string &s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e)
      return false;
  return true;
}

TEST(StatusLine, SaysDoneShareRateTimeLeftAndEachResolver) {
  Figures f(250000, 1000000, 1500, {"192.0.2.1", "192.0.2.9"});
  EXPECT_EQ(formatStatusLine(f.figures, 200),
            "250000/1000000 checked (25.0%), 1500/s, 8m20s left | 192.0.2.1 window 512/1000, "
            "32000 dropped | 192.0.2.9 window 513/1000, 32001 dropped");
}

TEST(StatusLine, TimeLeftAndUnknownRate) {
  struct Case {
    std::int64_t done, total;
    double rate;
    const char *has;
  } cases[] = {
      {0, 10, -1, ", --/s"},             // no rate yet: no time left either
      {0, 100, 0, ", 0/s, -- left"},     // nothing comes back
      {90, 100, 4, ", 4/s, 3s left"},    // rounded up, never "0s" early
      {0, 4000, 1, ", 1/s, 1h06m left"}, // 4000 s
      {0, 1000, 10, ", 10/s, 1m40s left"},
      {0, 0, 5, "0/0 checked (100.0%)"}, // an empty run is done
      {5, 10, 1e-9, ", 0/s, -- left"},   // more than anyone waits for
  };
  for (const Case &c : cases) {
    Figures f(c.done, c.total, c.rate, {});
    std::string line = formatStatusLine(f.figures, 200);
    EXPECT_NE(line.find(c.has), std::string::npos) << line;
    if (c.rate < 0) {
      EXPECT_EQ(line.find("left"), std::string::npos) << line;
    }
  }
}

TEST(StatusLine, FitsEveryWidthLessOneColumn) {
  Figures f(123456789, 987654321, 12345, {"192.0.2.1", "192.0.2.8", "resolver.example.net"});
  for (std::size_t columns : {0u, 1u, 2u, 10u, 40u, 60u, 80u, 120u, 200u, 400u}) {
    std::string line = formatStatusLine(f.figures, columns);
    EXPECT_LE(line.size(), columns > 0 ? columns - 1 : 0) << columns << ": " << line;
  }
}

TEST(StatusLine, LeavesOutWholeResolversThatDoNotFitAndSaysHowMany) {
  Figures f(10, 100, 5, {"192.0.2.1", "192.0.2.8", "192.0.2.9"});
  std::string wide = formatStatusLine(f.figures, 400);
  std::string first = " | 192.0.2.1 window 512/1000, 32000 dropped";
  std::size_t head = wide.find(" | ");
  ASSERT_NE(head, std::string::npos);
  // Room for the head, the first resolver and the count of the others.
  std::string line = formatStatusLine(f.figures, head + first.size() + 12);
  EXPECT_EQ(line, wide.substr(0, head) + first + " | +2 more");
  line = formatStatusLine(f.figures, head + 12);
  EXPECT_EQ(line, wide.substr(0, head) + " | +3 more");
}

TEST(StatusLine, EntriesFromTheCommandLineCannotMoveTheCursor) {
  EXPECT_EQ(statusLabel("192.0.2.1\x1b[2J\r\n"), "192.0.2.1?[2J??");
  EXPECT_EQ(statusLabel(""), "(empty)");
  EXPECT_EQ(statusLabel(std::string(100, 'a'), 40), std::string(40, 'a') + "...");
  EXPECT_EQ(statusLabel("\xc3\xa9.example"), "??.example");
  Figures f(1, 2, 1, {statusLabel("a\x1b]0;title\x07")});
  EXPECT_TRUE(printableAscii(formatStatusLine(f.figures, 200)));
}

} // namespace
} // namespace orvane
