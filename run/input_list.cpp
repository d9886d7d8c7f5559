// The input list read, with its warnings.

#include "run/input_list.h"

#include <unistd.h>

#include "common/output.h"
#include "lists/list_file.h"
#include "lists/odd_lines.h"
#include "run/warnings.h"

namespace orvane {

DomainSet readInputList(const std::string &path) {
  LoadReport report;
  OddLines odd;
  DomainSet domains = loadDomainFile(path, &report, &odd);
  if (!report.Complete && report.StopLine == 0)
    writeAll(STDERR_FILENO, format("warning: %s: %s\n", path.c_str(), report.Reason.c_str()));
  else if (!report.Complete)
    writeAll(STDERR_FILENO, format("warning: %s: reading stopped at line %llu (%s); going on "
                                   "with the %zu names before it\n",
                                   path.c_str(), static_cast<unsigned long long>(report.StopLine),
                                   report.Reason.c_str(), domains.size()));
  if (report.ByteOrderMark)
    writeAll(STDERR_FILENO, format("note: %s: the byte order mark (U+FEFF) at its start is not "
                                   "read as part of its first name\n",
                                   path.c_str()));
  warnAboutInput(path, odd);
  return domains;
}

} // namespace orvane
