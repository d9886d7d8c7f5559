// The io_uring transport. Each attempt is four submissions in a row:
// socket, connect, send, recv. Sockets are direct descriptors (slot i uses
// fixed file i), so they never enter the process's file table, and the
// steps of hundreds of attempts go to the kernel in one system call.
//
// The steps are not linked. The kernel issues submissions in order, and
// socket, connect and a UDP send finish at once when issued, so each step
// finds the one before it done; a link would instead hand every next step
// to a later task-work pass. A step that fails anyway (a send on a full
// buffer only waits) reports it, and the attempt is cancelled and failed
// then, as a broken link chain would have done.
//
// Deadlines live in a FIFO queue here, not in the kernel: nearly every
// attempt ends with its reply, and a kernel timer per attempt would be armed
// and cancelled for nothing. Only an attempt still open at its deadline, or
// one whose step failed, costs a cancel request.

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <liburing.h>
#include <poll.h>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "resolve/deadline_queue.h"
#include "resolve/transport.h"

namespace orvane {
namespace {

constexpr std::int64_t kBatchWaitNs = 500'000; // 0.5 ms

// user_data: kind (8 bits) | generation (24 bits) | slot (32 bits).
enum class Kind : std::uint8_t { Step, Recv, Cancel, Close, Watch };

std::uint64_t tag(Kind kind, std::uint32_t generation, std::uint32_t slot) {
  return std::uint64_t{static_cast<std::uint8_t>(kind)} << 56 |
         std::uint64_t{generation & 0xFFFFFF} << 32 | slot;
}

class UringTransport final : public Transport {
public:
  explicit UringTransport(std::uint32_t slots) : slots_(slots), deadlines_(slots) {}

  ~UringTransport() override {
    if (ready_)
      ::io_uring_queue_exit(&ring_);
  }

  // False, with `error` set, when the system offers no io_uring this
  // transport can use.
  bool init(std::string &error) {
    std::uint32_t slots = static_cast<std::uint32_t>(slots_.size());
    // Room for the steps of most slots at once; a full queue is
    // submitted early, so this only sets how much one system call carries.
    unsigned entries = 256;
    while (entries < 4096 && entries < slots * 5)
      entries *= 2;
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (::io_uring_queue_init_params(entries, &ring_, &params) != 0) {
      params = {};
      if (int rc = ::io_uring_queue_init_params(entries, &ring_, &params); rc != 0) {
        error = "io_uring: " + errorText(-rc);
        return false;
      }
    }
    ready_ = true;
    // Each slot's attempt has at most a handful of completions out at once.
    setAside_.reserve(std::size_t{slots} * 6 + 64);
    io_uring_probe *probe = ::io_uring_get_probe_ring(&ring_);
    bool supported = probe != nullptr;
    for (int op : {IORING_OP_SOCKET, IORING_OP_CONNECT, IORING_OP_SEND, IORING_OP_RECV,
                   IORING_OP_ASYNC_CANCEL, IORING_OP_CLOSE, IORING_OP_POLL_ADD})
      supported = supported && ::io_uring_opcode_supported(probe, op);
    if (probe)
      ::io_uring_free_probe(probe);
    if (!supported || !(params.features & IORING_FEAT_NODROP)) {
      error = "io_uring: the kernel lacks operations this tool needs";
      return false;
    }
    // The table may hold no more files than the open-file limit allows.
    if (int rc = ::io_uring_register_files_sparse(&ring_, slots); rc != 0) {
      error =
          "io_uring: a file table of " + std::to_string(slots) + " sockets: " + errorText(-rc);
      return false;
    }
    if (!cancelsByFixedFile()) {
      error = "io_uring: the kernel cannot cancel by file (Linux 6.0 can)";
      return false;
    }
    return true;
  }

  bool start(std::uint32_t slot, const sockaddr_storage &address, socklen_t length,
             std::span<const std::uint8_t> query, std::int64_t deadlineNs) override {
    // All four steps or none: steps split across a full queue would reach
    // the kernel in two system calls, and the later ones could find the
    // earlier ones not yet done.
    if (!reserve(4))
      return false;
    Slot &s = slots_[slot];
    s.generation++;
    s.open = true;
    openSlots_++;
    s.address = address;
    deadlines_.push(slot, deadlineNs);
    io_uring_sqe *sqe = nextSqe();
    ::io_uring_prep_socket_direct(sqe, address.ss_family, SOCK_DGRAM, 0, slot, 0);
    step(sqe, s, slot);
    sqe = nextSqe();
    ::io_uring_prep_connect(sqe, static_cast<int>(slot), reinterpret_cast<sockaddr *>(&s.address),
                            length);
    step(sqe, s, slot);
    sqe->flags |= IOSQE_FIXED_FILE;
    sqe = nextSqe();
    ::io_uring_prep_send(sqe, static_cast<int>(slot), query.data(), query.size(), MSG_NOSIGNAL);
    step(sqe, s, slot);
    sqe->flags |= IOSQE_FIXED_FILE;
    queueRecv(slot);
    return true;
  }

  void readMore(std::uint32_t slot) override {
    // Not reserved: broken, and the loop ends at the next wait.
    if (reserve(1))
      queueRecv(slot);
  }

  void close(std::uint32_t slot) override {
    Slot &s = slots_[slot];
    s.generation++;
    if (!s.open)
      return;
    s.open = false;
    openSlots_--;
    deadlines_.remove(slot);
    // Not reserved: broken, so no later attempt uses this file slot; the
    // ring closes what it still holds when it goes.
    if (!reserve(1))
      return;
    io_uring_sqe *sqe = nextSqe();
    // Runs before any later submission for this slot, so the next attempt's
    // socket lands in an empty file slot. Fails harmlessly (EBADF) when the
    // socket step failed.
    ::io_uring_prep_close_direct(sqe, slot);
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Close, s.generation, slot));
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  bool isUring() const override { return true; }
  bool broken() const override { return broken_; }

  bool wait(std::int64_t wakeAtNs, int watchFd, TransportEvents &events) override {
    if (broken_)
      return false;
    // Completions a refused submission set aside come first, without a
    // wait: they are older than any still in the ring. Handling them may
    // set more aside, within the capacity, so none moves.
    if (!setAside_.empty()) {
      for (std::size_t i = 0; i < setAside_.size(); i++)
        handle(setAside_[i].first, setAside_[i].second, watchFd, events);
      setAside_.clear();
      expire(events);
      return !broken_;
    }
    if (watchFd >= 0 && !watchArmed_) {
      if (!reserve(1))
        return false;
      io_uring_sqe *sqe = nextSqe();
      ::io_uring_prep_poll_add(sqe, watchFd, POLLIN);
      ::io_uring_sqe_set_data64(sqe, tag(Kind::Watch, 0, 0));
      watchArmed_ = true;
    }
    // While replies stream in, wake for a handful of them at a time rather
    // than for each one: a wake-up costs more than the completion. The
    // short cap keeps the added latency far below any round trip; when the
    // last wait found fewer, block for just one (silent resolvers). The
    // batch stays a small share of the window: the names it holds back wait
    // with it, and their slots stay empty meanwhile.
    unsigned want = 1;
    std::int64_t limit = wakeAtNs;
    if (!deadlines_.empty() && (limit < 0 || deadlines_.frontDeadline() < limit))
      limit = deadlines_.frontDeadline();
    if (lastCount_ >= 2 && openSlots_ >= 32) {
      want = std::min(openSlots_ / 16, 64u);
      std::int64_t batchEnd = monotonicNs() + kBatchWaitNs;
      if (limit < 0 || batchEnd < limit)
        limit = batchEnd;
    }
    io_uring_cqe *cqe = nullptr;
    int rc;
    if (limit >= 0) {
      std::int64_t left = limit - monotonicNs();
      if (left < 0)
        left = 0;
      __kernel_timespec ts{left / 1'000'000'000, left % 1'000'000'000};
      rc = ::io_uring_submit_and_wait_timeout(&ring_, &cqe, want, &ts, nullptr);
    } else {
      rc = ::io_uring_submit_and_wait(&ring_, 1);
    }
    if (rc < 0 && rc != -ETIME && rc != -EINTR && rc != -EBUSY && rc != -EAGAIN)
      return false;

    // Copy the completions out first: handling one may queue submissions.
    std::size_t count = 0;
    unsigned head;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (count == completions_.size())
        break;
      completions_[count++] = {cqe->user_data, cqe->res};
    }
    ::io_uring_cq_advance(&ring_, static_cast<unsigned>(count));
    lastCount_ = count;

    for (std::size_t i = 0; i < count; i++)
      handle(completions_[i].first, completions_[i].second, watchFd, events);
    expire(events);
    return true;
  }

private:
  // Refused submissions tried again before the transport gives up, and the
  // pause before each: about a second in all.
  static constexpr unsigned kMostRefusals = 1000;
  static constexpr long kRefusalPauseNs = 1'000'000;

  // One completion: the step, read or watch it ends, as `data` tags it.
  void handle(std::uint64_t data, std::int32_t res, int watchFd, TransportEvents &events) {
    auto kind = static_cast<Kind>(data >> 56);
    if (kind == Kind::Watch) {
      watchArmed_ = false;
      events.readable(watchFd);
      return;
    }
    if (kind != Kind::Recv && kind != Kind::Step)
      return; // a failed cancel or close: nothing left to act on
    auto slot = static_cast<std::uint32_t>(data);
    Slot &s = slots_[slot];
    if ((s.generation & 0xFFFFFF) != ((data >> 32) & 0xFFFFFF) || !s.open)
      return; // from an attempt that already ended
    if (kind == Kind::Step) {
      // Only failed steps complete. The read may be waiting on a socket
      // that was never connected, or on no socket at all.
      abort(slot);
      events.failed(slot, AttemptFailure::Local);
      return;
    }
    if (res < 0) {
      // An ICMP error, or the read found no socket.
      close(slot);
      events.failed(slot, unreachable(-res) ? AttemptFailure::Unreachable : AttemptFailure::Local);
      return;
    }
    events.datagram(slot, std::span(s.buffer.data(), static_cast<std::size_t>(res)));
  }

  struct Slot {
    sockaddr_storage address{}; // read by the connect step
    std::array<std::uint8_t, 512> buffer{};
    std::uint32_t generation = 0;
    bool open = false;
  };

  // Steps complete only when they fail.
  void step(io_uring_sqe *sqe, const Slot &s, std::uint32_t slot) {
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Step, s.generation, slot));
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  // Reads after a dropped datagram keep the attempt's place in deadlines_.
  // The read waits for the socket to turn readable before it tries: issued
  // right behind its query, a first try could only find the socket empty,
  // and that try and its failure cost a tenth of the attempt's CPU
  // (measured side by side against Knot and Unbound). A reply already
  // there turns the wait ready at once.
  void queueRecv(std::uint32_t slot) {
    Slot &s = slots_[slot];
    io_uring_sqe *sqe = nextSqe();
    ::io_uring_prep_recv(sqe, static_cast<int>(slot), s.buffer.data(), s.buffer.size(), 0);
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Recv, s.generation, slot));
    sqe->flags |= IOSQE_FIXED_FILE;
  }

  void expire(TransportEvents &events) {
    std::int64_t now = monotonicNs();
    while (!deadlines_.empty() && deadlines_.frontDeadline() <= now) {
      std::uint32_t slot = deadlines_.front();
      abort(slot);
      events.failed(slot, AttemptFailure::Timeout);
    }
  }

  // Ends the slot's attempt while a step may still wait. The cancel goes by
  // the slot's file, so it finds whatever still waits (the read, rarely a
  // send on a full buffer); the close after it empties the file slot for
  // the next attempt. Their completions carry the old generation and are
  // ignored.
  void abort(std::uint32_t slot) {
    // Not reserved: broken; close() then only marks the slot ended.
    if (!reserve(2)) {
      close(slot);
      return;
    }
    io_uring_sqe *sqe = nextSqe();
    ::io_uring_prep_cancel_fd(sqe, static_cast<int>(slot),
                              IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_FD_FIXED);
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Cancel, slots_[slot].generation, slot));
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    close(slot);
  }

  // Cancelling by fixed file came with Linux 6.0; older kernels reject the
  // flag as invalid, and the engine then takes the epoll transport. The
  // probe's file slot is empty, so a kernel that knows the flag answers
  // EBADF (or ENOENT).
  bool cancelsByFixedFile() {
    io_uring_sqe *sqe = ::io_uring_get_sqe(&ring_);
    if (sqe == nullptr)
      return false;
    ::io_uring_prep_cancel_fd(sqe, 0, IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_FD_FIXED);
    io_uring_cqe *cqe = nullptr;
    if (::io_uring_submit_and_wait(&ring_, 1) < 1 || ::io_uring_wait_cqe(&ring_, &cqe) != 0)
      return false;
    int res = cqe->res;
    ::io_uring_cqe_seen(&ring_, cqe);
    return res != -EINVAL;
  }

  // Makes room for `needed` more submissions. A full queue is usual under
  // load (many attempts start between two waits): it is submitted at once
  // and the steps go on. Two refusals pass, as wait() finds too: EBUSY
  // (completions wait that the completion queue has no room for) and
  // EAGAIN (the kernel had no memory for requests at that instant); the
  // completions are set aside for the next wait() and, after a pause, the
  // queue is submitted again, a bounded number of times. A submission the
  // kernel keeps refusing leaves no room, and then no good choice is left
  // for the attempt at hand: a step dropped loses its reply or its socket,
  // and failing the attempt would file a local fault as the resolver's,
  // for every name that follows, and trip the rate-limit watch. So the
  // transport turns broken() and the event loop ends as a failure: the
  // batch run saves what was found and exits with status 2.
  bool reserve(unsigned needed) {
    unsigned refusals = 0;
    while (!broken_ && ::io_uring_sq_space_left(&ring_) < needed) {
      int rc = ::io_uring_submit(&ring_);
      if (rc > 0 || rc == -EINTR)
        continue;
      if ((rc == -EBUSY || rc == -EAGAIN) && refusals < kMostRefusals) {
        refusals++;
        setAsideCompletions();
        timespec pause{0, kRefusalPauseNs};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      broken_ = true;
    }
    return !broken_;
  }

  // Moves the completions waiting in the ring, and those the kernel holds
  // back for want of room, to setAside_, as far as it has room; wait()
  // handles them first.
  void setAsideCompletions() {
    for (int round = 0; round < 2; round++) {
      io_uring_cqe *cqe = nullptr;
      unsigned head;
      unsigned count = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        if (setAside_.size() == setAside_.capacity())
          break;
        setAside_.emplace_back(cqe->user_data, cqe->res);
        count++;
      }
      ::io_uring_cq_advance(&ring_, count);
      if (round == 0)
        ::io_uring_get_events(&ring_); // brings in what overflowed, now there is room
    }
  }

  // Only after reserve(): this thread is the ring's one issuer and the
  // kernel does not poll the queue, so reserved entries stay free until
  // taken here.
  io_uring_sqe *nextSqe() {
    io_uring_sqe *sqe = ::io_uring_get_sqe(&ring_);
    assert(sqe != nullptr);
    return sqe;
  }

  std::vector<Slot> slots_;
  DeadlineQueue deadlines_; // every open attempt's deadline
  io_uring ring_{};
  bool ready_ = false;
  bool broken_ = false; // a submission was refused; see reserve()
  bool watchArmed_ = false;
  unsigned openSlots_ = 0;    // attempts under way
  std::size_t lastCount_ = 0; // completions the last wait returned
  std::array<std::pair<std::uint64_t, std::int32_t>, 2048> completions_{};
  // Taken out of the ring by a refused submission, for the next wait();
  // its capacity is fixed at init, so setting aside never allocates.
  std::vector<std::pair<std::uint64_t, std::int32_t>> setAside_;
};

} // namespace

std::unique_ptr<Transport> makeUringTransport(std::uint32_t slots, std::string &error) {
  auto t = std::make_unique<UringTransport>(slots);
  if (!t->init(error))
    return nullptr;
  return t;
}

} // namespace orvane
