/*
 * Decides whether the signed-in user is present, and by which method. ask_user_consent finds the
 * process's user and tries a fingerprint behind a waiting prompt when fingerprint_available says
 * one can be used. When it cannot, or verification reports not_configured, it falls back to up to
 * three password prompts checked by PAM through the korvo-presence service. Every system call goes
 * through ConsentSystem, which system_consent fills with the real calls, so the sequences can run
 * on fakes. confirm_method caches "hello" or "password" for 120 s, and consent_owner_window picks
 * the window that owns the prompts.
 */
#include "decisions/presence.h"

#include <filesystem>

#include "common/env.h"
#include "framework/paths.h"
#include "shell/product.h"

namespace korvo {
namespace {

constexpr int max_password_attempts = 3;
constexpr auto method_lifetime = std::chrono::seconds(120);

constexpr std::string_view pam_service = "korvo-presence";
// Only tests set this: the folder with the PAM service file to use instead of resources/pam.d.
constexpr std::string_view pam_confdir_variable = "KORVO_PAM_CONFDIR";

constexpr std::string_view user_label_text = "User name:";
constexpr std::string_view password_label_text = "Password:";
constexpr std::string_view wrong_password_notice = "The password is incorrect. Try again.";
constexpr std::string_view fingerprint_instruction = "Touch the fingerprint reader.";
constexpr std::string_view ok_text = "OK";
constexpr std::string_view cancel_text = "Cancel";

std::optional<std::filesystem::path> pam_confdir() {
  // The variable wins only when it is set and non-empty. Without it and without a resource folder
  // the result is empty, and check_password then answers failed without calling PAM.
  if (auto dir = env_raw(pam_confdir_variable); dir && !dir->empty()) return std::filesystem::path(*dir);
  if (auto resources = fw::resource_dir()) return *resources / "pam.d";
  return std::nullopt;
}

fw::PasswordPrompt password_prompt(const std::string& prompt, const std::string& user, bool wrong_before) {
  return fw::PasswordPrompt{
      .caption = std::string(product_name),
      .message = prompt,
      .user_label = std::string(user_label_text),
      .user_name = user,
      .password_label = std::string(password_label_text),
      .notice = wrong_before ? std::string(wrong_password_notice) : std::string(),
      .ok_text = std::string(ok_text),
      .cancel_text = std::string(cancel_text),
  };
}

// The user is the one this process runs as, whatever the dialog would let anyone type: the dialog
// shows that name and only asks for the password.
ConsentResult password_check(const ConsentSystem& system, const std::optional<std::string>& owner_label,
                             const std::string& prompt, const std::string& user) {
  for (int attempt = 1; attempt <= max_password_attempts; ++attempt) {
    // `attempt > 1` puts the wrong-password notice on the second and third prompts only.
    auto answer = system.ask_password(owner_label, password_prompt(prompt, user, attempt > 1));
    // A dialog error gives failed, while an empty answer (the dialog was dismissed) gives
    // cancelled.
    if (!answer) return ConsentResult::failed;
    if (!*answer) return ConsentResult::cancelled;
    const fw::SecretText password = std::move(**answer);
    switch (system.check_password(user, password.view())) {
      case platform::PasswordVerdict::accepted: return ConsentResult::password;
      case platform::PasswordVerdict::refused: return ConsentResult::none;
      case platform::PasswordVerdict::failed: return ConsentResult::failed;
      // Only a wrong password loops. Wrong three times means prompts two and three show the
      // notice, the loop ends, and the result is failed.
      case platform::PasswordVerdict::wrong: break;
    }
  }
  return ConsentResult::failed;
}

}  // namespace

std::string_view consent_method_word(ConsentResult result) {
  switch (result) {
    case ConsentResult::hello: return "hello";
    case ConsentResult::password: return "password";
    case ConsentResult::none: return "none";
    case ConsentResult::cancelled:
    case ConsentResult::failed: break;
  }
  return {};
}

ConsentResult ask_user_consent(const ConsentSystem& system, const std::optional<std::string>& owner_label,
                               const std::string& prompt) {
  const auto user = system.signed_in_user();
  // Without a user name there is nobody to check, so no prompt is shown.
  if (!user) return ConsentResult::failed;
  if (system.fingerprint_available(*user)) {
    const fw::WaitingPrompt waiting{
        .caption = std::string(product_name),
        .message = prompt,
        .instruction = std::string(fingerprint_instruction),
        .cancel_text = std::string(cancel_text),
    };
    // As many tries as a wrong password gets; the notice goes up after each finger not recognised.
    int misses = 0;
    const auto after_no_match = [&misses]() -> std::optional<std::string> {
      // With max_fingerprint_attempts at 3, the first and second misses return the notice and
      // verification goes on; the third returns nothing, which ends it as failed.
      if (++misses >= max_fingerprint_attempts) return std::nullopt;
      return std::string(finger_not_recognised_notice);
    };
    switch (system.verify_fingerprint(owner_label, waiting, *user, after_no_match)) {
      case platform::FingerprintOutcome::matched: return ConsentResult::hello;
      case platform::FingerprintOutcome::cancelled: return ConsentResult::cancelled;
      case platform::FingerprintOutcome::failed: return ConsentResult::failed;
      // not_configured falls through to the password check, so the user is still asked when no
      // finger can be used.
      case platform::FingerprintOutcome::not_configured: break;
    }
  }
  return password_check(system, owner_label, prompt, *user);
}

ConsentResult ask_user_consent(const fw::AppHandle& app, const std::optional<std::string>& owner_label,
                               const std::string& prompt) {
  return ask_user_consent(system_consent(app), owner_label, prompt);
}

ConsentSystem system_consent(const fw::AppHandle& app) {
  return ConsentSystem{
      .signed_in_user = platform::signed_in_user_name,
      .fingerprint_available = platform::fingerprint_available,
      .verify_fingerprint =
          [app](const std::optional<std::string>& owner_label, const fw::WaitingPrompt& prompt, const std::string& user,
                const std::function<std::optional<std::string>()>& after_no_match) {
            fw::WaitingPromptControl control;
            bool shown = true;
            const auto outcome = platform::verify_fingerprint(
                user,
                [&](std::function<void()> cancel) {
                  // The prompt's Cancel is wired to the verification's cancel; the control
                  // returned keeps `notice` and `close` for later.
                  auto shown_prompt = fw::show_waiting_prompt(app, owner_label, prompt, cancel);
                  if (shown_prompt) {
                    control = std::move(*shown_prompt);
                  } else {
                    shown = false;  // the application has ended: nobody could answer
                    cancel();
                  }
                },
                [&] {
                  // The return value tells the reader whether to try again. The notice is shown
                  // only when the prompt is up.
                  const auto notice = after_no_match();
                  if (notice && control.notice) control.notice(*notice);
                  return notice.has_value();
                });
            // The prompt is closed once verification returns, whatever the outcome; `close` is
            // empty when no prompt was shown.
            if (control.close) control.close();
            // A cancel made here because no prompt could be shown is reported as failed, so it is
            // not taken for the user's own choice.
            if (!shown && outcome == platform::FingerprintOutcome::cancelled) return platform::FingerprintOutcome::failed;
            return outcome;
          },
      .ask_password =
          [app](const std::optional<std::string>& owner_label, const fw::PasswordPrompt& prompt) {
            return fw::ask_password(app, owner_label, prompt);
          },
      .check_password =
          [](const std::string& user, std::string_view password) {
            const auto confdir = pam_confdir();
            if (!confdir) return platform::PasswordVerdict::failed;
            return platform::check_password(*confdir, pam_service, user, password);
          },
  };
}

bool hello_available() {
  const auto user = platform::signed_in_user_name();
  return user && platform::fingerprint_available(*user);
}

std::string confirm_method(MethodCache& cache, const std::function<bool()>& available,
                           const std::function<std::chrono::steady_clock::time_point()>& now) {
  {
    std::lock_guard g(cache.lock);
    // The comparison is strict. Found at 0 s, a call at 119 s returns the cached word, and one at
    // 120 s works it out again.
    if (cache.found_at && now() - *cache.found_at < method_lifetime) return cache.method;
  }
  // Asked without the lock: fprintd may take a while to answer.
  std::string method = available() ? "hello" : "password";
  // Two threads that both miss the cache may both ask; each one writes, and the last write stays.
  std::lock_guard g(cache.lock);
  cache.found_at = now();
  cache.method = method;
  return method;
}

std::string confirm_method() {
  static auto* cache = new MethodCache;  // kept for the whole run, also for threads still running at exit
  return confirm_method(*cache, hello_available, std::chrono::steady_clock::now);
}

std::optional<std::string> consent_owner_window(const std::function<bool(std::string_view label)>& exists,
                                                const std::function<bool(std::string_view label)>& visible) {
  // The panel owns the prompt only while it is visible; a hidden panel gives way to the main
  // window, and neither window means no owner.
  if (exists(panel_window_label) && visible(panel_window_label)) return std::string(panel_window_label);
  if (exists(main_window_label)) return std::string(main_window_label);
  return std::nullopt;
}

std::optional<std::string> consent_owner_window(const fw::AppHandle& app) {
  return consent_owner_window([&app](std::string_view label) { return fw::window_exists(app, label); },
                              [&app](std::string_view label) {
                                const auto shown = fw::is_window_visible(app, label);
                                // An error from is_window_visible counts as not visible.
                                return shown && *shown;
                              });
}

}  // namespace korvo
