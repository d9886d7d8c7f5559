// The one-name check: the engine run with a single slot.

#include "resolve/check.h"

#include "resolve/engine.h"

namespace orvane {

std::string_view checkDomain(std::string_view name, const CheckOptions &options, EngineIo io) {
  struct One : ResultSink {
    Verdict verdict = Verdict::Error;
    void record(std::uint32_t, Verdict v, bool) override { verdict = v; }
  } sink;
  Engine engine(options.Resolvers, options.TimeoutSeconds, 1, io);
  const std::string_view names[] = {name};
  // An engine that cannot be set up, or a loop that fails, leaves "error":
  // the check has no other way to fail.
  engine.run(names, sink);
  return verdictName(sink.verdict);
}

} // namespace orvane
