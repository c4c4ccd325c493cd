/*
 * Registers the main window's one page command, which sets the window theme from a word and
 * answers with the backdrop chosen from this system's build number and the caller's window.
 */
#include "app/commands.h"

#include "app/window_theme.h"

namespace korvo {
namespace {

void window_theme(const CommandCall& c) {
  const std::string& word = c.args.text("theme");
  std::optional<std::string> theme;
  // The word "system" passes on no theme; any word besides the three is rejected before anything
  // changes.
  if (word == "light" || word == "dark") {
    theme = word;
  } else if (word != "system") {
    c.reply->reject(std::string(not_a_theme));
    return;
  }
  if (auto set = fw::set_window_theme(c.app, c.caller.label, theme); !set) {
    c.reply->reject(set.error());
    return;
  }
  std::optional<std::uint32_t> build;
  if (const auto text = system_build_number_text()) build = parse_build_number(*text);
  nlohmann::ordered_json record;
  record["backdrop"] = choose_backdrop(build, c.caller.label);
  c.reply->resolve(record);
}

}  // namespace

std::vector<CommandSpec> app_commands() {
  return {
      {"korvo_window_theme", {{"theme", ArgType::string}}, CallerCheck::studio_or_panel, Runs::task, window_theme,
       {"desktop", true, 4, 5}},
  };
}

}  // namespace korvo
