/*
 * A mutex-guarded deque carries push-to-talk requests in arrival order from any thread to the
 * single voice worker: push wakes one waiter after releasing the lock, try_pop gives nothing when
 * empty, and wait_pop blocks until a request arrives.
 */
#include "voice/requests.h"

namespace korvo {

void VoiceQueue::push(VoiceRequest request) {
  {
    std::lock_guard hold(lock_);
    requests_.push_back(std::move(request));
  }
  wake_.notify_one();
}

std::optional<VoiceRequest> VoiceQueue::try_pop() {
  std::lock_guard hold(lock_);
  if (requests_.empty()) return std::nullopt;
  VoiceRequest next = std::move(requests_.front());
  requests_.pop_front();
  return next;
}

VoiceRequest VoiceQueue::wait_pop() {
  std::unique_lock hold(lock_);
  wake_.wait(hold, [this] { return !requests_.empty(); });
  VoiceRequest next = std::move(requests_.front());
  requests_.pop_front();
  return next;
}

}  // namespace korvo
