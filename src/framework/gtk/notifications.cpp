// Desktop notifications through the notification server on the session bus (org.freedesktop.Notifications).
//
// The server's signals are broadcast: any program on the bus can send an ActionInvoked that looks like the
// server's. A signal is heard only when its sender is the unique name that owns the server's name now and
// the id is one this application was given by that same owner and that has not closed since.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "common/text.h"
#include "framework/gtk/backend.h"

namespace korvo::fw {
namespace {

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";
constexpr const char* server_interface = "org.freedesktop.Notifications";
// A server that takes longer than this to answer is taken as not answering.
constexpr int call_timeout_ms = 10000;

struct NotificationClient {
  std::weak_ptr<AppState> app;
  std::mutex lock;
  GDBusConnection* bus = nullptr;  // the session bus, kept for the process life
  bool watching = false;           // the name watch and the signal subscription exist (set on the UI thread)
  std::string owner;               // the unique name owning the server's name; empty while none is known
  std::string caps_owner;          // whose capabilities `caps` are
  std::vector<std::string> caps;
  std::set<std::pair<std::string, std::uint32_t>> posted;  // (owner, id) of notifications still open
  std::vector<NotificationHandler> handlers;
};

std::shared_ptr<NotificationClient> client_of(const AppHandle& app) {
  if (auto c = state<NotificationClient>(app)) return c;
  auto fresh = std::make_shared<NotificationClient>();
  fresh->app = app.state().self;
  manage_state(app, fresh);
  return state<NotificationClient>(app);
}

std::string error_text(std::string_view what, GError* e) {
  std::string text(what);
  if (e) {
    g_dbus_error_strip_remote_error(e);
    text += ": ";
    text += e->message;
    g_error_free(e);
  }
  return text;
}

// The D-Bus callbacks hold the client for as long as they are registered, which is the process life.
using ClientRef = std::shared_ptr<NotificationClient>;
NotificationClient& client_from(gpointer data) { return **static_cast<ClientRef*>(data); }
void delete_ref(gpointer data) { delete static_cast<ClientRef*>(data); }

void on_name_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  NotificationClient& c = client_from(data);
  std::lock_guard g(c.lock);
  c.owner = owner;
  // Ids are the server's own: those another owner gave mean nothing to this one.
  std::erase_if(c.posted, [&](const auto& p) { return p.first != c.owner; });
}

void on_name_vanished(GDBusConnection*, const gchar*, gpointer data) {
  NotificationClient& c = client_from(data);
  std::lock_guard g(c.lock);
  c.owner.clear();
  c.posted.clear();
}

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
               GVariant* params, gpointer data) {
  NotificationClient& c = client_from(data);
  NotificationEvent event;
  const std::string_view signal = name ? name : "";
  if (signal == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &event.id, &action);
    event.kind = NotificationEventKind::action_invoked;
    event.action = action;
  } else if (signal == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(params, "(uu)", &event.id, &event.reason);
    event.kind = NotificationEventKind::closed;
  } else {
    return;
  }
  std::vector<NotificationHandler> handlers;
  {
    std::lock_guard g(c.lock);
    if (!sender || c.owner.empty() || c.owner != sender) return;
    const auto it = c.posted.find({c.owner, event.id});
    if (it == c.posted.end()) return;
    if (event.kind == NotificationEventKind::closed) c.posted.erase(it);
    handlers = c.handlers;
  }
  const std::shared_ptr<AppState> app = c.app.lock();
  if (!app) return;
  for (const NotificationHandler& h : handlers) h(AppHandle(app), event);
}

// The session bus, with the server's name watched and its signals heard on the user-interface thread.
Result<GDBusConnection*> connect(const std::shared_ptr<NotificationClient>& client) {
  NotificationClient& c = *client;
  {
    std::lock_guard g(c.lock);
    if (c.bus && c.watching) return c.bus;
  }
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return std::unexpected(error_text("no session bus", e));
  {
    std::lock_guard g(c.lock);
    if (c.bus) {
      g_object_unref(bus);  // the same connection: one reference is kept
    } else {
      c.bus = bus;
    }
  }
  const std::shared_ptr<AppState> app = c.app.lock();
  if (!app) return std::unexpected(std::string("the application has ended"));
  // Callbacks run in the main context of the thread that registers them.
  const bool watching = on_ui(*app, [client]() -> bool {
    NotificationClient& c = *client;
    GDBusConnection* bus;
    {
      std::lock_guard g(c.lock);
      if (c.watching) return true;
      c.watching = true;
      bus = c.bus;
    }
    g_bus_watch_name_on_connection(bus, server_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                   on_name_vanished, new ClientRef(client), delete_ref);
    // Every sender's signals reach the callback, which checks the sender itself.
    g_dbus_connection_signal_subscribe(bus, nullptr, server_interface, nullptr, server_path, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new ClientRef(client), delete_ref);
    return true;
  });
  if (!watching) return std::unexpected(std::string("the application has ended"));
  std::lock_guard g(c.lock);
  return c.bus;
}

struct Reply {
  GVariant* body = nullptr;  // owned
  std::string sender;
};
using ReplyDone = std::function<void(Result<Reply>)>;

struct PendingCall {
  std::string failure;
  std::string reply_type;
  ReplyDone done;
};

void on_call_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* e = nullptr;
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &e);
  if (!reply) {
    call->done(std::unexpected(error_text(call->failure, e)));
    return;
  }
  if (g_dbus_message_to_gerror(reply, &e)) {
    g_object_unref(reply);
    call->done(std::unexpected(error_text(call->failure, e)));
    return;
  }
  GVariant* body = g_dbus_message_get_body(reply);
  const char* sender = g_dbus_message_get_sender(reply);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(call->reply_type.c_str())) || !sender) {
    g_object_unref(reply);
    call->done(std::unexpected(call->failure + ": the server's answer has the wrong form"));
    return;
  }
  Reply out{g_variant_ref(body), sender};
  g_object_unref(reply);
  call->done(std::move(out));
}

// Calls a method of the server without waiting: the call is sent from the user-interface thread, and
// `done` runs there with the answer, which names the owner that gave it, or the failure once the
// server has not answered within `call_timeout_ms`. A thread waits on nobody meanwhile.
void call_server(const AppHandle& app, GDBusConnection* bus, const char* method, GVariant* params,
                 const char* reply_type, std::string_view failure, ReplyDone done) {
  GDBusMessage* message = g_dbus_message_new_method_call(server_name, server_path, server_interface, method);
  if (params) g_dbus_message_set_body(message, params);
  auto call = std::make_unique<PendingCall>(PendingCall{std::string(failure), reply_type, std::move(done)});
  // The message goes with the task when the loop has ended and the task is dropped.
  std::shared_ptr<GDBusMessage> owned(message, [](GDBusMessage* m) { g_object_unref(m); });
  auto shared_call = std::make_shared<std::unique_ptr<PendingCall>>(std::move(call));
  (void)queue_on_ui(app.state(), [bus, owned, shared_call] {
    g_dbus_connection_send_message_with_reply(bus, owned.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, call_timeout_ms,
                                              nullptr, nullptr, on_call_answered, shared_call->release());
  });
}

// Text for a D-Bus string, which must be well-formed UTF-8.
std::string utf8(std::string_view s) { return to_utf8_lossy(s); }

}  // namespace

void notification_capabilities(const AppHandle& app, CapabilitiesDone done) {
  const auto client = client_of(app);
  const auto bus = connect(client);
  if (!bus) return done(std::unexpected(bus.error()));
  std::optional<std::vector<std::string>> known;
  {
    std::lock_guard g(client->lock);
    if (!client->owner.empty() && client->caps_owner == client->owner) known = client->caps;
  }
  if (known) return done(std::move(*known));  // without the lock: `done` may post at once
  call_server(app, *bus, "GetCapabilities", nullptr, "(as)", "the notification server did not answer",
              [client, done = std::move(done)](Result<Reply> reply) {
                if (!reply) return done(std::unexpected(reply.error()));
                std::vector<std::string> caps;
                GVariantIter* iter = nullptr;
                g_variant_get(reply->body, "(as)", &iter);
                for (const gchar* cap = nullptr; g_variant_iter_loop(iter, "&s", &cap);) caps.emplace_back(cap);
                g_variant_iter_free(iter);
                g_variant_unref(reply->body);
                {
                  std::lock_guard g(client->lock);
                  client->caps_owner = reply->sender;
                  client->caps = caps;
                }
                done(std::move(caps));
              });
}

void post_notification(const AppHandle& app, const NotificationRequest& request, PostDone done) {
  const auto client = client_of(app);
  const auto bus = connect(client);
  if (!bus) return done(std::unexpected(bus.error()));
  const Context& context = app_context(app);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const NotificationAction& a : request.actions) {
    g_variant_builder_add(&actions, "s", utf8(a.key).c_str());
    g_variant_builder_add(&actions, "s", utf8(a.label).c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop entry names the application, so the desktop shows its name and icon and files the
  // notification under it.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(utf8(context.identifier).c_str()));
  if (request.urgency) {
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(*request.urgency)));
  }
  if (!request.image_path.empty()) {
    g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(utf8(request.image_path).c_str()));
  }
  GVariant* params = g_variant_new("(susssasa{sv}i)", utf8(context.product_name).c_str(), request.replaces_id,
                                   utf8(context.identifier).c_str(), utf8(request.summary).c_str(),
                                   utf8(request.body).c_str(), &actions, &hints, request.expire_timeout_ms);
  call_server(app, *bus, "Notify", params, "(u)", "the notification was not shown",
              [client, done = std::move(done)](Result<Reply> reply) {
                if (!reply) return done(std::unexpected(reply.error()));
                std::uint32_t id = 0;
                g_variant_get(reply->body, "(u)", &id);
                g_variant_unref(reply->body);
                {
                  std::lock_guard g(client->lock);
                  client->posted.insert({reply->sender, id});
                }
                done(id);
              });
}

void close_notification(const AppHandle& app, std::uint32_t id) {
  const auto client = client_of(app);
  const auto bus = connect(client);
  if (!bus) return;
  call_server(app, *bus, "CloseNotification", g_variant_new("(u)", id), "()", "the notification was not closed",
              [](Result<Reply> reply) {
                if (reply) g_variant_unref(reply->body);
              });
}

Status add_notification_handler(const AppHandle& app, NotificationHandler handler) {
  const auto client = client_of(app);
  {
    std::lock_guard g(client->lock);
    client->handlers.push_back(std::move(handler));
  }
  if (auto bus = connect(client); !bus) return std::unexpected(bus.error());
  return {};
}

}  // namespace korvo::fw
