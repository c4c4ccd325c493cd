// The Studio child process: starting it in a process group of its own, and ending it with every
// process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvo {

// A watcher process that kills a child's process group should this program die without stopping it;
// told to stand down (and then ending quietly) once the child is stopped or released.
struct GroupGuard {
  pid_t pid = -1;
  int fd = -1;  // our end of its socket: a line stands it down, end of file sets it off
};

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int stdin_fd, GroupGuard guard = {}) : pid_(pid), stdin_fd_(stdin_fd), guard_(guard) {}
  // Releasing a child closes its standard input (the Studio stops by itself then) and leaves a
  // reaper behind so that it never lingers as a zombie; the process itself is not stopped here.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool holds_stdin() const { return stdin_fd_ >= 0; }
  void close_stdin();
  // A wait that does not block: the raw wait status once the child has ended. An ended child is
  // left unreaped, so its process id (and so its group's id) cannot name another program until
  // `wait_exit` or the release reaps it.
  std::optional<int> poll_exit();
  // False once a wait for the child failed (it is not, or no longer, this program's child) or it has
  // been reaped: its process id may name another program then, and nothing may be sent to it.
  bool pid_is_ours();
  // Blocks until the child has ended and reaps it: its raw wait status, or nothing when the wait
  // failed and the exit is unknown.
  std::optional<int> wait_exit();

 private:
  enum class State { running, ended, reaped, lost };
  void poll_locked();
  void stand_down_guard();

  pid_t pid_;
  int stdin_fd_;
  GroupGuard guard_;
  State state_ = State::running;
  std::optional<int> status_;
  std::mutex lock_;
};

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::vector<std::string> env;   // NAME=value
  std::filesystem::path cwd;
  int output_fd = -1;  // standard output; -1 discards it
  int error_fd = -1;   // standard error; -1 discards it
  bool pipe_input = true;  // a pipe the parent holds as the child's standard input; else nothing to read
  // Also start a GroupGuard: a parent-death signal ends only the child itself, not what it started.
  bool guard_group = false;
};

// Starts the child in its own process group; the error is the system's text. The child is killed
// when this program dies, however it dies (it is forked from a thread that lives as long as the
// program, since the parent-death signal follows the thread that forked).
Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnSpec& spec);

// True while a wait that does not block reports neither an exit nor an error.
bool child_is_running(ChildProcess& child);

// Every process below `pid`, found by walking /proc (those that left the child's group included).
std::vector<pid_t> descendants_of(pid_t pid);

// Closes the child's input and gives a running child `grace` to end; then kills its group and every
// descendant (also when the child itself has already ended: what it started may still run), and
// waits until the child has ended. A child whose wait failed is not signalled.
void kill_process_tree(ChildProcess& child, std::chrono::milliseconds grace);

// Marks every descriptor from `lowest` up close-on-exec; safe in a child of vfork (system calls only).
void close_on_exec_from(int lowest);
// The way without close_range, for kernels before 5.11: the descriptors /proc/self/fd lists. False
// when the list cannot be read.
bool close_on_exec_by_listing(int lowest);

// How an exit shows in a message: "exit code: 1", or for codes with the highest bit set the
// hexadecimal form ("exit code: 0xc0000005").
std::string exit_code_text(std::uint32_t code);
// The exit code of a raw wait status (a signal N counts as 128 + N, as shells report it).
std::uint32_t exit_code_of(int wait_status);

// The Studio child of this run, present only once it has proved its identity.
struct StudioProcess {
  std::mutex lock;
  std::unique_ptr<ChildProcess> child;
};

}  // namespace korvo
