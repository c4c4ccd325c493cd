/*
 * Tests the panel's global-shortcut flow against FakeSystem, which plays the desktop's shortcut
 * registry, the configuration folder, the status setter and the panel notifier.
 * register_panel_shortcut decides which register and unregister calls a change needs and whether
 * to save it. save_panel_shortcut writes panel-shortcut.json. change_panel_shortcut parses typed
 * text, registers, saves, updates the ShortcutHub, sets the status and tells the panel, while
 * load_saved_shortcut and start_loading_saved_shortcut read the saved choice at start. Some tests
 * run changes on separate threads, so the fake guards what it records with a mutex.
 */
#include "desktop/panel_shortcut.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/shortcut_text.h"
#include "temp_dir.h"

namespace korvo {

// Lets gtest print a ShortcutRecord in failure messages as its JSON text.
void PrintTo(const ShortcutRecord& record, std::ostream* out) { *out << shortcut_record_json(record).dump(); }

namespace {
namespace fs = std::filesystem;

// Field order is shortcut, label, error, registered, so this is the default held with no error;
// its label shows Super as Win and drops the Key prefix.
const ShortcutRecord default_registered{"Alt+Super+KeyZ", "Win+Alt+Z", std::nullopt, true};
// This is the message expected when Ctrl+Alt+K is refused as taken while the default stays held.
const std::string default_kept_k = "Ctrl+Alt+K is already used by another app, so Korvo kept Win+Alt+Z. Pick another.";
// This is the message expected when the default itself is taken and nothing was held before.
const std::string default_not_yet =
    "Win+Alt+Z is already used by another app, so the panel has no shortcut yet. Pick another here.";

// The system's global shortcuts: what it holds for us, what other programs hold, and every call.
struct FakeSystem {
  // Guards every recorded set and vector, since the overlap and start-up tests call into the fake
  // from several threads at once.
  std::mutex lock;
  std::set<std::string> held;
  std::set<std::string> taken;
  bool no_global_shortcuts = false;  // a desktop that holds none for programs
  bool tray = true;                  // the tray icon is in a tray
  // Records each register or unregister call in order, as "register <text>" or "unregister
  // <text>", so tests can assert the exact call sequence.
  std::vector<std::string> calls;
  std::vector<ShortcutStatus> statuses;
  std::vector<ShortcutRecord> told;
  // Empty means the system offers no configuration folder, and a change then skips saving.
  std::optional<fs::path> folder;

  // The no-shortcuts check comes before the taken check, so on such a desktop every registration
  // fails as unavailable whatever taken holds. Only a successful registration adds to held.
  ShortcutBackend backend() {
    return {
        .register_shortcut =
            [this](std::string_view s) -> fw::ShortcutResult {
              std::lock_guard g(lock);
              calls.push_back("register " + std::string(s));
              if (no_global_shortcuts) {
                return std::unexpected(fw::ShortcutFailure{fw::ShortcutRefusal::unavailable, "none here"});
              }
              if (taken.contains(std::string(s))) {
                return std::unexpected(fw::ShortcutFailure{fw::ShortcutRefusal::taken, "taken"});
              }
              held.insert(std::string(s));
              return {};
            },
        .unregister_shortcut =
            [this](std::string_view s) {
              std::lock_guard g(lock);
              calls.push_back("unregister " + std::string(s));
              // Erasing a shortcut that was never held leaves held unchanged.
              held.erase(std::string(s));
            },
        .tray_shown = [this] { return tray; },
    };
  }
  // Adds the folder, status and panel hooks that change_panel_shortcut and the loaders need;
  // register_panel_shortcut takes the backend alone.
  ShortcutSystem system() {
    return {
        .backend = backend(),
        .config_folder = [this] { return folder; },
        .set_status =
            [this](ShortcutStatus s) {
              std::lock_guard g(lock);
              statuses.push_back(s);
            },
        .tell_panel =
            [this](const ShortcutRecord& r) {
              std::lock_guard g(lock);
              told.push_back(r);
            },
    };
  }
};

// Returns nullopt when the file can't be opened, so a missing file compares equal to a case whose
// file is nullopt.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The error member is written only when present, and it comes after registered. An empty record
// still writes the other three members.
TEST(PanelShortcut, RecordJson) {
  EXPECT_EQ(shortcut_record_json(default_registered).dump(),
            R"({"shortcut":"Alt+Super+KeyZ","label":"Win+Alt+Z","registered":true})");
  EXPECT_EQ(shortcut_record_json(ShortcutRecord{}).dump(), R"({"shortcut":"","label":"","registered":false})");
  EXPECT_EQ(shortcut_record_json({"Alt+Super+KeyZ", "Win+Alt+Z", "taken", false}).dump(),
            R"({"shortcut":"Alt+Super+KeyZ","label":"Win+Alt+Z","registered":false,"error":"taken"})");
}

// Each case starts from a current record and a requested shortcut (nullopt means off). It checks
// the exact backend calls, the resulting record and whether to save. The new shortcut is
// registered before the old one is let go. A failed registration keeps the old record, adds a
// message and sets save to false. Nothing is unregistered unless the current record is registered
// and has non-empty text.
TEST(PanelShortcut, Registration) {
  struct Case {
    const char* name;
    ShortcutRecord current;
    std::optional<std::string> requested;
    std::set<std::string> taken;
    std::vector<std::string> calls;
    ShortcutRecord record;
    bool save;
    // The two trailing flags default to a normal desktop with a tray, so only the last three cases
    // set them.
    bool no_global_shortcuts = false;
    bool tray = true;
  };
  const std::string no_shortcuts_here =
      "This desktop offers no global shortcuts, so Win+Alt+Z can't open the panel. Open it from the tray icon.";
  const std::string no_shortcuts_or_tray =
      "This desktop offers no global shortcuts, so Win+Alt+Z can't open the panel. Open it with Korvo it\u2026 on "
      "Korvo's menu in the app launcher.";
  const ShortcutRecord k{"Ctrl+Alt+KeyK", "Ctrl+Alt+K", std::nullopt, true};
  const ShortcutRecord default_with_error{"Alt+Super+KeyZ", "Win+Alt+Z", "old problem", true};
  const ShortcutRecord default_unregistered{"Alt+Super+KeyZ", "Win+Alt+Z", default_not_yet, false};
  const Case cases[] = {
      {"same shortcut: nothing touched, the error cleared", default_with_error, "Alt+Super+KeyZ", {}, {},
       default_registered, true},
      {"change: the new one first, then the old one let go", default_registered, "Ctrl+Alt+KeyK", {},
       {"register Ctrl+Alt+KeyK", "unregister Alt+Super+KeyZ"}, k, true},
      {"new one taken: the old one kept", default_registered, "Ctrl+Alt+KeyK", {"Ctrl+Alt+KeyK"},
       {"register Ctrl+Alt+KeyK"}, {"Alt+Super+KeyZ", "Win+Alt+Z", default_kept_k, true}, false},
      {"off", default_registered, std::nullopt, {}, {"unregister Alt+Super+KeyZ"}, ShortcutRecord{}, true},
      {"off when not registered", default_unregistered, std::nullopt, {}, {}, ShortcutRecord{}, true},
      {"off from nothing", ShortcutRecord{}, std::nullopt, {}, {}, ShortcutRecord{}, true},
      {"default taken at start", ShortcutRecord{}, "Alt+Super+KeyZ", {"Alt+Super+KeyZ"}, {"register Alt+Super+KeyZ"},
       default_unregistered, false},
      {"same shortcut while not registered is tried again", default_unregistered, "Alt+Super+KeyZ", {},
       {"register Alt+Super+KeyZ"}, default_registered, true},
      {"from not registered to another: nothing let go", default_unregistered, "Ctrl+Alt+KeyK", {},
       {"register Ctrl+Alt+KeyK"}, k, true},
      {"registered with no text: nothing let go", {"", "", std::nullopt, true}, "Ctrl+Alt+KeyK", {},
       {"register Ctrl+Alt+KeyK"}, k, true},
      {"a desktop without global shortcuts at start: said plainly", ShortcutRecord{}, "Alt+Super+KeyZ", {},
       {"register Alt+Super+KeyZ"}, {"Alt+Super+KeyZ", "Win+Alt+Z", no_shortcuts_here, false}, false, true},
      {"a desktop without global shortcuts on a change: the old one kept", k, "Alt+Super+KeyZ", {},
       {"register Alt+Super+KeyZ"}, {"Ctrl+Alt+KeyK", "Ctrl+Alt+K", no_shortcuts_here, true}, false, true},
      {"no global shortcuts and no tray: the launcher's entry named instead", ShortcutRecord{}, "Alt+Super+KeyZ", {},
       {"register Alt+Super+KeyZ"}, {"Alt+Super+KeyZ", "Win+Alt+Z", no_shortcuts_or_tray, false}, false, true, false},
  };
  // A fresh FakeSystem per case keeps calls and held shortcuts from leaking between cases.
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.taken = c.taken;
    sys.no_global_shortcuts = c.no_global_shortcuts;
    sys.tray = c.tray;
    // Only the backend is passed, because this decision step neither saves, sets a status nor
    // tells the panel.
    const ShortcutChange change = register_panel_shortcut(c.current, c.requested, sys.backend());
    EXPECT_EQ(sys.calls, c.calls) << c.name;
    EXPECT_EQ(change.record, c.record) << c.name;
    EXPECT_EQ(change.save, c.save) << c.name;
  }
}

// The folder two levels below the temp dir does not exist yet, so the first save has to create it.
// The second save replaces the file, and no .tmp file is left behind.
TEST(PanelShortcut, SavedFile) {
  test::TempDir dir("panel-shortcut-save");
  const fs::path folder = dir.path() / "config" / "app.korvo.desktop";
  ASSERT_TRUE(save_panel_shortcut(folder, "Ctrl+Alt+KeyK"));
  ASSERT_TRUE(save_panel_shortcut(folder, "Alt+Super+KeyZ"));
  EXPECT_EQ(read_bytes(folder / "panel-shortcut.json"), R"({"shortcut":"Alt+Super+KeyZ"})");
  EXPECT_FALSE(fs::exists(folder / "panel-shortcut.json.tmp"));
  // Empty text is saved as an empty shortcut rather than removing the file.
  ASSERT_TRUE(save_panel_shortcut(folder, ""));
  EXPECT_EQ(read_bytes(folder / "panel-shortcut.json"), R"({"shortcut":""})");

  // A regular file where a folder is expected makes the save fail, and the expected error is the
  // system's message text.
  write_bytes(dir.path() / "file", "x");
  const auto failed = save_panel_shortcut(dir.path() / "file" / "app.korvo.desktop", "Alt+Super+KeyZ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory");
}

// threads: PanelShortcutChange
struct PanelShortcutChange : ::testing::Test {
  test::TempDir dir{"panel-shortcut-change"};
  FakeSystem sys;
  ShortcutHub hub;
  fs::path saved() const { return dir.path() / "panel-shortcut.json"; }
  // Each test starts as if the default had been loaded: it is held by the system, stored in the
  // hub and saved on disk.
  void SetUp() override {
    sys.folder = dir.path();
    sys.held = {"Alt+Super+KeyZ"};
    hub.replace(default_registered);
    write_bytes(saved(), R"({"shortcut":"Alt+Super+KeyZ"})");
  }
};

// Text the parser rejects fails before any system call. Nothing is then held, saved, set or told,
// and the hub keeps its record.
TEST_F(PanelShortcutChange, RefusedTextChangesNothing) {
  const auto r = change_panel_shortcut(hub, "Shift+A", sys.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shortcut_needs_modifier);
  EXPECT_TRUE(sys.calls.empty());
  EXPECT_TRUE(sys.statuses.empty());
  EXPECT_TRUE(sys.told.empty());
  EXPECT_EQ(hub.record(), default_registered);
}

// Free-form text is normalised to Ctrl+Alt+KeyK before registering. A taken shortcut still returns
// a record, not an error. The old shortcut stays held and saved, the status stays Registered, and
// the panel is told the kept record with its message.
TEST_F(PanelShortcutChange, TakenShortcutKeepsTheOldChoice) {
  sys.taken = {"Ctrl+Alt+KeyK"};
  const auto r = change_panel_shortcut(hub, "ctrl + alt + k", sys.system());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, default_kept_k);
  EXPECT_EQ(hub.record(), *r);
  EXPECT_EQ(sys.held, std::set<std::string>{"Alt+Super+KeyZ"});
  EXPECT_EQ(read_bytes(saved()), R"({"shortcut":"Alt+Super+KeyZ"})");
  EXPECT_EQ(sys.statuses, std::vector{ShortcutStatus::Registered});
  EXPECT_EQ(sys.told, std::vector{*r});
}

// Off is matched regardless of case. Turning it off lets the old shortcut go, saves an empty
// shortcut and sets the status to None.
TEST_F(PanelShortcutChange, OffIsSavedAndTold) {
  const auto r = change_panel_shortcut(hub, "OFF", sys.system());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ShortcutRecord{});
  EXPECT_TRUE(sys.held.empty());
  EXPECT_EQ(read_bytes(saved()), R"({"shortcut":""})");
  EXPECT_EQ(sys.statuses, std::vector{ShortcutStatus::None});
  EXPECT_EQ(sys.told, std::vector{ShortcutRecord{}});
  EXPECT_EQ(hub.record(), ShortcutRecord{});
}

// The save fails because the folder would sit under a regular file. Even so, the new shortcut is
// registered, stored in the hub and told before the error returns with the save failure appended.
TEST_F(PanelShortcutChange, FailedSaveIsReportedAfterTheChange) {
  write_bytes(dir.path() / "file", "x");
  sys.folder = dir.path() / "file" / "app.korvo.desktop";
  const auto r = change_panel_shortcut(hub, "Ctrl+Alt+K", sys.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The shortcut works now but couldn't be saved for next time: Not a directory");
  const ShortcutRecord k{"Ctrl+Alt+KeyK", "Ctrl+Alt+K", std::nullopt, true};
  EXPECT_EQ(hub.record(), k);
  EXPECT_EQ(sys.held, std::set<std::string>{"Ctrl+Alt+KeyK"});
  EXPECT_EQ(sys.statuses, std::vector{ShortcutStatus::Registered});
  EXPECT_EQ(sys.told, std::vector{k});
}

// With no configuration folder the change succeeds without writing anything.
TEST_F(PanelShortcutChange, NoConfigurationFolderSkipsSaving) {
  sys.folder.reset();
  const auto r = change_panel_shortcut(hub, "Ctrl+Alt+K", sys.system());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shortcut, "Ctrl+Alt+KeyK");
}

// Two changes that overlap: the first is held inside the system's register call while the second
// starts. The system must end up holding exactly the shortcut of the change that finished last.
TEST_F(PanelShortcutChange, OverlappingChangesLeaveOneShortcutHeld) {
  // m, cv and the flags let the test park the first change inside its register call until let_go
  // is set.
  std::mutex m;
  std::condition_variable cv;
  bool first_inside = false, let_go = false;
  int registers = 0;
  ShortcutSystem system = sys.system();
  const auto plain_register = system.backend.register_shortcut;
  system.backend.register_shortcut = [&](std::string_view s) {
    {
      std::unique_lock g(m);
      // Only the first register call, made by the first change, blocks; later calls go straight to
      // the fake.
      if (registers++ == 0) {
        first_inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return let_go; });
      }
    }
    return plain_register(s);
  };

  std::thread first([&] { (void)change_panel_shortcut(hub, "Ctrl+Alt+A", system); });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return first_inside; });
  }
  // The second change starts while the first is still parked. The expected calls show it reached
  // the system only after the first had let the default go.
  std::thread second([&] { (void)change_panel_shortcut(hub, "Ctrl+Alt+B", system); });
  // Room for the second change to reach the system if nothing holds it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard g(m);
    let_go = true;
  }
  cv.notify_all();
  first.join();
  second.join();

  const ShortcutRecord b{"Ctrl+Alt+KeyB", "Ctrl+Alt+B", std::nullopt, true};
  EXPECT_EQ(sys.held, std::set<std::string>{"Ctrl+Alt+KeyB"});
  EXPECT_EQ(hub.record(), b);
  EXPECT_EQ(sys.told.back(), b);
  EXPECT_EQ(read_bytes(saved()), R"({"shortcut":"Ctrl+Alt+KeyB"})");
  // This order shows the changes ran one after another: A replaced Z, then B replaced A, leaving
  // only B held.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"register Ctrl+Alt+KeyA", "unregister Alt+Super+KeyZ",
                                                 "register Ctrl+Alt+KeyB", "unregister Ctrl+Alt+KeyA"}));
}

// A missing, malformed, reserved or refused saved shortcut falls back to the default, and off or
// empty text loads no shortcut with status None. Each load sets exactly one status and tells the
// panel nothing.
TEST(PanelShortcut, StartupLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool folder = true;
    std::set<std::string> taken;
    ShortcutRecord record;
    ShortcutStatus status;
  };
  const ShortcutRecord k{"Ctrl+Alt+KeyK", "Ctrl+Alt+K", std::nullopt, true};
  const Case cases[] = {
      {"missing file", std::nullopt, true, {}, default_registered, ShortcutStatus::Registered},
      {"no configuration folder", std::nullopt, false, {}, default_registered, ShortcutStatus::Registered},
      {"garbage", "{shortcut: Ctrl+K", true, {}, default_registered, ShortcutStatus::Registered},
      {"not an object", R"(["Ctrl+Alt+KeyK"])", true, {}, default_registered, ShortcutStatus::Registered},
      {"member not text", R"({"shortcut":5})", true, {}, default_registered, ShortcutStatus::Registered},
      {"member missing", R"({"key":"Ctrl+Alt+KeyK"})", true, {}, default_registered, ShortcutStatus::Registered},
      {"reserved combination", R"({"shortcut":"Super+KeyL"})", true, {}, default_registered,
       ShortcutStatus::Registered},
      {"refused text", R"({"shortcut":"Shift+A"})", true, {}, default_registered, ShortcutStatus::Registered},
      {"off", R"({"shortcut":"off"})", true, {}, ShortcutRecord{}, ShortcutStatus::None},
      {"empty", R"({"shortcut":""})", true, {}, ShortcutRecord{}, ShortcutStatus::None},
      {"valid", R"({"shortcut":"Ctrl+Alt+KeyK"})", true, {}, k, ShortcutStatus::Registered},
      {"valid in free form", R"({"shortcut":" ctrl + alt + k "})", true, {}, k, ShortcutStatus::Registered},
      {"default taken", std::nullopt, true, {"Alt+Super+KeyZ"},
       {"Alt+Super+KeyZ", "Win+Alt+Z", default_not_yet, false}, ShortcutStatus::NotRegistered},
  };
  for (const auto& c : cases) {
    test::TempDir dir("panel-shortcut-load");
    FakeSystem sys;
    sys.taken = c.taken;
    // When folder is false, sys.folder stays empty, so the loader has no folder to read even
    // though the temp dir exists.
    if (c.folder) sys.folder = dir.path();
    if (c.file) write_bytes(dir.path() / "panel-shortcut.json", *c.file);
    ShortcutHub hub;
    load_saved_shortcut(hub, sys.system());
    EXPECT_EQ(hub.record(), c.record) << c.name;
    EXPECT_EQ(sys.statuses, std::vector{c.status}) << c.name;
    EXPECT_TRUE(sys.told.empty()) << c.name;
    // Nothing is written at start.
    EXPECT_EQ(read_bytes(dir.path() / "panel-shortcut.json"), c.file) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "panel-shortcut.json.tmp")) << c.name;
  }
}

// The desktop may take minutes to answer a registration (its portal can ask the person first): the
// start goes on at once, and a change the page asks for meanwhile waits for the load to finish.
TEST(PanelShortcut, StartupLoadNeverWaitsForTheDesktop) {
  // Registration blocks until answer is set, modelling a desktop that has not replied yet.
  FakeSystem sys;
  ShortcutSystem system = sys.system();
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  // The shared_future is copied into the lambda, so every call waits on the same promise.
  system.backend.register_shortcut = [plain = system.backend.register_shortcut, answered](std::string_view s) {
    answered.wait();
    return plain(s);
  };
  auto hub = std::make_shared<ShortcutHub>();
  auto started = std::async(std::launch::async, [&] { start_loading_saved_shortcut(hub, system); });
  // Two seconds is only an upper bound for a start that should return while the register call is
  // still blocked.
  const bool returned = started.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the start waited for the desktop's answer";
  // Until the desktop answers, the hub still holds an empty record.
  EXPECT_EQ(hub->record(), ShortcutRecord{});
  // This change starts before the answer, so it has to wait for the load; the expected calls put
  // the load's register first.
  auto change = std::async(std::launch::async, [&] { return change_panel_shortcut(*hub, "Ctrl+Alt+K", system); });
  answer.set_value();
  started.wait();
  const auto changed = change.get();
  const ShortcutRecord k{"Ctrl+Alt+KeyK", "Ctrl+Alt+K", std::nullopt, true};
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, k);
  EXPECT_EQ(hub->record(), k);
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"register Alt+Super+KeyZ", "register Ctrl+Alt+KeyK",
                                                 "unregister Alt+Super+KeyZ"}));
  // Unlike load_saved_shortcut, the start-up path tells the panel once its registration finishes,
  // and it does so before the change's record.
  EXPECT_EQ(sys.told, (std::vector{default_registered, k})) << "the panel hears when the shortcut is ready";
}

}  // namespace
}  // namespace korvo
