// The floor benchmark's io_uring phase: the per-attempt exchange in its
// leanest ring form, with nothing of the engine around it (no pacing, no
// deadline queue, no parsing beyond the ID and RCODE), so that orvane's CPU
// per name over this figure is what the engine itself costs.
//
// Each slot of the window owns one fixed file. An exchange is four
// submissions in a row, socket (straight into the slot's file), connect,
// send, recv; its reply's completion queues the close of that file and the
// slot's next exchange, in one batch with every other completion's. Only
// the recv reports success: socket, connect, send and close complete only
// when they fail.
//
// The steps are not linked: the kernel issues one submission after the
// other, and socket, connect, a UDP send and a close of a fixed file finish
// as they are issued, so each finds the one before it done. Linked, each
// next step waits for a task-work pass of its own: measured side by side
// against Knot (window 1000, medians of 5), 1.2x the CPU per exchange.

#include <cerrno>
#include <cstring>
#include <liburing.h>

#include "bench/dns/floor.h"

namespace floor_bench {
namespace {

enum class Kind : std::uint8_t { Step, Recv, Cancel, Close };

std::uint64_t tag(Kind kind, std::uint32_t slot) {
  return std::uint64_t{static_cast<std::uint8_t>(kind)} << 56 | slot;
}

struct Slot {
  std::uint8_t reply[512];
  const std::vector<std::uint8_t> *query = nullptr;
  int startTick = 0;
  bool busy = false;
  bool stepFailed = false;
  bool cancelled = false;
};

class RingFloor {
public:
  ~RingFloor() {
    if (ready_)
      ::io_uring_queue_exit(&ring_);
  }

  bool init(const Target &to, std::size_t window, std::string &error) {
    to_ = &to;
    slots_.resize(window);
    // Room for five submissions per slot, so a full round of completions is
    // handed back in one system call.
    unsigned entries = 64;
    while (entries < window * 5 && entries < 16384)
      entries *= 2;
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (::io_uring_queue_init_params(entries, &ring_, &params) != 0) {
      params = {};
      if (int rc = ::io_uring_queue_init_params(entries, &ring_, &params); rc != 0)
        return fail(error, "io_uring setup", rc);
    }
    ready_ = true;
    if (int rc = ::io_uring_register_files_sparse(&ring_, static_cast<unsigned>(window)); rc != 0)
      return fail(error, "a file table of " + std::to_string(window) + " sockets", rc);
    // Spares every io_uring_enter the lookup of the ring's own descriptor;
    // optional.
    (void)::io_uring_register_ring_fd(&ring_);
    return true;
  }

  bool run(const Queries &queries, long count, int seconds, Result &r, std::string &error) {
    queries_ = &queries;
    count_ = count;
    seconds_ = seconds;
    ticks = 0;
    Meter meter;
    for (std::uint32_t i = 0; i < slots_.size(); i++)
      if (!start(i))
        break;
    int lastTick = ticks;
    while (inFlight_ > 0) {
      // Wake for an eighth of what is in flight: a wake-up costs more than
      // a completion (waking for each one measured 1.1x the CPU). An exchange whose reply was lost holds the wait until
      // the next tick cancels it.
      auto want = static_cast<unsigned>(inFlight_ / 8);
      int rc = ::io_uring_submit_and_wait(&ring_, want > 0 ? want : 1);
      if (rc < 0 && rc != -EINTR && rc != -ETIME && rc != -EAGAIN && rc != -EBUSY)
        return fail(error, "waiting", rc);
      unsigned head, seen = 0;
      io_uring_cqe *cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        seen++;
        complete(cqe->user_data, cqe->res);
      }
      ::io_uring_cq_advance(&ring_, seen);
      if (ticks != lastTick) {
        lastTick = ticks;
        cancelStale();
      }
      if (broken_)
        return fail(error, "submitting", -EIO);
    }
    r.exchanges = started_;
    r.failed = failed_;
    r.cpuUs = meter.cpuUs(started_);
    r.wallUs = meter.wallUs(started_);
    return true;
  }

private:
  static bool fail(std::string &error, const std::string &what, int rc) {
    error = what + ": " + std::strerror(-rc);
    return false;
  }

  // The slot's next exchange, unless the count or the time is used up.
  bool start(std::uint32_t slot) {
    if (started_ >= count_ || ticks >= seconds_ || !reserve(4))
      return false;
    Slot &s = slots_[slot];
    s.query = &(*queries_)[static_cast<std::size_t>(started_) % queries_->size()];
    s.busy = true;
    s.stepFailed = s.cancelled = false;
    s.startTick = ticks;
    started_++;
    inFlight_++;
    auto fd = static_cast<int>(slot);
    io_uring_sqe *sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_socket_direct(sqe, to_->address.ss_family, SOCK_DGRAM, 0, slot, 0);
    quiet(sqe, Kind::Step, slot);
    sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_connect(sqe, fd, reinterpret_cast<const sockaddr *>(&to_->address),
                            to_->length);
    quiet(sqe, Kind::Step, slot);
    sqe->flags |= IOSQE_FIXED_FILE;
    sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_send(sqe, fd, s.query->data(), s.query->size(), MSG_NOSIGNAL);
    quiet(sqe, Kind::Step, slot);
    sqe->flags |= IOSQE_FIXED_FILE;
    sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_recv(sqe, fd, s.reply, sizeof s.reply, 0);
    // As orvane's read: wait for the reply before the first try.
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Recv, slot));
    sqe->flags |= IOSQE_FIXED_FILE;
    return true;
  }

  static void quiet(io_uring_sqe *sqe, Kind kind, std::uint32_t slot) {
    ::io_uring_sqe_set_data64(sqe, tag(kind, slot));
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  void complete(std::uint64_t data, int res) {
    auto kind = static_cast<Kind>(data >> 56);
    auto slot = static_cast<std::uint32_t>(data);
    Slot &s = slots_[slot];
    if (kind == Kind::Step && s.busy && !s.stepFailed) {
      // A socket, connect or send that failed: the recv may wait on a
      // socket that will never hear back.
      s.stepFailed = true;
      cancel(slot);
    }
    if (kind != Kind::Recv)
      return; // a cancel that found nothing, or a close of an empty file
    bool ok = !s.stepFailed && res > 0 && answers(s.reply, res, *s.query);
    failed_ += ok ? 0 : 1;
    s.busy = false;
    inFlight_--;
    if (!reserve(1))
      return;
    io_uring_sqe *sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_close_direct(sqe, slot);
    quiet(sqe, Kind::Close, slot);
    start(slot);
  }

  void cancel(std::uint32_t slot) {
    Slot &s = slots_[slot];
    if (s.cancelled || !reserve(1))
      return;
    s.cancelled = true;
    io_uring_sqe *sqe = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_cancel_fd(sqe, static_cast<int>(slot),
                              IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_FD_FIXED);
    quiet(sqe, Kind::Cancel, slot);
  }

  // Once a second: exchanges begun one to two seconds ago and still
  // unanswered lost their query or reply.
  void cancelStale() {
    for (std::uint32_t i = 0; i < slots_.size(); i++)
      if (slots_[i].busy && ticks - slots_[i].startTick >= 2)
        cancel(i);
  }

  // Makes room for `needed` submissions, handing the queue to the kernel
  // early when it is full.
  bool reserve(unsigned needed) {
    while (!broken_ && ::io_uring_sq_space_left(&ring_) < needed) {
      int rc = ::io_uring_submit(&ring_);
      if (rc == -EINTR)
        continue;
      if (rc <= 0)
        broken_ = true;
    }
    return !broken_;
  }

  io_uring ring_{};
  bool ready_ = false;
  bool broken_ = false;
  const Target *to_ = nullptr;
  const Queries *queries_ = nullptr;
  std::vector<Slot> slots_;
  long count_ = 0, started_ = 0, failed_ = 0;
  int seconds_ = 0;
  std::size_t inFlight_ = 0;
};

} // namespace

bool ringExchange(const Target &to, const Queries &queries, long count, std::size_t window,
                  int seconds, Result &result, std::string &error) {
  RingFloor ring;
  if (!ring.init(to, window, error))
    return false;
  return ring.run(queries, count, seconds, result, error);
}

} // namespace floor_bench
