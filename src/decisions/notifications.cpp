/*
 * Turns a title and body from the Studio page into a desktop notification and posts it. The text
 * is clipped first, then escaped only when the server reports the "body-markup" capability, and
 * then given the largest bundled icon's installed file as its image. Capabilities are asked before
 * each post, so the escaping follows the server running at that moment. The three command bodies
 * reply either with the fixed state word or with whether the post succeeded.
 */
#include "decisions/notifications.h"

#include <algorithm>

#include <filesystem>

#include "common/clipping.h"
#include "desktop/jump_list.h"
#include "shell/product.h"

namespace korvo {

std::string notification_title(std::string_view title) {
  std::string clipped = clip_plain_text(title, notification_title_limit);
  return clipped.empty() ? std::string(product_name) : clipped;
}

std::string notification_body(std::string_view body) { return clip_plain_text(body, notification_body_limit); }

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::ranges::find(capabilities, name) != capabilities.end();
}

std::string body_for_server(std::string_view body, const std::vector<std::string>& capabilities) {
  // Escaping goes one character at a time, so an "&" already in the text is escaped too: "a<b&c"
  // becomes "a&lt;b&amp;c".
  if (!has_capability(capabilities, "body-markup")) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

fw::NotificationRequest plain_notification(std::string_view title, std::string_view body,
                                           const std::vector<std::string>& capabilities) {
  fw::NotificationRequest request;
  request.summary = notification_title(title);
  // Clipping comes before escaping, so the escaped body can be longer than
  // notification_body_limit.
  request.body = body_for_server(notification_body(body), capabilities);
  return request;
}

fw::NotificationRequest with_icon_file(const fw::AppHandle& app, fw::NotificationRequest request) {
  const auto icons = fw::app_context(app).assets.icons;
  // The largest icon is picked by size; with no icons the request goes out unchanged. Its file is
  // used only when it exists as a regular file, and the error_code overload keeps a failed lookup
  // from throwing.
  const auto largest = std::ranges::max_element(icons, {}, &fw::IconImage::size);
  if (largest == icons.end()) return request;
  const auto file = app_icon_path(largest->size);
  std::error_code ec;
  if (file && std::filesystem::is_regular_file(*file, ec)) request.image_path = file->string();
  return request;
}

void show_plain_notification(const fw::AppHandle& app, std::string_view title, std::string_view body, ShownDone done) {
  fw::notification_capabilities(
      app, [app, title = std::string(title), body = std::string(body),
            done = std::move(done)](Result<std::vector<std::string>> capabilities) {
        // A failed capability query ends here with its error, and nothing is posted.
        if (!capabilities) return done(std::unexpected(capabilities.error()));
        fw::post_notification(app, with_icon_file(app, plain_notification(title, body, *capabilities)),
                              [done](Result<std::uint32_t> id) {
          if (!id) return done(std::unexpected(id.error()));
          // The notification id is dropped, so success is reported as an empty Status.
          done({});
        });
      });
}

void notify_state_command(const CommandCall& call) { call.reply->resolve(std::string(notification_state_word)); }

// Nothing is asked, shown or written: notifications are always on.
void notify_enable_command(const CommandCall& call) { call.reply->resolve(std::string(notification_state_word)); }

// The reply waits for the server; the task does not.
void notify_command(const CommandCall& call) {
  // `done` settles the reply, so a failed post reaches the page with the facility's error text.
  show_plain_notification(call.app, call.args.text("title"), call.args.text("body"), [reply = call.reply](Status shown) {
    if (shown) reply->resolve(true);
    else reply->reject(shown.error());
  });
}

}  // namespace korvo
