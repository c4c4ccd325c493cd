// The task runtime: a small pool for short asynchronous bodies and a larger pool for work that
// blocks (files, sockets, child processes). Tasks start in the order they were spawned.
#pragma once

#include <cstddef>
#include <functional>

namespace korvo::fw {

void spawn_task(std::function<void()> task);
void spawn_blocking(std::function<void()> task);

// A pool that starts threads on demand up to `max_threads` and lets idle ones end after a while.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();  // waits for queued tasks to finish
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Shared;
  Shared* shared_;
};

}  // namespace korvo::fw
