// Checking the signed-in user's password with PAM, through a service file of our own.
//
// The service file lives in a folder the program brings with it (`pam_start_confdir`), so the check
// uses exactly the stack that file names, whatever services the system defines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::platform {

enum class PasswordVerdict {
  accepted,  // the password is right and the account may be used
  wrong,     // the password (or the user name) was not accepted: the user may try again
  refused,   // the password is right but the account may not be used now (expired, locked, must change it)
  failed,    // PAM could not check it (no service file, a module error, ...)
};

// The name of the user this process runs as (the password database's entry for its real user id);
// nothing when there is no entry.
std::optional<std::string> signed_in_user_name();

// Authenticates `user` with `password` against the service `service` in `confdir`, then asks the
// account stack whether the account may be used. Every question PAM asks with echo off is answered
// with the password; nothing is logged and every copy made here is overwritten before it is freed.
PasswordVerdict check_password(const std::filesystem::path& confdir, std::string_view service, std::string_view user,
                               std::string_view password);

}  // namespace korvo::platform
