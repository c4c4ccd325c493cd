#include "platform/voice/clip_player.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/voice/pulse_loop_lock.h"

namespace korvo::platform {
namespace {

// Connecting and opening a clip's stream together may take this long before the sound server counts
// as missing: long enough for a server that is starting up, short enough for speech to wait.
constexpr pa_usec_t server_wait = 5 * PA_USEC_PER_SEC;
// How much of the clip the server holds ahead of the output: a stop cuts the sound within about this
// much, and a clip starts sounding as soon as this much is written.
constexpr pa_usec_t held_ahead = 40 * PA_USEC_PER_MSEC;

struct Clip {
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::span<const std::uint8_t> samples;  // whole frames of 16-bit little-endian PCM
};

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32_at(const std::uint8_t* p) { return u16_at(p) | static_cast<std::uint32_t>(u16_at(p + 2)) << 16; }

// The samples and their format in a RIFF/WAVE image: the "fmt " chunk must come before "data"; a data
// size larger than what the image holds is cut to what it holds.
std::optional<Clip> read_wav(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::optional<Clip> format;
  std::size_t at = 12;
  while (at <= wav.size() && wav.size() - at >= 8) {
    const std::uint8_t* chunk = wav.data() + at;
    const std::uint32_t size = u32_at(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t left = wav.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || left < 16) return std::nullopt;
      const std::uint16_t encoding = u16_at(chunk + 8), channels = u16_at(chunk + 10), bits = u16_at(chunk + 22);
      const std::uint32_t rate = u32_at(chunk + 12);
      const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels)};
      if (encoding != 1 || bits != 16 || channels < 1 || channels > 2 || !pa_sample_spec_valid(&spec)) {
        return std::nullopt;
      }
      format = Clip{rate, static_cast<std::uint8_t>(channels), {}};
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return std::nullopt;
      std::size_t bytes = std::min<std::size_t>(size, left);
      bytes -= bytes % (format->channels * 2u);
      format->samples = wav.subspan(body, bytes);
      return format;
    }
    at = body + size + (size & 1);  // chunks of odd size are padded to an even one
  }
  return std::nullopt;
}

using LoopLock = PulseLoopLock;

}  // namespace

struct ClipPlayer::State {
  std::mutex calls;  // one `play` or `stop` at a time
  // libpulse's thread, started by the first `play` and kept to the end. Set with `calls` held.
  pa_threaded_mainloop* loop = nullptr;

  // Read and written with the loop's lock held (callbacks run with it held).
  pa_context* context = nullptr;  // kept between clips
  pa_stream* stream = nullptr;    // the clip playing
  pa_operation* draining = nullptr;
  std::vector<std::uint8_t> samples;
  std::size_t written = 0;
  bool timed_out = false;

  std::atomic<bool> playing{false};

  void wake() { pa_threaded_mainloop_signal(loop, 0); }

  // Hands the server as much of the clip as it asks for; after the last sample, waits for the
  // server to play it out.
  void feed() {
    if (!stream || draining) return;
    const std::size_t room = pa_stream_writable_size(stream);
    if (room == static_cast<std::size_t>(-1)) return;
    const std::size_t count = std::min(room, samples.size() - written);
    if (count > 0) {
      if (pa_stream_write(stream, samples.data() + written, count, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);  // the next play or stop drops it
        playing = false;
        return;
      }
      written += count;
    }
    if (written < samples.size()) return;
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    draining = pa_stream_drain(stream, on_drained, this);
    if (!draining) playing = false;
  }

  // Takes the clip's stream off the server at once, with whatever it still holds.
  void drop_stream() {
    playing = false;
    if (draining) {
      pa_operation_cancel(draining);
      pa_operation_unref(draining);
      draining = nullptr;
    }
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    samples = {};
    written = 0;
  }

  void drop_context() {
    drop_stream();
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  static void on_context_state(pa_context* context, void* data) {
    auto* state = static_cast<State*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) state->playing = false;
    state->wake();
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* state = static_cast<State*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) state->playing = false;
    state->wake();
  }

  static void on_write(pa_stream*, std::size_t, void* data) { static_cast<State*>(data)->feed(); }

  static void on_drained(pa_stream*, int, void* data) {
    auto* state = static_cast<State*>(data);
    if (state->draining) pa_operation_unref(state->draining);
    state->draining = nullptr;
    state->drop_stream();  // frees the server of the finished stream; the connection stays
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* state = static_cast<State*>(data);
    state->timed_out = true;
    state->wake();
  }

  // Waits, with the loop's lock held, until `ready` or a failure or the end of the wait.
  template <class Ready, class Failed>
  bool wait_for(Ready ready, Failed failed) {
    for (;;) {
      if (ready()) return true;
      if (failed() || timed_out) return false;
      pa_threaded_mainloop_wait(loop);
    }
  }

  // The connection, made or kept; the loop's lock is held and `timer` is set when it waits.
  bool connected(pa_time_event*& timer) {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    drop_context();  // the server went away, or an earlier attempt gave up on it
    // No name: libpulse takes the application's name from GLib or the program.
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), nullptr);
    if (!context) return false;
    pa_context_set_state_callback(context, on_context_state, this);
    // The server libpulse finds (PULSE_SERVER, client.conf, the user's runtime folder); never one started.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return false;
    }
    timer = pa_context_rttime_new(context, pa_rtclock_now() + server_wait, on_timeout, this);
    const bool ready = wait_for([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                                [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
    if (!ready) drop_context();
    return ready;
  }

  bool start(const Clip& clip) {
    timed_out = false;
    pa_time_event* timer = nullptr;
    const bool started = connected(timer) && open_stream(clip, timer);
    if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return started;
  }

  bool open_stream(const Clip& clip, pa_time_event*& timer) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, clip.rate, clip.channels};
    stream = pa_stream_new(context, "Speech", &spec, nullptr);
    if (!stream) return false;
    samples.assign(clip.samples.begin(), clip.samples.end());
    written = 0;
    // Before the stream can call back: a short clip may be over before this thread wakes.
    playing = true;
    pa_stream_set_state_callback(stream, on_stream_state, this);
    pa_stream_set_write_callback(stream, on_write, this);
    pa_buffer_attr buffering;
    buffering.maxlength = static_cast<std::uint32_t>(-1);
    buffering.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(held_ahead, &spec));
    buffering.prebuf = static_cast<std::uint32_t>(-1);
    buffering.minreq = static_cast<std::uint32_t>(-1);
    buffering.fragsize = static_cast<std::uint32_t>(-1);
    // No device name: the default output, the one the desktop's sound settings choose.
    if (pa_stream_connect_playback(stream, nullptr, &buffering, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      drop_stream();
      return false;
    }
    if (!timer) timer = pa_context_rttime_new(context, pa_rtclock_now() + server_wait, on_timeout, this);
    // No stream left means a clip so short that it has been played out already.
    const bool ready = wait_for([&] { return !stream || pa_stream_get_state(stream) == PA_STREAM_READY; },
                                [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
    if (!ready) {
      drop_stream();
      return false;
    }
    feed();
    return true;
  }
};

ClipPlayer::ClipPlayer() : state_(std::make_unique<State>()) {}

ClipPlayer::~ClipPlayer() {
  State& s = *state_;
  std::lock_guard calls(s.calls);
  if (!s.loop) return;
  {
    LoopLock lock(s.loop);
    s.drop_context();
  }
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  s.loop = nullptr;
}

bool ClipPlayer::play(std::span<const std::uint8_t> wav) {
  State& s = *state_;
  std::lock_guard calls(s.calls);
  // The clip that played is over, whether or not this one can start.
  if (s.loop) {
    LoopLock lock(s.loop);
    s.drop_stream();
  }
  const std::optional<Clip> clip = read_wav(wav);
  if (!clip) return false;
  if (!s.loop) {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) return false;
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      return false;
    }
    s.loop = loop;
  }
  LoopLock lock(s.loop);
  return s.start(*clip);
}

void ClipPlayer::stop() {
  State& s = *state_;
  std::lock_guard calls(s.calls);
  if (!s.loop) return;
  LoopLock lock(s.loop);
  s.drop_stream();
}

bool ClipPlayer::playing() const { return state_->playing; }

}  // namespace korvo::platform
