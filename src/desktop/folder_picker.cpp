#include "desktop/folder_picker.h"

#include <pthread.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "framework/framework.h"

namespace korvo {

namespace {

bool usable_start(const std::optional<std::string>& folder) {
  // A path with a NUL byte would be cut short by the system and name another folder.
  if (!folder || !folder->starts_with('/') || folder->find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(*folder, ec);
}

// Body of the picker's thread: shows the picker, waits for the user and replies.
void run_folder_dialog(const CommandCall& call) {
  const std::string name(folder_dialog_thread_name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
  const auto start = picker_initial_folder(call.args.optional_text("initialFolder"), call.args.optional_text("workspace"));
  auto pending = fw::pick_folder(call.app, call.caller.label, std::string(folder_picker_title), start);
  Result<nlohmann::ordered_json> reply = std::unexpected(std::string(folder_picker_closed));
  try {
    reply = folder_picker_reply(pending.get());
  } catch (const std::future_error&) {
    // The picker went away without answering: `reply` says so.
  }
  if (reply) {
    call.reply->resolve(*reply);
  } else {
    call.reply->reject(reply.error());
  }
}

}  // namespace

std::optional<std::string> picker_initial_folder(const std::optional<std::string>& initial_folder,
                                                 const std::optional<std::string>& workspace) {
  if (usable_start(initial_folder)) return initial_folder;
  if (usable_start(workspace)) return workspace;
  return std::nullopt;
}

Result<nlohmann::ordered_json> folder_picker_reply(const Result<std::optional<std::string>>& answer) {
  if (!answer) return std::unexpected(std::string(folder_picker_failure_prefix) + answer.error());
  if (!*answer) return nlohmann::ordered_json(nullptr);
  if (!is_valid_utf8(**answer)) {
    return std::unexpected(std::string(folder_picker_failure_prefix) + std::system_category().message(EILSEQ));
  }
  return nlohmann::ordered_json(**answer);
}

void pick_project_folder(const CommandCall& call) {
  // Only a page in a window of its own can own the picker; the framework's text says why not.
  if (auto window = fw::is_window_visible(call.app, call.caller.label); !window) {
    call.reply->reject(window.error());
    return;
  }
  try {
    std::thread(run_folder_dialog, call).detach();
  } catch (const std::system_error& e) {
    call.reply->reject(std::string(folder_picker_start_failure_prefix) + e.code().message());
  }
}

}  // namespace korvo
