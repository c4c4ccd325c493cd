// The fprintd client against a mock fprintd (support/fprintd_mock.py, python3-dbusmock) on a private
// bus that the test makes the system bus through DBUS_SYSTEM_BUS_ADDRESS.
#include "platform/decisions/fprintd.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {
using namespace std::chrono_literals;

// Absolute interpreter path, so the mock runs under this interpreter whatever PATH holds; dbusmock
// must be importable by it.
constexpr const char* debian_python = "/usr/bin/python3";

// A child process, killed and reaped when it goes.
class Child {
 public:
  Child() = default;
  explicit Child(GSubprocess* p) : process_(p) {}
  // The moved-from Child is left empty, so its destructor does nothing.
  Child(Child&& other) noexcept : process_(std::exchange(other.process_, nullptr)) {}
  // Swapping hands this object's old process to `other`, which stops it when it is destroyed.
  Child& operator=(Child&& other) noexcept {
    std::swap(process_, other.process_);
    return *this;
  }
  ~Child() { stop(); }
  // Safe to call repeatedly or on an empty Child. g_subprocess_force_exit sends SIGKILL, and the
  // wait then reaps the process so no zombie is left behind.
  void stop() {
    if (!process_) return;
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
    process_ = nullptr;
  }
  GSubprocess* get() const { return process_; }

 private:
  GSubprocess* process_ = nullptr;
};

// The pointer array points into `argv`'s strings, which outlive the call. On failure it records a
// non-fatal failure and returns an empty Child, so callers must check get().
Child spawn(const std::vector<std::string>& argv, GSubprocessFlags flags) {
  std::vector<const gchar*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* p = g_subprocess_newv(args.data(), flags, &error);
  if (!p) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
    g_error_free(error);
  }
  return Child(p);
}

// A private message bus standing for the system bus, and the mock fprintd on it.
class FakeSystemBus {
 public:
  // Writes a bus configuration that listens on a socket in the temporary folder. Its policy lets
  // any connection own names and send to any destination, so the mock can take the fprintd name
  // and the client can call it.
  FakeSystemBus() : dir_("fprintd") {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:tmpdir=)" << dir_.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
)";
    // --print-address=1 writes the bus address to standard output, which is piped here; standard
    // error is discarded.
    bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                 static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    if (!bus_.get()) return;
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_.get()));
    // Blocks until the daemon prints its address, so the bus is already listening once this
    // returns.
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    if (!line) {
      ADD_FAILURE() << "dbus-daemon printed no address";
      return;
    }
    address_ = line;
    g_free(line);
    // From here on, the code under test and the mock (run with --system) both reach this private
    // bus as the system bus.
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", address_);
  }

  // Starts the mock fprintd with the template's parameters (JSON) and waits until it owns its name.
  void start_fprintd(const std::string& parameters) {
    log_ = dir_.path() / "calls.log";
    // start_fprintd needs a constructor that succeeded, since dbusmock's --system option connects
    // through the variable set there. -l names the call log that calls() reads, and -p passes the
    // template's JSON parameters.
    fprintd_ = spawn({debian_python, "-m", "dbusmock", "--system", "--template",
                      std::string(KORVO_SOURCE_DIR) + "/tests/support/fprintd_mock.py", "-l", log_.string(), "-p",
                      parameters},
                     G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    ASSERT_TRUE(fprintd_.get());
    // A separate connection used only to poll the bus for the mock's name.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(c);
    bool owned = false;
    // Polls about every 50 ms for up to 15 s. A call that fails or times out (r is null) counts as
    // not owned yet.
    for (auto until = std::chrono::steady_clock::now() + 15s; !owned && std::chrono::steady_clock::now() < until;) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "net.reactivated.Fprint"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(50ms);
    }
    // The connection is closed before the final assertion, so it is released whether or not the
    // mock started.
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    ASSERT_TRUE(owned) << "the mock fprintd did not start";
  }

  // Kills only the mock; the bus stays up, so the client sees the name vanish rather than the bus.
  void stop_fprintd() { fprintd_.stop(); }

  // The methods the mock was called with, one "Name "arg"" line each, without timestamps.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string call = line.substr(space + 1);
      if (call.starts_with("emit ") || call.find(" raised: ") != std::string::npos) continue;
      out.push_back(call);
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order: the mock first, then the bus, then the environment
  // variable, then the folder that holds the socket and the log.
  test::TempDir dir_;
  test::EnvGuard env_;
  Child bus_, fprintd_;
  std::string address_;
  std::filesystem::path log_;
};

// Each case gets a fresh bus, so no enrolment or device state carries over. In "no fprintd" the
// bus runs but nothing owns the fprintd name.
TEST(Fprintd, Availability) {
  struct Case {
    const char* name;
    const char* parameters;  // nullptr: no fprintd on the bus
    bool want;
  } cases[] = {
      {"reader with the user's finger", R"({"enrolled": {"alice": ["right-index-finger"]}})", true},
      {"reader with another user's finger", R"({"enrolled": {"bob": ["left-thumb"]}})", false},
      {"reader with nothing enrolled", R"({})", false},
      {"no reader", R"({"device": false, "enrolled": {"alice": ["right-index-finger"]}})", false},
      {"no fprintd", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemBus bus;
    if (c.parameters) bus.start_fprintd(c.parameters);
    EXPECT_EQ(fingerprint_available("alice"), c.want);
  }
}

// The address names a socket that does not exist in an existing folder, so connecting fails. With
// no bus the verification ends failed, whereas a bus without fprintd gives not_configured.
TEST(Fprintd, NoSystemBus) {
  test::EnvGuard env;
  test::TempDir dir("fprintd-nobus");
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
  EXPECT_FALSE(fingerprint_available("alice"));
  EXPECT_EQ(verify_fingerprint("alice", nullptr), FingerprintOutcome::failed);
}

TEST(Fprintd, Verification) {
  // The device calls of a full verification, from claiming the reader to releasing it.
  const std::vector<std::string> whole_run = {R"(Claim "alice")", R"(VerifyStart "any")", "VerifyStop", "Release"};
  struct Case {
    const char* name;
    const char* parameters;  // nullptr: no fprintd on the bus
    bool cancel;             // the user cancels while the reader waits
    FingerprintOutcome want;
    bool waited;  // the reader got as far as waiting for a finger
    std::vector<std::string> calls;  // of the device, in order (the manager's first call left out)
  } cases[] = {
      {"match", R"({"enrolled": {"alice": ["f"]}, "verify": [["verify-match", true]]})", false,
       FingerprintOutcome::matched, true, whole_run},
      {"a scan to repeat, then a match",
       R"({"enrolled": {"alice": ["f"]}, "verify": [["verify-retry-scan", false], ["verify-match", true]]})", false,
       FingerprintOutcome::matched, true, whole_run},
      {"a no-match the reader retries, then a match",
       R"({"enrolled": {"alice": ["f"]}, "verify": [["verify-no-match", false], ["verify-match", true]]})", false,
       FingerprintOutcome::matched, true, whole_run},
      {"no match", R"({"enrolled": {"alice": ["f"]}, "verify": [["verify-no-match", true]]})", false,
       FingerprintOutcome::failed, true, whole_run},
      {"reader disconnected", R"({"enrolled": {"alice": ["f"]}, "verify": [["verify-disconnected", false]]})", false,
       FingerprintOutcome::failed, true, whole_run},
      {"reader error", R"({"enrolled": {"alice": ["f"]}, "verify": [["verify-unknown-error", true]]})", false,
       FingerprintOutcome::failed, true, whole_run},
      {"cancelled while waiting", R"({"enrolled": {"alice": ["f"]}})", true, FingerprintOutcome::cancelled, true,
       whole_run},
      {"reader busy", R"({"enrolled": {"alice": ["f"]}, "claim_error": "AlreadyInUse"})", false,
       FingerprintOutcome::failed, false, {R"(Claim "alice")"}},
      {"reader refused by policy", R"({"enrolled": {"alice": ["f"]}, "claim_error": "PermissionDenied"})", false,
       FingerprintOutcome::not_configured, false, {R"(Claim "alice")"}},
      {"nothing enrolled", R"({"enrolled": {"bob": ["f"]}})", false, FingerprintOutcome::not_configured, false,
       {R"(Claim "alice")", R"(VerifyStart "any")", "Release"}},
      {"verification refused", R"({"enrolled": {"alice": ["f"]}, "verify_start_error": "Internal"})", false,
       FingerprintOutcome::failed, false, {R"(Claim "alice")", R"(VerifyStart "any")", "Release"}},
      {"no reader", R"({"device": false})", false, FingerprintOutcome::not_configured, false, {}},
      {"no fprintd", nullptr, false, FingerprintOutcome::not_configured, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemBus bus;
    if (c.parameters) bus.start_fprintd(c.parameters);
    // Counts calls of the waiting callback; each case expects it at most once.
    int waiting = 0;
    std::function<void()> cancel;
    std::thread canceller;
    // verify_fingerprint blocks until it has an outcome and runs the callback while the reader
    // waits. Any cancel during that time must therefore come from another thread.
    const auto outcome = verify_fingerprint("alice", [&](std::function<void()> cancel_verification) {
      ++waiting;
      cancel = cancel_verification;
      // The user-interface thread cancels a verification that is under way.
      if (c.cancel) canceller = std::thread([cancel_verification] {
        std::this_thread::sleep_for(300ms);
        cancel_verification();
      });
    });
    // Joined only after verify_fingerprint has returned, since the canceller is what makes it
    // return.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(outcome, c.want);
    EXPECT_EQ(waiting, c.waited ? 1 : 0);
    if (cancel) cancel();  // a late cancel, after the verification has ended, changes nothing
    // With no mock running there is no call log to read.
    if (!c.parameters) continue;
    auto calls = bus.calls();
    ASSERT_FALSE(calls.empty());
    // The first logged call goes to the manager, not the device, so it is checked here and then
    // removed before the device calls are compared.
    EXPECT_EQ(calls.front(), "GetDefaultDevice");
    calls.erase(calls.begin());
    EXPECT_EQ(calls, c.calls);
  }
}

// fprintd ends a verification with a finger it does not recognise; the caller may have the reader try again.
TEST(Fprintd, FingerNotRecognised) {
  // Each inner list is the reader's answer to one VerifyStart.
  const std::string no_match = R"([["verify-no-match", true]])";
  const std::string match = R"([["verify-match", true]])";
  const std::string start = R"(VerifyStart "any")";
  struct Case {
    const char* name;
    std::string runs;   // the reader's answers to each VerifyStart in turn
    int tries_allowed;  // no-matches after which the caller still says to try again
    FingerprintOutcome want;
    int asked;          // times the caller was asked
    std::vector<std::string> calls;
  } cases[] = {
      {"a wrong finger, then the right one", "[" + no_match + "," + match + "]", 1, FingerprintOutcome::matched, 1,
       {R"(Claim "alice")", start, "VerifyStop", start, "VerifyStop", "Release"}},
      {"two wrong fingers, then the right one", "[" + no_match + "," + no_match + "," + match + "]", 2,
       FingerprintOutcome::matched, 2,
       {R"(Claim "alice")", start, "VerifyStop", start, "VerifyStop", start, "VerifyStop", "Release"}},
      {"the caller gives up", "[" + no_match + "]", 0, FingerprintOutcome::failed, 1,
       {R"(Claim "alice")", start, "VerifyStop", "Release"}},
      {"a reader that keeps waiting by itself is not restarted",
       R"([[["verify-no-match", false], ["verify-match", true]]])", 1, FingerprintOutcome::matched, 1,
       {R"(Claim "alice")", start, "VerifyStop", "Release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemBus bus;
    // verify_runs holds one run per VerifyStart. For "two wrong fingers", the first two runs end
    // with a no-match and the third with a match, giving three VerifyStart/VerifyStop pairs.
    bus.start_fprintd(R"({"enrolled": {"alice": ["f"]}, "verify_runs": )" + c.runs + "}");
    int asked = 0;
    // No waiting callback. The predicate decides after each no-match: with tries_allowed 2 it
    // returns true for asked 1 and 2, and with 0 its first answer is false, so the outcome is
    // failed with asked 1.
    const auto outcome = verify_fingerprint("alice", nullptr, [&] { return ++asked <= c.tries_allowed; });
    EXPECT_EQ(outcome, c.want);
    EXPECT_EQ(asked, c.asked);
    auto calls = bus.calls();
    ASSERT_FALSE(calls.empty());
    // The manager's first call is dropped without checking it; the Verification test checks it.
    calls.erase(calls.begin());
    EXPECT_EQ(calls, c.calls);
  }
}

// Another program on the bus sends the verification a match of its own, addressed to it: not heard.
TEST(Fprintd, MatchFromAnotherSenderIsIgnored) {
  // Here nothing ends the verification except the cancel, so the expected cancelled outcome shows
  // the spoofed match was not taken as a match.
  FakeSystemBus bus;
  bus.start_fprintd(R"({"enrolled": {"alice": ["f"]}})");
  std::thread spoofer;
  const auto outcome = verify_fingerprint("alice", [&](std::function<void()> cancel) {
    // Runs on its own thread because the callback is called while verify_fingerprint is still
    // blocking.
    spoofer = std::thread([cancel] {
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      ASSERT_TRUE(c);
      // ListNames yields every name on the bus. Unique names start with ':', and the spoofer skips
      // its own.
      GVariant* names = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ListNames", nullptr,
                                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                    nullptr);
      ASSERT_TRUE(names);
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      // Sent straight to every connection, which no match rule of the bus filters.
      for (const gchar* name = nullptr; g_variant_iter_loop(iter, "&s", &name);) {
        if (name[0] != ':' || std::string_view(name) == g_dbus_connection_get_unique_name(c)) continue;
        // A unicast VerifyStatus carrying a match, sent on the mock's object path and interface
        // but from a connection other than the mock's.
        g_dbus_connection_emit_signal(c, name, "/net/reactivated/Fprint/Device/0", "net.reactivated.Fprint.Device",
                                      "VerifyStatus", g_variant_new("(sb)", "verify-match", TRUE), nullptr);
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
      // Flushed so the signals are on the bus before the pause. The 500 ms pause gives the client
      // time to react to them before the cancel.
      g_dbus_connection_flush_sync(c, nullptr, nullptr);
      std::this_thread::sleep_for(500ms);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      cancel();
    });
  });
  if (spoofer.joinable()) spoofer.join();
  EXPECT_EQ(outcome, FingerprintOutcome::cancelled);
}

// The mock is killed 300 ms after the reader starts waiting. The verification must end failed
// instead of waiting on a reader that is gone.
TEST(Fprintd, FprintdGoesAwayWhileWaiting) {
  FakeSystemBus bus;
  bus.start_fprintd(R"({"enrolled": {"alice": ["f"]}})");
  std::thread stopper;
  const auto outcome = verify_fingerprint("alice", [&](std::function<void()>) {
    // Captures `bus` by reference. This holds only because the thread is joined before `bus` goes
    // out of scope at the end of the test.
    stopper = std::thread([&bus] {
      std::this_thread::sleep_for(300ms);
      bus.stop_fprintd();
    });
  });
  if (stopper.joinable()) stopper.join();
  EXPECT_EQ(outcome, FingerprintOutcome::failed);
}

}  // namespace
}  // namespace korvo::platform
