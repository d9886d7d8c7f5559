#pragma once
// A status line for a person watching a run on a terminal: one line at the
// bottom of standard error, redrawn a few times a second, with the names
// done, the rate, the time left and each resolver's window. Every other
// line still reads as it does without it (common/output.h erases it first),
// and a run whose standard error is not a terminal never draws it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "resolve/engine_pool.h"

namespace orvane {

// Whether a status line may be drawn: standard error is a terminal, and
// TERM names one that is not "dumb" (a terminal with no TERM may not know
// the erase sequence either).
bool statusLineWanted();

// What the line says at one instant. Pure, so tests can table it.
struct StatusFigures {
  std::int64_t Done = 0, Total = 0;
  double Rate = -1;                                 // names a second lately; below 0 while unknown
  const std::vector<std::string> *Labels = nullptr; // resolver entries, as shown
  const std::vector<ResolverGauge> *Resolvers = nullptr;
};
// The line, no wider than `columns` - 1 (so the cursor never wraps to a new
// row, which the erase would leave behind); printable ASCII only.
std::string formatStatusLine(const StatusFigures &figures, std::size_t columns);

// A resolver entry as the line shows it: its bytes outside printable ASCII
// as "?", and cut short past `limit` bytes.
std::string statusLabel(const std::string &entry, std::size_t limit = 40);

class StatusLine {
public:
  using ReadGauges = std::function<void(std::vector<ResolverGauge> &)>;
  // Starts drawing, on a thread of its own, when statusLineWanted() says
  // so and a thread can be had; otherwise does nothing at all. `total` is
  // the names of the run, `resolvers` the entries as typed, `gauges` reads
  // their windows (from that thread, at any time during the run).
  StatusLine(std::int64_t total, const std::vector<std::string> &resolvers, ReadGauges gauges);
  // Stops drawing and erases the line.
  ~StatusLine();
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;

  // The names done so far: from the thread that records the results, a
  // plain store, so the hot path pays nothing more.
  void done(std::int64_t count) { done_.store(count, std::memory_order_relaxed); }

private:
  void draw();
  void serve();

  std::int64_t total_;
  std::vector<std::string> labels_;
  ReadGauges gauges_;
  std::atomic<std::int64_t> done_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false; // under mu_
  std::thread thread_;
  // The drawing thread's own: recent (instant, names done) samples.
  std::vector<std::pair<std::int64_t, std::int64_t>> samples_;
  std::vector<ResolverGauge> seen_;
};

} // namespace orvane
