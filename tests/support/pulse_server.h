// A private sound server for one test program: PulseAudio with a silent output ("korvo_null", 16 kHz
// mono) and a microphone ("korvo_mic") that records whatever is played into that output. Both are the
// defaults, so a program connected to it records what `play` plays.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace korvo::test {

class PulseServer {
 public:
  // Starts the daemon in its own folders under `dir` and points this process's sound clients at it
  // (PULSE_SERVER, and PULSE_COOKIE so no client writes into the real home folder). Call it before
  // other threads run: it changes the environment. Nothing when the daemon did not come up; its log
  // is `dir`/pulseaudio.log.
  static std::optional<PulseServer> start(const std::filesystem::path& where) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::absolute(where);
    const fs::path runtime = dir / "runtime", home = dir / "home", socket = runtime / "native";
    std::error_code ec;
    fs::create_directories(runtime, ec);
    fs::create_directories(home, ec);
    fs::permissions(runtime, fs::perms::owner_all, ec);
    if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    const fs::path script = dir / "server.pa";
    {
      std::ofstream out(script);
      out << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
          << "load-module module-null-sink sink_name=korvo_null rate=16000 channels=1\n"
          << "load-module module-virtual-source source_name=korvo_mic master=korvo_null.monitor\n"
          << "set-default-sink korvo_null\n"
          << "set-default-source korvo_mic\n";
      if (!out) return std::nullopt;
    }

    // The daemon's own environment: its home, runtime and state inside `dir`, no display, and a
    // session bus address that leads nowhere, so it never registers on a real desktop's bus.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name.starts_with("XDG_") ||
          name.starts_with("PULSE_")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("PULSE_RUNTIME_PATH=" + runtime.string());
    env.push_back("PULSE_STATE_PATH=" + (dir / "state").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session-bus").string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Root runs it too: --system=no keeps it a per-user daemon.
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
                                     "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                     "--log-target=stderr", "-F", script.string()};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log = (dir / "pulseaudio.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;

    PulseServer server(pid, "unix:" + socket.string());
    server.point_clients_here(dir / "cookie");
    const bool answers = wait_until(
        [&] {
          if (!server.running()) return true;
          return std::system(("pactl --server=" + server.server_ + " info >/dev/null 2>&1").c_str()) == 0;
        },
        std::chrono::seconds(15));
    if (!answers || !server.running()) return std::nullopt;
    return server;
  }

  PulseServer(PulseServer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        server_(std::move(other.server_)),
        saved_(std::move(other.saved_)),
        pointed_(std::exchange(other.pointed_, false)) {}
  PulseServer& operator=(PulseServer&& other) noexcept {
    if (this != &other) {
      shut_down();
      pid_ = std::exchange(other.pid_, -1);
      server_ = std::move(other.server_);
      saved_ = std::move(other.saved_);
      pointed_ = std::exchange(other.pointed_, false);
    }
    return *this;
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  // Stops the daemon and gives the environment back its earlier values.
  ~PulseServer() { shut_down(); }

  // "unix:/.../native"
  std::string server() const { return server_; }

  // Plays a file into the silent output and returns once it has been played out: raw 16 kHz mono
  // s16le samples, or a WAV file (raw_16k_mono false). The server is handed the whole file (up to 10 s)
  // before it plays: a player that a busy machine keeps waiting would otherwise leave gaps of silence in
  // what is played, which tests that record it take for lost samples.
  bool play(const std::filesystem::path& file, bool raw_16k_mono = true) const {
    std::vector<std::string> argv = {"paplay", "--server=" + server_, "--device=korvo_null", "--latency-msec=10000"};
    if (raw_16k_mono) {
      for (const char* a : {"--raw", "--format=s16le", "--rate=16000", "--channels=1"}) argv.push_back(a);
    }
    argv.push_back(file.string());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static constexpr const char* client_variables[] = {"PULSE_SERVER", "PULSE_COOKIE"};

  PulseServer(pid_t pid, std::string server) : pid_(pid), server_(std::move(server)) {}

  bool running() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // ended (and reaped)
    return pid_ > 0;
  }

  void point_clients_here(const std::filesystem::path& cookie) {
    for (const char* name : client_variables) {
      const char* old = getenv(name);
      saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("PULSE_SERVER", server_.c_str(), 1);
    setenv("PULSE_COOKIE", cookie.c_str(), 1);
    pointed_ = true;
  }

  void shut_down() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const bool ended = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5));
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (pointed_) {
      for (std::size_t i = 0; i < saved_.size(); ++i) {
        if (saved_[i]) setenv(client_variables[i], saved_[i]->c_str(), 1);
        else unsetenv(client_variables[i]);
      }
      pointed_ = false;
    }
  }

  pid_t pid_ = -1;
  std::string server_;
  std::vector<std::optional<std::string>> saved_;
  bool pointed_ = false;
};

}  // namespace korvo::test
