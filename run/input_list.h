#pragma once
// The input list as the run reads it: the names, and the warnings a reader
// of it needs before any query.

#include <string>
#include <vector>

#include "lists/domain_set.h"
#include "lists/list_file.h"

namespace orvane {

struct InputList {
  DomainSet Names;
  // One line each, in the order to print them.
  std::vector<std::string> Warnings;
  // `atFirstName` said not to go on: Names and Warnings are then to be
  // dropped unread.
  bool Abandoned = false;
};

// Reads the input list at `path`, asking `atFirstName` (when given) at its
// first name whether to read the rest. Never fails: a list that cannot be
// read gives the empty set after one warning saying why; one read short
// gives the names before the stop after a warning naming the line. Lines
// that cannot be host names as they stand get the warning of inputWarning
// (run/warnings.h). Prints nothing.
InputList readInputList(const std::string &path, const AtFirstName &atFirstName = {});

} // namespace orvane
