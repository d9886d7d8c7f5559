// Taking another program's writes to a result list into the run's saves.

#include "run/outside_writes.h"

#include <algorithm>
#include <iterator>
#include <unistd.h>

#include "common/output.h"

namespace orvane {

void takeOutsideWrites(const std::string &path, const DomainSet &known,
                       const std::function<bool(std::string_view)> &runs, FileStamp &stamp,
                       std::vector<std::string> &outside) {
  FileStamp now = stampOf(path);
  if (now == stamp || now.Is == FileStamp::Kind::Other)
    return;
  std::vector<std::string> gained = namesNotIn(
      path, known,
      [&](std::string_view name) {
        return runs(name) ||
               std::binary_search(outside.begin(), outside.end(), name, std::less<>());
      },
      stamp);
  std::size_t added = gained.size();
  std::vector<std::string> merged;
  merged.reserve(outside.size() + gained.size());
  std::merge(std::make_move_iterator(outside.begin()), std::make_move_iterator(outside.end()),
             std::make_move_iterator(gained.begin()), std::make_move_iterator(gained.end()),
             std::back_inserter(merged));
  outside = std::move(merged);
  writeAll(STDERR_FILENO,
           format("note: %s was changed by another program during the run; the save keeps the "
                  "%zu %s it gained since the run read or last saved it, besides the run's own\n",
                  path.c_str(), added, added == 1 ? "name" : "names"));
}

WithOutsideNames::WithOutsideNames(AddedNames &counting, AddedNames &added,
                                   const std::vector<std::string> &outside)
    : added_(added), outside_(outside), addedLeft_(added.count()) {
  std::size_t o = 0;
  for (std::size_t left = counting.count(); left > 0; left--) {
    std::string_view name = counting.next();
    for (; o < outside.size() && outside[o] < name; o++) {
      count_++;
      bytes_ += outside[o].size();
    }
    if (o < outside.size() && outside[o] == name)
      o++;
    count_++;
    bytes_ += name.size();
  }
  for (; o < outside.size(); o++) {
    count_++;
    bytes_ += outside[o].size();
  }
}

std::string_view WithOutsideNames::next() {
  if (!hasPending_ && addedLeft_ > 0) {
    pending_ = added_.next();
    addedLeft_--;
    hasPending_ = true;
  }
  if (outsideAt_ < outside_.size() && (!hasPending_ || outside_[outsideAt_] <= pending_)) {
    std::string_view name = outside_[outsideAt_++];
    if (hasPending_ && name == pending_)
      hasPending_ = false;
    return name;
  }
  hasPending_ = false;
  return pending_;
}

} // namespace orvane
