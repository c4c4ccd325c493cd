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
