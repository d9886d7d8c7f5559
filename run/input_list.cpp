// The input list read, with its warnings.

#include "run/input_list.h"

#include <utility>

#include "common/output.h"
#include "lists/odd_lines.h"
#include "run/warnings.h"

namespace orvane {

InputList readInputList(const std::string &path, const AtFirstName &atFirstName) {
  LoadReport report;
  OddLines odd;
  InputList input;
  input.Names = loadDomainFile(path, &report, &odd, atFirstName);
  if (report.Abandoned) {
    input.Abandoned = true;
    return input;
  }
  if (!report.Complete && report.StopLine == 0)
    input.Warnings.push_back(format("warning: %s: %s\n", path.c_str(), report.Reason.c_str()));
  else if (!report.Complete)
    input.Warnings.push_back(format("warning: %s: reading stopped at line %llu (%s); going on "
                                    "with the %zu names before it\n",
                                    path.c_str(), static_cast<unsigned long long>(report.StopLine),
                                    report.Reason.c_str(), input.Names.size()));
  if (report.ByteOrderMark)
    input.Warnings.push_back(format("note: %s: the byte order mark (U+FEFF) at its start is not "
                                    "read as part of its first name\n",
                                    path.c_str()));
  if (std::string odds = inputWarning(path, odd); !odds.empty())
    input.Warnings.push_back(std::move(odds));
  return input;
}

} // namespace orvane
