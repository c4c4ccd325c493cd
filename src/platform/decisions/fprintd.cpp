#include "platform/decisions/fprintd.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string_view>

namespace korvo::platform {
namespace {

constexpr const char* fprint_service = "net.reactivated.Fprint";
constexpr const char* manager_path = "/net/reactivated/Fprint/Manager";
constexpr const char* manager_interface = "net.reactivated.Fprint.Manager";
constexpr const char* device_interface = "net.reactivated.Fprint.Device";
constexpr int call_timeout_ms = 10000;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A private connection to the system bus, closed when it goes: nothing is shared with other calls.
struct CloseConnection {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using SystemBus = std::unique_ptr<GDBusConnection, CloseConnection>;

SystemBus open_system_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return SystemBus(c);
}

// A method call's reply, or the D-Bus name of its error ("" when the error has no name).
struct Reply {
  GVariant* value = nullptr;
  std::string error_name;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
  bool ok() const { return value != nullptr; }
  bool error_is(std::string_view name) const { return error_name == name; }
};

void call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
          const char* reply_type, Reply& out) {
  GError* error = nullptr;
  out.value = g_dbus_connection_call_sync(bus, fprint_service, path, interface, method, args,
                                          G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                          nullptr, &error);
  if (error) {
    if (gchar* name = g_dbus_error_get_remote_error(error)) {
      out.error_name = name;
      g_free(name);
    }
    g_error_free(error);
  }
}

std::optional<std::string> default_device(GDBusConnection* bus, std::string* error_name = nullptr) {
  Reply reply;
  call(bus, manager_path, manager_interface, "GetDefaultDevice", nullptr, "(o)", reply);
  if (!reply.ok()) {
    if (error_name) *error_name = reply.error_name;
    return std::nullopt;
  }
  const gchar* path = nullptr;
  g_variant_get(reply.value, "(&o)", &path);
  return std::string(path);
}

// Errors after which the user is checked another way: no reader or no fprintd, nothing enrolled, or
// the system's policy does not let this user use the reader.
bool means_not_configured(std::string_view error_name) {
  return error_name == "net.reactivated.Fprint.Error.NoSuchDevice" ||
         error_name == "net.reactivated.Fprint.Error.NoEnrolledPrints" ||
         error_name == "net.reactivated.Fprint.Error.PermissionDenied" ||
         error_name == "org.freedesktop.DBus.Error.ServiceUnknown";
}

struct Verification {
  std::string owner;                          // the unique name owning fprintd's name when it started
  std::optional<FingerprintOutcome> outcome;  // set when the reader (or fprintd) has finished
  int no_matches = 0;                         // fingers not recognised and not yet acted on
  bool no_match_done = false;                 // the last of them ended the reader's verification
};

void on_verify_status(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto* v = static_cast<Verification*>(data);
  if (v->outcome || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
  const gchar* result = nullptr;
  gboolean done = FALSE;
  g_variant_get(parameters, "(&sb)", &result, &done);
  switch (verify_status_step(sender ? sender : "", v->owner, result, done)) {
    case VerifyStep::ignore: break;
    case VerifyStep::matched: v->outcome = FingerprintOutcome::matched; break;
    case VerifyStep::failed: v->outcome = FingerprintOutcome::failed; break;
    case VerifyStep::no_match:
      ++v->no_matches;
      v->no_match_done = done;
      break;
  }
}

void on_fprintd_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* v = static_cast<Verification*>(data);
  if (!v->outcome) v->outcome = FingerprintOutcome::failed;
}

void stop_call(GDBusConnection* bus, const std::string& device, const char* method) {
  Reply ignored;
  call(bus, device.c_str(), device_interface, method, nullptr, "()", ignored);
}

// The unique name that owns fprintd's name now; empty when none does or the bus cannot say.
std::string name_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", fprint_service), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out(owner);
  g_variant_unref(reply);
  return out;
}

// Waits on `context` (this thread's default) for the reader's answer or the caller's cancel. A finger
// not recognised is handed to `on_no_match`, which decides whether the reader verifies again.
FingerprintOutcome wait_for_finger(GDBusConnection* bus, GMainContext* context, const std::string& device,
                                   const std::function<void(std::function<void()>)>& on_waiting,
                                   const std::function<bool()>& on_no_match) {
  Verification v;
  v.owner = name_owner(bus);
  if (v.owner.empty()) return FingerprintOutcome::failed;
  // Every sender's signals reach the handler, which hears only the owner.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, device_interface, "VerifyStatus", device.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_verify_status, &v, nullptr);
  const guint watch = g_bus_watch_name_on_connection(bus, fprint_service, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                     on_fprintd_vanished, &v, nullptr);
  std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), ObjectUnref());
  // The cancel may come from any thread, and after this wait has ended: it keeps the context it wakes.
  // (A cancellable's own source is not used: cancelled from another thread, GLib 2.74 leaks it.)
  std::shared_ptr<GMainContext> waking(g_main_context_ref(context), g_main_context_unref);

  Reply started;
  call(bus, device.c_str(), device_interface, "VerifyStart", g_variant_new("(s)", "any"), "()", started);
  if (started.ok()) {
    if (on_waiting) {
      on_waiting([cancellable, waking] {
        g_cancellable_cancel(cancellable.get());
        g_main_context_wakeup(waking.get());
      });
    }
    for (;;) {
      while (!v.outcome && v.no_matches == 0 && !g_cancellable_is_cancelled(cancellable.get())) {
        g_main_context_iteration(context, TRUE);
      }
      if (v.outcome || g_cancellable_is_cancelled(cancellable.get())) break;
      v.no_matches = 0;
      // Without a say from the caller, a reader that keeps waiting by itself is left to do so.
      const bool again = on_no_match ? on_no_match() : !v.no_match_done;
      if (!again) {
        v.outcome = FingerprintOutcome::failed;
        break;
      }
      if (!v.no_match_done) continue;  // the reader keeps waiting by itself
      // fprintd ends a verification with its first no-match: stop it and start the next one.
      stop_call(bus, device, "VerifyStop");
      Reply restarted;
      call(bus, device.c_str(), device_interface, "VerifyStart", g_variant_new("(s)", "any"), "()", restarted);
      if (!restarted.ok()) {
        v.outcome = FingerprintOutcome::failed;
        break;
      }
    }
    if (!v.outcome) v.outcome = FingerprintOutcome::cancelled;
    stop_call(bus, device, "VerifyStop");
  } else {
    v.outcome = means_not_configured(started.error_name) ? FingerprintOutcome::not_configured
                                                         : FingerprintOutcome::failed;
  }

  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // Let what is already queued for `v` run out before it goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  return *v.outcome;
}

}  // namespace

bool fingerprint_available(const std::string& user_name) {
  auto bus = open_system_bus();
  if (!bus) return false;
  const auto device = default_device(bus.get());
  if (!device) return false;
  Reply fingers;
  call(bus.get(), device->c_str(), device_interface, "ListEnrolledFingers",
       g_variant_new("(s)", user_name.c_str()), "(as)", fingers);
  if (!fingers.ok()) return false;
  GVariant* list = g_variant_get_child_value(fingers.value, 0);
  const bool any = g_variant_n_children(list) > 0;
  g_variant_unref(list);
  return any;
}

VerifyStep verify_status_step(std::string_view sender, std::string_view owner, std::string_view result, bool done) {
  if (owner.empty() || sender != owner) return VerifyStep::ignore;
  if (result == "verify-match") return VerifyStep::matched;
  if (result == "verify-no-match") return VerifyStep::no_match;
  if (result == "verify-disconnected" || result == "verify-unknown-error") return VerifyStep::failed;
  // A scan to repeat: the reader keeps waiting unless fprintd says it is done.
  return done ? VerifyStep::failed : VerifyStep::ignore;
}

FingerprintOutcome verify_fingerprint(const std::string& user_name,
                                      const std::function<void(std::function<void()> cancel)>& on_waiting,
                                      const std::function<bool()>& on_no_match) {
  // Signals and the name watch are delivered to this thread's own context, which the wait below runs.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  FingerprintOutcome outcome = FingerprintOutcome::failed;
  {
    auto bus = open_system_bus();
    if (bus) {
      GDBusConnection* c = bus.get();
      std::string error_name;
      const auto device = default_device(c, &error_name);
      if (!device) {
        outcome = means_not_configured(error_name) ? FingerprintOutcome::not_configured : FingerprintOutcome::failed;
      } else {
        Reply claimed;
        call(c, device->c_str(), device_interface, "Claim", g_variant_new("(s)", user_name.c_str()), "()", claimed);
        if (!claimed.ok()) {
          outcome = means_not_configured(claimed.error_name) ? FingerprintOutcome::not_configured
                                                             : FingerprintOutcome::failed;
        } else {
          outcome = wait_for_finger(c, context, *device, on_waiting, on_no_match);
          stop_call(c, *device, "Release");
        }
      }
    }
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace korvo::platform
