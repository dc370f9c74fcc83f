#pragma once

// Synchronisation between tasks: Notify, a FIFO counting Semaphore, a FIFO Mutex and a fair
// RwLock. All are safe to use from any thread and any task; waits are cancellable (an aborted
// waiter leaves the queue and gives back anything it had been handed: permits return to the
// semaphore, a lock goes to the next waiter, a `notify_one` wake-up to the next waiter or back
// into the stored permit). The primitives own no tasks; a parked waiter is kept by its entry in
// the primitive's queue, which may outlive the runtime (see Shutdown in runtime.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/runtime.h"
#include "rt/wait.h"

namespace zembrix_sdk::rt {

// The other side is gone or the primitive was closed.
struct Closed {};

// Wakes tasks waiting for an event. `notify_one` wakes the longest waiter, or stores one
// permit for the next `notified()` when nobody waits; `notify_waiters` wakes every current
// waiter and stores nothing.
class Notify {
 public:
  Notify() : core_(std::make_shared<Core>()) {}

  Task<void> notified();
  void notify_one();
  void notify_waiters();
  // Tasks waiting right now.
  std::size_t waiting() const;

 private:
  struct Core {
    mutable std::mutex mu;
    bool permit = false;
    detail::WaitList<bool> waiters;  // value: woken by notify_one (true) or notify_waiters (false)
  };
  std::shared_ptr<Core> core_;
};

// A counting semaphore. Acquisition is first come, first served: a waiter for n permits holds
// back later waiters until it has them. Closing fails current and future acquisitions.
class Semaphore {
  struct Core;

 public:
  // Returns its permits to the semaphore when destroyed (unless forgotten).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : core_(std::move(o.core_)), count_(std::exchange(o.count_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        core_ = std::move(o.core_);
        count_ = std::exchange(o.count_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    // Keeps the permits out of the semaphore for good.
    void forget() { count_ = 0; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<Core> core, std::size_t n) : core_(std::move(core)), count_(n) {}
    void release();
    std::shared_ptr<Core> core_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits) : core_(std::make_shared<Core>()) { core_->permits = permits; }

  Task<std::expected<Permit, Closed>> acquire(std::size_t n = 1);
  // Takes n permits when they are free and nobody queues ahead.
  std::optional<Permit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Tasks queued for permits right now.
  std::size_t queued() const;
  void close();
  bool is_closed() const;

 private:
  enum class Grant : std::uint8_t { none, granted, closed };
  struct Core {
    mutable std::mutex mu;
    std::size_t permits = 0;
    bool closed = false;
    detail::WaitList<Grant> waiters;  // key: permits wanted

    // Hands free permits to the queue head(s); returns the waiters to wake. Requires `mu`.
    std::vector<detail::WaitList<Grant>::OpPtr> grant_locked();
    void release(std::size_t n);
  };
  std::shared_ptr<Core> core_;
};

// A FIFO mutual-exclusion lock for tasks (never blocks a thread).
class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return permit_.count() > 0; }
    void unlock() { permit_ = Semaphore::Permit(); }

   private:
    friend class Mutex;
    explicit Guard(Semaphore::Permit p) : permit_(std::move(p)) {}
    Semaphore::Permit permit_;
  };

  Mutex() : sem_(1) {}
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // Tasks queued for the lock right now.
  std::size_t queued() const { return sem_.queued(); }

 private:
  Semaphore sem_;
};

// A fair read-write lock: readers share it, a writer holds it alone, and a queued writer holds
// back readers that come after it (no writer starvation).
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    void unlock() { permit_ = Semaphore::Permit(); }

   private:
    friend class RwLock;
    explicit ReadGuard(Semaphore::Permit p) : permit_(std::move(p)) {}
    Semaphore::Permit permit_;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    void unlock() { permit_ = Semaphore::Permit(); }

   private:
    friend class RwLock;
    explicit WriteGuard(Semaphore::Permit p) : permit_(std::move(p)) {}
    Semaphore::Permit permit_;
  };

  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock() : sem_(kMaxReaders) {}
  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Tasks queued for the lock right now.
  std::size_t queued() const { return sem_.queued(); }

 private:
  Semaphore sem_;
};

}  // namespace zembrix_sdk::rt
