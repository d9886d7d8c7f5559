// The batch loop on the engine pool.

#include "run/batch.h"

#include <cstddef>

#include "resolve/engine_pool.h"
#include "run/status_line.h"

namespace orvane {

Status checkInBatches(const Config &config, const WindowFit &window,
                      std::span<const std::string_view> queue, Recorder &recorder,
                      StopSignals &stop, const std::function<void()> &atBarrier, Checked &out,
                      const char *&doing) {
  EnginePool engine(config.Resolvers, config.Timeout, window.Slots, window.Engines);
  if (!engine.status().ok())
    return Status::failure("error: " + engine.status().message() +
                           "; nothing was checked or written");
  doing = "checking the names";
  stop.attach(engine);
  struct Detach {
    StopSignals &stop;
    ~Detach() { stop.detach(); }
  } detach{stop};
  // Drawn only on a terminal; gone before the summary line.
  StatusLine status(static_cast<std::int64_t>(queue.size()), config.Resolvers,
                    [&engine](std::vector<ResolverGauge> &gauges) { engine.gauges(gauges); });
  recorder.status = &status;
  engine.spreadOver(queue.size());
  std::size_t batch = static_cast<std::size_t>(config.BatchSize);
  for (std::size_t offset = 0; offset < queue.size() && !recorder.stopping && !stop.requested();
       offset += batch) {
    if (offset > 0)
      atBarrier();
    if (stop.requested())
      break; // it came during the save
    std::size_t end = queue.size() - offset < batch ? queue.size() : offset + batch;
    // run() returns once every check of the batch has ended: the barrier.
    recorder.batchStart = static_cast<std::uint32_t>(offset);
    if (!engine.run(queue.subspan(offset, end - offset), recorder)) {
      out.LoopFailed = true;
      break;
    }
  }
  recorder.status = nullptr;
  out.Reports = engine.report();
  return {};
}

} // namespace orvane
