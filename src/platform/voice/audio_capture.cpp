#include "platform/voice/audio_capture.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/voice/pulse_loop_lock.h"

namespace korvo::platform {
namespace {

// Connecting and starting the recording together may take this long before the microphone counts
// as missing: long enough for a sound server that is starting up, short enough for the user.
constexpr pa_usec_t server_wait = 5 * PA_USEC_PER_SEC;
// The server hands recorded audio over in pieces of about 100 ms.
constexpr std::uint32_t fragment_bytes = capture_rate / 10 * sizeof(std::int16_t);

// A client of the sound server, run by libpulse's own thread. Once the loop runs, every field is
// read and written with the loop's lock held (callbacks run with it held).
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* timer = nullptr;  // ends every wait of one connection at the same moment
  bool timed_out = false;
};

using LoopLock = PulseLoopLock;

void wake_waiter(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void on_context_state(pa_context*, void* data) { wake_waiter(static_cast<Connection*>(data)->loop); }

void on_timeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
  auto* c = static_cast<Connection*>(data);
  c->timed_out = true;
  wake_waiter(c->loop);
}

std::string server_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// Connects to the server libpulse finds (PULSE_SERVER, client.conf, the user's runtime folder) and
// never starts one. Returns with the loop running and unlocked; on failure `disconnect` cleans up.
Status connect(Connection& c) {
  c.loop = pa_threaded_mainloop_new();
  if (!c.loop) return std::unexpected(std::string("the sound server's client could not start"));
  // No name: libpulse takes the application's name from GLib or the program.
  c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), nullptr);
  if (!c.context) return std::unexpected(std::string("the sound server's client could not start"));
  pa_context_set_state_callback(c.context, on_context_state, &c);
  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected("no sound server: " + server_error(c.context));
  }
  c.timer = pa_context_rttime_new(c.context, pa_rtclock_now() + server_wait, on_timeout, &c);
  if (pa_threaded_mainloop_start(c.loop) < 0) {
    return std::unexpected(std::string("the sound server's client could not start"));
  }
  LoopLock lock(c.loop);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(c.context);
    if (state == PA_CONTEXT_READY) return {};
    if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected("no sound server: " + server_error(c.context));
    if (c.timed_out) return std::unexpected(std::string("the sound server did not answer in time"));
    pa_threaded_mainloop_wait(c.loop);
  }
}

void forget_timer(Connection& c) {
  if (!c.timer) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(c.loop);
  api->time_free(c.timer);
  c.timer = nullptr;
}

// Ends the stream (when there is one), the connection and libpulse's thread. Safe on a connection
// that failed half-way.
void disconnect(Connection& c, pa_stream*& stream) {
  if (!c.loop) return;
  {
    LoopLock lock(c.loop);
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    forget_timer(c);
    if (c.context) {
      pa_context_set_state_callback(c.context, nullptr, nullptr);
      pa_context_disconnect(c.context);
      pa_context_unref(c.context);
      c.context = nullptr;
    }
  }
  pa_threaded_mainloop_stop(c.loop);
  pa_threaded_mainloop_free(c.loop);
  c.loop = nullptr;
}

struct SourceListing {
  pa_threaded_mainloop* loop;
  int count = 0;
  bool complete = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* listing = static_cast<SourceListing*>(data);
  if (eol != 0) {
    listing->complete = eol > 0;
    wake_waiter(listing->loop);
    return;
  }
  // An output's monitor records what is played, not a microphone.
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) ++listing->count;
}

}  // namespace

int count_capture_sources() {
  Connection c;
  pa_stream* no_stream = nullptr;
  SourceListing listing{};
  if (connect(c)) {
    LoopLock lock(c.loop);
    listing.loop = c.loop;
    if (pa_operation* op = pa_context_get_source_info_list(c.context, on_source, &listing)) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !c.timed_out) pa_threaded_mainloop_wait(c.loop);
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  disconnect(c, no_stream);
  return listing.complete ? listing.count : 0;
}

struct AudioRecorder::State {
  Connection connection;
  pa_stream* stream = nullptr;
  std::once_flag stopping;

  // Filled by libpulse's thread, emptied by `collect`.
  std::mutex buffer_lock;
  std::condition_variable arrived;
  std::vector<std::int16_t> buffered;
  bool stopped = false;

  static void on_stream_state(pa_stream*, void* data) {
    wake_waiter(static_cast<State*>(data)->connection.loop);
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* state = static_cast<State*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
      {
        std::lock_guard lock(state->buffer_lock);
        const std::size_t count = length / sizeof(std::int16_t);
        const std::size_t old_size = state->buffered.size();
        // A gap the server reports stays in as silence, so the recording keeps its length.
        state->buffered.resize(old_size + count, 0);
        if (bytes) std::memcpy(state->buffered.data() + old_size, bytes, count * sizeof(std::int16_t));
      }
      pa_stream_drop(stream);
    }
    state->arrived.notify_all();
  }
};

Result<std::unique_ptr<AudioRecorder>> AudioRecorder::open() {
  std::unique_ptr<AudioRecorder> recorder(new AudioRecorder());
  recorder->state_ = std::make_unique<State>();
  State& state = *recorder->state_;
  if (Status connected = connect(state.connection); !connected) return std::unexpected(connected.error());

  // A failure below returns with the lock released first, then the recorder's destructor cleans up.
  LoopLock lock(state.connection.loop);
  pa_context* context = state.connection.context;
  const pa_sample_spec spec{PA_SAMPLE_S16NE, capture_rate, 1};
  state.stream = pa_stream_new(context, "Voice input", &spec, nullptr);
  if (!state.stream) return std::unexpected("the sound server refused a recording: " + server_error(context));
  pa_stream_set_state_callback(state.stream, State::on_stream_state, &state);
  pa_stream_set_read_callback(state.stream, State::on_read, &state);
  pa_buffer_attr buffering;
  buffering.maxlength = static_cast<std::uint32_t>(-1);
  buffering.tlength = static_cast<std::uint32_t>(-1);
  buffering.prebuf = static_cast<std::uint32_t>(-1);
  buffering.minreq = static_cast<std::uint32_t>(-1);
  buffering.fragsize = fragment_bytes;
  // No device name: the default source, the one the desktop's sound settings choose.
  if (pa_stream_connect_record(state.stream, nullptr, &buffering, PA_STREAM_ADJUST_LATENCY) < 0) {
    return std::unexpected("no microphone: " + server_error(context));
  }
  for (;;) {
    const pa_stream_state_t stream_state = pa_stream_get_state(state.stream);
    if (stream_state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(stream_state)) return std::unexpected("no microphone: " + server_error(context));
    if (state.connection.timed_out) {
      return std::unexpected(std::string("the sound server did not start recording in time"));
    }
    pa_threaded_mainloop_wait(state.connection.loop);
  }
  forget_timer(state.connection);
  return recorder;
}

AudioRecorder::~AudioRecorder() { stop(); }

void AudioRecorder::collect(std::vector<std::int16_t>& into, std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->buffer_lock);
  if (state_->stopped) return;
  state_->arrived.wait_for(lock, wait, [&] { return !state_->buffered.empty() || state_->stopped; });
  into.insert(into.end(), state_->buffered.begin(), state_->buffered.end());
  state_->buffered.clear();
}

void AudioRecorder::stop() {
  if (!state_) return;
  std::call_once(state_->stopping, [this] {
    disconnect(state_->connection, state_->stream);
    {
      std::lock_guard lock(state_->buffer_lock);
      state_->stopped = true;
      state_->buffered.clear();
    }
    state_->arrived.notify_all();
  });
}

}  // namespace korvo::platform
