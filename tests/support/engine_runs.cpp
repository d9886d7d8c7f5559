// The engine tests' shared helpers.

#include "tests/support/engine_runs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <set>

namespace orvane::test {

// Lets engine tests run the same cases on both transports and judge the outcome: it probes a
// transport by building a small engine, generates names, compares collected verdicts with the
// expected ones, and tightens the process's open-file limit.
const char *transportName(EngineIo io) { return io == EngineIo::Uring ? "io_uring" : "epoll"; }

bool available(EngineIo io) {
  // Epoll short-circuits here, so only an io_uring request builds an engine to probe.
  return io != EngineIo::Uring || Engine({}, 2, 1, EngineIo::Uring).usesUring();
}

bool runsHere(EngineIo io) {
  if (available(io))
    return true;
  // GTEST_SKIP returns from the function it is in: here the lambda, so the
  // skip is recorded and the test itself goes on.
  [io] {
    GTEST_SKIP() << transportName(io) << " is not available on this system; only the other "
                 << "transport was tested";
  }();
  return false;
}

std::vector<std::string> numberedNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++)
    out.push_back("n" + std::to_string(i) + ".test");
  return out;
}

MixedNames::MixedNames(int n) {
  for (int i = 0; i < n; i++)
    storage.push_back((i % 2 == 0 ? "nx" : "ok") + std::to_string(i) + ".test");
  // The views are taken once storage is complete, since growing it could move the strings they
  // point into.
  names.assign(storage.begin(), storage.end());
}

std::vector<std::string> MixedNames::wrong(const Collect &sink) const {
  std::vector<std::string> out;
  std::vector<int> seen(names.size());
  for (const auto &[i, v] : sink.got) {
    // An index outside the names makes at() throw before want() or storage is indexed with it.
    if (seen.at(i)++ > 0 || v != want(i))
      out.push_back(storage[i] + " " + std::string(verdictName(v)));
  }
  for (std::size_t i = 0; i < names.size(); i++)
    if (seen[i] == 0)
      out.push_back(storage[i] + " missing");
  return out;
}

FreeDescriptors::FreeDescriptors(std::uint64_t free) {
  ::getrlimit(RLIMIT_NOFILE, &old_);
  std::set<int> open;
  DIR *dir = ::opendir("/proc/self/fd");
  // The listing's own descriptor is closed before the limit applies, so its number counts as free.
  int own = ::dirfd(dir);
  while (dirent *e = ::readdir(dir))
    if (e->d_name[0] != '.' && std::stoi(e->d_name) != own)
      open.insert(std::stoi(e->d_name));
  ::closedir(dir);
  // The limit is the number the first descriptor past `free` would take.
  int limit = 0;
  // With 0, 1, 2 and 5 open and `free` 2, numbers 3 and 4 use up `left`, 5 is passed over and the
  // limit becomes 6.
  for (std::uint64_t left = free;; limit++) {
    if (open.count(limit) > 0)
      continue;
    if (left == 0)
      break;
    left--;
  }
  rlimit low = old_;
  low.rlim_cur = static_cast<rlim_t>(limit);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
}

FreeDescriptors::~FreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

} // namespace orvane::test
