/*
 * Runs a function on a detached pthread with a chosen stack size. The function moves to the heap,
 * and run_body takes ownership and frees it after it returns.
 */
#include "common/threads.h"

#include <pthread.h>

#include <memory>

namespace korvo {
namespace {

void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

bool start_detached_thread(std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, stack_size);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, run_body, owned.get()) == 0;
  pthread_attr_destroy(&attr);
  // Released only once the thread exists; otherwise the unique_ptr frees the body.
  if (started) (void)owned.release();
  return started;
}

}  // namespace korvo
