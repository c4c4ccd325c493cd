#include "framework/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korvo::fw {

struct ThreadPool::Shared {
  std::mutex lock;
  std::condition_variable wake, drained;
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 1, threads = 0, idle = 0;
  bool stopping = false;

  void worker() {
    std::unique_lock g(lock);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle;
        const bool woken = wake.wait_for(g, std::chrono::seconds(30), [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woken) break;  // idle for a while: let the thread go
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      g.unlock();
      task();
      g.lock();
    }
    --threads;
    drained.notify_all();
  }
};

ThreadPool::ThreadPool(std::size_t max_threads) : shared_(new Shared) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

ThreadPool::~ThreadPool() {
  {
    std::unique_lock g(shared_->lock);
    shared_->stopping = true;
    shared_->wake.notify_all();
    shared_->drained.wait(g, [&] { return shared_->threads == 0; });
  }
  delete shared_;
}

void ThreadPool::spawn(std::function<void()> task) {
  std::lock_guard g(shared_->lock);
  shared_->queue.push_back(std::move(task));
  if (shared_->idle > 0) shared_->wake.notify_one();
  // An idle worker that was woken stays counted as idle until it takes its task, so compare the
  // waiting tasks with the idle workers: each task beyond them needs a thread of its own.
  if (shared_->queue.size() <= shared_->idle || shared_->threads >= shared_->max_threads) return;
  ++shared_->threads;
  std::thread([s = shared_] { s->worker(); }).detach();
}

namespace {
// Process-wide pools; never destroyed, so tasks still running at exit are not waited for.
ThreadPool& small_pool() {
  static auto* p = new ThreadPool(std::max(2u, std::thread::hardware_concurrency()));
  return *p;
}
ThreadPool& blocking_pool() {
  static auto* p = new ThreadPool(64);
  return *p;
}
}  // namespace

void spawn_task(std::function<void()> task) { small_pool().spawn(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking_pool().spawn(std::move(task)); }

}  // namespace korvo::fw
