// The one lock a decision check holds while it asks the user, so that at most one check is open at a
// time. It is a flag taken without waiting: a second check fails at once instead of queueing behind
// the first, and the panel only looks at it to stay open while a check is open.
#pragma once

#include <atomic>
#include <optional>

namespace korvo {

class CheckLock {
 public:
  // Holds the lock until it goes.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class CheckLock;
    explicit Guard(CheckLock* lock) : lock_(lock) {}
    CheckLock* lock_;
  };

  CheckLock() = default;
  CheckLock(const CheckLock&) = delete;
  CheckLock& operator=(const CheckLock&) = delete;

  // The lock when it is free; nothing when a check holds it. Never fails while the lock is free.
  std::optional<Guard> try_take();
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};

// The process-wide lock shared by the decision checks, turning confirmation off and the panel.
CheckLock& decision_check_lock();

}  // namespace korvo
