// The known-list filter, as one walk through the names and both lists,
// split in two on large inputs.

#include "run/filter.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/signals.h"

namespace orvane {
namespace {

// One stretch of the names, as the filter marks it: which of its names
// neither list holds (bit i for its i-th name), and what it skipped.
struct Stretch {
  DomainSet::Iterator From, To;
  std::vector<std::uint64_t> Queued;
  std::size_t Count = 0;
  std::int64_t Known = 0, Wildcards = 0;
};

// Marks the names of the stretch that neither list holds, less the
// wildcards. The names and both lists are in byte order: one walk through
// all three.
void markStretch(Stretch &s, std::size_t length, SortedLookup inNxdomain, SortedLookup inValid) {
  s.Queued.assign((length + 63) / 64, 0);
  std::size_t i = 0;
  for (DomainSet::Iterator it = s.From; it != s.To; ++it, ++i) {
    std::string_view name = *it;
    if (inNxdomain.contains(name) || inValid.contains(name)) {
      s.Known++;
    } else if (name.starts_with("*.")) {
      s.Wildcards++;
    } else {
      s.Queued[i / 64] |= std::uint64_t{1} << (i % 64);
      s.Count++;
    }
  }
}

// Writes the stretch's marked names to `out`, in order.
void fillStretch(const Stretch &s, std::string_view *out) {
  std::size_t i = 0, k = 0;
  for (DomainSet::Iterator it = s.From; k < s.Count; ++it, ++i)
    if ((s.Queued[i / 64] >> (i % 64) & 1) != 0)
      out[k++] = *it;
}

// Runs `work` on another thread, or on this one when no thread can be had;
// join() waits for it and passes on what it threw (std::bad_alloc).
class Helper {
public:
  template <typename Work> void run(Work work) {
    auto guarded = [this, work] {
      try {
        work();
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      StartingThreads starting;
      thread_ = std::thread([guarded] {
        blockRunEndingSignals();
        guarded();
      });
    } catch (const std::system_error &) {
      guarded();
    }
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
    if (failed_)
      std::rethrow_exception(std::exchange(failed_, nullptr));
  }
  ~Helper() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  std::thread thread_;
  std::exception_ptr failed_;
};

// From this many names the filter walks the second half on another core:
// with lists not in byte order every step of the walk is a cache miss, and
// for ten million names one walk took over a second.
constexpr std::size_t kSplitFilterFrom = 100000;

} // namespace

Filtered filterKnown(const DomainSet &names, const DomainSet &nxdomain, const DomainSet &valid) {
  std::size_t split = names.size();
  if (names.size() >= kSplitFilterFrom && std::thread::hardware_concurrency() > 1)
    split = names.size() / 2;
  Stretch head{names.begin(), names.at(split), {}, 0, 0, 0};
  Stretch tail{head.To, names.end(), {}, 0, 0, 0};
  Helper helper;
  if (split < names.size()) {
    helper.run([&] {
      std::string_view from = *tail.From;
      markStretch(tail, names.size() - split, SortedLookup(nxdomain, from),
                  SortedLookup(valid, from));
    });
  }
  markStretch(head, split, SortedLookup(nxdomain), SortedLookup(valid));
  helper.join();

  Filtered out;
  out.Queue.resize(head.Count + tail.Count);
  if (tail.Count > 0)
    helper.run([&] { fillStretch(tail, out.Queue.data() + head.Count); });
  fillStretch(head, out.Queue.data());
  helper.join();
  out.Known = head.Known + tail.Known;
  out.Wildcards = head.Wildcards + tail.Wildcards;
  return out;
}

} // namespace orvane
