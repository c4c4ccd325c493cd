// Scripts in pages: the page shim, and scripts queued in order from any thread.
#include <future>
#include <utility>

#include "framework/gtk/backend.h"

namespace korvo::fw {

void queue_on_ui(std::function<void()> task) {
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* t = static_cast<std::function<void()>*>(p);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)));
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
  std::shared_ptr<EvalReply> reply;  // may be empty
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
    if (job->reply) job->reply->set_value(std::unexpected(no_window(job->label)));
  } else if (!w->page_loaded && !job->reply) {
    w->held_scripts.push_back(std::move(job->script));
  } else if (job->reply) {
    auto* reply = new EvalReply(std::move(*job->reply));
    webkit_web_view_evaluate_javascript(w->view, job->script.c_str(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, on_eval_done, reply);
  } else {
    webkit_web_view_evaluate_javascript(w->view, job->script.c_str(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void queue_eval(EvalJob job) {
  auto shared = std::make_shared<EvalJob>(std::move(job));
  queue_on_ui([shared] { run_eval(shared.get()); });
}

}  // namespace

bool post_to_ui(const AppHandle& app, std::function<void()> task) {
  if (app.state().ended.load()) return false;
  queue_on_ui(std::move(task));
  return true;
}

bool eval_script(const AppHandle& app, std::string_view label, std::string script) {
  AppState& s = app.state();
  if (s.ended.load()) return false;
  queue_eval({s.self.lock(), std::string(label), std::move(script), nullptr});
  return true;
}

std::future<Result<std::string>> eval_script_for_result(const AppHandle& app, std::string_view label,
                                                        std::string script) {
  AppState& s = app.state();
  auto reply = std::make_shared<EvalReply>();
  auto future = reply->get_future();
  if (s.ended.load()) {
    reply->set_value(std::unexpected(std::string("the application has ended")));
    return future;
  }
  queue_eval({s.self.lock(), std::string(label), std::move(script), reply});
  return future;
}

}  // namespace korvo::fw
