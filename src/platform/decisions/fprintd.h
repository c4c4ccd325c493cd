// The fingerprint reader through fprintd (net.reactivated.Fprint on the system bus).
//
// Each call opens its own connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), so a call
// never shares state with another and may run on any thread but the user-interface thread.
#pragma once

#include <functional>
#include <string>

namespace korvo::platform {

// True when fprintd has a default reader and `user_name` has enrolled at least one finger on it; any
// error (no fprintd, no reader, nothing enrolled, refused) gives false.
bool fingerprint_available(const std::string& user_name);

enum class FingerprintOutcome {
  matched,         // the reader verified a finger of the user
  cancelled,       // the caller cancelled while the reader waited
  failed,          // no match, the reader went away, or fprintd failed
  not_configured,  // no reader, nothing enrolled, or fprintd may not be used: check another way
};

// Claims the default reader for `user_name` and verifies any of the user's fingers. Once the reader
// waits for a finger, `on_waiting` runs (on this thread) with a function that cancels the verification:
// it may be called from any thread, any number of times, also after this call has returned. Blocks
// until the reader answers or the verification is cancelled; the reader is released before returning.
FingerprintOutcome verify_fingerprint(const std::string& user_name,
                                      const std::function<void(std::function<void()> cancel)>& on_waiting);

}  // namespace korvo::platform
