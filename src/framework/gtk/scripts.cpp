// Scripts in pages: the page shim, and scripts queued in order from any thread.
#include <algorithm>
#include <future>
#include <utility>

#include "framework/gtk/backend.h"

namespace korvo::fw {

namespace {

// Lets go of sources that have not run (on the user-interface thread, or once nothing runs them).
void destroy_sources(std::vector<GSource*> sources) {
  for (GSource* source : sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

// One idle source per queued task, each running the oldest task when its turn comes: tasks keep
// their order, and a nested loop (a modal dialog) still runs the ones queued after it. The source
// carries only the queue's address; what the task holds passes under the queue's lock.
gboolean run_next_ui_task(gpointer data) {
  UiQueue& q = *static_cast<UiQueue*>(data);
  std::function<void()> task;
  GSource* self = g_main_current_source();
  bool ours = false;
  {
    std::lock_guard g(q.lock);
    ours = std::erase(q.sources, self) > 0;
    if (!q.tasks.empty()) {
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
  }
  if (ours) g_source_unref(self);
  if (task) task();
  return G_SOURCE_REMOVE;
}

}  // namespace

UiQueue::~UiQueue() { destroy_sources(std::move(sources)); }

bool queue_on_ui(AppState& s, std::function<void()> task) {
  UiQueue& q = s.ui_queue;
  {
    std::lock_guard g(q.lock);
    if (q.closed) return false;  // `task` is dropped on this thread, unrun
    // Only the user-interface thread owns the default context, and only while its loop runs: no
    // other thread may run the task, even though it could take the context once the loop has ended.
    if (!g_main_context_is_owner(g_main_context_default())) {
      q.tasks.push_back(std::move(task));
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, run_next_ui_task, &q, nullptr);
      q.sources.push_back(source);
      g_source_attach(source, nullptr);
      return true;
    }
  }
  task();
  return true;
}

void close_ui_queue(AppState& s) {
  std::deque<std::function<void()>> dropped;
  std::vector<GSource*> sources;
  {
    std::lock_guard g(s.ui_queue.lock);
    s.ui_queue.closed = true;
    dropped.swap(s.ui_queue.tasks);
    sources.swap(s.ui_queue.sources);
  }
  destroy_sources(std::move(sources));
  dropped.clear();  // here, on the user-interface thread; a caller waiting in on_ui hears that the app ended
  drop_waiting_calls(s);
}

void install_page_shim(AppState& s) {
  // Every page's own frame gets the command shim before its scripts run.
  const Asset* shim = find_asset(s.builder.context.assets, page_shim_key);
  if (!shim) return;
  const auto text = decompress_asset(*shim);
  if (!text) return;
  const Context& c = s.builder.context;
  const std::string script = page_shim_script(*text, c.invoke_global, c.scheme, c.texts.no_answer);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, user_script);
  webkit_user_script_unref(user_script);
}

void run_held_scripts(WindowEntry& w) {
  w.page_loaded = true;
  for (const std::string& script : std::exchange(w.held_scripts, {})) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

namespace {

using EvalReply = std::promise<Result<std::string>>;

struct EvalJob {
  std::shared_ptr<AppState> state;
  std::string label, script;
  std::shared_ptr<EvalReply> reply;  // may be empty; taken once the script runs
  EvalJob(std::shared_ptr<AppState> st, std::string_view l, std::string sc, std::shared_ptr<EvalReply> r)
      : state(std::move(st)), label(l), script(std::move(sc)), reply(std::move(r)) {}
  EvalJob(const EvalJob&) = delete;
  EvalJob& operator=(const EvalJob&) = delete;
  // A job dropped because the loop ended still answers its caller.
  ~EvalJob() {
    if (reply) reply->set_value(std::unexpected(std::string("the application has ended")));
  }
};

void on_eval_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* reply = static_cast<EvalReply*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!value) {
    reply->set_value(std::unexpected(std::string(err ? err->message : "evaluation failed")));
    if (err) g_error_free(err);
  } else {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    reply->set_value(std::string(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  }
  delete reply;
}

void run_eval(EvalJob* job) {
  WindowEntry* w = find_window(*job->state, job->label);
  if (!w) {
    if (job->reply) std::exchange(job->reply, nullptr)->set_value(std::unexpected(no_window(job->label)));
  } else if (!w->page_loaded && !job->reply) {
    w->held_scripts.push_back(std::move(job->script));
  } else if (job->reply) {
    auto* reply = new EvalReply(std::move(*std::exchange(job->reply, nullptr)));
    webkit_web_view_evaluate_javascript(w->view, job->script.c_str(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, on_eval_done, reply);
  } else {
    webkit_web_view_evaluate_javascript(w->view, job->script.c_str(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

bool queue_eval(std::shared_ptr<EvalJob> job) {
  AppState& s = *job->state;
  return queue_on_ui(s, [job = std::move(job)] { run_eval(job.get()); });
}

}  // namespace

bool post_to_ui(const AppHandle& app, std::function<void()> task) {
  AppState& s = app.state();
  return !s.ended.load() && queue_on_ui(s, std::move(task));
}

bool eval_script(const AppHandle& app, std::string_view label, std::string script) {
  AppState& s = app.state();
  return !s.ended.load() && queue_eval(std::make_shared<EvalJob>(s.self.lock(), label, std::move(script), nullptr));
}

std::future<Result<std::string>> eval_script_for_result(const AppHandle& app, std::string_view label,
                                                        std::string script) {
  AppState& s = app.state();
  auto reply = std::make_shared<EvalReply>();
  auto future = reply->get_future();
  // A job the queue refuses is dropped at once, and answers that the application has ended.
  if (s.ended.load()) {
    reply->set_value(std::unexpected(std::string("the application has ended")));
  } else {
    queue_eval(std::make_shared<EvalJob>(s.self.lock(), label, std::move(script), std::move(reply)));
  }
  return future;
}

}  // namespace korvo::fw
