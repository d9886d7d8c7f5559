// The one-name check: the engine run with a single slot.

#include "resolve/check.h"

#include "resolve/engine.h"

namespace orvane {

std::string_view checkDomain(std::string_view name, const Config &config) {
  struct One : ResultSink {
    Verdict verdict = Verdict::Error;
    void record(std::uint32_t, Verdict v) override { verdict = v; }
  } sink;
  Engine engine(config, 1);
  const std::string_view names[] = {name};
  const std::uint32_t order[] = {0};
  engine.run(names, order, sink);
  return verdictName(sink.verdict);
}

} // namespace orvane
