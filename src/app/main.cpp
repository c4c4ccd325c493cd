// The shell's entry: settles the Studio port, builds the compiled-in context, keeps to one instance
// per port and per profile, hands a jump-list action to whichever instance runs, then runs the app.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/config.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/instance.h"
#include "app/setup.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/text.h"
#include "common/trace.h"
#include "desktop/desktop_action.h"
#include "desktop/shortcut_listeners.h"
#include "platform/app/instance_event.h"
#include "shell/studio_port.h"
#include "update/handover.h"
#include "update/updates.h"

namespace korvo {
namespace {

// A single-instance event that cannot be made: nothing was started, and the user has to act.
constexpr int event_failure_exit_code = 1;

// How long the X display has to answer a connection; a display that is up answers in milliseconds.
constexpr std::chrono::seconds display_answer_limit{10};

std::string silent_display_line(std::string_view display) {
  return "Korvo could not use the display " + one_line(display) + ": it took the connection but did not answer within " +
         std::to_string(display_answer_limit.count()) + " s. Nothing was started.\n";
}

[[noreturn]] void fail(const std::string& line, int code) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(code);
}

// Builds the context on its own thread with an 8 MiB stack, as the framework's context is large.
fw::Context build_context_on_big_stack() {
  struct Job {
    Result<fw::Context> result = std::unexpected(std::string());
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        pthread_setname_np(pthread_self(), "context-build");
        static_cast<Job*>(p)->result = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + "\n", 101);
  pthread_join(thread, nullptr);
  if (!job.result) fail("the generated application context failed during its creation: " + job.result.error() + "\n", 101);
  return std::move(*job.result);
}

}  // namespace

int desktop_main(int argc, char** argv) {
  trace_step("process start");
  keep_crypto_until_exit();
  std::vector<std::string> args(argv, argv + argc);
  // A program started by the version it replaces keeps the pipe it reports on for itself.
  take_came_up_pipe();
  // An update whose hand-over was cut short is finished before anything else (this may start the
  // version before in place of this process).
  finish_interrupted_handover(
      args, [](std::uint16_t port) { return platform::instance_event_held(per_port_event_name(port)); });

  // 1. The Studio port; an unusable developer port is reported later by the launcher.
  const StudioPort studio_port = settle_studio_port();
  const std::uint16_t port = studio_port.value;

  // 2. The compiled-in context.
  fw::Context context = build_context_on_big_stack();

  // 3. An X display that takes the connection and never answers would hold this start for good, and the
  // single-instance events with it, so every later start would hand its action to a shell that never
  // shows: it is asked before anything is handed over or taken, and within a bound.
  bool x_display_answered = false;
  if (const auto x_display = env_raw("DISPLAY")) {
    const fw::DisplayAnswer answer = fw::x_display_answers(display_answer_limit);
    if (answer == fw::DisplayAnswer::silent) fail(silent_display_line(*x_display), event_failure_exit_code);
    x_display_answered = answer == fw::DisplayAnswer::answers;
  }

  // A jump-list action from the command line goes to a hand-off file of this start's own before anyone
  // is signalled.
  std::filesystem::path action_folder;
  if (auto dir = platform::runtime_dir()) {
    action_folder = *dir;
    if (const DesktopAction action = find_action_argument(args); action != DesktopAction::none) {
      const auto file = action_file_path(action_folder, port, platform::process_start_ticks(),
                                         static_cast<std::uint32_t>(::getpid()));
      // The running shell will only bring its window forward: say why the action went nowhere.
      if (auto written = write_action_file(file, action); !written) {
        std::fprintf(stderr, "Korvo could not hand over its action: %s\n", written.error().c_str());
        std::fflush(stderr);
      }
    }
  }

  // 4. One shell per port in this login session. An event that cannot be made at all has been explained
  // on standard error; nothing will change by waiting, and the exit code tells a script it failed.
  const std::string port_event_name = per_port_event_name(port);
  auto port_opened = acquire_instance_event(port_event_name, true);
  if (port_opened.status == platform::EventOpen::failed) return event_failure_exit_code;
  for (int attempt = 0; !port_opened.event && attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    port_opened = acquire_instance_event(port_event_name, false);
  }
  if (!port_opened.event) return 0;
  std::shared_ptr<platform::InstanceEvent> port_event = std::move(port_opened.event);

  // 5. and 6. The data folder and the profile.
  const auto data_dir = resolve_data_dir();
  if (!data_dir) fail("Korvo could not resolve its data folder. Nothing was started.\n", 0);
  const auto profile = user_profile_text();
  if (!profile) fail("Korvo could not resolve its user profile. Nothing was started.\n", 0);

  // 7. One shell per profile, data folder and port.
  const std::uint64_t key = profile_key(*profile, to_utf8_lossy(data_dir->string()));
  auto profile_opened = acquire_instance_event(per_profile_event_name(key, port), true);
  if (profile_opened.status == platform::EventOpen::failed) return event_failure_exit_code;
  if (!profile_opened.event) return 0;
  std::shared_ptr<platform::InstanceEvent> profile_event = std::move(profile_opened.event);
  // Locks lent by a version this one replaces that named other events are not this program's to keep.
  platform::drop_unused_lent_locks();

  trace_step("single instance held");

  // 8. Node.js takes longer to answer than the toolkit and the windows take to set up: the Studio starts
  // first. The toolkit's settings go into the environment before any other thread runs; where an X
  // display answers, Node.js is started then, before the toolkit sets up (which changes the environment
  // itself, so the launch's thread starts only after it). Before the Studio, a finished update's record
  // may name the data folder that Studio used. Without a display there will be no window, and nothing is
  // started or taken.
  auto studio_process = std::make_shared<StudioProcess>();
  std::optional<RecordAtStart> update_record;
  std::shared_ptr<EarlyLaunch> launch;
  if (env_raw("DISPLAY") || env_raw("WAYLAND_DISPLAY")) {
    fw::prepare_toolkit(context.identifier);
    if (x_display_answered) {
      update_record = take_record_at_start(port);
      launch = start_node_early(studio_port);
    }
    if (fw::open_display(context.product_name)) {
      if (!update_record) update_record = take_record_at_start(port);
      launch = begin_studio_launch(studio_port, studio_process, std::move(launch));
    }
  }

  // 9. Build the application (its name on the desktop comes from the context).
  SetupInput input{action_folder, {port_event, profile_event}, studio_port, args, std::move(update_record), studio_process, launch};
  fw::AppBuilder builder;
  builder.context = std::move(context);
  builder.setup = [input](const fw::AppHandle& app) { return setup_app(app, input); };
  builder.on_page_load = on_page_load;
  builder.on_window_event = on_main_window_event;
  builder.on_command = dispatch;
  builder.on_global_shortcut = on_global_shortcut_event;
  auto app = fw::build_app(std::move(builder));
  if (!app) fail("error while building the Korvo desktop app: " + app.error() + "\n", 101);

  // 10. Run until the last window closes.
  return fw::run_app(*app, on_run_event);
}

}  // namespace korvo

int main(int argc, char** argv) { return korvo::desktop_main(argc, argv); }
