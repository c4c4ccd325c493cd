#include "studio/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <variant>

#include "common/env.h"
#include "common/files.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/url.h"
#include "framework/paths.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/attach.h"
#include "studio/loopback.h"
#include "studio/node_discovery.h"
#include "studio/trust.h"

namespace korvo {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> launch_in_progress{false};

// studio.log in the log folder `dir`, created with its parents; or why it cannot be made there.
Result<fs::path> studio_log_in(const std::optional<fs::path>& dir) {
  if (!dir) return std::unexpected(std::string("the data folder is unknown (neither XDG_DATA_HOME nor HOME is set)"));
  if (auto made = make_folders(*dir); !made) return std::unexpected(dir->string() + ": " + made.error());
  return *dir / "studio.log";
}

Result<fs::path> studio_log_path() { return studio_log_in(fw::app_log_dir(app_identifier)); }

// Where the Studio may work, in the order tried (see choose_working_folder).
struct WorkingFolderPlaces {
  std::vector<std::optional<fs::path>> candidates;
  std::optional<fs::path> program;
  std::optional<fs::path> instead;
};

WorkingFolderPlaces working_folder_places() {
  WorkingFolderPlaces places;
  if (auto ws = env_raw("QRV_WORKSPACE"); ws && !ws->empty()) places.candidates.emplace_back(fs::path(*ws));
  if (auto docs = fw::documents_dir()) places.candidates.emplace_back(*docs / "Korvo");
  if (auto profile = env_raw("USERPROFILE") ? env_raw("USERPROFILE") : env_raw("HOME")) {
    places.candidates.emplace_back(fs::path(*profile) / "Korvo");
  }
  places.program = fw::program_dir();
  // An update replaces the program's folder: where the usual place lies in it, the Studio works in a
  // folder of the shell's own data instead.
  if (auto data = fw::app_local_data_dir(app_identifier)) places.instead = *data / "Korvo";
  return places;
}

// The Studio's working folder: QRV_WORKSPACE, else Korvo in the documents folder, else Korvo in the
// profile, created when missing; the entry script's folder when none applies or creating fails. Never
// the program's folder or a folder in it, which an update replaces (see choose_working_folder).
fs::path make_working_folder(const WorkingFolderPlaces& places, const fs::path& entry) {
  return choose_working_folder(places.candidates, places.program, entry.parent_path(), places.instead,
                               [](const fs::path& folder) {
                                 std::error_code ec;
                                 fs::create_directories(folder, ec);
                                 return !ec;
                               });
}

std::shared_ptr<StudioProcess> studio_process(const fw::AppHandle& app) { return fw::state<StudioProcess>(app); }

}  // namespace

namespace {

// Node.js started with the Studio, not yet ready.
struct NodeStart {
  std::unique_ptr<ChildProcess> child;
  Result<fs::path> log = std::unexpected(std::string());
};

// What starting Node.js reads from the environment, read on the thread that makes the plan; starting it
// reads nothing from there (so it may run while the toolkit sets up, which changes the environment).
struct NodePlan {
  StudioPort port;
  std::vector<fs::path> candidates;
  std::vector<std::string> shell_env;
  Result<fs::path> entry;
  std::optional<fs::path> log_dir;
  Result<std::vector<std::string>> studio_env;
  WorkingFolderPlaces places;
};

NodePlan plan_node_start(const StudioPort& studio_port) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  auto shell_env = environment_entries();
  auto studio_env = studio_environment(shell_env, ec ? Result<fs::path>(std::unexpected(ec.message()))
                                                     : Result<fs::path>(here));
  return NodePlan{studio_port,
                  node_candidates(fw::program_dir()),
                  std::move(shell_env),
                  find_studio_entry(studio_port.developer, fw::resource_dir()),
                  fw::app_log_dir(app_identifier),
                  std::move(studio_env),
                  working_folder_places()};
}

// Starts Node.js with the Studio on the port: the child, or the sentence for the user.
std::variant<NodeStart, std::string> start_node(const NodePlan& plan, const LaunchContext& context) {
  const auto node = find_node_runtime(plan.candidates, plan.shell_env);
  if (!node) return node.error();
  if (!plan.entry) return plan.entry.error();
  auto log = studio_log_in(plan.log_dir);

  if (context.post_status) context.post_status("Starting the Korvo Studio\u2026", false);

  if (!plan.studio_env) return plan.studio_env.error();

  int log_fd = -1;
  if (log) {
    log_fd = open_private_for_writing(*log);
    if (log_fd < 0) log = std::unexpected(log->string() + ": " + system_text(errno));
  }
  SpawnSpec spec;
  spec.program = *node;
  spec.args = {simplify_verbatim_path(plan.entry->string()), "app", "--port", std::to_string(plan.port.value),
               "--host", "127.0.0.1"};
  spec.env = *plan.studio_env;
  spec.cwd = simplify_verbatim_path(make_working_folder(plan.places, *plan.entry).string());
  spec.output_fd = spec.error_fd = log_fd;
  spec.guard_group = true;  // what the Studio starts ends with it even if the shell is killed
  auto child = spawn_child(spec);
  if (log_fd >= 0) ::close(log_fd);
  if (!child) return "Could not start the Korvo Studio: " + child.error();
  trace_step("Node.js spawned");
  return NodeStart{std::move(*child), std::move(log)};
}

// Waits until the started Studio proves itself, then keeps it in the record.
std::optional<std::string> finish_start(std::variant<NodeStart, std::string> started, std::uint16_t port,
                                        const LaunchContext& context) {
  if (auto* failure = std::get_if<std::string>(&started)) return *failure;
  auto& [child, log] = std::get<NodeStart>(started);
  if (auto failure = wait_for_studio_ready(*child, port)) {
    kill_process_tree(*child, std::chrono::seconds(2));
    return failure_with_log(*failure, log);
  }
  if (context.process) {
    const pid_t pid = child->pid();
    {
      std::lock_guard g(context.process->lock);
      context.process->child = std::move(child);  // an older record is released, not stopped
    }
    if (context.watch_child) context.watch_child(pid);
  }
  return std::nullopt;
}

// The port the probe asks: the developer port, else the shared Studio's.
std::uint16_t probed_port(const StudioPort& studio_port) {
  return studio_port.developer ? studio_port.value : shared_studio_port;
}

}  // namespace

std::optional<std::string> start_or_find_studio(const StudioPort& studio_port, const LaunchContext& context) {
  if (!studio_port.unusable.empty()) return studio_port.unusable;

  const auto& process = context.process;
  if (process) {
    std::lock_guard g(process->lock);
    // What the dead Studio left running in its group goes with it.
    if (process->child && !child_is_running(*process->child)) {
      kill_process_tree(*process->child, std::chrono::milliseconds(0));
      process->child.reset();
    }
  }

  const StudioProbe probe =
      studio_port.developer ? verify_studio_identity(studio_port.value, resolve_data_dir()) : probe_shared_studio();
  if (probe == StudioProbe::verified) {
    trace_step("identity proved");
    return std::nullopt;
  }
  if (probe == StudioProbe::unverified) {
    return with_identity_problem(port_in_use_message(studio_port.value, false), studio_port.value);
  }
  return finish_start(start_node(plan_node_start(studio_port), context), studio_port.value, context);
}

void spawn_studio_launch(const fw::AppHandle& app) {
  if (launch_in_progress.exchange(true)) return;
  std::thread(launch_studio, app).detach();
}

struct EarlyLaunch {
  std::mutex lock;
  std::condition_variable handed_over;
  std::optional<fw::AppHandle> app;
  // The last status posted before the application existed.
  std::optional<std::pair<std::string, bool>> held_status;
  // Set when Node.js is started ahead of the launch's thread; `started` then receives the child, or why it
  // could not start.
  bool early = false;
  std::condition_variable node_started;
  std::optional<std::variant<NodeStart, std::string>> started;
};

namespace {

void post_early_status(EarlyLaunch& launch, std::string_view text, bool is_error) {
  std::unique_lock g(launch.lock);
  if (!launch.app) {
    launch.held_status.emplace(std::string(text), is_error);
    return;
  }
  const fw::AppHandle app = *launch.app;
  g.unlock();
  post_status(app, text, is_error);
}

LaunchContext early_context(const std::shared_ptr<EarlyLaunch>& launch, std::shared_ptr<StudioProcess> process,
                            std::function<void(pid_t pid)> watch_child) {
  return LaunchContext{std::move(process),
                       [launch](std::string_view text, bool error) { post_early_status(*launch, text, error); },
                       std::move(watch_child)};
}

void run_early_launch(const std::shared_ptr<EarlyLaunch>& launch, const StudioPort& port,
                      const std::shared_ptr<StudioProcess>& process) {
  std::optional<pid_t> ready_child;
  const LaunchContext context = early_context(launch, process, [&ready_child](pid_t pid) { ready_child = pid; });
  std::optional<std::string> failure;
  if (launch->early) {
    std::variant<NodeStart, std::string> started = [&launch] {
      std::unique_lock g(launch->lock);
      launch->node_started.wait(g, [&launch] { return launch->started.has_value(); });
      return std::move(*launch->started);
    }();
    failure = finish_start(std::move(started), port.value, context);
  } else {
    failure = start_or_find_studio(port, context);
  }
  fw::AppHandle app = [&launch] {
    std::unique_lock g(launch->lock);
    launch->handed_over.wait(g, [&launch] { return launch->app.has_value(); });
    return *launch->app;
  }();
  if (ready_child) std::thread(watch_studio_child, app, *ready_child, std::chrono::milliseconds(500)).detach();
  launch_in_progress = false;
  if (failure) {
    post_status(app, *failure, true);
  } else {
    attach_with_launch_token(app);
  }
}

}  // namespace

std::shared_ptr<EarlyLaunch> start_node_early(const StudioPort& port) {
  auto launch = std::make_shared<EarlyLaunch>();
  launch_in_progress = true;
  // A port in use (a Studio or another program) is probed on the launch's thread, which may take a while.
  if (!port.unusable.empty() || connect_loopback(probed_port(port), std::chrono::milliseconds(500))) return launch;
  launch->early = true;
  // Asking a Node.js for its version may take long: the window does not wait for it.
  std::thread([launch, plan = plan_node_start(port)] {
    auto started = start_node(plan, early_context(launch, nullptr, nullptr));
    {
      std::lock_guard g(launch->lock);
      launch->started = std::move(started);
    }
    launch->node_started.notify_all();
  }).detach();
  return launch;
}

std::shared_ptr<EarlyLaunch> begin_studio_launch(const StudioPort& port, std::shared_ptr<StudioProcess> process,
                                                 std::shared_ptr<EarlyLaunch> launch) {
  if (!launch) launch = std::make_shared<EarlyLaunch>();
  launch_in_progress = true;
  std::thread(run_early_launch, launch, port, std::move(process)).detach();
  return launch;
}

void hand_app_to_launch(const std::shared_ptr<EarlyLaunch>& launch, const fw::AppHandle& app) {
  {
    std::lock_guard g(launch->lock);
    launch->app = app;
    // Queued for the page before any later status: the launch posts only once it sees the application.
    if (launch->held_status) post_status(app, launch->held_status->first, launch->held_status->second);
    launch->held_status.reset();
  }
  launch->handed_over.notify_all();
}

void launch_studio(const fw::AppHandle& app) {
  LaunchContext context{studio_process(app), [app](std::string_view text, bool error) { post_status(app, text, error); },
                        [app](pid_t pid) { std::thread(watch_studio_child, app, pid, std::chrono::milliseconds(500)).detach(); }};
  const auto port = fw::state<StudioPort>(app);
  const auto failure = start_or_find_studio(port ? *port : StudioPort{}, context);
  launch_in_progress = false;
  if (failure) {
    post_status(app, *failure, true);
  } else {
    attach_with_launch_token(app);
  }
}

std::string port_in_use_message(std::uint16_t port, bool verified) {
  const std::string middle =
      verified ? "Your existing Korvo Studio is already running. Use its existing window, or press Try again to "
                 "verify and attach to it."
               : "Korvo could not verify the program on this port as your Studio. If you already opened Studio, use "
                 "its existing window. Press Try again to check its identity and attach only if verified.";
  const std::string p = std::to_string(port);
  return "Port " + p + " is already in use on 127.0.0.1. " + middle +
         " If this is a Studio you recognize, you can open http://127.0.0.1:" + p +
         "/ in your browser. Leave other programs running; do not kill an unfamiliar process to free the port. "
         "Korvo has not stopped the program using this port.";
}

std::string failure_with_log(std::string sentence, const Result<fs::path>& log) {
  if (!log) return sentence + " Its log could not be made (" + log.error() + ").";
  sentence += studio_log_hint(*log);
  if (auto tail = read_studio_log_tail(*log); tail && !tail->empty()) sentence += "\n\n" + *tail;
  return sentence;
}

std::string stopped_after_start_message(std::uint32_t exit_code) {
  const std::string reason = exit_code == 0 ? "It closed." : "It closed (" + exit_code_text(exit_code) + ").";
  return "The Korvo Studio stopped. " + reason + " Press Try again.";
}

std::string stopped_while_starting_message(std::uint32_t exit_code) {
  const std::string reason =
      exit_code == 0 ? "It closed before it was ready." : "It closed (" + exit_code_text(exit_code) + ").";
  return "The Korvo Studio stopped while starting. " + reason + " Press Try again.";
}

std::string did_not_answer_message(std::uint16_t port, int seconds) {
  return "The Korvo Studio did not answer on 127.0.0.1:" + std::to_string(port) + " within " + std::to_string(seconds) +
         " seconds.";
}

std::optional<std::string> wait_for_studio_ready(ChildProcess& child, std::uint16_t port, const ReadyWait& w) {
  const auto start = std::chrono::steady_clock::now();
  int unverified = 0;
  bool answered = false;
  for (;;) {
    const StudioProbe r = verify_studio_identity(port, resolve_data_dir());
    if (r != StudioProbe::absent && !answered) {
      answered = true;
      trace_step("Studio answering");
    }
    if (auto status = child.poll_exit()) {
      const StudioProbe again = verify_studio_identity(port, resolve_data_dir());
      if (again != StudioProbe::absent) return port_in_use_message(port, again == StudioProbe::verified);
      return stopped_while_starting_message(exit_code_of(*status));
    }
    if (r == StudioProbe::unverified) {
      if (unverified == w.unverified_limit - 1) return with_identity_problem(port_in_use_message(port, false), port);
      ++unverified;
    }
    if (r == StudioProbe::verified) {
      trace_step("identity proved");
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - start >= w.limit) {
      return did_not_answer_message(port, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(w.limit).count()));
    }
    std::this_thread::sleep_for(r == StudioProbe::absent ? w.absent_pause : w.pause);
  }
}

std::optional<std::string> read_studio_log_tail(const std::optional<fs::path>& log) {
  if (!log) return std::nullopt;
  auto tail = read_file_tail(*log, 65536);
  if (!tail) return std::nullopt;
  std::string& bytes = tail->bytes;
  // Past 64 KiB the first line read is only the end of a line: drop it.
  if (tail->size > 65536) {
    if (auto nl = bytes.find('\n'); nl != std::string::npos) bytes.erase(0, nl + 1);
  }
  const std::string text = to_utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const std::size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string studio_log_hint(const std::optional<fs::path>& log) {
  return log ? " Log: " + log->string() + "." : std::string();
}

Result<std::vector<std::string>> studio_environment(
    std::vector<std::string> env, const Result<fs::path>& cwd) {
  auto name_of = [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')); };
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& e : env) {
      if (name_of(e) == name) return e.substr(e.find('=') + 1);
    }
    return std::nullopt;
  };
  auto set = [&](std::string_view name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
    env.push_back(std::string(name) + "=" + value);
  };
  set("QRV_STOP_ON_STDIN_EOF", "1");
  set("QRV_DESKTOP_VERSION", std::string(app_version));
  if (auto data = value_of("QRV_DATA_DIR"); data && !data->empty()) {
    const fs::path p(*data);
    if (!p.is_absolute()) {
      if (!cwd) return std::unexpected("Could not resolve the Studio data folder: " + cwd.error());
      set("QRV_DATA_DIR", (*cwd / p).string());
    }
  }
  for (std::string_view removed : {"QRV_DOCKER_BIND", "QRV_CLOUD_DAEMON", "NODE_OPTIONS", "QRV_LISTEN_FD"}) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == removed; });
  }
  return env;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the empty last part of a path that ends in a separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

fs::path choose_working_folder(const std::vector<std::optional<fs::path>>& candidates, const std::optional<fs::path>& program,
                               const fs::path& entry_folder, const std::optional<fs::path>& instead,
                               const std::function<bool(const fs::path&)>& make) {
  std::optional<fs::path> chosen;
  for (const auto& candidate : candidates) {
    if (candidate && candidate->is_absolute()) {
      chosen = candidate;
      break;
    }
  }
  const fs::path folder = chosen && make(*chosen) ? *chosen : entry_folder;
  if (!program || !is_within(folder, *program)) return folder;
  if (instead && instead->is_absolute() && !is_within(*instead, *program) && make(*instead)) return *instead;
  return fs::path("/");
}

namespace {

// Each Studio's end is reported once, by whichever of its two watches sees it first.
std::atomic<pid_t> last_reported_end{0};
bool claim_end_report(pid_t pid) { return pid <= 0 || last_reported_end.exchange(pid) != pid; }

// How long a child whose process has just ended may take to become reapable.
constexpr auto exit_status_wait = std::chrono::milliseconds(200);

}  // namespace

void report_studio_end(const fw::AppHandle& app, pid_t pid) {
  if (!claim_end_report(pid)) return;
  std::string message = stopped_after_start_message(0);
  if (const auto process = studio_process(app); process && pid > 0) {
    // The shell's own child: its exit code and its log's last lines.
    const auto until = std::chrono::steady_clock::now() + exit_status_wait;
    for (;;) {
      std::optional<int> status;
      {
        std::lock_guard g(process->lock);
        // Gone from the record: the shell stopped it, or a later launch replaced it.
        if (!process->child || process->child->pid() != pid) break;
        status = process->child->poll_exit();
      }
      if (status) {
        message = failure_with_log(stopped_after_start_message(exit_code_of(*status)), studio_log_path());
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  show_startup_error(app, message);
}

bool studio_attachable(const fw::AppHandle& app) {
  if (auto process = studio_process(app)) {
    std::lock_guard g(process->lock);
    if (process->child && !child_is_running(*process->child)) return false;
  }
  return studio_trust().prove_and_watch(trust_io(registered_studio_port(app)),
                                        [app](pid_t pid) { report_studio_end(app, pid); });
}

void attach_with_launch_token(const fw::AppHandle& app) {
  const std::uint16_t port = registered_studio_port(app);
  if (!studio_attachable(app)) {
    post_status(app,
                with_identity_problem("Korvo could not verify your Studio on 127.0.0.1:" + std::to_string(port) +
                                          ". Press Try again to check and attach to an existing verified Studio, or "
                                          "use its existing window. Leave other programs running; do not kill an "
                                          "unfamiliar process to free the port.",
                                      port),
                true);
    return;
  }
  trace_step("identity proved before attach");
  const auto token = fetch_launch_token(port);
  trace_step("launch token");
  const std::string address = studio_page_address(port, token);
  if (!fw::window_exists(app, main_window_label) || !parse_url(address)) return;
  trace_step("Studio page requested");
  (void)fw::navigate_window(app, main_window_label, address);
}

void reload_studio_thread(const fw::AppHandle& app) { attach_with_launch_token(app); }

std::string with_identity_problem(std::string message, std::uint16_t port) {
  const auto data_dir = resolve_data_dir();
  if (const auto problem = data_dir ? identity_file_problem(*data_dir, port) : std::nullopt) {
    message += " " + *problem;
  }
  return message;
}

void show_startup_error(const fw::AppHandle& app, std::string_view text) {
  if (!fw::window_exists(app, main_window_label)) return;
  (void)fw::navigate_window(app, main_window_label, fw::asset_url(asset_scheme, "index.html"));
  post_status(app, text, true);  // waits for the start-up page to load
}

void watch_studio_child(fw::AppHandle app, pid_t pid, std::chrono::milliseconds interval) {
  const auto process = studio_process(app);
  if (!process) return;
  for (;;) {
    std::this_thread::sleep_for(interval);
    std::optional<int> status;
    {
      std::lock_guard g(process->lock);
      // Gone from the record: the shell stopped it, or a later launch replaced it.
      if (!process->child || process->child->pid() != pid) return;
      status = process->child->poll_exit();
    }
    if (status) {
      // Watched from the moment it was ready: it stopped after it had started.
      if (claim_end_report(pid)) {
        show_startup_error(app, failure_with_log(stopped_after_start_message(exit_code_of(*status)), studio_log_path()));
      }
      return;
    }
  }
}

void stop_studio(const fw::AppHandle& app) {
  // Its pages get no command from now on, and its end is the shell's doing, not news for the page.
  studio_trust().forget();
  auto process = studio_process(app);
  if (!process) return;
  std::lock_guard g(process->lock);
  std::unique_ptr<ChildProcess> child = std::move(process->child);
  if (child) kill_process_tree(*child, std::chrono::seconds(5));
}

}  // namespace korvo
