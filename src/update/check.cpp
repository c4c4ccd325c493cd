/*
 * Turns the configured updater settings into UpdateSettings, fetches the feed over HTTPS, parses
 * it into a FeedEntry and judges it against the running version. check_for_update runs that chain
 * with the hub's current version and hands the hub either the judged CheckResult or a failed one.
 * Every error along the way is text for the log.
 */
#include "update/check.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/url.h"
#include "update/release_notes.h"
#include "update/versions.h"

namespace korvo {

UpdateSettings current_update_settings(const fw::UpdaterSettings& configured) {
  UpdateSettings s;
  // The first configured endpoint is used, or the built-in feed address when there is none, and
  // either one goes through download_address.
  s.feed_url = download_address(configured.endpoints.empty() ? std::string_view(update_feed_url)
                                                             : std::string_view(configured.endpoints.front()));
  s.public_key = configured.pubkey;
  // The test variables replace a setting only when they are set and not empty.
  if (auto key = env_raw("KORVO_TEST_UPDATE_PUBLIC_KEY"); key && !key->empty()) s.public_key = *key;
  s.require_signed_version = configured.require_signed_version;
  if (auto ca = env_raw("KORVO_TEST_CA_FILE"); ca && !ca->empty()) s.net.ca_file = *ca;
  return s;
}

Result<FeedEntry> parse_update_feed(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(std::string("the feed is not a JSON object"));
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  FeedEntry entry;
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version) return std::unexpected(std::string("the feed names no version"));
  if (!url || !url->starts_with("https://")) return std::unexpected(std::string("the feed gives no https address"));
  if (!signature) return std::unexpected(std::string("the feed gives no signature"));
  // Notes may be absent or null, which leaves entry.notes empty; any other non-text value fails
  // the whole feed.
  if (const auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(std::string("the feed's notes are not text"));
    entry.notes = notes->get<std::string>();
  }
  entry.version = std::move(*version);
  entry.url = std::move(*url);
  entry.signature = std::move(*signature);
  return entry;
}

Result<CheckResult> judge_feed(const FeedEntry& entry, std::string_view running) {
  if (!parse_semantic_version(entry.version)) {
    return std::unexpected("the feed's version \"" + entry.version + "\" is not a semantic version");
  }
  // Nothing is offered whenever newer_version_comparator(running, feed version) is false; only an
  // offer gets prepared notes.
  if (!newer_version_comparator(running, entry.version)) return CheckResult{CheckResult::Kind::none, {}};
  std::optional<std::string_view> notes;
  if (entry.notes) notes = *entry.notes;
  return CheckResult{CheckResult::Kind::found,
                     UpdateOffer{entry.version, prepare_release_notes(notes, running), entry.url, entry.signature}};
}

Result<CheckResult> fetch_update(const UpdateSettings& settings, std::string_view running) {
  std::string body;
  bool too_long = false;
  platform::HttpsHandlers handlers;
  handlers.on_chunk = [&](std::span<const char> piece) {
    // The cap counts the whole body: with 1,000,000 bytes held, a 60,000-byte chunk makes
    // 1,060,000 > 1,048,576, so the transfer stops and that chunk is not kept.
    if (body.size() + piece.size() > update_feed_limit) {
      too_long = true;
      return false;
    }
    body.append(piece.data(), piece.size());
    return true;
  };
  platform::HttpsGetOptions net = settings.net;
  net.accept = "application/json";
  // The check has no one waiting on it; still, a feed server that trickles must not keep it going.
  net.total_time = std::chrono::seconds(60);
  if (auto got = platform::https_get(settings.feed_url, handlers, net); !got) {
    // too_long is tested first, so a transfer stopped by the cap is reported as too large whatever
    // failure https_get gives for it.
    if (too_long) return std::unexpected(std::string("the feed is larger than 1 MiB"));
    if (got.error().failure == platform::HttpsFailure::status) {
      return std::unexpected("the feed answered " + std::to_string(got.error().status));
    }
    return std::unexpected(got.error().detail);
  }
  auto entry = parse_update_feed(body);
  if (!entry) return std::unexpected(entry.error());
  return judge_feed(*entry, running);
}

void check_for_update(UpdateHub& hub, const UpdateSettings& settings) {
  auto result = fetch_update(settings, hub.snapshot().current);
  if (!result) {
    std::fputs(("Korvo: update check: " + result.error() + "\n").c_str(), stderr);
    // The hub gets only Kind::failed with no offer; the reason goes to standard error.
    hub.check_ended(CheckResult{CheckResult::Kind::failed, {}});
    return;
  }
  hub.check_ended(std::move(*result));
}

}  // namespace korvo
