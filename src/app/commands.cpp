#include "app/commands.h"

#include "app/link_policy.h"
#include "app/window_theme.h"
#include "framework/tasks.h"

namespace korvo {
using nlohmann::json;

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

std::optional<bool> Args::optional_flag(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}

namespace {

// How a JSON value shows in an argument error.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

const char* expected_of(ArgType t) {
  switch (t) {
    case ArgType::string:
    case ArgType::optional_string: return "a string";
    case ArgType::boolean:
    case ArgType::optional_boolean: return "a boolean";
    case ArgType::u32: return "u32";
  }
  return "a value";
}

}  // namespace

std::expected<Args, std::string> read_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                           const json& args) {
  Args out;
  for (const ArgSpec& spec : specs) {
    auto fail = [&](const std::string& reason) {
      return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) +
                             "`: " + reason);
    };
    const auto it = args.find(std::string(spec.key));
    const bool optional = spec.type == ArgType::optional_string || spec.type == ArgType::optional_boolean;
    if (it == args.end() || (optional && it->is_null())) {
      if (optional) {
        out.values[std::string(spec.key)] = std::monostate{};
        continue;
      }
      return fail("command " + std::string(command) + " missing required key " + std::string(spec.key));
    }
    const json& v = *it;
    switch (spec.type) {
      case ArgType::string:
      case ArgType::optional_string:
        if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected " + expected_of(spec.type));
        out.values[std::string(spec.key)] = v.get<std::string>();
        break;
      case ArgType::boolean:
      case ArgType::optional_boolean:
        if (!v.is_boolean()) return fail("invalid type: " + describe(v) + ", expected " + expected_of(spec.type));
        out.values[std::string(spec.key)] = v.get<bool>();
        break;
      case ArgType::u32:
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) {
          out.values[std::string(spec.key)] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        } else if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
                   v.get<std::int64_t>() <= 0xFFFFFFFFll) {
          out.values[std::string(spec.key)] = static_cast<std::uint32_t>(v.get<std::int64_t>());
        } else if (v.is_number_integer()) {
          return fail("invalid value: " + describe(v) + ", expected u32");
        } else {
          return fail("invalid type: " + describe(v) + ", expected u32");
        }
        break;
    }
  }
  return out;
}

std::optional<std::string> refuse_caller(CallerCheck check, std::uint16_t port, const Caller& caller) {
  auto studio = [&] { return caller_is_studio_page(port, caller); };
  auto panel = [&] { return caller_is_panel_page(port, caller); };
  auto guard = [&](auto result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The bare tests answer false when the URL cannot be read; the replies then carry its error.
  auto bare = [&](bool passes, std::string_view message) -> std::optional<std::string> {
    if (passes) return std::nullopt;
    return std::string(message);
  };
  switch (check) {
    case CallerCheck::none: return std::nullopt;
    case CallerCheck::notifications: return guard(require_studio_for_notifications(port, caller));
    case CallerCheck::microphone: return guard(require_studio_for_microphone(port, caller));
    case CallerCheck::updates: return guard(require_studio_for_updates(port, caller));
    case CallerCheck::confirm: return guard(require_studio_for_confirm(port, caller));
    case CallerCheck::confirm_or_panel:
      if (panel()) return std::nullopt;
      return guard(require_studio_for_confirm(port, caller));
    case CallerCheck::read_shortcut: return bare(studio() || panel(), "Only the Korvo Studio can read this.");
    case CallerCheck::set_shortcut: return bare(studio(), "Change the shortcut in Korvo's Settings.");
    case CallerCheck::set_tray: return bare(studio(), "Only the Korvo Studio page can set this.");
    case CallerCheck::panel: return bare(panel(), "Only the Korvo panel can ask this.");
    case CallerCheck::studio_or_panel:
      if (!caller.url) return caller.url.error();
      return bare(studio() || panel(), "Only the Korvo Studio can ask this.");
    case CallerCheck::notify_decision: return bare(studio(), "Only the Korvo Studio page can post notifications.");
  }
  return std::nullopt;
}

namespace {

void reply_true(const CommandCall& c) { c.reply->resolve(true); }
void reply_not_yet(const CommandCall& c) { c.reply->reject(std::string(not_yet)); }

void notify_settings(const CommandCall& c) {
  open_external(c.app, "ms-settings:notifications");
  reply_true(c);
}

void voice_settings(const CommandCall& c) {
  const auto page = c.args.optional_text("page");
  open_external(c.app, page == "voices" ? "ms-settings:speech" : "ms-settings:privacy-microphone");
  reply_true(c);
}

void window_theme(const CommandCall& c) {
  const std::string& word = c.args.text("theme");
  std::optional<std::string> theme;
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

using A = ArgType;
using C = CallerCheck;
using R = Runs;

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Never destroyed: a command task may still run while the process exits.
  static const auto* table = new std::vector<CommandSpec>{
      {"korvo_notify", {{"title", A::string}, {"body", A::string}}, C::notifications, R::task, reply_not_yet},
      {"korvo_notify_enable", {}, C::notifications, R::task, reply_not_yet},
      {"korvo_notify_state", {}, C::notifications, R::task, reply_not_yet},
      {"korvo_notify_settings", {}, C::notifications, R::inline_, notify_settings},
      {"korvo_voice_state", {{"lang", A::optional_string}}, C::microphone, R::task, reply_not_yet},
      {"korvo_voice_config", {{"lang", A::string}, {"ready", A::boolean}, {"whisperEnglish", A::optional_boolean}},
       C::microphone, R::inline_, reply_not_yet},
      {"korvo_voice_start", {{"lang", A::string}}, C::microphone, R::inline_, reply_not_yet},
      {"korvo_voice_stop", {{"send", A::boolean}}, C::microphone, R::inline_, reply_not_yet},
      {"korvo_voice_cancel", {}, C::microphone, R::handler, reply_not_yet},
      {"korvo_voice_speak", {{"text", A::string}, {"lang", A::string}}, C::microphone, R::handler, reply_not_yet},
      {"korvo_voice_quiet", {}, C::microphone, R::handler, reply_not_yet},
      {"korvo_voice_settings", {{"page", A::optional_string}}, C::microphone, R::inline_, voice_settings},
      {"korvo_voice_model_get", {}, C::microphone, R::inline_, reply_not_yet},
      {"korvo_voice_tts_get", {}, C::microphone, R::inline_, reply_not_yet},
      {"korvo_update_state", {}, C::updates, R::handler, reply_not_yet},
      {"korvo_update_check", {}, C::updates, R::handler, reply_not_yet},
      {"korvo_update_later", {}, C::updates, R::handler, reply_not_yet},
      {"korvo_update_download", {}, C::updates, R::handler, reply_not_yet},
      {"korvo_update_install", {}, C::updates, R::inline_, reply_not_yet},
      {"korvo_confirm_state", {}, C::confirm, R::task, reply_not_yet},
      {"korvo_confirm_decision", {{"payload", A::string}, {"mac", A::string}}, C::confirm_or_panel, R::task,
       reply_not_yet},
      {"korvo_confirm_set", {{"enabled", A::boolean}}, C::confirm, R::task, reply_not_yet},
      {"korvo_shortcut_state", {}, C::read_shortcut, R::task, reply_not_yet},
      {"korvo_shortcut_set", {{"shortcut", A::string}}, C::set_shortcut, R::task, reply_not_yet},
      {"korvo_tray_state", {{"asking", A::u32}, {"working", A::u32}}, C::set_tray, R::task, reply_not_yet},
      {"korvo_panel_open", {{"taskId", A::optional_string}}, C::panel, R::task, reply_not_yet},
      {"korvo_panel_hide", {}, C::panel, R::task, reply_not_yet},
      {"korvo_window_theme", {{"theme", A::string}}, C::studio_or_panel, R::task, window_theme},
      {"korvo_notify_decision",
       {{"taskId", A::string}, {"requestId", A::string}, {"title", A::string}, {"body", A::string}},
       C::notify_decision, R::task, reply_not_yet},
      {"korvo_pick_folder", {{"initialFolder", A::optional_string}, {"workspace", A::optional_string}}, C::none,
       R::task, reply_not_yet},
  };
  return *table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool dispatch(const fw::AppHandle& app, fw::Call& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  auto args = read_args(spec->name, spec->args, call.args);
  if (!args) {
    call.responder->reject(args.error());
    return true;
  }
  CommandCall c{app, std::move(*args), Caller{call.caller.label, call.caller.url}, registered_studio_port(app),
                call.responder};
  auto run = [spec, c = std::move(c)] {
    if (auto refusal = refuse_caller(spec->check, c.studio_port, c.caller)) {
      c.reply->reject(*refusal);
      return;
    }
    spec->body(c);
  };
  if (spec->runs == Runs::task) {
    fw::spawn_task(std::move(run));
  } else {
    run();
  }
  return true;
}

}  // namespace korvo
