// The paths of the three lists, checked before the first query.

#include "run/path_check.h"

#include <optional>
#include <sys/stat.h>

#include "common/output.h"
#include "lists/list_path.h"

namespace orvane {

Status checkListPaths(const std::string &inputPath, const Config &config) {
  const struct {
    const char *option;
    const std::string &path;
  } lists[] = {{"-input", inputPath},
               {"-output-fp", config.OutputFP},
               {"-output-valid", config.OutputValid}};
  // One file as two lists would be read as one and saved as the other. A
  // device keeps nothing, so /dev/null may stand for several.
  std::optional<FileIdentity> ids[std::size(lists)];
  for (std::size_t i = 0; i < std::size(lists); i++) {
    struct stat st {};
    if (::stat(followLinks(lists[i].path).c_str(), &st) == 0 && S_ISCHR(st.st_mode))
      continue;
    ids[i] = identifyFile(lists[i].path);
    for (std::size_t j = 0; j < i; j++)
      if (ids[i] && ids[j] == ids[i])
        return Status::failure(format("error: %s %s and %s %s are the same file; each list "
                                      "needs a file of its own",
                                      lists[j].option, lists[j].path.c_str(), lists[i].option,
                                      lists[i].path.c_str()));
  }
  for (const std::string *path : {&config.OutputFP, &config.OutputValid})
    if (Status writable = checkListWritable(*path); !writable.ok())
      return writable;
  return {};
}

} // namespace orvane
