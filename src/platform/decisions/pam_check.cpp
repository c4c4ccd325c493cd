#include "platform/decisions/pam_check.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvo::platform {
namespace {

struct ConversationData {
  std::string_view password;
};

void free_responses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (char* text = responses[i].resp) {
      explicit_bzero(text, std::strlen(text));
      std::free(text);
    }
  }
  std::free(responses);
}

// PAM frees what we hand it, so every answer is a malloc'ed copy; PAM overwrites the password it keeps
// (PAM_AUTHTOK) when the handle ends. A question asked with echo on (a user name, a code) has no
// answer here: the dialog only asks for the password.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
  if (count <= 0 || !messages || !out) return PAM_CONV_ERR;
  const auto* conversation = static_cast<const ConversationData*>(data);
  auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!responses) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const std::string_view password = conversation->password;
        char* copy = static_cast<char*>(std::malloc(password.size() + 1));
        if (!copy) {
          free_responses(responses, count);
          return PAM_BUF_ERR;
        }
        std::memcpy(copy, password.data(), password.size());
        copy[password.size()] = '\0';
        responses[i].resp = copy;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;  // the user sees the dialog's own notice instead
      default:
        free_responses(responses, count);
        return PAM_CONV_ERR;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

}  // namespace

std::optional<std::string> signed_in_user_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_name || !*found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

PasswordVerdict check_password(const std::filesystem::path& confdir, std::string_view service, std::string_view user,
                               std::string_view password) {
  // PAM takes C strings: a name or password with a zero byte inside would be cut short.
  if (user.empty() || user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return PasswordVerdict::wrong;
  }
  // Without its service file the check fails either way; asking PAM first would only take it down an
  // error path that leaks its own handler records.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(confdir / service, ec)) return PasswordVerdict::failed;
  ConversationData data{password};
  const pam_conv conversation{converse, &data};
  pam_handle_t* handle = nullptr;
  const std::string service_name(service), user_name(user), folder = confdir.string();
  int rc = pam_start_confdir(service_name.c_str(), user_name.c_str(), &conversation, folder.c_str(), &handle);
  if (rc != PAM_SUCCESS) {
    if (handle) pam_end(handle, rc);
    return PasswordVerdict::failed;
  }
  PasswordVerdict verdict = PasswordVerdict::failed;
  rc = pam_authenticate(handle, 0);
  if (rc == PAM_SUCCESS) {
    rc = pam_acct_mgmt(handle, 0);
    switch (rc) {
      case PAM_SUCCESS: verdict = PasswordVerdict::accepted; break;
      case PAM_ACCT_EXPIRED:
      case PAM_NEW_AUTHTOK_REQD:
      case PAM_PERM_DENIED: verdict = PasswordVerdict::refused; break;
      default: verdict = PasswordVerdict::failed; break;
    }
  } else if (rc == PAM_AUTH_ERR || rc == PAM_USER_UNKNOWN) {
    verdict = PasswordVerdict::wrong;
  }
  pam_end(handle, rc);
  return verdict;
}

}  // namespace korvo::platform
