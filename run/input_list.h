#pragma once
// The input list as the run reads it: the names, and the warnings a reader
// of it needs before any query.

#include <string>

#include "lists/domain_set.h"

namespace orvane {

// Reads the input list at `path`. Never fails: a list that cannot be read
// gives the empty set after one warning on standard error saying why; one
// read short gives the names before the stop after a warning naming the
// line. Lines that cannot be host names as they stand get the warning of
// warnAboutInput (run/warnings.h). Each warning is one write.
DomainSet readInputList(const std::string &path);

} // namespace orvane
