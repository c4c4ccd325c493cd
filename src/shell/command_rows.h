// The shape of a row of the command table. Each subsystem owns the rows of its commands; the
// dispatcher joins them, and the permission sets are derived from the same rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/caller_checks.h"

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
Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs, const nlohmann::json& args);

// Where a command runs: in the handler, on the thread that received the call, or as a task of its own.
enum class Runs { handler, task };

struct CommandCall {
  fw::AppHandle app;
  Args args;
  fw::Caller caller;
  std::uint16_t studio_port;
  std::shared_ptr<fw::Responder> reply;
  // Resolved by the caller check for the commands whose check needs it.
  std::optional<std::filesystem::path> config_dir;
};
using CommandBody = std::function<void(const CommandCall&)>;

// Which pages the permission sets admit a command for: the Studio page in the main window (named by
// its set for a Studio on another port than 4317) and the panel page.
struct Admission {
  std::string_view main_set;  // "notify", "voice", "update", "confirm", "desktop"; empty: not in the main window
  bool panel = false;
  // Where the command's permission stands in its main-window set and in the panel's set, from 1; the
  // unplaced (0) come first, in the order the rows are joined in.
  std::uint8_t main_place = 0;
  std::uint8_t panel_place = 0;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CallerCheck check;
  Runs runs;
  CommandBody body;
  Admission admission;
};

inline constexpr std::string_view not_yet = "This version of Korvo can't do that yet.";
// Opens a settings page outside the shell and answers true (whether or not it opened).
void open_settings_and_reply(const CommandCall& call, std::string_view settings_address);

// Short names for writing rows, for `using namespace korvo::rows;` inside a function that lists them.
namespace rows {
using A = ArgType;
using C = CallerCheck;
using R = Runs;
}  // namespace rows

}  // namespace korvo
