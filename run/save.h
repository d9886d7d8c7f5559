#pragma once
// Saving the result lists: each list's names merged with those the run
// found for it as the file is written, at the end of the run and, to bound
// what a kill can lose, at barriers as the run goes.

#include <csignal>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "run/found.h"
#include "run/known_lists.h"

namespace orvane {

// Holds off a quit (SIGQUIT) while the lists are saved; the stop signals
// are taken by their watcher and only looked at between saves. A save is
// safe at any instant, but a quit between the two would keep one list's
// new names and drop the other's, and leave a save's new file behind; held,
// it ends the run once both are on disk.
class SignalsHeld {
public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
  sigset_t old_;
};

// Saves the NXDOMAIN list, then the valid list, each with the names of
// `queue` that `found` gives its verdict merged in, unless the file already
// holds exactly that list, byte for byte (a repeated run over a long list
// costs no rewrite and no flush). Fails, with the line to print, at the
// first list that cannot be saved: that list keeps its old content, and
// the valid list too when the NXDOMAIN list fails. Throws std::bad_alloc
// with `saving` pointing at the list whose save ran out of memory (it keeps
// its old content; see whatFailedSaveLeft); else leaves `saving` null.
Status saveLists(KnownLists &lists, std::span<const std::string_view> queue,
                 const std::vector<Found> &found, const ResultList *&saving);

// What the lists hold after the save of `failed`, one of `lists`, ran out of
// memory: the end of the line that says so.
const char *whatFailedSaveLeft(const KnownLists &lists, const ResultList &failed);

// Saves both lists at a barrier, as they stand, once SaveEveryNs has passed
// since the run began or last saved: a run that is killed (the
// out-of-memory killer, a power cut) then loses at most that much of its
// work and the batch under way. A list the run has not added to since is
// left alone, and a save waits while the last one took more than a
// twentieth of the time since it, so that on a long list the saves cost
// the run at most about 5%. A save that fails is said on standard error and
// the run goes on: the list keeps what it held, and the save at the end
// tries again.
class SavesAsTheRunGoes {
public:
  SavesAsTheRunGoes(const Config &config, std::int64_t start, KnownLists &lists,
                    std::span<const std::string_view> queue, const std::vector<Found> &found)
      : every_(config.SaveEveryNs), lastEnd_(start), lists_(lists), queue_(queue), found_(found) {}

  // Called between batches, when no check runs.
  void atBarrier();

  // Some list was saved with names of the run.
  bool any() const { return any_; }

private:
  bool any_ = false;
  std::int64_t every_;
  std::int64_t lastEnd_; // the run's start, or when the last save ended
  std::int64_t lastCost_ = 0;
  KnownLists &lists_;
  std::span<const std::string_view> queue_;
  const std::vector<Found> &found_;
};

} // namespace orvane
