// Desktop notifications against python3-dbusmock's notification daemon on the private session bus (run
// inside the display application): what Notify receives, which signals are heard, and decision toasts
// answering the main window's page.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decisions/notifications.h"
#include "decisions/toasts.h"
#include "desktop/jump_list.h"
#include "child_process.h"
#include "display_app.h"
#include "framework/gtk/backend.h"
#include "shell/product.h"

// posix_spawn below passes this environment to the mock daemon, so the daemon finds the same
// session bus address as the test and the application.
extern char** environ;

namespace korvo::fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";

using test::wait_until;

// Fetched once on first use and shared by every helper here. It is never released, and if the
// first fetch fails, the null is kept for every later call.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Asks the bus daemon which connection owns the notification name. Any failed call, including the
// error the bus returns for a name nobody owns, yields an empty string, which the constructors and
// stop() poll for.
std::string name_owner() {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", server_name),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // owner points into reply because the &s format borrows, so it is copied before the reply is
  // released.
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

// Lets the user-interface thread run what it was sent before now (the bus's news of the name among it).
void settle_ui() {
  // Each round blocks until the user-interface thread has run a posted task, so every task queued
  // ahead of it has run too. The second round also covers work that those tasks queued in turn.
  for (int i = 0; i < 2; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The task holds its own share of the promise. If posting fails, the assertion returns from
    // settle_ui before the wait, which would otherwise never end.
    ASSERT_TRUE(post_to_ui(test::display_app(), [done] { done->set_value(); }));
    future.wait();
  }
}

// What the server heard in one Notify call.
struct NotifyCall {
  std::string app_name;
  // Zero means the call asked for a new notification rather than replacing one.
  std::uint32_t replaces_id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // values as GVariant text
  // -1 leaves the expiry to the server, and 0 asks for a notification that never expires, as in
  // the notification specification.
  std::int32_t timeout = 0;
};

// python3-dbusmock's notification daemon with the given capabilities, owning the server's name.
class MockServer {
 public:
  // Blocks until the name has an owner and the user-interface thread has caught up, so the
  // application sees the new server before the test posts. If spawning fails or the name never
  // gets an owner, owner_ stays empty and running() is false; a daemon that did spawn is still
  // stopped by the destructor.
  explicit MockServer(const std::string& capabilities) {
    const std::string parameters = "{\"capabilities\": \"" + capabilities + "\"}";
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                          parameters.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0 && wait_until([&] { return !(owner_ = name_owner()).empty(); })) settle_ui();
  }
  MockServer(const MockServer&) = delete;
  MockServer& operator=(const MockServer&) = delete;
  ~MockServer() { stop(); }

  // Reflects only the owner seen at construction; unlike SilentServer::running, it does not ask
  // the bus again.
  bool running() const { return !owner_.empty(); }

  // Terminates and reaps the daemon, then waits for the name to be released and lets the
  // user-interface thread take that news, so the next post finds no server. Resetting pid_ makes a
  // second call, such as the destructor's after an explicit stop, do nothing.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      wait_until([] { return name_owner().empty(); });
      settle_ui();
    }
  }

  // GetCalls returns every call the daemon has received since it started, so the result grows
  // during a test: three posts followed by two more give five entries. Only Notify calls with all
  // eight arguments are kept.
  std::vector<NotifyCall> notify_calls() {
    std::vector<NotifyCall> out;
    GVariant* reply = mock("GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"));
    if (!reply) return out;
    GVariantIter* calls = nullptr;
    g_variant_get(reply, "(a(tsav))", &calls);
    guint64 time;
    const gchar* method;
    GVariantIter* args;
    while (g_variant_iter_next(calls, "(t&sav)", &time, &method, &args)) {
      std::vector<GVariant*> a;
      // Each argument arrives boxed in a variant; all are released at the end of the loop, whether
      // or not the call was a Notify.
      for (GVariant* v; g_variant_iter_next(args, "v", &v);) a.push_back(v);
      g_variant_iter_free(args);
      if (std::string_view(method) == "Notify" && a.size() == 8) {
        NotifyCall c;
        c.app_name = g_variant_get_string(a[0], nullptr);
        c.replaces_id = g_variant_get_uint32(a[1]);
        c.icon = g_variant_get_string(a[2], nullptr);
        c.summary = g_variant_get_string(a[3], nullptr);
        c.body = g_variant_get_string(a[4], nullptr);
        GVariantIter it;
        g_variant_iter_init(&it, a[5]);
        // The actions list stays flat, alternating identifier and label, for example {"default",
        // "Open", ...}.
        for (const gchar* s; g_variant_iter_next(&it, "&s", &s);) c.actions.emplace_back(s);
        g_variant_iter_init(&it, a[6]);
        const gchar* key;
        for (GVariant* value; g_variant_iter_next(&it, "{&sv}", &key, &value);) {
          // Printed with type annotations, so a byte hint reads "byte 0x02" and a string hint
          // keeps its single quotes.
          gchar* text = g_variant_print(value, TRUE);
          c.hints[key] = text;
          g_free(text);
          g_variant_unref(value);
        }
        c.timeout = g_variant_get_int32(a[7]);
        out.push_back(std::move(c));
      }
      for (GVariant* v : a) g_variant_unref(v);
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return out;
  }

  // The ids the server was asked to close, in order.
  std::vector<std::uint32_t> close_calls() {
    // GetMethodCalls is filtered to CloseNotification, and each call's arguments are appended in
    // call order, so each close adds its single id.
    std::vector<std::uint32_t> out;
    GVariant* reply = mock("GetMethodCalls", g_variant_new("(s)", "CloseNotification"), G_VARIANT_TYPE("(a(tav))"));
    if (!reply) return out;
    GVariantIter* calls = nullptr;
    g_variant_get(reply, "(a(tav))", &calls);
    guint64 time;
    GVariantIter* args;
    while (g_variant_iter_next(calls, "(tav)", &time, &args)) {
      for (GVariant* v; g_variant_iter_next(args, "v", &v);) {
        // The mock hands the id back as it stored it, which need not be the type sent.
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out.push_back(g_variant_get_uint32(v));
        else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) out.push_back(g_variant_get_int32(v));
        else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) out.push_back(g_variant_get_int64(v));
        g_variant_unref(v);
      }
      g_variant_iter_free(args);
    }
    g_variant_iter_free(calls);
    g_variant_unref(reply);
    return out;
  }

  // A signal sent by the server itself (from the connection that owns the name).
  void emit_action(std::uint32_t id, const char* action) {
    // Sent through the mock's EmitSignal, so the sender is the connection that owns the
    // notification name, unlike spoof_action, whose sender is another program.
    emit("ActionInvoked", "us", g_variant_new_uint32(id), g_variant_new_string(action));
  }
  void emit_closed(std::uint32_t id, std::uint32_t reason) {
    emit("NotificationClosed", "uu", g_variant_new_uint32(id), g_variant_new_uint32(reason));
  }

 private:
  // Calls the mock's control interface with a 5 s bound. Any failure returns null, which the
  // readers above turn into an empty list.
  GVariant* mock(const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(session_bus(), server_name, server_path, "org.freedesktop.DBus.Mock", method,
                                       args, type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  void emit(const char* name, const char* signature, GVariant* first, GVariant* second) {
    GVariantBuilder args;
    // The builder is ended by g_variant_new taking &args for "av", and the floating first and
    // second are consumed into it, so only the reply needs releasing.
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", first);
    g_variant_builder_add(&args, "v", second);
    GVariant* reply = mock("EmitSignal", g_variant_new("(sssav)", server_name, name, signature, &args), nullptr);
    ASSERT_TRUE(reply) << "the mock did not emit " << name;
    g_variant_unref(reply);
  }

  pid_t pid_ = -1;
  std::string owner_;
};

// A notification server that owns the name and never answers a call (its connection drops them).
class SilentServer {
 public:
  // Uses a connection separate from session_bus(), so closing it in the destructor drops the name
  // without touching the shared connection. The filter below drops every incoming method call, so
  // callers such as Notify and GetCapabilities get no reply and only their own timeouts end the
  // wait.
  SilentServer() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) return;
    // A GDBus filter owns the message it is handed. Unreffing it and returning null discards it;
    // returning it passes other traffic through, such as the reply to this connection's own
    // RequestName.
    g_dbus_connection_add_filter(
        bus_,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", server_name, 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    // If the name is never owned, the user-interface thread is not settled and running() reports
    // false.
    if (wait_until([] { return !name_owner().empty(); })) settle_ui();
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  // Closing the connection makes the bus release the name; the waits let the application see the
  // server go before the next test runs.
  ~SilentServer() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    wait_until([] { return name_owner().empty(); });
    settle_ui();
  }
  // Asks the bus each time, so it turns false as soon as the name is lost.
  bool running() const { return bus_ && !name_owner().empty(); }

 private:
  GDBusConnection* bus_ = nullptr;
};

// An ActionInvoked sent by another program on the bus, with the server's path, interface and types.
void spoof_action(std::uint32_t id, const char* action) {
  // gdbus sends from its own connection with no destination, matching the server's path, interface
  // and argument types, so only the sender tells it apart. The action is quoted as GVariant text,
  // so it must not contain a single quote.
  const std::string command = std::string("gdbus emit --session --object-path ") + server_path +
                              " --signal org.freedesktop.Notifications.ActionInvoked 'uint32 " +
                              std::to_string(id) + "' \"'" + action + "'\" >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// Every notification signal the application heard, as "<id> <action>" or "<id> closed <reason>".
struct Heard {
  std::mutex lock;
  std::vector<std::string> events;
  // Set if the handler ever runs on a thread that does not own the default main context.
  bool off_ui_thread = false;
};
Heard& heard() {
  // Created and registered only on the first call and never freed, so the handler's pointer stays
  // valid for the rest of the process. Each test calls heard() before posting, so the handler
  // exists before any signal it should hear.
  static Heard* h = [] {
    auto* h = new Heard;
    EXPECT_TRUE(add_notification_handler(test::display_app(), [h](const AppHandle&, const NotificationEvent& e) {
      std::lock_guard g(h->lock);
      if (!g_main_context_is_owner(g_main_context_default())) h->off_ui_thread = true;
      // For example, id 3 closed with reason 2 is recorded as "3 closed 2".
      h->events.push_back(std::to_string(e.id) + (e.kind == NotificationEventKind::closed
                                                      ? " closed " + std::to_string(e.reason)
                                                      : " " + e.action));
    }));
    return h;
  }();
  return *h;
}
std::vector<std::string> heard_events() {
  std::lock_guard g(heard().lock);
  return heard().events;
}
void forget_heard() {
  std::lock_guard g(heard().lock);
  heard().events.clear();
}
// Waits until event is the newest entry, not merely present. The tests send it after signals that
// must be ignored and then check the whole list.
bool heard_last(const std::string& event) {
  return wait_until([&] {
    const auto events = heard_events();
    return !events.empty() && events.back() == event;
  });
}

// The answer of one of the calls that never wait, waited for here.
template <class T, class Start>
Result<T> answer_of(Start start) {
  // The callback shares the promise, so an answer arriving after the 30 s wait has given up still
  // finds the promise alive; the caller has already received the timeout error.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  start([promise](Result<T> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("no answer in 30 s"));
  return future.get();
}
Result<std::vector<std::string>> capabilities_of(const AppHandle& app) {
  return answer_of<std::vector<std::string>>([&](auto done) { notification_capabilities(app, done); });
}
Result<std::uint32_t> posted(const AppHandle& app, const NotificationRequest& request) {
  return answer_of<std::uint32_t>([&](auto done) { post_notification(app, request, done); });
}
Status shown(const AppHandle& app, std::string_view title, std::string_view body) {
  return answer_of<void>([&](auto done) { show_plain_notification(app, title, body, done); });
}
Status toast_posted(const AppHandle& app, const DecisionIds& ids, std::string_view title, std::string_view body) {
  return answer_of<void>([&](auto done) { post_decision_toast(app, ids, title, body, done); });
}

// Blocks on the script's result in the main window. An error comes back as "error: <text>", so a
// comparison with the expected value fails and shows it.
std::string page_value(const std::string& script) {
  auto result = eval_script_for_result(test::display_app(), main_window_label, script).get();
  return result ? *result : "error: " + result.error();
}

TEST(Notifications, NotifyCarriesTheNameIconAndHints) {
  MockServer server("body body-markup actions");
  ASSERT_TRUE(server.running());
  const AppHandle& app = test::display_app();
  const auto caps = capabilities_of(app);
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(*caps, (std::vector<std::string>{"body", "body-markup", "actions"}));

  ASSERT_TRUE(shown(app, "  Build <done>\t", "a & b\n\nc"));
  // A title of whitespace alone falls back to the application's name, and the empty body stays
  // empty.
  ASSERT_TRUE(shown(app, "\r\n", ""));
  ASSERT_TRUE(toast_posted(app, {"task-1", "req-1"}, "Allow <rm>?", ""));
  const auto calls = server.notify_calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const NotifyCall& c : calls) {
    EXPECT_EQ(c.app_name, "Korvo");
    EXPECT_EQ(c.icon, "app.korvo.desktop");
    EXPECT_EQ(c.replaces_id, 0u);
    EXPECT_EQ(c.hints.at("desktop-entry"), "'app.korvo.desktop'");
  }
  // The title is trimmed but keeps its angle brackets. The body, sent to a server with
  // body-markup, has its ampersand escaped and its blank line collapsed to one space: "a & b\n\nc"
  // arrives as "a &amp; b c".
  EXPECT_EQ(calls[0].summary, "Build <done>");
  EXPECT_EQ(calls[0].body, "a &amp; b c");
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].hints.size(), 1u);
  EXPECT_EQ(calls[0].timeout, -1);
  EXPECT_EQ(calls[1].summary, "Korvo");
  EXPECT_EQ(calls[1].body, "");

  const NotifyCall& toast = calls[2];
  EXPECT_EQ(toast.summary, "Allow <rm>?");
  EXPECT_EQ(toast.body, "");
  EXPECT_EQ(toast.actions, (std::vector<std::string>{"default", "Open", "deny", "Deny", "allow", "Allow once"}));
  // Urgency 2 is the specification's critical level, and the timeout of 0 checked below keeps the
  // toast up until it is answered or closed.
  EXPECT_EQ(toast.hints.at("urgency"), "byte 0x02");
  EXPECT_FALSE(toast.hints.contains("resident")) << "a resident toast stays on screen after its answer";
  EXPECT_FALSE(toast.hints.contains("image-path")) << "no icon is installed yet";
  EXPECT_EQ(toast.timeout, 0);

  // Once the jump list has installed the application icon, each notification names its file too.
  const auto icons = app_context(app).assets.icons;
  // The largest bundled icon size picks the path the application would install to.
  const auto largest = std::ranges::max_element(icons, {}, &IconImage::size);
  ASSERT_NE(largest, icons.end());
  const auto icon = app_icon_path(largest->size);
  ASSERT_TRUE(icon) << icon.error();
  std::filesystem::create_directories(icon->parent_path());
  // The file exists only across the next two posts and is removed after them, so only those two
  // notifications name it.
  std::ofstream(*icon) << "png";
  ASSERT_TRUE(shown(app, "with icon", ""));
  ASSERT_TRUE(toast_posted(app, {"task-2", "req-2"}, "with icon", ""));
  std::filesystem::remove(*icon);
  const auto later = server.notify_calls();
  // The three earlier calls plus these two give five, with the new ones at positions 3 and 4.
  ASSERT_EQ(later.size(), 5u);
  for (std::size_t i = 3; i < 5; ++i) EXPECT_EQ(later[i].hints.at("image-path"), "'" + icon->string() + "'") << i;
}

TEST(Notifications, SignalsHeardOnlyFromTheServerForOwnIds) {
  MockServer server("body actions");
  ASSERT_TRUE(server.running());
  const AppHandle& app = test::display_app();
  // Registers the handler before the first post; forget_heard then drops whatever earlier tests
  // left behind.
  heard();
  forget_heard();
  NotificationRequest request;
  request.summary = "signals";
  request.actions = {{"deny", "Deny"}, {"allow", "Allow once"}};
  const auto first = posted(app, request);
  const auto second = posted(app, request);
  ASSERT_TRUE(first && second);

  server.emit_action(*first, "deny");
  ASSERT_TRUE(heard_last(std::to_string(*first) + " deny"));

  // Another program's signal with the server's path, interface and types is not the server's.
  spoof_action(*first, "allow");
  // Nor is an id the application never posted.
  server.emit_action(*second + 100, "allow");
  // Sent after the two signals that must be ignored and awaited as the newest event. The full list
  // checked at the end would show either of them if it had been heard.
  server.emit_action(*second, "deny");
  ASSERT_TRUE(heard_last(std::to_string(*second) + " deny"));

  // Once closed, an id is heard no more.
  server.emit_closed(*first, 2);
  ASSERT_TRUE(heard_last(std::to_string(*first) + " closed 2"));
  // After its close, the first id's action is ignored; the second id's action that follows shows
  // that both have been handled.
  server.emit_action(*first, "allow");
  server.emit_action(*second, "allow");
  ASSERT_TRUE(heard_last(std::to_string(*second) + " allow"));

  EXPECT_EQ(heard_events(), (std::vector<std::string>{std::to_string(*first) + " deny", std::to_string(*second) + " deny",
                                                      std::to_string(*first) + " closed 2",
                                                      std::to_string(*second) + " allow"}));
  std::lock_guard g(heard().lock);
  EXPECT_FALSE(heard().off_ui_thread) << "a signal was handled away from the user-interface thread";
}

TEST(Notifications, AnotherServerStartsAfresh) {
  const AppHandle& app = test::display_app();
  heard();
  forget_heard();
  std::uint32_t old_id = 0;
  {
    // Two posts give the old server's ids 1 and 2, so old_id is 2, while a fresh server's first id
    // is 1. The ids therefore differ, and old_id names nothing on the new server.
    MockServer server("body actions");
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(posted(app, NotificationRequest{.summary = "old"}));
    const auto id = posted(app, NotificationRequest{.summary = "old"});
    ASSERT_TRUE(id);
    old_id = *id;
  }
  // Without a server: the facility says why, and nothing is posted.
  const auto none = posted(app, NotificationRequest{.summary = "nobody"});
  // With the mock stopped and the user-interface thread settled, posting and the capabilities
  // query each fail with their own message prefix.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("the notification was not shown: ")) << none.error();
  const auto no_caps = capabilities_of(app);
  ASSERT_FALSE(no_caps);
  EXPECT_TRUE(no_caps.error().starts_with("the notification server did not answer: ")) << no_caps.error();

  // A new server has its own capabilities, and the old server's ids mean nothing to it.
  MockServer server("body");
  ASSERT_TRUE(server.running());
  const auto caps = capabilities_of(app);
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(*caps, (std::vector<std::string>{"body"}));
  const auto id = posted(app, NotificationRequest{.summary = "new"});
  ASSERT_TRUE(id);
  ASSERT_NE(*id, old_id);
  server.emit_action(old_id, "deny");
  server.emit_action(*id, "deny");
  ASSERT_TRUE(heard_last(std::to_string(*id) + " deny"));
  // Only the new id's action was heard; old_id's signal, though sent first, left no entry.
  EXPECT_EQ(heard_events().size(), 1u);
}

// A server that never answers holds no thread of the command pool: each command returns before the
// server has said anything, and its reply, the failure, comes once the call's bound has passed.
TEST(Notifications, AServerThatNeverAnswersHoldsNoThread) {
  SilentServer server;
  ASSERT_TRUE(server.running());
  const AppHandle& app = test::display_app();
  auto replies = std::make_shared<std::vector<std::string>>();
  // replies is shared so that the reply lambdas can outlive this frame; each command gets its own
  // responder.
  auto responder = [&] {
    return std::make_shared<Responder>(
        [replies](bool ok, std::string body) { replies->push_back((ok ? "ok " : "error ") + body); }, "dropped");
  };
  const Caller caller{"main", std::string("http://127.0.0.1:4317/")};
  Args plain;
  plain.values = {{"title", std::string("Done")}, {"body", std::string("")}};
  Args toast;
  toast.values = {{"taskId", std::string("t1")}, {"requestId", std::string("r1")}, {"title", std::string("Question")},
                  {"body", std::string("")}};
  notify_command(CommandCall{app, plain, caller, 4317, responder()});
  notify_decision_command(CommandCall{app, toast, caller, 4317, responder()});
  notify_command(CommandCall{app, plain, caller, 4317, responder()});
  // Read on the user-interface thread, where the replies are written. Zero right after the three
  // calls shows that none of them waited for the silent server.
  EXPECT_EQ(on_ui(app.state(), [&] { return replies->size(); }), 0u) << "a command waited for the server";
  // A bound wide enough for each call's own timeout to pass, after which every command replies
  // with an error.
  ASSERT_TRUE(wait_until([&] { return on_ui(app.state(), [&] { return replies->size(); }) == 3u; }, 40s));
  for (const std::string& reply : on_ui(app.state(), [&] { return *replies; })) {
    EXPECT_TRUE(reply.starts_with("error the notification server did not answer: ")) << reply;
  }
}

TEST(DecisionToasts, AnswersReachTheMainWindowsPageOnce) {
  MockServer server("body actions");
  ASSERT_TRUE(server.running());
  const AppHandle& app = test::display_app();
  // Installs a page hook that records each decision as one space-joined string and marks the page
  // as hidden; the trailing 1 gives the script a value to compare.
  ASSERT_EQ(page_value("window.__toastAnswers=[];window.korvoToastDecision=function(){"
                       "window.__toastAnswers.push(Array.from(arguments).join(' '))};window.korvoDesktopHidden=true;1"),
            "1");
  // page_value returns the JSON as a script string, hence the outer quotes and escaped inner
  // quotes in the expected values.
  auto answers = [] { return page_value("JSON.stringify(window.__toastAnswers)"); };
  // The other tests find the main window shown, whatever happens here.
  std::unique_ptr<const AppHandle, void (*)(const AppHandle*)> reshow(
      &app, [](const AppHandle* a) { (void)show_window(*a, main_window_label); });
  // The unique_ptr above shows the window again when the test returns, including an early return
  // from a failed assertion.
  ASSERT_TRUE(hide_window(app, main_window_label));

  ASSERT_TRUE(toast_posted(app, {"task_7", "req-9"}, "Run the tests?", "npm test"));
  ASSERT_TRUE(toast_posted(app, {"task_8", "req-1"}, "Push?", ""));
  ASSERT_TRUE(toast_posted(app, {"task_9", "req-2"}, "Deploy?", ""));
  ASSERT_TRUE(toast_posted(app, {"task_10", "req-3"}, "Delete?", ""));
  // The toasts get ids 1 to 4 in post order: 1 is task_7, 2 is task_8, 3 is task_9 and 4 is
  // task_10.
  ASSERT_EQ(server.notify_calls().size(), 4u);
  // A fresh mock server numbers from 1.

  // Deny answers without bringing the window forward, and the toast is closed.
  server.emit_action(1, "deny");
  EXPECT_TRUE(wait_until([&] { return answers() == R"("[\"task_7 req-9 cancelled\"]")"; })) << answers();
  // value_or(true) makes a failed query count as visible, so it fails the check.
  EXPECT_EQ(is_window_visible(app, main_window_label).value_or(true), false);
  EXPECT_EQ(page_value("window.korvoDesktopHidden"), "true");
  // A toast answered by a button is closed by the application, and each answer adds that toast's
  // id here.
  EXPECT_TRUE(wait_until([&] { return server.close_calls() == std::vector<std::uint32_t>{1}; }));
  // Another button of the same toast, pressed before the server took it away, answers nothing.
  server.emit_action(1, "allow");

  // Allow once shows the window, tells the page it is not hidden, then answers.
  server.emit_action(2, "allow");
  EXPECT_TRUE(wait_until([&] { return answers().find("allow-once") != std::string::npos; })) << answers();
  // value_or(false) means a failed query never counts as shown.
  EXPECT_TRUE(wait_until([&] { return is_window_visible(app, main_window_label).value_or(false); }));
  EXPECT_EQ(page_value("window.korvoDesktopHidden"), "false");

  // A click on the toast itself opens.
  server.emit_action(3, "default");
  // The default action answers "open", after deny gave "cancelled" and allow gave "allow-once".
  const std::string three = R"("[\"task_7 req-9 cancelled\",\"task_8 req-1 allow-once\",\"task_9 req-2 open\"]")";
  EXPECT_TRUE(wait_until([&] { return answers() == three; })) << answers();
  EXPECT_TRUE(wait_until([&] { return server.close_calls() == std::vector<std::uint32_t>{1, 2, 3}; }));

  // A toast the server closed answers no more.
  server.emit_closed(4, 2);
  // Neither toast 4, closed by the server, nor toast 2, already answered, may answer again. With
  // no new event to wait for, the settle and the pause give any stray answer time to appear before
  // the checks.
  server.emit_action(4, "allow");
  server.emit_action(2, "deny");
  settle_ui();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers(), three);
  // The server closed toast 4 itself, so the application sends no close for it.
  EXPECT_EQ(server.close_calls(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(DecisionToasts, AServerWithoutActionsGetsAPlainNotification) {
  MockServer server("body body-markup");
  ASSERT_TRUE(server.running());
  const AppHandle& app = test::display_app();
  auto replies = std::make_shared<std::vector<std::string>>();
  auto responder = std::make_shared<Responder>(
      [replies](bool ok, std::string body) { replies->push_back((ok ? "ok " : "error ") + body); }, "dropped");
  Args args;
  args.values = {{"taskId", std::string("t1")}, {"requestId", std::string("r1")}, {"title", std::string("Question")},
                 {"body", std::string("Allow <this>?")}};
  notify_decision_command(CommandCall{app, args, Caller{"main", std::string("http://127.0.0.1:4317/")}, 4317, responder});
  // From here on, only the command keeps the responder alive.
  responder.reset();
  // The reply comes on the user-interface thread once the server has answered.
  ASSERT_TRUE(wait_until([&] { return on_ui(app.state(), [&] { return replies->size(); }) == 1u; }));
  // Without the actions capability, the command replies with an error but still sends a plain
  // notification, whose fields are checked below.
  EXPECT_EQ(on_ui(app.state(), [&] { return replies->front(); }), "error " + std::string(toast_without_buttons));
  const auto calls = server.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Question");
  // The server lists body-markup, so the angle brackets are escaped: "Allow <this>?" arrives as
  // "Allow &lt;this&gt;?".
  EXPECT_EQ(calls[0].body, "Allow &lt;this&gt;?");
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].hints.size(), 1u);
  // The single hint and the -1 timeout match the plain notification in the first test.
  EXPECT_EQ(calls[0].timeout, -1);
}

}  // namespace
}  // namespace korvo::fw
