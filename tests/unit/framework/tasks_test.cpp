#include "framework/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace korvo::fw {
namespace {

// threads: Tasks
TEST(Tasks, PoolRunsEveryTaskAndNeverExceedsItsThreads) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    ThreadPool pool(3);
    for (int i = 0; i < 40; ++i) {
      pool.spawn([&] {
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
      });
    }
  }  // the destructor waits for the queue
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 3);
}

TEST(Tasks, PoolGrowsWhileItsOnlyIdleWorkerIsBlocked) {
  // A worker that ran one task sits idle; the next task wakes it and blocks. The task after that must
  // get a thread of its own, as the pool is below its limit.
  ThreadPool pool(4);
  std::promise<void> warmed;
  pool.spawn([&] { warmed.set_value(); });
  warmed.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker is parked, waiting for work
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> second;
  pool.spawn([gate] { gate.wait(); });
  pool.spawn([&] { second.set_value(); });
  const auto status = second.get_future().wait_for(std::chrono::seconds(5));
  release.set_value();
  EXPECT_EQ(status, std::future_status::ready) << "the second task waited behind the blocked first one";
}

TEST(Tasks, BlockingWorkDoesNotStallOtherTasks) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  spawn_blocking([gate] { gate.wait(); });
  std::promise<int> answered;
  spawn_task([&] { answered.set_value(42); });
  auto f = answered.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
}

}  // namespace
}  // namespace korvo::fw
