// The field benchmark in simulated time: the window (resolve/pace) against
// the shapes of bench/field/run.sh, run after run until every name has its
// verdict, on a clock of its own. Nothing is sent anywhere, a row takes a
// fraction of a second, and the same command gives the same table, so a
// change to the window can be tried on every shape before the field bench
// measures it for real.
//
//   build/bench/window_sim [--names N] [--limits L,L...] [--workers W,W...]
//                          [--delay MS] [--jitter MS] [--timeout S] [--start MS]
//                          [--no-spread] [--unpaced] [--trace | --trace-ms MS]
//
// A limit is as bench/field/run.sh takes it: Q (a counter per second of
// the clock, as Unbound's ip-ratelimit; 0: no limit), bucket@R/B, ban@R/S,
// loss@P (per mille), slow@P/MS[/Q]. A -workers value is a ceiling for the
// adaptive window ("default": 1000), fixed / fixedN: a window held at
// the ceiling (1000, or N), as WindowKind::Fixed runs it, or rateR: sends
// paced at R a second under a ceiling of 1000, what a hand-tuned rate
// would give.
//
// --no-spread leaves out what the batch run tells the window of the run's
// size (Pace::spreadOver); --unpaced sends all the window lets out at once,
// not what the pace lets out (Pace::takeSends), as builds before it did.
// What it models of the engine: as many slots as the ceiling, each held by
// one name's attempt until its reply or the timeout; the window counts the
// attempts not yet counted lost, one loss wait after they went out; one
// resolver; a fresh window for each run, the resolver's state going on
// between runs (a new process, the same limiter). What it leaves out: the
// engines' turns (every event reaches the window at once, to the
// millisecond), the CPU, the lists.

#include "resolve/pace.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

namespace {

using orvane::Pace;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t kRunGap = 30 * kMs; // a new process: start, read, save
std::int64_t traceEvery = 100 * kMs;
// Each reply is held up to this many milliseconds more, at random: a real
// path and a busy resolver spread the replies of one burst.
long jitter = 3;
bool spreadRuns = true;
bool noPacing = false;
std::uint32_t jitterState = 99;

// What the resolver and its path do with a query for `name` sent `now`: the
// delay of its reply, or -1 when none comes.
struct Shape {
  std::function<std::int64_t(std::int64_t now, std::uint32_t name)> Query;
  std::uint64_t Dropped = 0; // by the limit (or the path)
};

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Parses a limit of bench/field/run.sh's syntax; nullptr when it is none.
std::unique_ptr<Shape> makeShape(const std::string &limit, std::int64_t rtt) {
  auto shape = std::make_unique<Shape>();
  Shape *s = shape.get();
  unsigned a = 0, b = 0, c = 0;
  char tail = 0;
  auto perSecond = [s](std::uint64_t allowed) {
    auto second = std::make_shared<std::int64_t>(-1);
    auto used = std::make_shared<std::uint64_t>(0);
    return [=](std::int64_t now) {
      if (now / kSecond != *second) {
        *second = now / kSecond;
        *used = 0;
      }
      bool ok = allowed == 0 || (*used)++ < allowed;
      if (!ok)
        s->Dropped++;
      return ok;
    };
  };
  auto bucket = [s](double rate, double burst, std::int64_t banFor) {
    struct State {
      double tokens;
      std::int64_t at = 0, bannedUntil = INT64_MIN;
    };
    auto st = std::make_shared<State>(State{burst});
    return [=](std::int64_t now) {
      st->tokens = std::min(burst, st->tokens + rate * static_cast<double>(now - st->at) /
                                                     static_cast<double>(kSecond));
      st->at = now;
      if (now < st->bannedUntil) {
        s->Dropped++;
        return false;
      }
      if (st->tokens >= 1) {
        st->tokens -= 1;
        return true;
      }
      if (banFor > 0)
        st->bannedUntil = now + banFor;
      s->Dropped++;
      return false;
    };
  };
  if (std::sscanf(limit.c_str(), "bucket@%u/%u%c", &a, &b, &tail) == 2) {
    auto pass = bucket(a, b, 0);
    s->Query = [=](std::int64_t now, std::uint32_t) { return pass(now) ? rtt : -1; };
  } else if (std::sscanf(limit.c_str(), "ban@%u/%u%c", &a, &b, &tail) == 2) {
    auto pass = bucket(a, 100, static_cast<std::int64_t>(b) * kSecond);
    s->Query = [=](std::int64_t now, std::uint32_t) { return pass(now) ? rtt : -1; };
  } else if (std::sscanf(limit.c_str(), "loss@%u%c", &a, &tail) == 1) {
    auto state = std::make_shared<std::uint32_t>(12345);
    s->Query = [=](std::int64_t, std::uint32_t) -> std::int64_t {
      *state = mix(*state + 0x9e3779b9U);
      if (*state % 1000 < a) {
        s->Dropped++;
        return -1;
      }
      return rtt;
    };
  } else if (int n = std::sscanf(limit.c_str(), "slow@%u/%u/%u%c", &a, &b, &c, &tail);
             n == 2 || n == 3) {
    auto pass = perSecond(n == 3 ? c : 0);
    std::int64_t slow = static_cast<std::int64_t>(b) * kMs;
    s->Query = [=](std::int64_t now, std::uint32_t name) -> std::int64_t {
      if (!pass(now))
        return -1;
      return mix(name) % 100 < a ? slow : rtt;
    };
  } else if (std::sscanf(limit.c_str(), "%u%c", &a, &tail) == 1) {
    auto pass = perSecond(a);
    s->Query = [=](std::int64_t now, std::uint32_t) { return pass(now) ? rtt : -1; };
  } else {
    return nullptr;
  }
  return shape;
}

struct RunResult {
  std::int64_t Took = 0;
  std::uint64_t Sent = 0, Answered = 0;
  std::uint64_t Cuts = 0;
};

// One run over `names`: the answered ones leave it.
RunResult runOnce(std::vector<std::uint32_t> &names, Shape &shape, std::int64_t &now,
                  std::size_t ceiling, bool fixed, double rate, std::int64_t timeout,
                  FILE *trace) {
  struct Attempt {
    std::uint32_t Name;
    std::int64_t SentAt, ReplyAt; // ReplyAt -1: none comes
    bool Lost = false, Done = false;
    std::uint32_t Tag = 0;
  };
  Pace pace(ceiling, timeout);
  if (spreadRuns)
    pace.spreadOver(names.size());
  std::vector<Attempt> attempts;
  attempts.reserve(names.size());
  std::priority_queue<std::pair<std::int64_t, std::size_t>,
                      std::vector<std::pair<std::int64_t, std::size_t>>, std::greater<>>
      replies;
  std::deque<std::size_t> unlost, open;
  std::size_t next = 0, inFlight = 0, outstanding = 0;
  std::vector<std::uint32_t> failed;
  RunResult r;
  std::int64_t start = now;
  bool limited = false;
  double tokens = 0;

  auto settle = [&](Attempt &a, bool replied) {
    if (a.Done)
      return;
    a.Done = true;
    outstanding--;
    if (!a.Lost)
      inFlight--;
    if (replied) {
      r.Answered++;
      if (!fixed)
        a.Lost ? pace.lateReply(now, a.SentAt, a.Tag) : pace.delivered(now, a.SentAt);
    } else {
      failed.push_back(a.Name);
      if (!fixed && !a.Lost)
        pace.lost(now, a.SentAt);
    }
  };

  while (next < names.size() || outstanding > 0) {
    now += kMs;
    while (!replies.empty() && replies.top().first <= now) {
      settle(attempts[replies.top().second], true);
      replies.pop();
    }
    if (!fixed)
      while (!unlost.empty()) {
        Attempt &a = attempts[unlost.front()];
        if (!a.Done && now - a.SentAt < pace.lossAfter())
          break;
        if (!a.Done) {
          inFlight--;
          a.Lost = true;
          a.Tag = pace.lost(now, a.SentAt);
        }
        unlost.pop_front();
      }
    while (!open.empty()) {
      Attempt &a = attempts[open.front()];
      if (!a.Done && now - a.SentAt < timeout)
        break;
      settle(a, false);
      open.pop_front();
    }
    if (!fixed && pace.tick(now, limited))
      limited = false;
    std::size_t room = fixed ? ceiling : pace.limit(now);
    std::size_t budget = fixed || noPacing ? SIZE_MAX : pace.takeSends(now);
    std::uint32_t sent = 0;
    if (rate > 0)
      tokens = std::min(tokens + rate / 1000, std::max(1.0, rate / 100));
    while (next < names.size() && outstanding < ceiling) {
      if (inFlight >= room || budget == 0) {
        limited = true;
        break;
      }
      budget--;
      if (rate > 0) {
        if (tokens < 1)
          break;
        tokens -= 1;
      }
      std::uint32_t name = names[next++];
      std::int64_t delay = shape.Query(now, name);
      if (delay >= 0 && jitter > 0) {
        jitterState = mix(jitterState + 0x9e3779b9U);
        delay += static_cast<std::int64_t>(jitterState % static_cast<std::uint32_t>(jitter + 1)) * kMs;
      }
      bool answered = delay >= 0 && delay < timeout;
      std::size_t i = attempts.size();
      attempts.push_back({name, now, answered ? now + delay : -1});
      if (answered)
        replies.push({now + delay, i});
      if (!fixed)
        unlost.push_back(i);
      open.push_back(i);
      inFlight++;
      outstanding++;
      sent++;
    }
    if (!fixed && !noPacing)
      pace.giveBack(budget);
    if (!fixed)
      pace.sent(now, sent);
    r.Sent += sent;
    if (trace && (now - start) % traceEvery == 0)
      std::fprintf(trace, "%8.2f s window %7.1f limit %5zu in flight %5zu outstanding %5zu sent %7" PRIu64
                          " answered %7" PRIu64 " dropped %7" PRIu64 " cuts %3" PRIu64 " wait %3" PRId64 " ms\n",
                   static_cast<double>(now - start) / kSecond, fixed ? 0.0 : pace.window(), room,
                   inFlight, outstanding, r.Sent, r.Answered, shape.Dropped, fixed ? 0 : pace.cuts(),
                   fixed || pace.lossAfter() == INT64_MAX ? -1 : pace.lossAfter() / kMs);
  }
  r.Took = now - start;
  r.Cuts = fixed ? 0 : pace.cuts();
  names = std::move(failed);
  std::sort(names.begin(), names.end());
  return r;
}

struct Row {
  std::string Limit, Workers;
  double FirstRate = 0, FirstErrors = 0, Wall = 0, Overall = 0, PerName = 0;
  int Runs = 0;
  std::uint64_t Dropped = 0, Cuts = 0;
};

Row measure(const std::string &limit, const std::string &workers, std::uint32_t count,
            std::int64_t rtt, std::int64_t timeout, std::int64_t startAt, bool trace) {
  Row row{limit, workers};
  auto shape = makeShape(limit, rtt);
  std::size_t ceiling = 1000;
  bool fixed = workers.rfind("fixed", 0) == 0;
  double rate = 0;
  if (workers.rfind("rate", 0) == 0) {
    fixed = true;
    rate = std::strtod(workers.c_str() + 4, nullptr);
  }
  std::string number = fixed ? workers.substr(rate > 0 ? 4 : 5) : workers;
  if (rate > 0)
    number = "";
  if (!number.empty() && number != "default")
    ceiling = std::strtoul(number.c_str(), nullptr, 10);
  std::vector<std::uint32_t> names(count);
  for (std::uint32_t i = 0; i < count; i++)
    names[i] = i;
  std::int64_t now = startAt, start = now;
  std::uint64_t sent = 0;
  while (!names.empty() && row.Runs < 40) {
    std::size_t asked = names.size();
    if (trace)
      std::fprintf(stderr, "%s, -workers %s, run %d: %zu names\n", limit.c_str(),
                   workers.c_str(), row.Runs + 1, asked);
    RunResult r =
        runOnce(names, *shape, now, ceiling, fixed, rate, timeout, trace ? stderr : nullptr);
    if (row.Runs == 0) {
      row.FirstRate = static_cast<double>(asked) / (static_cast<double>(r.Took) / kSecond);
      row.FirstErrors = 100.0 * static_cast<double>(names.size()) / static_cast<double>(asked);
    }
    row.Cuts += r.Cuts;
    sent += r.Sent;
    row.Runs++;
    now += kRunGap;
  }
  row.Wall = static_cast<double>(now - kRunGap - start) / kSecond;
  row.Overall = static_cast<double>(count - names.size()) / row.Wall;
  row.PerName = static_cast<double>(sent) / count;
  row.Dropped = shape->Dropped;
  return row;
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    std::size_t comma = s.find(',', from);
    if (comma == std::string::npos)
      comma = s.size();
    out.push_back(s.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  std::uint32_t names = 30000;
  std::string limits = "1500,500,bucket@1500/100,bucket@500/50,bucket@5000/100,ban@1500/5,0,"
                       "loss@10,loss@5,slow@30/2500,slow@30/2500/1500";
  std::string workers = "default,fixed";
  long delay = 20, timeoutSeconds = 3, startMs = 123;
  bool trace = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool more = i + 1 < argc;
    if (arg == "--names" && more)
      names = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--limits" && more)
      limits = argv[++i];
    else if (arg == "--workers" && more)
      workers = argv[++i];
    else if (arg == "--delay" && more)
      delay = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--timeout" && more)
      timeoutSeconds = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--no-spread")
      spreadRuns = false;
    else if (arg == "--unpaced")
      noPacing = true;
    else if (arg == "--jitter" && more)
      jitter = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--start" && more)
      startMs = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--trace")
      trace = true;
    else if (arg == "--trace-ms" && more) {
      trace = true;
      traceEvery = std::strtol(argv[++i], nullptr, 10) * kMs;
    }
    else {
      std::fprintf(stderr, "usage: %s [--names N] [--limits L,...] [--workers W,...] [--delay MS] "
                           "[--timeout S] [--jitter MS] [--start MS] [--no-spread] [--unpaced] [--trace | --trace-ms MS]\n",
                   argv[0]);
      return 2;
    }
  }
  if (names == 0 || delay <= 0 || timeoutSeconds <= 0 || jitter < 0) {
    std::fprintf(stderr, "window_sim: --names, --delay and --timeout must be positive, --jitter "
                         "not negative\n");
    return 2;
  }
  for (const std::string &limit : split(limits))
    if (!makeShape(limit, kMs)) {
      std::fprintf(stderr, "window_sim: limit '%s' is not of bench/field/run.sh's syntax\n",
                   limit.c_str());
      return 2;
    }
  std::printf("%" PRIu32 " names, %ld ms round trip (and up to %ld ms more), timeout %ld s, "
              "simulated:\n\n",
              names, delay, jitter, timeoutSeconds);
  std::printf("| limit | -workers | first run: checked/s | first run: errors | runs | wall time | "
              "names/s overall | queries per name | dropped | cuts |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string &limit : split(limits))
    for (const std::string &w : split(workers)) {
      Row r = measure(limit, w, names, delay * kMs, timeoutSeconds * kSecond, startMs * kMs,
                      trace);
      std::printf("| %s | %s | %.0f | %.2f %% | %d | %.1f s | %.0f | %.3f | %" PRIu64 " | %" PRIu64
                  " |\n",
                  r.Limit.c_str(), r.Workers.c_str(), r.FirstRate, r.FirstErrors, r.Runs, r.Wall,
                  r.Overall, r.PerName, r.Dropped, r.Cuts);
      std::fflush(stdout);
    }
  return 0;
}
