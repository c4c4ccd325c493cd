#include "platform/voice/voice_engine.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env.h"
#include "platform/voice/voice_engine_helper/protocol.h"

namespace korvo::platform {
namespace {

namespace protocol = korvo::voice_engine_protocol;

// How long the helper has to end once its input is closed before it is killed.
constexpr auto end_grace = std::chrono::seconds(2);

std::string system_error(int error) { return std::strerror(error); }

// How a reaped helper ended, for the failure's text.
std::string ending_of(int status) {
  if (WIFEXITED(status)) return " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  if (WIFSIGNALED(status)) return " (signal " + std::to_string(WTERMSIG(status)) + ")";
  return {};
}

// Waits for the helper to end, killing it when it has not ended after `grace`; the wait status, or
// nothing when the child could not be waited for.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);  // still our unreaped child, so the id cannot belong to another process
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

}  // namespace

// One helper process and our end of its socket. Not for concurrent use: the local voice's engine lock
// serialises every call.
struct VoiceEngineProcess::State {
  using Clock = std::chrono::steady_clock;
  // How a transfer on the channel went.
  enum class Io { done, broken, late };

  pid_t pid = -1;
  int channel = -1;
  std::optional<VoiceEngineError> broken;  // set once the exchange is over; every later call gets it
  // The exchange in progress must be over by then: a helper that hangs must not hold the engine lock,
  // and every request for the local voice behind it, for ever.
  std::chrono::milliseconds bound{0};
  Clock::time_point deadline;

  ~State() {
    if (channel >= 0) ::close(channel);  // the helper's input ends, so it ends
    if (pid > 0) reap(pid, end_grace);
  }

  void begin_exchange(std::chrono::milliseconds limit) {
    bound = limit;
    deadline = Clock::now() + limit;
  }

  // Ends the exchange: the helper is reaped (killed first when `kill_now`) and the failure kept.
  VoiceEngineError end(std::string text, bool kill_now, VoiceEngineFailure failure = VoiceEngineFailure::ended) {
    if (broken) return *broken;
    ::close(channel);
    channel = -1;
    const auto status = reap(pid, kill_now ? std::chrono::milliseconds(0) : std::chrono::milliseconds(end_grace));
    pid = -1;
    if (!kill_now && status) text += ending_of(*status);
    broken = VoiceEngineError{failure, std::move(text)};
    return *broken;
  }
  VoiceEngineError helper_ended() { return end("the voice engine ended", false); }
  VoiceEngineError malformed_reply() { return end("the voice engine sent a malformed reply", true); }
  VoiceEngineError too_slow() {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(bound.count()) / 1000.0);
    return end(std::string("the voice engine did not answer within ") + seconds + " s", true,
               VoiceEngineFailure::silent);
  }
  VoiceEngineError failed(Io io) { return io == Io::late ? too_slow() : helper_ended(); }

  // Waits until the channel can take or give bytes (or has failed: the transfer then says so); false
  // once the deadline has passed.
  bool wait_for_channel(short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd watched{channel, events, 0};
      const int n = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
  }

  Io send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!wait_for_channel(POLLOUT)) return Io::late;
      // MSG_NOSIGNAL: a helper that died is a failed send here, never a SIGPIPE for the shell.
      const ssize_t n = ::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Io::broken;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Io::done;
  }
  Io receive_all(void* to, std::size_t size) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
      if (!wait_for_channel(POLLIN)) return Io::late;
      const ssize_t n = ::recv(channel, p, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Io::broken;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return Io::done;
  }

  // Reads a reply's length and status. A length beyond the bound is never allocated.
  std::expected<std::pair<std::uint32_t, protocol::Status>, VoiceEngineError> reply_head() {
    std::uint32_t length = 0;
    protocol::Status status{};
    if (const Io io = receive_all(&length, sizeof length); io != Io::done) return std::unexpected(failed(io));
    if (length < sizeof status || length > protocol::max_reply) return std::unexpected(malformed_reply());
    if (const Io io = receive_all(&status, sizeof status); io != Io::done) return std::unexpected(failed(io));
    return std::pair{static_cast<std::uint32_t>(length - sizeof status), status};
  }

  // The failure a reply other than ok stands for, its text read from the channel.
  VoiceEngineError failure_reply(protocol::Status status, std::uint32_t text_length) {
    std::string text(text_length, '\0');
    if (const Io io = receive_all(text.data(), text.size()); io != Io::done) return failed(io);
    switch (status) {
      case protocol::Status::library: return {VoiceEngineFailure::library, std::move(text)};
      case protocol::Status::symbol: return {VoiceEngineFailure::symbol, std::move(text)};
      case protocol::Status::engine: return {VoiceEngineFailure::engine, std::move(text)};
      case protocol::Status::audio: return {VoiceEngineFailure::audio, std::move(text)};
      default: return malformed_reply();
    }
  }
};

std::expected<std::unique_ptr<VoiceEngineProcess>, VoiceEngineError> VoiceEngineProcess::start(
    const std::filesystem::path& helper, const VoiceEngineSettings& settings, std::chrono::milliseconds bound) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(VoiceEngineError{VoiceEngineFailure::helper, system_error(errno)});
  }
  // The helper's end becomes its standard input and output (dup2 leaves the copies open across exec);
  // standard error stays the shell's, where the engine writes its own messages.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // Nothing else of the shell's reaches the engine, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);  // the calling thread may block signals the helper needs
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const std::string program = helper.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The user's environment, as every child of the shell gets it: without the toolkit's settings the
  // shell made for itself, with the values it keeps for its own run.
  std::vector<std::string> environment = environment_entries();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return std::unexpected(VoiceEngineError{VoiceEngineFailure::helper, program + ": " + system_error(spawned)});
  }

  std::unique_ptr<VoiceEngineProcess> process(new VoiceEngineProcess);
  process->state_ = std::make_unique<State>();
  State& state = *process->state_;
  state.pid = pid;
  state.channel = ends[0];
  state.begin_exchange(bound);

  protocol::PayloadWriter request;
  request.put(protocol::Request::settings);
  request.put_string(settings.library.string());
  request.put_string(settings.model);
  request.put_string(settings.voices);
  request.put_string(settings.tokens);
  request.put_string(settings.data_dir);
  request.put_string(settings.lexicon);
  request.put_string(settings.language);
  request.put(settings.length_scale);
  request.put(settings.threads);
  request.put(settings.debug);
  request.put_string(settings.provider);
  request.put(settings.max_sentences);
  request.put(settings.silence_scale);
  if (request.bytes.size() > protocol::max_request) {
    return std::unexpected(VoiceEngineError{VoiceEngineFailure::engine, "the voice's settings are too long"});
  }
  if (const auto io = state.send_all(request.frame()); io != State::Io::done) {
    return std::unexpected(state.failed(io));
  }
  const auto head = state.reply_head();
  if (!head) return std::unexpected(head.error());
  const auto [length, status] = *head;
  if (status != protocol::Status::ok) return std::unexpected(state.failure_reply(status, length));
  if (length != 0) return std::unexpected(state.malformed_reply());
  return process;
}

VoiceEngineProcess::~VoiceEngineProcess() = default;

std::expected<VoiceAudio, VoiceEngineError> VoiceEngineProcess::generate(std::string_view text, std::int32_t speaker,
                                                                         float speed, std::chrono::milliseconds bound) {
  State& state = *state_;
  if (state.broken) return std::unexpected(*state.broken);
  state.begin_exchange(bound);
  protocol::PayloadWriter request;
  request.put(protocol::Request::speak);
  request.put(speaker);
  request.put(speed);
  request.bytes.append(text);
  if (request.bytes.size() > protocol::max_request) {
    return std::unexpected(VoiceEngineError{VoiceEngineFailure::audio, "the text is too long"});
  }
  if (const auto io = state.send_all(request.frame()); io != State::Io::done) {
    return std::unexpected(state.failed(io));
  }
  const auto head = state.reply_head();
  if (!head) return std::unexpected(head.error());
  const auto [length, status] = *head;
  if (status != protocol::Status::ok) return std::unexpected(state.failure_reply(status, length));

  VoiceAudio audio;
  if (length < sizeof audio.rate || (length - sizeof audio.rate) % sizeof(float) != 0) {
    return std::unexpected(state.malformed_reply());
  }
  audio.samples.resize((length - sizeof audio.rate) / sizeof(float));
  State::Io io = state.receive_all(&audio.rate, sizeof audio.rate);
  if (io == State::Io::done) io = state.receive_all(audio.samples.data(), audio.samples.size() * sizeof(float));
  if (io != State::Io::done) return std::unexpected(state.failed(io));
  return audio;
}

std::filesystem::path voice_engine_helper_path() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // No path rather than a bare name, which would be looked for in the current folder.
  if (error) return {};
  return program.parent_path() / "korvo-voice-engine";
}

}  // namespace korvo::platform
