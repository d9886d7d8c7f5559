#pragma once
// What the engine tests share: the transports to cover, a sink that keeps
// every verdict, names with known answers, and a tight open-file limit.

#include "resolve/engine.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace orvane::test {

// Both transports must give the same verdicts.
inline constexpr EngineIo kTransports[] = {EngineIo::Uring, EngineIo::Epoll};

const char *transportName(EngineIo io);
// Whether this system can run engines on `io` (epoll always can).
bool available(EngineIo io);
// For a test that loops over kTransports: true when this system can run
// `io`; else false, and the running test is marked skipped, saying which
// transport it could not test. The test goes on with the other transport,
// whose failures still fail it, so a run without io_uring shows skips
// rather than passes that tested half.
bool runsHere(EngineIo io);

// Keeps a run's verdicts in completion order; stops dispatch once it holds
// `stopAfter`. Not safe to share between threads.
struct Collect : ResultSink {
  std::vector<std::pair<std::uint32_t, Verdict>> got;
  std::vector<bool> unanswered; // by result, as got
  std::size_t stopAfter = SIZE_MAX;
  void record(std::uint32_t i, Verdict v, bool silent) override {
    got.emplace_back(i, v);
    unanswered.push_back(silent);
  }
  bool keepDispatching() override { return got.size() < stopAfter; }
};

// "n0.test", "n1.test", ...
std::vector<std::string> numberedNames(int n);

// Names "nx<i>.test" (NXDOMAIN) and "ok<i>.test" (one A record), mixed.
struct MixedNames {
  explicit MixedNames(int n);
  static bool isNx(std::string_view name) { return name.starts_with("nx"); }
  Verdict want(std::uint32_t i) const {
    return isNx(names[i]) ? Verdict::Nxdomain : Verdict::Valid;
  }
  // What a run got wrong: a missing or extra verdict, or one not the name's
  // own ("error" included: every name here has a decisive answer).
  std::vector<std::string> wrong(const Collect &sink) const;
  std::vector<std::string> storage;
  std::vector<std::string_view> names;
};

// Lowers the soft open-file limit of the test program so that exactly
// `free` more descriptors can be opened (a new one takes the lowest free
// number below the limit); restores it when it goes. Only for tests where
// nothing but the engines under test opens descriptors meanwhile.
class FreeDescriptors {
public:
  explicit FreeDescriptors(std::uint64_t free);
  ~FreeDescriptors();
  FreeDescriptors(const FreeDescriptors &) = delete;
  FreeDescriptors &operator=(const FreeDescriptors &) = delete;

private:
  rlimit old_{};
};

} // namespace orvane::test
