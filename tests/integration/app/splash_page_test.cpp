// The embedded start-up page in a real WebKitGTK window: what korvoStatus shows, the retry reload, and
// the content security policy it is served with. Needs a display (run it through tests/support/desktop.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/config.h"
#include "display_app.h"
#include "app/dispatcher.h"
#include "framework/framework.h"
#include "shell/command_rows.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/trust.h"

namespace korvo {
namespace {

using nlohmann::json;

// Every helper below works on the one display app from the test support, so all tests share its
// main window and state.
const fw::AppHandle& app() { return test::display_app(); }

// Runs a script in the main window and parses its result as JSON. A 10-second timeout or a script
// failure comes back as a marker string instead, so comparisons fail with a readable value.
json eval(const std::string& script) {
  auto f = fw::eval_script_for_result(app(), "main", script);
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return json("<timeout>");
  auto r = f.get();
  if (!r) return json("<error: " + r.error() + ">");
  return json::parse(*r);
}

// Polls a script until it returns true.
bool eventually(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Polls every 50 ms, but each eval may itself wait up to 10 seconds, so the real time spent can
  // pass the limit by one eval.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only a JSON true counts; a timeout or error marker string never matches it.
    if (eval(script) == json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Ready means the document finished loading and the splash script has defined korvoStatus.
bool page_ready() { return eventually("document.readyState === 'complete' && typeof window.korvoStatus === 'function'"); }

// Counts the loads the test support recorded for the main window. Comparing counts before and
// after a navigation tells a new load from an old one.
std::size_t loads_so_far() { return test::main_window_loads().size(); }

// Waits until a load finishes after `before` loads had; true when one did.
bool wait_for_load_after(std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for strictly more loads than before, so a load that was already counted can't end the
  // wait.
  while (loads_so_far() <= before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A finished load isn't enough on its own, because the script may not have defined its function
  // yet, so readiness is polled too.
  return page_ready();
}

// Reads every part a status call can change in one evaluation, so all fields describe the same
// moment.
json page_state() {
  return eval(R"((() => {
    const s = document.getElementById('status'), d = document.getElementById('detail'),
          r = document.getElementById('retry'), a = s.querySelector('a');
    return {status: s.textContent, cls: s.className, elements: s.children.length,
            link: a ? a.getAttribute('href') : null, detailShown: !d.hidden, detail: d.textContent,
            retryShown: !r.hidden};
  })())");
}

// Loads the start-up page afresh and waits until its script has run.
bool fresh_page() {
  const std::size_t before = loads_so_far();
  // If the navigation can't be started, the page doesn't count as fresh.
  if (!fw::navigate_window(app(), "main", fw::asset_url(asset_scheme, "index.html"))) return false;
  return wait_for_load_after(before);
}

// The first page shows only the search line, with detail and retry hidden.
TEST(SplashPage, StartsWithTheSearchLineOnly) {
  ASSERT_TRUE(fresh_page());
  const json s = page_state();
  EXPECT_EQ(s["status"], "Looking for the Korvo Studio on 127.0.0.1:4317\u2026");
  EXPECT_EQ(s["cls"], "");
  EXPECT_FALSE(s["detailShown"]);
  EXPECT_FALSE(s["retryShown"]);
  EXPECT_EQ(eval("document.title"), "Korvo");
  EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Korvo");
  // The logo has an empty alt text and a natural width of 128: it is decorative, and the image was
  // decoded.
  EXPECT_EQ(eval("[document.querySelector('img').getAttribute('alt'), document.querySelector('img').naturalWidth]"),
            json::array({"", 128}));
}

// Each message is split at its first blank line into status and detail. Only an error shows retry,
// and only an error ending with the download page turns it into a link.
TEST(SplashPage, StatusCallsReplaceTheWholeState) {
  ASSERT_TRUE(page_ready());
  const std::string url(download_page_url);
  struct Case {
    const char* name;
    std::string message;
    bool error;
    json want;  // status, cls, detailShown, detail, retryShown, link
  } cases[] = {
      {"status, blank line, two detail lines", "Title\n\nline 1\n\nline 2", true,
       {"Title", "error", true, "line 1\n\nline 2", true, nullptr}},
      {"begins with a blank line", "\n\nonly detail", false, {"", "", true, "only detail", false, nullptr}},
      {"CR LF pairs do not split", "a\r\n\r\nb", false, {"a\r\n\r\nb", "", false, "", false, nullptr}},
      {"markup stays text", "<b>bold</b> & <i>x</i>", false, {"<b>bold</b> & <i>x</i>", "", false, "", false, nullptr}},
      {"error ending with the download page links it", "Reinstall Korvo from " + url, true,
       {"Reinstall Korvo from korvo.app.", "error", false, "", true, url}},
      {"progress ending with the download page keeps it as text", "See " + url, false,
       {"See " + url, "", false, "", false, nullptr}},
      {"progress after an error clears it", "Starting the Korvo Studio\u2026", false,
       {"Starting the Korvo Studio\u2026", "", false, "", false, nullptr}},
      {"quotes and line breaks arrive as one string", "He said \"hi\"\\\nbye", false,
       {"He said \"hi\"\\\nbye", "", false, "", false, nullptr}},
  };
  // Every case must overwrite the status, class, detail and retry left by the previous error.
  for (const Case& c : cases) {
    // Each case starts from an error with detail, so every field must be replaced.
    eval(status_script("Previous\n\nold detail", true));
    eval(status_script(c.message, c.error));
    const json s = page_state();
    // The fields are gathered in the order of each case's want array, so one comparison covers
    // them all.
    const json got = {s["status"], s["cls"], s["detailShown"], s["detail"], s["retryShown"], s["link"]};
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A null message with a falsy error flag clears the status line.
  eval("window.korvoStatus(null, 0)");
  EXPECT_EQ(page_state()["status"], "");
}

// Hashes the fetched splash.js inside the page and expects that hash in the served policy, so the
// policy must match the script exactly as served.
TEST(SplashPage, ServedWithThePolicyThatAdmitsItsScript) {
  ASSERT_TRUE(page_ready());
  // eval can't await the async work, so its result lands on a window field that is polled below.
  eval(R"((async () => {
    const page = await fetch('index.html');
    const script = await (await fetch('splash.js')).arrayBuffer();
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', script));
    window.__policy = {csp: page.headers.get('content-security-policy'),
                       hash: "'sha256-" + btoa(String.fromCharCode(...digest)) + "'"};
  })(); true)");
  ASSERT_TRUE(eventually("!!window.__policy"));
  const json p = eval("window.__policy");
  const std::string hash = p["hash"];
  EXPECT_EQ(p["csp"], "default-src 'self'; script-src 'self' " + hash +
                          "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // An inline script is refused by that policy.
  eval("const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; "
       "document.body.appendChild(s); true");
  // Had the inline script been admitted, it would have set window.__inline straight away.
  EXPECT_EQ(eval("window.__inline === undefined"), true);
  // Files that are not embedded are not found.
  eval("fetch('missing.js').then(() => window.__missing = 'found', () => window.__missing = 'refused'); true");
  ASSERT_TRUE(eventually("!!window.__missing"));
  EXPECT_EQ(eval("window.__missing"), "refused");
}

// What a person reads on the screen, or in a part of the main window given in page pixels.
std::string read_window_text(const std::string& name, const json& rect = nullptr) {
  // Screenshots go into KORVO_SCREENSHOTS or the current folder and stay there to be looked at
  // after the run.
  const char* dir = std::getenv("KORVO_SCREENSHOTS");
  const std::string folder = dir ? dir : ".";
  std::filesystem::create_directories(folder);
  const std::string shot = folder + "/" + name + ".png";
  const std::string grab = "import -window root " + shot;
  // If the whole-screen grab fails, this marker is returned, and none of the tests' searches can
  // match it.
  if (std::system(grab.c_str()) != 0) return "<no screenshot>";
  std::string ocr = "python3 " KORVO_SOURCE_DIR "/tests/support/desktop.py ocr " + shot;
  // With a rect, its four values are passed in x, y, width, height order, followed by the window
  // name, which narrows the read to that area.
  if (!rect.is_null()) {
    for (const char* k : {"x", "y", "width", "height"}) ocr += " " + std::to_string(rect[k].get<int>());
    ocr += " Korvo";
  }
  // The helper's whole standard output is the text; if popen fails, a marker is returned instead.
  FILE* p = popen(ocr.c_str(), "r");
  if (!p) return "<no ocr>";
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  return text;
}

TEST(SplashPage, ErrorStateLooksRight) {
  ASSERT_TRUE(page_ready());
  eval(status_script("The Korvo Studio stopped while starting.\n\nlast log line one\nlast log line two", true));
  // The web process paints on its own schedule: read the screen until the new state shows.
  std::string all;
  // Reads the screen up to 20 times, 250 ms apart plus each screenshot's own time, and stops once
  // the last detail line shows.
  for (int i = 0; i < 20 && all.find("last log line two") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    all = read_window_text("splash-error");
  }
  EXPECT_NE(all.find("The Korvo Studio stopped while starting."), std::string::npos) << all;
  EXPECT_NE(all.find("last log line two"), std::string::npos) << all;
  // Shrinks the rectangle by 3 pixels on each side. For example, a 100 by 30 button at 10,20
  // becomes 94 by 24 at 13,23.
  const json button = eval("(() => { const r = document.getElementById('retry').getBoundingClientRect(); "
                           "return {x: Math.ceil(r.x) + 3, y: Math.ceil(r.y) + 3, width: Math.floor(r.width) - 6, "
                           "height: Math.floor(r.height) - 6}; })()");  // inside its border
  const std::string label = read_window_text("splash-error-button", button);
  EXPECT_NE(label.find("Try again"), std::string::npos) << label;
  // The status line is drawn in the error colour.
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('status')).color"), "rgb(180, 35, 24)");
}

// Each of two clicks must reload with retry=1 and a 13-digit t value, and the two addresses must
// differ.
TEST(SplashPage, RetryReloadsWithANewRetryQuery) {
  ASSERT_TRUE(page_ready());
  const std::regex retry_url(R"(korvo://localhost/index\.html\?retry=1&t=\d{13})");
  std::vector<std::string> urls;
  for (int click = 0; click < 2; ++click) {
    // Retry is shown only in the error state, so each round sets an error first.
    eval(status_script("Failed", true));
    const std::size_t before = loads_so_far();
    eval("document.getElementById('retry').click(); true");
    ASSERT_TRUE(wait_for_load_after(before)) << "no reload after the click";
    // The newest recorded load is the address the click reloaded to.
    urls.push_back(test::main_window_loads().back());
    EXPECT_EQ(page_state()["status"], "Looking for the Korvo Studio on 127.0.0.1:4317\u2026") << "a fresh page";
  }
  ASSERT_EQ(urls.size(), 2u);
  for (const auto& u : urls) EXPECT_TRUE(std::regex_match(u, retry_url)) << u;
  EXPECT_NE(urls[0], urls[1]);
}

TEST(SplashPage, RetryClickShowsStartingAtOnce) {
  ASSERT_TRUE(page_ready());
  eval(status_script("Failed\n\ndetail stays", true));
  // Stop the reload the click starts, so the page's own changes can be seen before it is replaced.
  const json s = eval(R"((() => {
    const r = document.getElementById('retry');
    r.click();
    window.stop();
    return [r.hidden, document.getElementById('status').textContent, document.getElementById('status').className,
            document.getElementById('detail').textContent];
  })())");
  // Retry hides itself and shows the starting line, but the old detail text stays.
  EXPECT_EQ(s, json::array({true, "Starting the Korvo Studio\u2026", "", "detail stays"}));
  EXPECT_TRUE(fresh_page()) << "leave a working page behind for the next test";
}

// Four threads queue 150 scripts each. Threads may interleave, but each thread's scripts must run
// in the order it queued them.
TEST(ScriptQueue, ScriptsFromManyThreadsRunInTheOrderEachThreadQueuedThem) {
  ASSERT_TRUE(page_ready());
  eval("window.__seen = []; true");
  constexpr int threads = 4, per_thread = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        fw::eval_script(app(), "main", "window.__seen.push([" + std::to_string(t) + "," + std::to_string(i) + "])");
      }
    });
  }
  for (auto& s : senders) s.join();
  // Waits for all 600 pushes before checking their order.
  ASSERT_TRUE(eventually("window.__seen.length === " + std::to_string(threads * per_thread)));
  const json seen = eval("window.__seen");
  std::vector<int> next(threads, 0);
  // next[t] is the index the thread's following entry must carry, so any gap or repeat fails.
  for (const json& e : seen) {
    const int t = e[0], i = e[1];
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  // A script for an unknown window still reports as queued.
  EXPECT_TRUE(fw::eval_script(app(), "no-such-window", "1")) << "queued, then dropped without harm";
}

// The start-up page reaches the dispatcher through the bridge: the permission layer admits it in the
// main window, and the commands that check their caller refuse it.
TEST(Bridge, StartUpPageCallsReachTheDispatcher) {
  ASSERT_TRUE(page_ready());
  // The Studio port is set, so the caller checks have a page address to compare against.
  fw::manage_state(app(), std::make_shared<StudioPort>(StudioPort{4317}));
  struct Case { const char* cmd; const char* args; json want; } cases[] = {
      {"korvo_window_theme", "{theme: 'dark'}", {{"error", "Only the Korvo Studio can ask this."}}},
      {"korvo_voice_start", "{lang: 'en'}", {{"error", "Only the Korvo Studio page can use the microphone."}}},
      {"korvo_voice_start", "{}", {{"error", "invalid args `lang` for command `korvo_voice_start`: command "
                                             "korvo_voice_start missing required key lang"}}},
      {"korvo_panel_open", "{}", {{"error", "Command korvo_panel_open not allowed by ACL"}}},
      {"no_such_command", "{}", {{"error", "Command no_such_command not allowed by ACL"}}},
  };
  for (const auto& c : cases) {
    // The invoke promise settles later, so the answer is put on a window field. The value or error
    // is wrapped, so null can only mean not yet.
    eval("window.__answer = null; window.__korvoInvoke('" + std::string(c.cmd) + "', " + c.args +
         ").then(v => window.__answer = {value: v}, e => window.__answer = {error: e}); true");
    ASSERT_TRUE(eventually("window.__answer !== null")) << c.cmd;
    EXPECT_EQ(eval("window.__answer"), c.want) << c.cmd << " " << c.args;
  }
}

// Every command, called from the Studio page, from the start-up page and with bad arguments, settles
// its call exactly once.
TEST(Dispatch, EveryCommandRepliesExactlyOnce) {
  fw::manage_state(app(), std::make_shared<StudioPort>(StudioPort{4317}));
  // One argument object serves every command, so it holds each name a command may read, with
  // values of the right type.
  const json valid = {{"title", "t"}, {"body", "b"}, {"lang", "en"}, {"ready", true}, {"send", false},
                      {"text", "hi"}, {"payload", "p"}, {"mac", "m"}, {"enabled", false}, {"shortcut", "Ctrl+K"},
                      {"asking", 1}, {"working", 2}, {"theme", "system"}, {"taskId", "t1"}, {"requestId", "r1"}};
  // Holds wrong types, plus a negative count for asking.
  const json bad = {{"title", 1}, {"lang", 2}, {"send", "x"}, {"text", false}, {"payload", 3}, {"enabled", "no"},
                    {"shortcut", 4}, {"asking", -1}, {"theme", 5}, {"taskId", 6}, {"page", 7}, {"initialFolder", 8}};
  struct Variant { const char* name; json args; std::string url; bool studio_trusted; } variants[] = {
      {"studio page", valid, "http://127.0.0.1:4317/", true},
      {"start-up page", valid, "korvo://localhost/index.html", false},
      {"bad arguments", bad, "http://127.0.0.1:4317/", true},
      {"studio page with no Studio that proved itself", valid, "http://127.0.0.1:4317/", false},
  };
  for (const auto& v : variants) {
    // This test's own process stands in for the Studio that proved itself: it never ends.
    if (v.studio_trusted) {
      // The fake listener reports one socket whose only holder is this process's id, so the proof
      // holds for the whole variant.
      ASSERT_TRUE(studio_trust().prove_and_watch(
          TrustIo{.prove = [] { return true; },
                  .listener = [] { return std::optional<std::uint64_t>(1); },
                  .holders = [](std::uint64_t) { return std::vector<pid_t>{::getpid()}; }},
          nullptr));
    } else {
      // With no proof, calls from the Studio page must be refused with the unproven message.
      studio_trust().forget();
    }
    for (const CommandSpec& spec : command_table()) {
      // The folder chooser waits for the user to answer (its replies are tested with the dialog).
      if (spec.name == "korvo_pick_folder" && v.args == valid) continue;
      // Shared pointers let the responder outlive this scope while a task still holds it, and the
      // mutex guards the last body against the checking thread.
      auto sends = std::make_shared<std::atomic<int>>(0);
      auto last = std::make_shared<std::string>();
      auto mutex = std::make_shared<std::mutex>();
      {
        auto responder = std::make_shared<fw::Responder>([sends, last, mutex](bool ok, std::string body) {
          std::lock_guard g(*mutex);
          *last = (ok ? "ok " : "error ") + body;
          ++*sends;
        }, std::string(call_dropped_text));
        fw::Call call{std::string(spec.name), v.args, fw::Caller{"main", v.url}, responder};
        ASSERT_TRUE(dispatch(app(), call)) << spec.name;
      }  // the shell keeps its own reference while a task runs
      // Waits up to 5 seconds for a first reply, then 20 ms more, so a late second reply would
      // still be counted.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (sends->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard g(*mutex);
      EXPECT_EQ(sends->load(), 1) << v.name << ": " << spec.name << " " << *last;
      // Only the unproven variant checks which refusal was given.
      if (std::string_view(v.name).ends_with("proved itself")) {
        EXPECT_EQ(*last, "error " + std::string(unproven_studio_refusal)) << spec.name;
      }
    }
  }
  // Leaves no proven Studio behind for later tests.
  studio_trust().forget();
}

}  // namespace
}  // namespace korvo
