// Engines on threads of their own: a shared cursor over the names that a
// stop closes, one lock around the caller's sink, and a barrier at the end
// of every run.

#include "resolve/engine_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <utility>

#include "common/signals.h"
#include "resolve/attempt_timeout.h"

namespace orvane {
namespace {

// The caller's sink as every engine of a run shares it. keepDispatching() is
// asked of the caller's sink right after each record(), under the same lock;
// a "no" closes the run's cursor, so no engine takes another name, whatever
// it is doing at that instant (checking a flag first and taking next would
// let an engine that had just seen "go on" take one more). A "no" stands
// for the rest of the run, as it does for one engine.
class SharedSink final : public ResultSink {
public:
  // Before any engine runs `cursor`.
  void begin(ResultSink &target, NameCursor &cursor) {
    std::lock_guard lock(mu_);
    target_ = &target;
    cursor_ = &cursor;
    failed_.store(false, std::memory_order_relaxed);
    thrown_ = nullptr;
    if (!target.keepDispatching())
      cursor.close();
  }

  void record(std::uint32_t index, Verdict verdict, bool unanswered) override {
    std::lock_guard lock(mu_);
    target_->record(index, verdict, unanswered);
    if (!target_->keepDispatching())
      cursor_->close();
  }

  void nxdomainSigns(std::uint32_t resolver, std::uint32_t index, NxdomainSigns signs) override {
    std::lock_guard lock(mu_);
    target_->nxdomainSigns(resolver, index, signs);
  }
  void recursionAvailable(std::uint32_t resolver) override {
    std::lock_guard lock(mu_);
    target_->recursionAvailable(resolver);
  }

  // The engines share each resolver's window, and each may see that it
  // drops queries; said once all the same.
  void droppedQueries(std::uint32_t resolver, double repliesPerSecond, std::size_t window,
                      std::size_t ceiling) override {
    std::lock_guard lock(mu_);
    if (resolver >= said_.size())
      said_.resize(resolver + 1, false);
    if (said_[resolver])
      return;
    said_[resolver] = true;
    target_->droppedQueries(resolver, repliesPerSecond, window, ceiling);
  }

  // An engine's loop failed: no engine starts another name.
  void fail() {
    failed_.store(true, std::memory_order_relaxed);
    cursor_->close();
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // An engine's run threw (memory ran out): no engine starts another name,
  // and the first such exception is kept for the caller's thread. Takes no
  // memory: an exception_ptr only counts a reference to the thrown object.
  void threw(std::exception_ptr e) {
    {
      std::lock_guard lock(mu_);
      if (!thrown_)
        thrown_ = std::move(e);
    }
    fail();
  }
  // Once every engine has left the run.
  std::exception_ptr thrown() {
    std::lock_guard lock(mu_);
    return std::exchange(thrown_, nullptr);
  }

private:
  std::mutex mu_;
  ResultSink *target_ = nullptr;
  NameCursor *cursor_ = nullptr; // the run's; set before any engine starts
  std::vector<bool> said_;       // by resolver: that it drops queries was said
  std::atomic<bool> failed_{false};
  std::exception_ptr thrown_; // under mu_
};

// "engine 2": what top -H, gdb and a core dump show for the thread.
void nameThisThread(const char *role, std::size_t index) {
  char name[16]; // the kernel keeps 15 bytes
  std::snprintf(name, sizeof name, "%s %zu", role, index);
  ::pthread_setname_np(::pthread_self(), name);
}

} // namespace

struct EnginePool::Impl {
  // What the threads share; everything but the sink and the cursor under mu.
  std::mutex mu;
  std::condition_variable wake; // set-up, a new run, or the end, for the workers
  std::condition_variable idle; // a worker set up, or done with its run
  // The workers' engines, read by them only while the constructor waits.
  const std::vector<std::string> *resolvers = nullptr;
  std::int64_t timeoutSeconds = 0;
  EngineIo io = EngineIo::Auto;
  WindowKind window = WindowKind::Adaptive;
  std::vector<std::size_t> shares;     // slots, by engine; empty until set
  std::unique_ptr<EngineCrew> crew;    // with more than one engine; set before the shares
  std::size_t madeEngines = 0;         // workers whose engine is made, or failed to be
  std::vector<Status> workerSetup;     // by worker
  std::vector<char> workerOutOfMemory; // by worker: its engine could not be made
  std::size_t workersOnUring = 0;
  // The runs.
  std::uint64_t round = 0; // runs begun
  bool closing = false;
  std::size_t running = 0; // workers still in the current run
  std::span<const std::string_view> names;
  NameCursor *cursor = nullptr;
  SharedSink shared;
  // Each resolver's window, shared by every engine: a resolver limits the
  // machine, not each thread.
  std::vector<std::unique_ptr<PaceShare>> paceShares;
  std::vector<PaceShare *> paceSharePointers;
  std::vector<std::vector<ResolverReport>> workerReports; // by worker, as each run ends

  std::vector<std::thread> workers;
  std::unique_ptr<Engine> first; // the caller's thread's
  Status setup;

  // A stop from outside (stop(), abandon()), from any thread: it reaches the
  // run under way through its cursor, and every later run.
  std::mutex stopMu;
  NameCursor *stopCursor = nullptr; // the run's, while one is under way
  bool stopped = false, abandoned = false;

  void stopFromOutside(bool drop) {
    std::lock_guard lock(stopMu);
    stopped = true;
    abandoned = abandoned || drop;
    if (stopCursor != nullptr)
      drop ? stopCursor->abandon() : static_cast<void>(stopCursor->close());
  }

  // Makes `runCursor` the one a stop reaches (null: none), closing it when a
  // stop came first.
  void stopReaches(NameCursor *runCursor) {
    std::lock_guard lock(stopMu);
    stopCursor = runCursor;
    if (runCursor != nullptr && stopped)
      abandoned ? runCursor->abandon() : static_cast<void>(runCursor->close());
  }

  // The threads start first, so that the window is split between the
  // engines there are threads for; the first engine is made before the
  // others, as a run with one thread makes it.
  Impl(const std::vector<std::string> &resolverList, std::int64_t timeout, std::size_t slots,
       std::size_t threads, EngineIo transport, WindowKind pacing)
      : resolvers(&resolverList), timeoutSeconds(timeout), io(transport), window(pacing) {
    // Threads that outlived a failed constructor would end the process.
    try {
      setUp(resolverList, timeout, slots, threads, transport, pacing);
    } catch (...) {
      stop();
      throw;
    }
  }

  void setUp(const std::vector<std::string> &resolverList, std::int64_t timeout, std::size_t slots,
             std::size_t threads, EngineIo transport, WindowKind pacing) {
    slots = std::max<std::size_t>(slots, 1);
    threads = std::clamp<std::size_t>(threads, 1, slots);
    workerSetup.resize(threads - 1);
    workerOutOfMemory.resize(threads - 1, 0);
    workerReports.resize(threads - 1);
    workers.reserve(threads - 1);
    StartingThreads starting;
    for (std::size_t i = 1; i < threads; i++) {
      try {
        workers.emplace_back([this, i] {
          blockRunEndingSignals();
          nameThisThread("engine", i);
          serve(i);
        });
      } catch (const std::system_error &) {
        break; // the engines there are threads for share the window
      }
    }
    std::size_t engines = workers.size() + 1;
    // As the engines reckon it (a negative value sends nothing at all).
    std::int64_t attemptNs = attemptTimeoutNs(timeout);
    for (std::size_t i = 0; i < resolverList.size(); i++) {
      paceShares.push_back(std::make_unique<PaceShare>(slots, attemptNs, engines));
      paceSharePointers.push_back(paceShares.back().get());
    }
    // However few engines take names, they hold the whole window between
    // them: with replies held 20 ms, what sets the names a second is the
    // window in flight.
    std::vector<std::size_t> split(engines, slots);
    if (engines > 1) {
      crew = std::make_unique<EngineCrew>(slots, engines);
      for (std::size_t i = 0; i < engines; i++)
        split[i] = crew->mostHeld(i);
    }
    first = std::make_unique<Engine>(resolverList, timeout, split[0], transport, pacing,
                                     paceSharePointers, 0, crew.get());
    std::unique_lock lock(mu);
    shares = std::move(split);
    wake.notify_all();
    idle.wait(lock, [&] { return madeEngines == workers.size(); });
    for (char outOfMemory : workerOutOfMemory)
      if (outOfMemory)
        throw std::bad_alloc();
    setup = first->status();
    for (std::size_t i = 0; i < workers.size() && setup.ok(); i++)
      setup = workerSetup[i];
  }

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    wake.notify_all();
    for (std::thread &t : workers)
      t.join();
  }

  // A worker's whole life: engine `index`, made here and used only here.
  void serve(std::size_t index) {
    std::size_t slots;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return closing || !shares.empty(); });
      if (closing)
        return; // the pool could not be made
      slots = shares[index];
    }
    // An exception must not leave the thread (that would end the process
    // with every verdict of the run): the constructor, on the caller's
    // thread, says what failed. Nothing here may need memory once it ran
    // out, so a flag says so, not a message.
    std::unique_ptr<Engine> made;
    Status madeStatus;
    bool outOfMemory = false;
    try {
      made = std::make_unique<Engine>(*resolvers, timeoutSeconds, slots, io, window,
                                      paceSharePointers, index, crew.get());
      madeStatus = made->status();
    } catch (const std::bad_alloc &) {
      made.reset();
      outOfMemory = true;
    }
    {
      std::lock_guard lock(mu);
      workerSetup[index - 1] = std::move(madeStatus);
      workerOutOfMemory[index - 1] = outOfMemory;
      if (made && made->usesUring())
        workersOnUring++;
      madeEngines++;
    }
    idle.notify_all();
    if (!made)
      return; // the pool's setup has failed: no run comes
    Engine &engine = *made;
    bool quit = false; // its run threw: it is left as it was and not run again
    std::uint64_t seen = 0;
    for (;;) {
      std::span<const std::string_view> runNames;
      NameCursor *runCursor;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return closing || round != seen; });
        if (closing)
          return;
        seen = round;
        runNames = names;
        runCursor = cursor;
      }
      if (!quit) {
        try {
          // Let go by the crew, the engine waits here, with nothing in
          // flight, until it is to take names again or none is left.
          bool ok;
          while ((ok = engine.run(runNames, *runCursor, shared)) && !runCursor->done()) {
            crew->busy(index, 0);
            crew->park(index, [&] { return runCursor->done(); });
          }
          if (!ok)
            shared.fail();
          std::vector<ResolverReport> report = engine.report();
          std::lock_guard lock(mu);
          workerReports[index - 1] = std::move(report);
        } catch (...) { // std::bad_alloc
          quit = true;
          engine.quit();
          shared.threw(std::current_exception());
        }
      }
      bool last;
      {
        std::lock_guard lock(mu);
        last = --running == 0;
      }
      if (last)
        idle.notify_all();
    }
  }

  bool run(std::span<const std::string_view> runNames, ResultSink &sink) {
    if (!setup.ok())
      return false;
    NameCursor runCursor(runNames.size());
    stopReaches(&runCursor);
    struct Unreach {
      Impl &pool;
      ~Unreach() { pool.stopReaches(nullptr); }
    } unreach{*this};
    if (workers.empty())
      return first->run(runNames, runCursor, sink);
    shared.begin(sink, runCursor);
    {
      std::lock_guard lock(mu);
      names = runNames;
      cursor = &runCursor;
      running = workers.size();
      round++;
    }
    wake.notify_all();
    // The other engines use the cursor on this stack until they are done,
    // so this waits for them whatever the first engine's run did.
    try {
      if (!first->run(runNames, runCursor, shared))
        shared.fail();
    } catch (...) { // std::bad_alloc
      first->quit();
      shared.threw(std::current_exception());
    }
    // The first engine takes names as long as there are any: its return
    // means that none is left, and the parked engines may leave the run.
    crew->wakeAll();
    {
      std::unique_lock lock(mu);
      idle.wait(lock, [&] { return running == 0; });
    }
    if (std::exception_ptr e = shared.thrown())
      std::rethrow_exception(e);
    return !shared.failed();
  }
};

EnginePool::EnginePool(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds,
                       std::size_t slots, std::size_t threads, EngineIo io, WindowKind window)
    : impl_(std::make_unique<Impl>(resolvers, timeoutSeconds, slots, threads, io, window)) {}

EnginePool::~EnginePool() = default;

const Status &EnginePool::status() const { return impl_->setup; }

bool EnginePool::run(std::span<const std::string_view> names, ResultSink &sink) {
  return impl_->run(names, sink);
}

void EnginePool::spreadOver(std::size_t names) {
  for (const std::unique_ptr<PaceShare> &share : impl_->paceShares) {
    std::lock_guard lock(share->Lock);
    share->Pacer.spreadOver(names);
  }
}

void EnginePool::stop() { impl_->stopFromOutside(false); }

void EnginePool::abandon() { impl_->stopFromOutside(true); }

void EnginePool::gauges(std::vector<ResolverGauge> &out) const {
  out.resize(impl_->paceShares.size());
  for (std::size_t i = 0; i < out.size(); i++) {
    const PaceShare &share = *impl_->paceShares[i];
    std::size_t ceiling = share.Pacer.ceiling(); // fixed once the share is made
    out[i].Ceiling = ceiling;
    out[i].Window = impl_->window == WindowKind::Fixed
                        ? static_cast<double>(ceiling)
                        : share.Shown.load(std::memory_order_relaxed);
    out[i].NoReply = share.NoReplies.load(std::memory_order_relaxed);
  }
}

std::vector<ResolverReport> EnginePool::report() const {
  // The first engine's report carries the shared windows; the counts add up.
  std::vector<ResolverReport> sum = impl_->first->report();
  std::lock_guard lock(impl_->mu);
  for (const std::vector<ResolverReport> &worker : impl_->workerReports)
    for (std::size_t i = 0; i < worker.size() && i < sum.size(); i++)
      sum[i] += worker[i];
  return sum;
}

std::size_t EnginePool::threads() const { return impl_->workers.size() + 1; }

bool EnginePool::usesUring() const {
  return impl_->first->usesUring() && impl_->workersOnUring == impl_->workers.size();
}

std::size_t engineThreadsFor(std::size_t slots, std::size_t cpus) {
  std::size_t threads = std::min({cpus, slots / kMinSlotsPerThread, kMaxEngineThreads});
  return std::max<std::size_t>(threads, 1);
}

std::size_t engineThreadsFor(std::size_t slots) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return engineThreadsFor(slots, cpus);
}

} // namespace orvane
