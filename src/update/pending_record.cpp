/*
 * Turns the pending-update record into JSON and back, and keeps it as a file in a per-port folder.
 * write_pending_update builds the text with pending_update_text and replaces the file through a
 * temporary beside it. take_pending_update reads at most max_record_bytes, removes the file unless
 * asked to keep it, then parses the text leniently. use_recorded_data_dir then decides whether a
 * parsed record's data folder applies.
 */
#include "update/pending_record.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/text.h"

namespace korvo {
namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_record_bytes = 64 * 1024;

}  // namespace

std::string pending_update_text(const PendingUpdate& record) {
  nlohmann::json json;  // an ordered map by key: dataDir, from, to
  // dataDir is always written, as null when absent. The parser treats null, like an empty string,
  // as no folder.
  json["dataDir"] = record.data_dir ? nlohmann::json(*record.data_dir) : nlohmann::json(nullptr);
  json["from"] = record.from;
  json["to"] = record.to;
  if (record.folder) json["folder"] = *record.folder;
  if (record.old_folder) json["old"] = *record.old_folder;
  if (record.up) json["up"] = true;
  if (!record.kept.empty()) json["kept"] = record.kept;
  // -1 gives compact output with no indentation. The replace handler puts U+FFFD in place of
  // ill-formed UTF-8 inside strings instead of throwing.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<PendingUpdate> parse_pending_update(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value rather than throwing.
  const nlohmann::json json = nlohmann::json::parse(trim_unicode(text), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto from = json.find("from");
  const auto to = json.find("to");
  // Only from and to are required. Any other key of the wrong type is ignored below, so "up":
  // "yes" leaves up false.
  if (from == json.end() || to == json.end() || !from->is_string() || !to->is_string()) return std::nullopt;
  PendingUpdate record{std::nullopt, from->get<std::string>(), to->get<std::string>()};
  if (const auto dir = json.find("dataDir"); dir != json.end() && dir->is_string() && !dir->get<std::string>().empty()) {
    record.data_dir = dir->get<std::string>();
  }
  if (const auto folder = json.find("folder"); folder != json.end() && folder->is_string()) {
    record.folder = folder->get<std::string>();
  }
  if (const auto old = json.find("old"); old != json.end() && old->is_string()) record.old_folder = old->get<std::string>();
  if (const auto up = json.find("up"); up != json.end() && up->is_boolean()) record.up = up->get<bool>();
  // Entries that are not strings are dropped, so ["a", 3, "b"] gives kept {a, b}.
  if (const auto kept = json.find("kept"); kept != json.end() && kept->is_array()) {
    for (const auto& name : *kept) {
      if (name.is_string()) record.kept.push_back(name.get<std::string>());
    }
  }
  return record;
}

std::filesystem::path pending_update_folder(const std::filesystem::path& config_dir, std::uint16_t port) {
  return config_dir / "updates" / std::to_string(port);
}

Status write_pending_update(const std::filesystem::path& folder, const PendingUpdate& record) {
  if (auto made = make_folders(folder); !made) return made;
  const std::filesystem::path path = folder / pending_update_file;
  // The temporary sits in the same folder as the record, under the record's name plus ".tmp". The
  // file mode is 0600.
  return replace_file(path, pending_update_text(record), 0600, std::filesystem::path(path.string() + ".tmp"));
}

std::optional<PendingUpdate> take_pending_update(const std::filesystem::path& folder, bool keep) {
  const std::filesystem::path path = folder / pending_update_file;
  const std::optional<std::string> text = read_file_head(path, max_record_bytes);
  // The unlink result is ignored, so a missing file is no error. A record that fails to parse is
  // removed as well, so it is not tried again at the next start.
  if (!keep) ::unlink(path.c_str());  // read or not, the record is used once
  if (!text) return std::nullopt;
  return parse_pending_update(*text);
}

bool use_recorded_data_dir(const PendingUpdate& record, bool environment_names_one,
                           const std::optional<std::filesystem::path>& usual) {
  // A data folder named by the environment always wins. A record without dataDir never redirects.
  if (environment_names_one || !record.data_dir) return false;
  const std::filesystem::path recorded(*record.data_dir);
  if (usual && *usual == recorded) return false;  // compared component by component
  std::error_code ec;
  // The error_code overload gives false for a missing or unreadable path instead of throwing.
  return std::filesystem::is_directory(recorded, ec);
}

}  // namespace korvo
