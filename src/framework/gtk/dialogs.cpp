// Dialogs: message boxes and the folder chooser (the desktop portal's, else the toolkit's).
#include <gdk/gdkx.h>
// Xlib names a type Status as a macro; the program's own Status is the result alias.
#undef Status

#include <cstdio>

#include "framework/gtk/backend.h"

namespace korvo::fw {

void show_message_box(const AppHandle& app, std::string_view title, std::string_view text) {
  post_to_ui(app, [title = std::string(title), text = std::string(text)] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  });
}

namespace {

using FolderAnswer = Result<std::optional<std::string>>;

// The one answer of a folder chooser. Let go unanswered (its work was dropped because the loop ended)
// it answers that the application has ended, so the caller's future never breaks.
class FolderReply {
 public:
  FolderReply() = default;
  FolderReply(const FolderReply&) = delete;
  FolderReply& operator=(const FolderReply&) = delete;
  ~FolderReply() { answer(ended_result<FolderAnswer>()); }
  std::future<FolderAnswer> future() { return promise_.get_future(); }
  void answer(FolderAnswer a) {
    if (std::exchange(answered_, true)) return;
    promise_.set_value(std::move(a));
  }

 private:
  std::promise<FolderAnswer> promise_;
  bool answered_ = false;
};

FolderAnswer chosen_folder(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return std::nullopt;
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return std::unexpected(std::string("the chosen folder is not on this computer"));
  std::string out(path);
  g_free(path);
  return out;
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<std::shared_ptr<FolderReply>*>(data);
  FolderAnswer answer = std::nullopt;  // cancelled, or closed without a choice
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_folder(GTK_FILE_CHOOSER(dialog));
  (*reply)->answer(std::move(answer));
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void open_gtk_chooser(AppState& s, std::shared_ptr<FolderReply> reply, const std::string& label,
                      const std::string& title, const std::optional<std::string>& initial_folder) {
  WindowEntry* w = find_window(s, label);
  if (!w) {
    reply->answer(std::unexpected(no_window(label)));
    return;
  }
  // Modal to its owner only: a window group of the owner's own keeps the other windows usable.
  if (!gtk_window_has_group(w->window)) {
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, w->window);
    g_object_unref(group);
  }
  // The toolkit's own dialog, not its native chooser: with GTK_USE_PORTAL=1 that asks the same portal
  // this chooser stands in for.
  GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), w->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                   nullptr);
  gtk_window_group_add_window(gtk_window_get_group(w->window), GTK_WINDOW(chooser));
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // A folder that cannot be opened leaves the chooser where it starts by itself.
  if (initial_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initial_folder->c_str());
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), new std::shared_ptr<FolderReply>(std::move(reply)));
  gtk_widget_show(chooser);
}

// --- the desktop portal's file chooser ------------------------------------------------------------
// Where the session runs a desktop portal, its chooser is the desktop's own (and the only one a
// sandboxed or remote session can show). Everything here runs on the user-interface thread, and
// nothing waits: the portal's answers come as replies and signals.

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* chooser_interface = "org.freedesktop.portal.FileChooser";

struct PortalChoice {
  AppState* state;
  std::shared_ptr<FolderReply> reply;
  std::string label, title;
  std::optional<std::string> initial_folder;
  GDBusConnection* bus = nullptr;
  std::string request;  // the request object the answer comes on
  guint subscription = 0;
  guint portal_watch = 0;  // answers when the portal goes away before it has answered
  ~PortalChoice() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (portal_watch) g_bus_unwatch_name(portal_watch);
    if (bus) g_object_unref(bus);
  }
};
using Choice = std::shared_ptr<PortalChoice>;

// What a bus call or subscription holds of the choice.
gpointer hold(const Choice& c) { return new Choice(c); }
void let_go(gpointer p) { delete static_cast<Choice*>(p); }

// Lets go of what the bus holds of the choice.
void stop_listening(const Choice& c) {
  if (c->subscription) g_dbus_connection_signal_unsubscribe(c->bus, std::exchange(c->subscription, 0));
  if (c->portal_watch) g_bus_unwatch_name(std::exchange(c->portal_watch, 0));
}

// The portal could not be asked: the toolkit's own chooser instead.
void fall_back(const Choice& c) {
  stop_listening(c);
  if (c->state->ended.load() || !c->reply) return;  // the reply says so as it goes
  open_gtk_chooser(*c->state, std::move(c->reply), c->label, c->title, c->initial_folder);
}

std::string token() {
  static unsigned last = 0;
  return "korvo_folder" + std::to_string(++last);
}

// Where the portal puts the request object for `handle_token` (its documented form).
std::string request_path(GDBusConnection* bus, const std::string& handle_token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  return std::string(portal_path) + "/request/" + sender + "/" + handle_token;
}

FolderAnswer portal_answer(guint32 response, GVariant* results) {
  // 1: cancelled; 2: ended another way, which is how xdg-desktop-portal-gtk answers Escape and a closed
  // chooser window. Neither chose a folder, as with the toolkit's chooser.
  if (response == 1 || response == 2) return std::nullopt;
  if (response != 0) return std::unexpected(std::string("the desktop's file chooser ended without a choice"));
  const gchar** uris = nullptr;
  if (!g_variant_lookup(results, "uris", "^a&s", &uris) || !uris || !uris[0]) {
    g_free(uris);
    return std::nullopt;
  }
  gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr);
  g_free(uris);
  if (!path) return std::unexpected(std::string("the chosen folder is not on this computer"));
  std::string out(path);
  g_free(path);
  return out;
}

void on_portal_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
  const Choice& c = *static_cast<Choice*>(data);
  if (!c->reply || c->request != path || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &response, &results);
  c->reply->answer(portal_answer(response, results));
  c->reply.reset();
  g_variant_unref(results);
  stop_listening(c);
}

// A portal that ends with the chooser open never answers: the page is told at once.
void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
  const Choice c = *static_cast<Choice*>(data);
  if (!c->reply) return;
  c->reply->answer(std::unexpected(std::string("the desktop portal ended before the folder was chosen")));
  c->reply.reset();
  stop_listening(c);
}

void on_open_file_reply(GObject* bus, GAsyncResult* result, gpointer data) {
  const Choice c = *static_cast<Choice*>(data);
  let_go(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) {
    fall_back(c);  // not taken: no chooser is on the screen
    return;
  }
  const char* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // A portal older than the documented request path names its own; the answer comes there.
  c->request = handle;
  g_variant_unref(reply);
  if (c->reply && !c->portal_watch) {
    c->portal_watch = g_bus_watch_name_on_connection(c->bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                     on_portal_vanished, hold(c), let_go);
  }
}

std::string parent_window_of(AppState& s, const std::string& label) {
  WindowEntry* w = find_window(s, label);
  if (!w) return {};
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!window || !GDK_IS_X11_WINDOW(window)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "x11:%lx", static_cast<unsigned long>(GDK_WINDOW_XID(window)));
  return text;
}

void ask_portal(const Choice& c) {
  if (c->state->ended.load()) return;
  if (!find_window(*c->state, c->label)) {
    c->reply->answer(std::unexpected(no_window(c->label)));
    return;
  }
  const std::string handle_token = token();
  c->request = request_path(c->bus, handle_token);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  // A byte string with its terminating NUL, as the portal takes file names.
  if (c->initial_folder) {
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(c->initial_folder->c_str()));
  }
  const std::string parent = parent_window_of(*c->state, c->label);
  // Heard before the request is made, so that no answer can come first.
  c->subscription = g_dbus_connection_signal_subscribe(c->bus, portal_name, "org.freedesktop.portal.Request",
                                                       "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_portal_response, hold(c), let_go);
  g_dbus_connection_call(c->bus, portal_name, portal_path, chooser_interface, "OpenFile",
                         g_variant_new("(ssa{sv})", parent.c_str(), c->title.c_str(), &options), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_open_file_reply, hold(c));
}

// The file chooser's interface version from which OpenFile opens in `current_folder`; older portals
// (Debian 12's) drop it and open on Recent.
constexpr guint32 current_folder_version = 4;

// Whether the session's portal has a file chooser that can open where the caller asked; it may be
// started for the question. Otherwise the toolkit's chooser, which does.
void on_portal_version(GObject* bus, GAsyncResult* result, gpointer data) {
  const Choice c = *static_cast<Choice*>(data);
  let_go(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) {
    fall_back(c);
    return;
  }
  guint32 version = 0;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (c->initial_folder && version < current_folder_version) {
    fall_back(c);
    return;
  }
  ask_portal(c);
}

void open_chooser(AppState& s, std::shared_ptr<FolderReply> reply, const std::string& label, const std::string& title,
                  const std::optional<std::string>& initial_folder) {
  if (!find_window(s, label)) {
    reply->answer(std::unexpected(no_window(label)));
    return;
  }
  auto c = std::make_shared<PortalChoice>(PortalChoice{&s, std::move(reply), label, title, initial_folder});
  c->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c->bus) {
    fall_back(c);
    return;
  }
  g_dbus_connection_call(c->bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", chooser_interface, "version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_portal_version, hold(c));
}

}  // namespace

std::future<Result<std::optional<std::string>>> pick_folder(const AppHandle& app, std::string_view label,
                                                            std::string title,
                                                            std::optional<std::string> initial_folder) {
  auto reply = std::make_shared<FolderReply>();
  auto future = reply->future();
  AppState& s = app.state();
  if (s.ended.load()) return future;  // `reply` answers as it goes
  // Shown without waiting for the user: the answer comes through the chooser's response.
  queue_on_ui(s, [state = &s, reply = std::move(reply), label = std::string(label), title = std::move(title),
                  initial_folder = std::move(initial_folder)]() mutable {
    open_chooser(*state, std::move(reply), label, title, initial_folder);
  });
  return future;
}

}  // namespace korvo::fw
