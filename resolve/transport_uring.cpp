// The io_uring transport. Each attempt is one linked chain of submissions:
// socket -> connect -> send -> recv, with the recv bounded by a linked
// timeout at the attempt's absolute deadline. Sockets are direct
// descriptors (slot i uses fixed file i), so they never enter the process's
// file table, and the steps of hundreds of attempts go to the kernel in one
// system call.

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <liburing.h>
#include <poll.h>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "resolve/transport.h"

namespace orvane {
namespace {

constexpr std::int64_t kBatchWaitNs = 500'000; // 0.5 ms

// user_data: kind (8 bits) | generation (24 bits) | slot (32 bits).
enum class Kind : std::uint8_t { Step, Recv, Timeout, Close, Watch };

std::uint64_t tag(Kind kind, std::uint32_t generation, std::uint32_t slot) {
  return std::uint64_t{static_cast<std::uint8_t>(kind)} << 56 |
         std::uint64_t{generation & 0xFFFFFF} << 32 | slot;
}

class UringTransport final : public Transport {
public:
  explicit UringTransport(std::uint32_t slots) : slots_(slots) {}

  ~UringTransport() override {
    if (ready_)
      ::io_uring_queue_exit(&ring_);
  }

  // False, with `error` set, when the system offers no io_uring this
  // transport can use.
  bool init(std::string &error) {
    std::uint32_t slots = static_cast<std::uint32_t>(slots_.size());
    // Room for a full chain from most slots at once; a full queue is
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
    io_uring_probe *probe = ::io_uring_get_probe_ring(&ring_);
    bool supported = probe != nullptr;
    for (int op : {IORING_OP_SOCKET, IORING_OP_CONNECT, IORING_OP_SEND, IORING_OP_RECV,
                   IORING_OP_LINK_TIMEOUT, IORING_OP_CLOSE, IORING_OP_POLL_ADD})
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
    return true;
  }

  bool start(std::uint32_t slot, const sockaddr_storage &address, socklen_t length,
             std::span<const std::uint8_t> query, std::int64_t deadlineNs) override {
    // The whole chain or nothing: a chain split across a full queue would
    // run its first steps unlinked from the rest.
    if (!reserve(5))
      return false;
    Slot &s = slots_[slot];
    s.generation++;
    s.open = true;
    openSlots_++;
    s.address = address;
    s.deadline.tv_sec = deadlineNs / 1'000'000'000;
    s.deadline.tv_nsec = deadlineNs % 1'000'000'000;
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
    if (reserve(2))
      queueRecv(slot);
  }

  void close(std::uint32_t slot) override {
    Slot &s = slots_[slot];
    s.generation++;
    if (!s.open)
      return;
    s.open = false;
    openSlots_--;
    // Not reserved: broken, so no later chain uses this file slot; the ring
    // closes what it still holds when it goes.
    if (!reserve(1))
      return;
    io_uring_sqe *sqe = nextSqe();
    // Runs before any later submission for this slot, so the next attempt's
    // socket lands in an empty file slot. Fails harmlessly (EBADF) when the
    // chain broke before the socket existed.
    ::io_uring_prep_close_direct(sqe, slot);
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Close, s.generation, slot));
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  bool isUring() const override { return true; }
  bool broken() const override { return broken_; }

  bool wait(std::int64_t wakeAtNs, int watchFd, TransportEvents &events) override {
    if (broken_)
      return false;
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
    // last wait found fewer, block for just one (silent resolvers).
    unsigned want = 1;
    std::int64_t limit = wakeAtNs;
    if (lastCount_ >= 2 && openSlots_ >= 32) {
      want = std::min(openSlots_ / 8, 128u);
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

    for (std::size_t i = 0; i < count; i++) {
      auto [data, res] = completions_[i];
      auto kind = static_cast<Kind>(data >> 56);
      if (kind == Kind::Watch) {
        watchArmed_ = false;
        events.readable(watchFd);
        continue;
      }
      if (kind != Kind::Recv)
        continue; // a broken chain's step or timeout: its recv tells the outcome
      auto slot = static_cast<std::uint32_t>(data);
      Slot &s = slots_[slot];
      if ((s.generation & 0xFFFFFF) != ((data >> 32) & 0xFFFFFF) || !s.open)
        continue; // from an attempt that already ended
      if (res < 0) {
        // Deadline passed (the linked timeout cancelled the read), ICMP
        // error, or an earlier step of the chain failed.
        close(slot);
        events.failed(slot);
        continue;
      }
      events.datagram(slot, std::span(s.buffer.data(), static_cast<std::size_t>(res)));
    }
    return true;
  }

private:
  struct Slot {
    sockaddr_storage address{};   // read by the connect step
    __kernel_timespec deadline{}; // read by the linked timeouts
    std::array<std::uint8_t, 512> buffer{};
    std::uint32_t generation = 0;
    bool open = false;
  };

  void step(io_uring_sqe *sqe, const Slot &s, std::uint32_t slot) {
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Step, s.generation, slot));
    sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  }

  void queueRecv(std::uint32_t slot) {
    Slot &s = slots_[slot];
    io_uring_sqe *sqe = nextSqe();
    ::io_uring_prep_recv(sqe, static_cast<int>(slot), s.buffer.data(), s.buffer.size(), 0);
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Recv, s.generation, slot));
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
    sqe = nextSqe();
    // The deadline is absolute: reads after a dropped datagram keep it.
    ::io_uring_prep_link_timeout(sqe, &s.deadline, IORING_TIMEOUT_ABS);
    ::io_uring_sqe_set_data64(sqe, tag(Kind::Timeout, s.generation, slot));
  }

  // Makes room for `needed` more submissions. A full queue is usual under
  // load (many attempts start between two waits): it is submitted at once
  // and the steps go on. A submission the kernel refuses (anything but
  // EINTR: no memory for requests, a ring in trouble) leaves no room, and
  // then no good choice is left for the attempt at hand: a step dropped from
  // its chain loses its reply or its deadline, and failing the attempt would
  // file a local fault as the resolver's, for every name that follows, and
  // trip the rate-limit watch. So the transport turns broken() and the
  // event loop ends as a failure: the batch run saves what was found and
  // exits with status 2.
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

  // Only after reserve(): this thread is the ring's one issuer and the
  // kernel does not poll the queue, so reserved entries stay free until
  // taken here.
  io_uring_sqe *nextSqe() {
    io_uring_sqe *sqe = ::io_uring_get_sqe(&ring_);
    assert(sqe != nullptr);
    return sqe;
  }

  std::vector<Slot> slots_;
  io_uring ring_{};
  bool ready_ = false;
  bool broken_ = false; // a submission was refused; see reserve()
  bool watchArmed_ = false;
  unsigned openSlots_ = 0;    // attempts under way
  std::size_t lastCount_ = 0; // completions the last wait returned
  std::array<std::pair<std::uint64_t, std::int32_t>, 2048> completions_{};
};

} // namespace

std::unique_ptr<Transport> makeUringTransport(std::uint32_t slots, std::string &error) {
  auto t = std::make_unique<UringTransport>(slots);
  if (!t->init(error))
    return nullptr;
  return t;
}

} // namespace orvane
