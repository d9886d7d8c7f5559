// The status line: figures in, one row of text out, and a thread that
// redraws it from the counters the run publishes.

#include "run/status_line.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

#include "common/clock.h"
#include "common/output.h"
#include "common/signals.h"

namespace orvane {
namespace {

// A few times a second: often enough to read as live, rarely enough that
// drawing costs nothing beside the run.
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// The rate is taken over about this many seconds, and shown once there is
// at least the shorter span to take it over.
constexpr std::int64_t kRateSpanNs = 5'000'000'000;
constexpr std::int64_t kRateFirstNs = 1'000'000'000;

std::string timeLeft(double seconds) {
  if (!(seconds >= 0) || seconds > 999.0 * 3600)
    return "--";
  auto s = static_cast<long long>(std::ceil(seconds));
  if (s >= 3600)
    return format("%lldh%02lldm", s / 3600, s / 60 % 60);
  if (s >= 60)
    return format("%lldm%02llds", s / 60, s % 60);
  return format("%llds", s);
}

std::size_t terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

} // namespace

bool statusLineWanted() {
  if (::isatty(STDERR_FILENO) != 1)
    return false;
  const char *term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

std::string statusLabel(const std::string &entry, std::size_t limit) {
  std::string out;
  for (char c : entry) {
    if (out.size() == limit) {
      out += "...";
      break;
    }
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  return out.empty() ? "(empty)" : out;
}

std::string formatStatusLine(const StatusFigures &f, std::size_t columns) {
  std::size_t width = columns > 1 ? columns - 1 : 0;
  double share =
      f.Total > 0 ? 100.0 * static_cast<double>(f.Done) / static_cast<double>(f.Total) : 100.0;
  std::string line = format("%lld/%lld checked (%.1f%%)", static_cast<long long>(f.Done),
                            static_cast<long long>(f.Total), share);
  if (f.Rate >= 0) {
    double left = f.Rate > 0 ? static_cast<double>(f.Total - f.Done) / f.Rate : -1;
    line += format(", %.0f/s, %s left", f.Rate, timeLeft(left).c_str());
  } else {
    line += ", --/s";
  }
  std::size_t count = f.Resolvers != nullptr ? f.Resolvers->size() : 0;
  for (std::size_t i = 0; i < count; i++) {
    const ResolverGauge &g = (*f.Resolvers)[i];
    std::string label = f.Labels != nullptr && i < f.Labels->size() ? (*f.Labels)[i] : "?";
    std::string part =
        format(" | %s window %.0f/%zu, %llu dropped", label.c_str(), std::floor(g.Window),
               g.Ceiling, static_cast<unsigned long long>(g.NoReply));
    // A resolver that does not fit whole is left out, with those after it,
    // and the line says how many.
    std::string more = format(" | +%zu more", count - i);
    std::string moreAfter = i + 1 < count ? format(" | +%zu more", count - i - 1) : "";
    if (line.size() + part.size() + moreAfter.size() > width) {
      if (line.size() + more.size() <= width)
        line += more;
      break;
    }
    line += part;
  }
  if (line.size() > width)
    line.resize(width);
  return line;
}

StatusLine::StatusLine(std::int64_t total, const std::vector<std::string> &resolvers,
                       ReadGauges gauges)
    : total_(total), gauges_(std::move(gauges)) {
  if (!statusLineWanted())
    return;
  // Only a picture of the run: when it cannot be had, the run goes on
  // without it.
  try {
    for (const std::string &entry : resolvers)
      labels_.push_back(statusLabel(entry));
    samples_.reserve(64);
    samples_.emplace_back(monotonicNs(), 0);
    StartingThreads starting;
    thread_ = std::thread([this] {
      blockRunEndingSignals();
      serve();
    });
  } catch (const std::bad_alloc &) {
  } catch (const std::system_error &) {
  }
}

StatusLine::~StatusLine() {
  if (!thread_.joinable())
    return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  clearBottomLine();
}

void StatusLine::serve() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stop_; })) {
    lock.unlock();
    try {
      draw();
    } catch (const std::bad_alloc &) {
      clearBottomLine();
      return; // the run goes on; only the picture stops
    }
    lock.lock();
  }
}

void StatusLine::draw() {
  std::int64_t now = monotonicNs();
  std::int64_t done = done_.load(std::memory_order_relaxed);
  // The oldest sample kept is the newest one at least the span old.
  while (samples_.size() > 1 && now - samples_[1].first >= kRateSpanNs)
    samples_.erase(samples_.begin());
  samples_.emplace_back(now, done);
  auto [then, doneThen] = samples_.front();
  StatusFigures figures;
  figures.Done = done;
  figures.Total = total_;
  if (now - then >= kRateFirstNs)
    figures.Rate = static_cast<double>(done - doneThen) * 1e9 / static_cast<double>(now - then);
  gauges_(seen_);
  figures.Labels = &labels_;
  figures.Resolvers = &seen_;
  showBottomLine(formatStatusLine(figures, terminalColumns()));
}

} // namespace orvane
