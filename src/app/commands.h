// The one place that lists every command a page can call: its arguments, its caller check, where
// it runs, and its body.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/origin_checks.h"
#include "framework/framework.h"

namespace korvo {

enum class ArgType { string, boolean, u32, optional_string, optional_boolean };
struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t>;
struct Args {
  std::map<std::string, ArgValue, std::less<>> values;
  const std::string& text(std::string_view key) const { return std::get<std::string>(values.find(key)->second); }
  bool flag(std::string_view key) const { return std::get<bool>(values.find(key)->second); }
  std::uint32_t number(std::string_view key) const { return std::get<std::uint32_t>(values.find(key)->second); }
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
};

// Reads the arguments in the given order; the first problem gives the framework's argument error.
std::expected<Args, std::string> read_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                           const nlohmann::json& args);

// Who may call a command, beyond the permission layer.
enum class CallerCheck {
  none,
  notifications,       // the Studio page (with the configuration folder)
  microphone,          // the Studio page
  updates,             // the Studio page
  confirm,             // the Studio page (with the configuration folder)
  confirm_or_panel,    // the panel page, or else the Studio page
  read_shortcut,       // the Studio page or the panel page
  set_shortcut,        // the Studio page
  set_tray,            // the Studio page
  panel,               // the panel page
  studio_or_panel,     // the Studio page or the panel page
  notify_decision,     // the Studio page
};
enum class Runs { inline_, handler, task };

struct CommandCall {
  fw::AppHandle app;
  Args args;
  Caller caller;
  std::uint16_t studio_port;
  std::shared_ptr<fw::Responder> reply;
};
using CommandBody = std::function<void(const CommandCall&)>;

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CallerCheck check;
  Runs runs;
  CommandBody body;
};

const std::vector<CommandSpec>& command_table();
// The command of exactly that name (byte for byte), or none.
const CommandSpec* find_command(std::string_view name);

// The refusal for a caller, or nothing when it may call.
std::optional<std::string> refuse_caller(CallerCheck check, std::uint16_t port, const Caller& caller);

// The framework's command handler: false when the name is not a command.
bool dispatch(const fw::AppHandle& app, fw::Call& call);

inline constexpr std::string_view not_yet = "This version of Korvo can't do that yet.";

}  // namespace korvo
