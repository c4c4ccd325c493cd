/*
 * Turns a command's JSON arguments into typed Args by walking its ArgSpec list in order, and gives
 * optional accessors that accept absent or null values. read_args stores one entry per spec, using
 * a monostate for an optional key that is missing or null. The required accessors in the header
 * therefore find an entry for each listed key. describe and expected_of only build the text of the
 * first error met. open_settings_and_reply sends a settings address outside the shell and answers
 * the call.
 */
#include "shell/command_rows.h"

#include "shell/open_external.h"

namespace korvo {
using nlohmann::json;

// Empty both when the key is absent and when it holds another alternative, such as the monostate
// read_args stores for a missing or null optional string.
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
  // Numbers are shown through dump and strings keep their JSON quotes, so 7 reads as integer `7`
  // and "x" reads as string "x".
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

// Each optional type names the same expectation as its required form, since null was already let
// through before the type check.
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

Result<Args> read_args(std::string_view command, const std::vector<ArgSpec>& specs, const json& args) {
  Args out;
  for (const ArgSpec& spec : specs) {
    auto fail = [&](const std::string& reason) {
      return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) +
                             "`: " + reason);
    };
    const auto it = args.find(std::string(spec.key));
    const bool optional = spec.type == ArgType::optional_string || spec.type == ArgType::optional_boolean;
    // Null counts as absent only for the optional types. For a required key a null value falls
    // through to the type check and fails as invalid type: null.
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
        // Non-negative numbers may be held as unsigned and negative ones as signed, so both
        // branches are needed. 4294967295 passes, while 4294967296 or -1 fail as invalid value.
        // 1.5 or a string fails as invalid type instead.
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

// Answers true even when nothing opened, since open_external reports nothing back.
void open_settings_and_reply(const CommandCall& call, std::string_view settings_address) {
  open_external(call.app, settings_address);
  call.reply->resolve(true);
}

}  // namespace korvo
