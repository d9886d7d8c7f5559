// Saving the result lists, at the end and as the run goes.

#include "run/save.h"

#include <algorithm>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "common/clock.h"
#include "common/output.h"
#include "common/signals.h"
#include "lists/list_file.h"
#include "run/outside_writes.h"

namespace orvane {
namespace {

// The names of the queue that got one verdict, in queue order, which is
// byte order; none is in the list they go to, since the filter left out
// every name either list holds.
class FoundNames : public AddedNames {
public:
  FoundNames(std::span<const std::string_view> queue, const std::vector<Found> &found, Found which)
      : queue_(queue), found_(found), which_(which) {
    for (std::size_t i = 0; i < found.size(); i++)
      if (found[i] == which) {
        count_++;
        bytes_ += queue[i].size();
      }
  }
  std::size_t count() const override { return count_; }
  std::uint64_t bytes() const override { return bytes_; }
  std::string_view next() override {
    while (found_[at_] != which_)
      at_++;
    return queue_[at_++];
  }

private:
  std::span<const std::string_view> queue_;
  const std::vector<Found> &found_;
  Found which_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t at_ = 0;
};

// Whether the run found `name` with the verdict `which`: the queue is in
// byte order.
bool foundAs(std::span<const std::string_view> queue, const std::vector<Found> &found,
             std::string_view name, Found which) {
  auto at = std::lower_bound(queue.begin(), queue.end(), name);
  return at != queue.end() && *at == name &&
         found[static_cast<std::size_t>(at - queue.begin())] == which;
}

// Saves `list` with the names found so far merged in as it is written,
// unless the file already holds them (`always`: then only when it holds
// exactly that list, byte for byte: a repeated run over a long list costs
// no rewrite and no flush). Fails as saveDomainFile does; std::bad_alloc
// leaves the list as it was.
Status saveList(ResultList &list, std::span<const std::string_view> queue,
                const std::vector<Found> &found, bool always) {
  FoundNames adds(queue, found, list.Adds);
  if (adds.count() == list.Saved && (list.Unchanged || !always))
    return {};
  std::size_t count = adds.count();
  // Another program's lines in the list go into the save too; when it
  // writes again during the save, the save takes that in and starts over.
  for (int tries = 1;; tries++) {
    takeOutsideWrites(
        list.Path, list.Names,
        [&](std::string_view name) { return foundAs(queue, found, name, list.Adds); }, list.Stamp,
        list.Outside);
    // The first try writes `adds`; the walks through the queue that another
    // try or the outside names need are made only for them.
    std::optional<FoundNames> again, counting;
    FoundNames &writing = tries == 1 ? adds : again.emplace(queue, found, list.Adds);
    std::optional<WithOutsideNames> both;
    AddedNames *names = &writing;
    if (!list.Outside.empty())
      names = &both.emplace(counting.emplace(queue, found, list.Adds), writing, list.Outside);
    SaveWatch watch{list.Stamp, false, {}};
    Status saved = saveDomainFile(list.Path, list.Names, *names, list.Title, &watch);
    if (watch.Changed && tries < 3)
      continue;
    if (!saved.ok())
      return saved;
    list.Stamp = watch.Written;
    // The old file is no list's any more: a later save need not find room
    // beside it.
    if (list.Lock != nullptr)
      list.Lock->releaseListFile();
    break;
  }
  list.Saved = count;
  list.Unchanged = true;
  return {};
}

} // namespace

SignalsHeld::SignalsHeld() {
  sigset_t set = runEndingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

Status saveLists(KnownLists &lists, std::span<const std::string_view> queue,
                 const std::vector<Found> &found, const ResultList *&saving) {
  for (ResultList *list : {&lists.Nxdomain, &lists.Valid}) {
    saving = list;
    if (Status saved = saveList(*list, queue, found, true); !saved.ok())
      return saved;
  }
  saving = nullptr;
  return {};
}

const char *whatFailedSaveLeft(const KnownLists &lists, const ResultList &failed) {
  return &failed == &lists.Nxdomain
             ? "both lists keep their old content"
             : "it keeps its old content; the NXDOMAIN list holds its new names";
}

void SavesAsTheRunGoes::atBarrier() {
  std::int64_t now = monotonicNs();
  std::int64_t since = now - lastEnd_;
  if (since < every_ || (every_ > 0 && lastCost_ > since / 20))
    return;
  SignalsHeld held; // a quit waits for the save, as at the end
  for (ResultList *list : {&lists_.Nxdomain, &lists_.Valid}) {
    try {
      std::size_t before = list->Saved;
      Status saved = saveList(*list, queue_, found_, false);
      any_ = any_ || list->Saved != before;
      if (!saved.ok())
        writeAll(STDERR_FILENO,
                 format("warning: %s; the run goes on, the list keeps what it held, and it is "
                        "saved again at the end\n",
                        saved.message().c_str()));
    } catch (const std::bad_alloc &) {
      writeAll(STDERR_FILENO, "warning: out of memory while saving " + list->Path +
                                  " during the run; it keeps what it held, and it is saved "
                                  "again at the end\n");
    }
  }
  lastEnd_ = monotonicNs();
  lastCost_ = lastEnd_ - now;
}

} // namespace orvane
