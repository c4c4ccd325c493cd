// Work queued for the user-interface thread runs there while its loop runs, and nowhere once the loop
// has ended. A GLib loop on the test's thread stands in for the application's loop, as run_app ends it.
#include "framework/gtk/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace korvo::fw {
namespace {
using namespace std::chrono_literals;

std::shared_ptr<AppState> ui_state() {
  auto s = std::make_shared<AppState>();
  s->self = s;
  s->ui_thread = std::this_thread::get_id();
  return s;
}

// What run_app does once gtk_main has returned.
void end_loop(AppState& s) {
  s.loop_running = false;
  s.ended = true;
  close_ui_queue(s);
}

// threads: UiQueue
TEST(UiQueue, RunsOnTheUiThreadWhileTheLoopRunsAndNowhereAfter) {
  auto s = ui_state();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id ran_on;
  std::thread worker([&] {
    ran_on = on_ui(*s, [] { return std::this_thread::get_id(); });
    queue_on_ui(*s, [loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_EQ(ran_on, s->ui_thread);

  // The loop has returned, so any thread could now take the default context: a worker's call must
  // still not run on the worker, and once the queue closes the caller hears that the app has ended.
  // (Detached, with what it uses shared, so that a failure here cannot leave the test waiting.)
  struct Late {
    std::atomic<bool> ran{false};
    std::promise<bool> answer;
  };
  auto late = std::make_shared<Late>();
  auto answer = late->answer.get_future();
  std::thread([late, s] {
    late->answer.set_value(on_ui(*s, [late] {
      late->ran = true;
      return true;
    }));
  }).detach();
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "the call ran at once, on the worker";
  end_loop(*s);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the caller was left waiting";
  EXPECT_FALSE(answer.get());
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_FALSE(late->ran) << "a call dropped at the end never runs";

  // Queued after the end: refused at once, never run, and let go on the calling thread.
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran_after{false};
  bool queued = true;
  std::thread([&] { queued = queue_on_ui(*s, [&ran_after, token] { ran_after = true; }); }).join();
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_FALSE(queued);
  EXPECT_FALSE(ran_after);
  EXPECT_EQ(token.use_count(), 1) << "the refused task was kept";
}

TEST(UiQueue, AScriptWaitingWhenTheLoopEndsAnswersThatTheAppHasEnded) {
  auto s = ui_state();
  const AppHandle app(s);
  // Queued before the loop runs, as by a worker; the loop then ends before its turn.
  auto before = std::async(std::launch::async, [&] { return eval_script_for_result(app, "main", "1"); }).get();
  EXPECT_TRUE(eval_script(app, "main", "2"));
  end_loop(*s);
  ASSERT_EQ(before.wait_for(5s), std::future_status::ready);
  const auto answer = before.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the application has ended");
  EXPECT_FALSE(eval_script(app, "main", "3"));
  EXPECT_FALSE(post_to_ui(app, [] {}));
  auto after = eval_script_for_result(app, "main", "4");
  ASSERT_EQ(after.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(after.get().error(), "the application has ended");
}

}  // namespace
}  // namespace korvo::fw
