// Proving that the person at the keyboard is the signed-in user: a fingerprint through fprintd when
// one is enrolled, else the user's password checked by PAM.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"
#include "platform/decisions/fprintd.h"
#include "platform/decisions/pam_check.h"

namespace korvo {

enum class ConsentResult { hello, password, none, cancelled, failed };

// Fingers the reader may fail to recognise in one check; the last of them ends it as failed.
inline constexpr int max_fingerprint_attempts = 3;
inline constexpr std::string_view finger_not_recognised_notice = "That finger wasn't recognised. Try again.";

// "hello", "password" or "none" for the passed results; empty for cancelled and failed.
std::string_view consent_method_word(ConsentResult result);

// Shows the check owned by the window with the label (none: no owner) with the prompt, and waits for the
// answer. Never call it on the user-interface thread.
ConsentResult ask_user_consent(const fw::AppHandle& app, const std::optional<std::string>& owner_label,
                               const std::string& prompt);

// "hello" when a fingerprint check is available now, else "password"; worked out at most every 120 s.
std::string confirm_method();

// The panel's label when the panel window exists and shows, else the main window's when it exists.
std::optional<std::string> consent_owner_window(const fw::AppHandle& app);

// True when the signed-in user can be checked with a fingerprint now.
bool hello_available();

// What a check talks to, as callbacks, so that its sequences run without a display or a system.
struct ConsentSystem {
  // The name of the user this process runs as; nothing when it cannot be found.
  std::function<std::optional<std::string>()> signed_in_user;
  std::function<bool(const std::string& user)> fingerprint_available;
  // Verifies a finger of `user` while the prompt, owned by the label's window, waits with a Cancel button.
  // Each time the reader does not recognise a finger, `after_no_match` gives the notice to show on the
  // prompt before the reader verifies again, or nothing: the verification ends as failed.
  std::function<platform::FingerprintOutcome(const std::optional<std::string>& owner_label,
                                             const fw::WaitingPrompt& prompt, const std::string& user,
                                             const std::function<std::optional<std::string>()>& after_no_match)>
      verify_fingerprint;
  // Asks for a password (see fw::ask_password).
  std::function<Result<std::optional<fw::SecretText>>(const std::optional<std::string>& owner_label,
                                                       const fw::PasswordPrompt& prompt)>
      ask_password;
  std::function<platform::PasswordVerdict(const std::string& user, std::string_view password)> check_password;
};

// The real ones: fprintd, the application's dialogs, and PAM with the service file in resources/pam.d
// beside the program.
ConsentSystem system_consent(const fw::AppHandle& app);

ConsentResult ask_user_consent(const ConsentSystem& system, const std::optional<std::string>& owner_label,
                               const std::string& prompt);

// The method last worked out and when, on the monotonic clock.
struct MethodCache {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> found_at;
  std::string method;
};
std::string confirm_method(MethodCache& cache, const std::function<bool()>& available,
                           const std::function<std::chrono::steady_clock::time_point()>& now);

// The owner rule with the windows' state asked through the callbacks.
std::optional<std::string> consent_owner_window(const std::function<bool(std::string_view label)>& exists,
                                                const std::function<bool(std::string_view label)>& visible);

}  // namespace korvo
