#include "decisions/check_lock.h"

namespace korvo {

CheckLock::Guard::~Guard() {
  if (lock_) lock_->held_.store(false, std::memory_order_release);
}

std::optional<CheckLock::Guard> CheckLock::try_take() {
  // An exchange, not a weak compare-exchange: it cannot fail while the flag is clear.
  if (held_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  return Guard(this);
}

CheckLock& decision_check_lock() {
  static auto* lock = new CheckLock;  // never destroyed: a thread may hold it while the process exits
  return *lock;
}

}  // namespace korvo
