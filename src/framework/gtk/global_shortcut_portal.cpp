// Global shortcuts held through the desktop portal (org.freedesktop.portal.GlobalShortcuts), for a
// session without an X11 display: one portal session per shortcut, its activations heard as signals.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/gtk/backend.h"
#include "framework/gtk/global_shortcut.h"

namespace korvo::fw {

namespace {

// Well-known bus name, object path and interface of the desktop portal; every call and signal
// subscription in this file goes to this one name and path, apart from a session's Close.
const char* const portal_name = "org.freedesktop.portal.Desktop";
const char* const portal_path = "/org/freedesktop/portal/desktop";
const char* const shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
// Time limit in milliseconds for each synchronous bus call; the wait for a request's Response is
// limited separately, below.
constexpr int bus_call_ms = 10000;
// Binding may wait for the user: the desktop can show a dialog first.
constexpr guint portal_answer_seconds = 120;

// Deleter for std::unique_ptr, so a Variant owns exactly one reference and drops it when it goes.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Shared by every thread and every registration; the atomic counter gives distinct tokens across
// calls, "shortcut1", "shortcut2" and so on. Each bind takes three: two for CreateSession, one for
// BindShortcuts.
std::string request_token() {
  static std::atomic<unsigned> last{0};
  return "shortcut" + std::to_string(++last);
}

// Requests to the portal made from the calling thread. Their answers come as Response signals on the
// request objects; those are heard on a main context of our own, so any thread may wait for them,
// the user-interface thread included.
class PortalRequests {
 public:
  // Response defaults to 2 until a signal fills it in; callers take only 0 as success, and
  // bind_through_portal reads 1 as the user declining.
  struct Answer {
    guint32 response = 2;
    Variant results;
  };

  // The context is pushed as the thread default before subscribing, so the Response callbacks are
  // dispatched on context_ and run only while call() iterates it. The object must be built and
  // destroyed on the same thread, since push and pop pair up.
  explicit PortalRequests(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    // Subscribed before any request is made, so that no answer can come first.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, portal_name, "org.freedesktop.portal.Request",
                                                       "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_response, &answers_, nullptr);
  }
  // Not copyable: the destructor unsubscribes and releases the context, and a copy would do both
  // twice.
  PortalRequests(const PortalRequests&) = delete;
  PortalRequests& operator=(const PortalRequests&) = delete;
  ~PortalRequests() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    // Runs whatever is still pending on the context before it is popped and released.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Calls `method` of the global shortcuts interface and waits for the answer to its request.
  Result<Answer> call(const char* method, GVariant* args) {
    GError* e = nullptr;
    // The reply holds only the request object's path; the real answer comes later as a Response
    // signal on that path, which is the key into answers_.
    GVariant* reply = g_dbus_connection_call_sync(bus_, portal_name, portal_path, shortcuts_interface, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
                                                  nullptr, &e);
    if (!reply) {
      std::string message = e ? e->message : "no reply";
      g_clear_error(&e);
      return std::unexpected(message);
    }
    // "&o" borrows the string from the reply, so it is copied before the reply is released.
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    const std::string request = handle;
    g_variant_unref(reply);
    bool late = false;
    // The timer lives on context_ too: after 120 s it sets `late`, which ends the blocking loop
    // below when no answer has come.
    GSource* timer = g_timeout_source_new_seconds(portal_answer_seconds);
    g_source_set_callback(
        timer, +[](gpointer p) -> gboolean { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &late,
        nullptr);
    g_source_attach(timer, context_);
    while (!answers_.contains(request) && !late) g_main_context_iteration(context_, TRUE);
    // Destroyed before returning so its callback can never write to `late` once this frame is
    // gone.
    g_source_destroy(timer);
    g_source_unref(timer);
    auto it = answers_.find(request);
    if (it == answers_.end()) return std::unexpected(std::string("the desktop portal did not answer"));
    Answer answer = std::move(it->second);
    answers_.erase(it);
    return answer;
  }

 private:
  // Signals whose parameters are not (ua{sv}) are ignored, so the waiting call keeps waiting until
  // it times out. A second Response for the same path overwrites the first.
  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    // "@a{sv}" hands back a new reference, which the Answer's Variant then owns.
    g_variant_get(params, "(u@a{sv})", &response, &results);
    (*static_cast<std::map<std::string, Answer>*>(data))[path] = Answer{response, Variant(results)};
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  guint subscription_ = 0;
  std::map<std::string, Answer> answers_;
};

// Asks for the interface's version property; any reply counts as offered, and the value itself is
// not looked at. An error or timeout gives false.
bool portal_offers_shortcuts(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", shortcuts_interface, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr,
                                                nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Errors are dropped: a session that cannot be closed is left as it is.
void close_session(GDBusConnection* bus, const std::string& session) {
  GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, session.c_str(), "org.freedesktop.portal.Session",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
                                                nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// The shortcut as the desktop's shortcut syntax writes it: CTRL+ALT+SHIFT+LOGO+z.
std::string portal_trigger(const ShortcutKey& key) {
  // Prefixes always come in the same order; for example ctrl and shift with xkb_name "z" give
  // "CTRL+SHIFT+z".
  std::string out;
  if (key.ctrl) out += "CTRL+";
  if (key.alt) out += "ALT+";
  if (key.shift) out += "SHIFT+";
  if (key.super) out += "LOGO+";
  return out + key.xkb_name;
}

// Whether the portal's list of bound shortcuts names this one; nothing when it sent no list.
std::optional<bool> lists_shortcut(GVariant* results, const std::string& shortcut) {
  // A "shortcuts" entry of another type is treated like no entry at all.
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!list) return std::nullopt;
  bool listed = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* props = nullptr;
  // The loop runs to the end even after a match so that each entry's properties are released.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
    listed = listed || shortcut == id;
    g_variant_unref(props);
  }
  g_variant_unref(list);
  return listed;
}

// A session of its own with the shortcut bound in it; the session's handle.
std::expected<std::string, ShortcutFailure> bind_through_portal(GDBusConnection* bus, const std::string& shortcut,
                                                                const ShortcutKey& key) {
  const auto fail = [](ShortcutRefusal why, std::string text) {
    return std::unexpected(ShortcutFailure{why, std::move(text)});
  };
  // One subscription serves both requests below, for as long as the bind lasts.
  PortalRequests requests(bus);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token().c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(request_token().c_str()));
  auto created = requests.call("CreateSession", g_variant_new("(a{sv})", &options));
  if (!created) return fail(ShortcutRefusal::unavailable, std::string(shortcuts_unavailable) + " (" + created.error() + ")");
  std::string session;
  // The handle may come as a string or an object path; anything else leaves `session` empty, which
  // fails the object-path check below.
  if (GVariant* handle = g_variant_lookup_value(created->results.get(), "session_handle", nullptr)) {
    if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)) {
      session = g_variant_get_string(handle, nullptr);
    }
    g_variant_unref(handle);
  }
  if (created->response != 0 || !g_variant_is_object_path(session.c_str())) {
    return fail(ShortcutRefusal::unavailable, std::string(shortcuts_unavailable) + " (the desktop portal opened no session)");
  }

  // One shortcut entry whose id and description are both the shortcut's text, with the preferred
  // trigger in the desktop's syntax.
  GVariantBuilder shortcuts, description, bind_options;
  g_variant_builder_init(&description, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&description, "{sv}", "description", g_variant_new_string(shortcut.c_str()));
  g_variant_builder_add(&description, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(key).c_str()));
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut.c_str(), &description);
  g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(request_token().c_str()));
  auto bound = requests.call("BindShortcuts",
                             g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &bind_options));
  // A portal that lists what it bound and leaves this one out has not bound it.
  if (bound && bound->response == 0 && lists_shortcut(bound->results.get(), shortcut).value_or(true)) return session;
  // From here on every path fails, and the session opened above is closed first so none is left
  // behind.
  close_session(bus, session);
  if (!bound) {
    return fail(ShortcutRefusal::other, "the desktop did not bind the shortcut " + shortcut + " (" + bound.error() + ")");
  }
  if (bound->response == 1) {
    return fail(ShortcutRefusal::other, "the shortcut " + shortcut + " was not bound: the user declined it");
  }
  return fail(ShortcutRefusal::other, "the desktop did not bind the shortcut " + shortcut);
}

// Owned by one signal subscription and deleted by its destroy notify; the weak pointer lets a
// signal that arrives after the application is gone do nothing.
struct PortalSignalRef {
  std::weak_ptr<AppState> app;
  std::string shortcut, session;
};

void on_portal_activation(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer data) {
  const auto& ref = *static_cast<PortalSignalRef*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
  const char* session = nullptr;
  const char* id = nullptr;
  guint64 timestamp = 0;
  g_variant_get(params, "(&o&sta{sv})", &session, &id, &timestamp, nullptr);
  // The subscription matches interface, member and path but not the session, so every held
  // shortcut hears every activation; only the one whose session and id both match reports it.
  if (ref.session != session || ref.shortcut != id) return;
  std::shared_ptr<AppState> app = ref.app.lock();
  if (!app) return;
  // Milliseconds; a portal that does not stamp its signals sends 0.
  const ShortcutTime time =
      timestamp ? ShortcutTime(std::chrono::milliseconds(static_cast<std::int64_t>(timestamp))) : std::nullopt;
  // Activated is a press; any other signal that got through, which here is only Deactivated, is a
  // release.
  report(*app, ref.shortcut, std::string_view(signal) == "Activated" ? ShortcutState::pressed : ShortcutState::released,
         time);
}

// Heard on the user-interface thread's context: called there.
std::array<guint, 2> subscribe_activations(AppState& s, GDBusConnection* bus, const std::string& shortcut,
                                           const std::string& session) {
  // Each subscription gets its own reference, since each destroy notify deletes the one it was
  // given.
  std::array<guint, 2> ids{};
  const char* signals[] = {"Activated", "Deactivated"};
  for (int i = 0; i < 2; ++i) {
    ids[i] = g_dbus_connection_signal_subscribe(
        bus, portal_name, shortcuts_interface, signals[i], portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_portal_activation, new PortalSignalRef{s.self, shortcut, session},
        +[](gpointer p) { delete static_cast<PortalSignalRef*>(p); });
  }
  return ids;
}

}  // namespace

// Unsubscribes first so no press or release is reported while the session closes; zero ids were
// never subscribed and are skipped. The bus reference dropped here is the one taken on
// registration.
void release_portal(HeldShortcut& h) {
  for (guint id : h.subscriptions) {
    if (id) g_dbus_connection_signal_unsubscribe(h.bus, id);
  }
  close_session(h.bus, h.session);
  g_object_unref(h.bus);
  h.bus = nullptr;
}

// The order matters: check the portal, reserve a not-ready entry under the lock, bind without the
// lock (each request may block up to 120 s), then subscribe and mark ready.
// unregister_global_shortcut refuses a not-ready entry, so the reservation is still there at the
// end.
ShortcutResult register_portal_shortcut(const AppHandle& app, GDBusConnection* bus, std::string_view shortcut) {
  auto key = parse_shortcut(shortcut);
  if (!key) return refused(key.error());
  const std::string text(shortcut);
  AppState& s = app.state();
  ShortcutRegistry& r = registry_of(s);
  // Checked before reserving, so no entry is made when the portal lacks the interface.
  if (!portal_offers_shortcuts(bus)) return refused(ShortcutRefusal::unavailable, shortcuts_unavailable);
  {
    std::lock_guard g(r.lock);
    if (r.held.contains(text)) return refused(registered_already(text));
    r.held.emplace(text, HeldShortcut{*key});  // not ready: kept from a second registration meanwhile
  }
  auto session = bind_through_portal(bus, text, *key);
  if (!session) {
    std::lock_guard g(r.lock);
    r.held.erase(text);
    return std::unexpected(session.error());
  }
  const auto ids = on_ui(s, [&] { return subscribe_activations(s, bus, text, *session); });
  std::lock_guard g(r.lock);
  HeldShortcut& h = r.held.at(text);
  // Its own reference: register_global_shortcut releases the bus it passed in once this returns.
  h.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  h.session = *session;
  h.subscriptions = ids;
  h.ready = true;
  return {};
}

}  // namespace korvo::fw
