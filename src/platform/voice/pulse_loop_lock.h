// libpulse's threaded loop lock held for a scope: the loop's callbacks run with it held, so every
// call into a context or stream from another thread takes it first.
#pragma once

#include <pulse/thread-mainloop.h>

namespace korvo::platform {

class PulseLoopLock {
 public:
  explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLoopLock(const PulseLoopLock&) = delete;
  PulseLoopLock& operator=(const PulseLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace korvo::platform
