// PulseAudio's client library, for the microphone and playback: opened on the first recording or sound.
#include <pulse/pulseaudio.h>

#include "platform/libs/on_demand.h"

namespace {
// One handle serves every PulseAudio function in this file. libpulse.so.0 is opened by whichever
// of them is called first, from whatever thread makes that call. If the open fails, each function
// below returns its failure value from then on without looking again, because both the handle and
// each looked-up function are kept after the first attempt.
korvo::platform::OnDemandLibrary pulse_library("libpulse.so.0");
}

// Shorthand for KORVO_ON_DEMAND with the library fixed to pulse_library. The arguments are, in
// order: the result type, the function's name, its parameter list as the header declares it, the
// same names as a call's argument list, and the value returned when the library is missing. An
// empty last argument gives a bare return for the void functions.
#define KORVO_PULSE(result, name, params, args, failure) \
  KORVO_ON_DEMAND(pulse_library, result, name, params, args, failure)

// Each line defines a PulseAudio function under its own name, so callers of pa_context_new and the
// rest reach these definitions, and the real function is looked up on its first call. The failure
// values read as failure to the caller: nullptr for object pointers, -1 for most int results, and
// the FAILED or CANCELLED state for state queries. The error number is PA_ERR_UNKNOWN,
// pa_sample_spec_valid gives 0, time and byte conversions give 0, and pa_strerror gives a text
// naming the missing library. pa_stream_writable_size gives the largest size_t.
KORVO_PULSE(pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), (), nullptr)
KORVO_PULSE(void, pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m), )
KORVO_PULSE(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m), -1)
KORVO_PULSE(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m), )
KORVO_PULSE(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m), )
KORVO_PULSE(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m), )
KORVO_PULSE(void, pa_threaded_mainloop_wait, (pa_threaded_mainloop * m), (m), )
KORVO_PULSE(void, pa_threaded_mainloop_signal, (pa_threaded_mainloop * m, int wait_for_accept), (m, wait_for_accept), )
KORVO_PULSE(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop * m), (m), nullptr)

KORVO_PULSE(pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name), nullptr)
KORVO_PULSE(int, pa_context_connect,
            (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
            (c, server, flags, api), -1)
KORVO_PULSE(void, pa_context_disconnect, (pa_context * c), (c), )
KORVO_PULSE(void, pa_context_unref, (pa_context * c), (c), )
KORVO_PULSE(int, pa_context_errno, (const pa_context* c), (c), PA_ERR_UNKNOWN)
KORVO_PULSE(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c), PA_CONTEXT_FAILED)
KORVO_PULSE(void, pa_context_set_state_callback, (pa_context * c, pa_context_notify_cb_t cb, void* userdata),
            (c, cb, userdata), )
KORVO_PULSE(pa_operation*, pa_context_get_source_info_list, (pa_context * c, pa_source_info_cb_t cb, void* userdata),
            (c, cb, userdata), nullptr)
KORVO_PULSE(pa_time_event*, pa_context_rttime_new,
            (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata), (c, usec, cb, userdata),
            nullptr)

KORVO_PULSE(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o), PA_OPERATION_CANCELLED)
KORVO_PULSE(void, pa_operation_cancel, (pa_operation * o), (o), )
KORVO_PULSE(void, pa_operation_unref, (pa_operation * o), (o), )

KORVO_PULSE(pa_stream*, pa_stream_new,
            (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map),
            (c, name, ss, map), nullptr)
KORVO_PULSE(int, pa_stream_connect_playback,
            (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,
             const pa_cvolume* volume, pa_stream* sync_stream),
            (s, dev, attr, flags, volume, sync_stream), -1)
KORVO_PULSE(int, pa_stream_connect_record,
            (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags),
            (s, dev, attr, flags), -1)
KORVO_PULSE(int, pa_stream_disconnect, (pa_stream * s), (s), -1)
KORVO_PULSE(void, pa_stream_unref, (pa_stream * s), (s), )
KORVO_PULSE(pa_stream_state_t, pa_stream_get_state, (const pa_stream* s), (s), PA_STREAM_FAILED)
KORVO_PULSE(void, pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata),
            (s, cb, userdata), )
KORVO_PULSE(void, pa_stream_set_read_callback, (pa_stream * s, pa_stream_request_cb_t cb, void* userdata),
            (s, cb, userdata), )
KORVO_PULSE(void, pa_stream_set_write_callback, (pa_stream * s, pa_stream_request_cb_t cb, void* userdata),
            (s, cb, userdata), )
KORVO_PULSE(int, pa_stream_peek, (pa_stream * s, const void** data, size_t* nbytes), (s, data, nbytes), -1)
KORVO_PULSE(int, pa_stream_drop, (pa_stream * s), (s), -1)
KORVO_PULSE(size_t, pa_stream_writable_size, (const pa_stream* s), (s), static_cast<size_t>(-1))
KORVO_PULSE(int, pa_stream_write,
            (pa_stream * s, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek),
            (s, data, nbytes, free_cb, offset, seek), -1)
KORVO_PULSE(pa_operation*, pa_stream_drain, (pa_stream * s, pa_stream_success_cb_t cb, void* userdata),
            (s, cb, userdata), nullptr)

KORVO_PULSE(pa_usec_t, pa_rtclock_now, (void), (), 0)
KORVO_PULSE(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec), 0)
KORVO_PULSE(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec), 0)
KORVO_PULSE(const char*, pa_strerror, (int error), (error), "the PulseAudio library is missing")
