// Starting the Studio (or finding one already running), waiting until it proves its identity, and
// reporting progress and failures on the start-up page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/studio_port.h"
#include "studio/identity.h"
#include "studio/process.h"

namespace korvo {

// Starts a launch on its own thread unless one is already running.
void spawn_studio_launch(const fw::AppHandle& app);
void launch_studio(const fw::AppHandle& app);

// A launch begun before the application exists, so that Node.js starts while the toolkit and the
// windows are set up. It finds or starts the Studio at once; the start-up page's status, the watch on
// the child and the attach wait until the application is handed over.
struct EarlyLaunch;
// Before the toolkit is set up: where nothing listens on the port, starts Node.js with the Studio at once
// (its start takes longest) on a thread that reads nothing from the environment; otherwise leaves the probe
// to the launch's thread.
std::shared_ptr<EarlyLaunch> start_node_early(const StudioPort& port);
// Starts the launch (`launch`, when start_node_early began it) on its own thread, which waits for a
// Node.js started early or finds or starts the Studio; `process` is the record the application then keeps.
std::shared_ptr<EarlyLaunch> begin_studio_launch(const StudioPort& port, std::shared_ptr<StudioProcess> process,
                                                 std::shared_ptr<EarlyLaunch> launch = nullptr);
// Hands the application over: a status posted meanwhile is shown, and the launch goes on to attach.
void hand_app_to_launch(const std::shared_ptr<EarlyLaunch>& launch, const fw::AppHandle& app);

struct LaunchContext {
  std::shared_ptr<StudioProcess> process;  // receives the child once it is ready
  std::function<void(std::string_view text, bool is_error)> post_status;
  std::function<void(pid_t pid)> watch_child;  // started for the child once it is stored
};
// A launch up to the attach: finds a verified Studio or starts one and waits for it. Nothing when a
// verified Studio answers; otherwise the sentence for the user.
std::optional<std::string> start_or_find_studio(const StudioPort& port, const LaunchContext& context);

std::string port_in_use_message(std::uint16_t port, bool verified);
std::string stopped_while_starting_message(std::uint32_t exit_code);
// A Studio that was ready and then exited on its own.
std::string stopped_after_start_message(std::uint32_t exit_code);
std::string did_not_answer_message(std::uint16_t port, int seconds);

// The last 12 lines of the Studio's log (from its last 64 KiB), or nothing.
std::optional<std::string> read_studio_log_tail(const std::optional<std::filesystem::path>& log);
// " Log: <path>." or nothing.
std::string studio_log_hint(const std::optional<std::filesystem::path>& log);
// A failure sentence with where the Studio's log is and its last lines, or why no log could be made.
std::string failure_with_log(std::string sentence, const Result<std::filesystem::path>& log);

struct ReadyWait {
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  // After an answer that did not prove itself (the Studio may not have written its identity yet).
  std::chrono::milliseconds pause = std::chrono::milliseconds(250);
  // While nothing listens yet: a refused connection on 127.0.0.1 costs next to nothing, and each
  // pause here is time the Studio page waits after the Studio is up.
  std::chrono::milliseconds absent_pause = std::chrono::milliseconds(10);
  int unverified_limit = 20;
};
// Nothing once the port answers with a verified identity; otherwise the sentence for the user.
std::optional<std::string> wait_for_studio_ready(ChildProcess& child, std::uint16_t port, const ReadyWait& w = {});

// The Studio's environment: the shell's own, with the Studio's switches set, a relative data folder
// made absolute against `cwd`, and the variables the Studio must not inherit removed.
// `cwd` is the shell's current folder or the system's text for why it cannot be read.
Result<std::vector<std::string>> studio_environment(
    std::vector<std::string> shell_env, const Result<std::filesystem::path>& cwd);

// Whether `path` is `folder` or lies in it, both resolved as far as they exist.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The first of `candidates` that is absolute, made by `make`; `entry_folder` when there is none or it
// cannot be made. When that is the program's folder `program` or lies in it: `instead` (made), or the
// root folder when that lies there too or cannot be made.
std::filesystem::path choose_working_folder(const std::vector<std::optional<std::filesystem::path>>& candidates,
                                            const std::optional<std::filesystem::path>& program,
                                            const std::filesystem::path& entry_folder,
                                            const std::optional<std::filesystem::path>& instead,
                                            const std::function<bool(const std::filesystem::path&)>& make);

// Watches the Studio child the shell started for the rest of its life: when it exits on its own
// (not stopped by the shell, not replaced by a later launch), the main window shows the start-up
// page with the stopped message, the log's last lines and "Try again".
void watch_studio_child(fw::AppHandle app, pid_t pid, std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// True when the program on the Studio port proves itself, is then trusted while it runs (its end
// shows the start-up page with the stopped message and "Try again"), and the shell's own child, if it
// has one, still runs.
bool studio_attachable(const fw::AppHandle& app);
// Shows the Studio page with a fresh launch token once the Studio proves itself.
void attach_with_launch_token(const fw::AppHandle& app);
void reload_studio_thread(const fw::AppHandle& app);
// The start-up page with the stopped message for a trusted Studio that ended (`pid`; -1 when another
// socket took its port): for the shell's own child with its exit code and log.
void report_studio_end(const fw::AppHandle& app, pid_t pid);
// The message followed by why the identity file of `port` is not trusted, when that is so.
std::string with_identity_problem(std::string message, std::uint16_t port);

// The start-up page in the main window with an error status (the page is loaded first).
void show_startup_error(const fw::AppHandle& app, std::string_view text);

// Stops the shell's own Studio child, if it has one, with its whole process tree (5 s grace).
void stop_studio(const fw::AppHandle& app);

}  // namespace korvo
