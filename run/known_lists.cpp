// Reading the result lists at the start of the run, and what they refuse.

#include "run/known_lists.h"

#include <utility>

#include "common/output.h"
#include "lists/list_file.h"

namespace orvane {
namespace {

constexpr const char *kNxdomainTitle = "Brimwell DNS False Positives (NXDOMAIN)";
constexpr const char *kValidTitle = "Brimwell DNS Valid Domains (A record confirmed)";

// A result list read short, or not at all, would be rewritten without the
// names it holds: refuse to run rather than lose them. A list that does not
// exist yet is simply empty.
Status loadKnown(ResultList &list, std::vector<std::string> &notes) {
  LoadReport report;
  list.Names = loadDomainFile(list.Path, &report); // std::bad_alloc: the caller says so
  list.Unchanged = report.AsWritten && report.Title == list.Title;
  list.FirstLine = std::move(report.FirstLine);
  list.Stamp = report.Stamp;
  if (report.ByteOrderMark)
    notes.push_back(format("note: %s: the byte order mark (U+FEFF) at its start is not read as "
                           "part of its first line; the list is saved without it\n",
                           list.Path.c_str()));
  if (report.Complete || report.Missing)
    return {};
  std::string where =
      report.StopLine == 0
          ? "cannot be read (" + report.Reason + ")"
          : format("reading stopped at line %llu (%s)",
                   static_cast<unsigned long long>(report.StopLine), report.Reason.c_str());
  return Status::failure(format(
      "error: %s: %s; the list would be rewritten without the names %s, so nothing "
      "was checked or written. Repair or move the file, then run again.",
      list.Path.c_str(), where.c_str(), report.StopLine == 0 ? "it holds" : "after that line"));
}

// A result list under the other list's title is the other list: its paths
// were given the wrong way round, and the run would file each list's names
// as the other's verdict. Any other title (a list made by hand, or by
// another tool) is taken as it is.
Status refuseSwappedLists(const ResultList &nxdomain, const ResultList &valid) {
  for (auto [list, other] : {std::pair{&nxdomain, &valid}, std::pair{&valid, &nxdomain}}) {
    if (list->FirstLine != std::string("# ") + other->Title)
      continue;
    bool isNx = list == &nxdomain;
    return Status::failure(format(
        "error: %s: its title is \"%s\", that of the %s list, but it is given as the %s list "
        "(titled \"%s\"); are -output-fp and -output-valid the wrong way round? Nothing was "
        "checked or written",
        list->Path.c_str(), other->Title, isNx ? "valid" : "NXDOMAIN", isNx ? "NXDOMAIN" : "valid",
        list->Title));
  }
  return {};
}

} // namespace

KnownLists resultListsOf(const Config &config) {
  return {{config.OutputFP, kNxdomainTitle, Found::Nxdomain, {}, false, 0, {}, {}, {}},
          {config.OutputValid, kValidTitle, Found::Valid, {}, false, 0, {}, {}, {}}};
}

Status readKnownLists(KnownLists &lists, std::vector<std::string> &notes,
                      const ResultList *&reading) {
  for (ResultList *list : {&lists.Nxdomain, &lists.Valid}) {
    reading = list;
    if (Status loaded = loadKnown(*list, notes); !loaded.ok())
      return loaded;
  }
  reading = nullptr;
  return refuseSwappedLists(lists.Nxdomain, lists.Valid);
}

} // namespace orvane
