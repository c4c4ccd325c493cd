// The fingerprint reader through fprintd (net.reactivated.Fprint on the system bus).
//
// Each call opens its own connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), so a call
// never shares state with another and may run on any thread but the user-interface thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
// it may be called from any thread, any number of times, also after this call has returned. Each time
// the reader does not recognise a finger, `on_no_match` runs (on this thread): true verifies again with
// the reader still claimed, false (or no function) ends the verification as failed. Blocks until the
// reader answers or the verification is cancelled; the reader is released before returning.
FingerprintOutcome verify_fingerprint(const std::string& user_name,
                                      const std::function<void(std::function<void()> cancel)>& on_waiting,
                                      const std::function<bool()>& on_no_match = nullptr);

// What one VerifyStatus signal means for a verification: only the reader's owner (the unique name that
// owns fprintd's name now) is heard, whatever the bus or the D-Bus library let through.
enum class VerifyStep {
  ignore,     // not from the owner, or a scan to repeat while the reader keeps waiting
  matched,
  no_match,   // the finger was not recognised
  failed,     // the reader went away or failed, or ended without a match
};
VerifyStep verify_status_step(std::string_view sender, std::string_view owner, std::string_view result, bool done);

}  // namespace korvo::platform
