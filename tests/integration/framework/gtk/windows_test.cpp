// Window settings reach the window manager (run inside the display application).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "display_app.h"

namespace korvo::fw {
namespace {

// What xprop says of a property of the window with that title; empty until the window exists.
std::string window_property(const std::string& title, const std::string& property) {
  const std::string command = "xprop -name '" + title + "' " + property + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

TEST(Windows, MinimiseMaximiseResizeReachTheWindowManager) {
  // The window manager's functions hint: resize 0x2, move 0x4, minimise 0x8, maximise 0x10, close 0x20.
  struct Case {
    const char* label;
    bool resizable, minimizable, maximizable;
    unsigned functions;
  } cases[] = {
      {"probe-all", true, true, true, 0x3e},
      {"probe-fixed-size", false, true, true, 0x2c},  // nothing to maximise without resizing
      {"probe-no-min-max", true, false, false, 0x26},
  };
  const std::regex hint(R"(= (0x[0-9a-f]+), (0x[0-9a-f]+))");
  for (const Case& c : cases) {
    WindowConfig config;
    config.label = c.label;
    config.url = "about:blank";
    config.title = std::string("window settings ") + c.label;
    config.resizable = c.resizable, config.minimizable = c.minimizable, config.maximizable = c.maximizable;
    ASSERT_TRUE(create_window(test::display_app(), config)) << c.label;
    std::smatch m;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::regex_search(text = window_property(config.title, "_MOTIF_WM_HINTS"), m, hint) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(m.size(), 3u) << c.label << ": " << text;
    EXPECT_TRUE(std::stoul(m[1].str(), nullptr, 16) & 0x1) << c.label << ": the functions are given";
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), c.functions) << c.label << ": " << text;
    EXPECT_TRUE(close_window(test::display_app(), c.label));
  }
}

}  // namespace
}  // namespace korvo::fw
