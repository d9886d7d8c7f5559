#pragma once
// Names that another program writes into a result list while the run holds
// it (the run's lock keeps out other runs only): taken into each save, so
// that replacing the list does not drop them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/domain_set.h"
#include "lists/list_file.h"

namespace orvane {

// When the list at `path` is no longer `stamp` (as read, or as last saved),
// adds the names it holds now that neither `known`, nor `outside`, nor the
// run's own findings (`runs` says whether a name is one) hold to `outside`
// (kept in ascending order), makes `stamp` what was read, and says so in
// one note line. Memory: the names gained alone.
void takeOutsideWrites(const std::string &path, const DomainSet &known,
                       const std::function<bool(std::string_view)> &runs, FileStamp &stamp,
                       std::vector<std::string> &outside);

// The union of `added` and `outside`, both ascending, as one source of names
// to add: `counting`, an equal copy of `added`, is walked once for count()
// and bytes(), which come before the names. A name in both is given once.
class WithOutsideNames : public AddedNames {
public:
  WithOutsideNames(AddedNames &counting, AddedNames &added,
                   const std::vector<std::string> &outside);
  std::size_t count() const override { return count_; }
  std::uint64_t bytes() const override { return bytes_; }
  std::string_view next() override;

private:
  AddedNames &added_;
  const std::vector<std::string> &outside_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t addedLeft_;
  std::size_t outsideAt_ = 0;
  std::string_view pending_; // the next name of `added`, taken but not yet given
  bool hasPending_ = false;
};

} // namespace orvane
