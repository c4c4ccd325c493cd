// The source tree keeps its layers: a folder includes only its own headers and those of lower
// layers, toolkit headers stay in the framework's backend and the platform stand-ins, and no two
// files include each other round a cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Bottom up; folders of one rank never include each other.
const std::map<std::string, int> layer_rank = {
    {"common", 0}, {"framework", 1}, {"platform", 1}, {"shell", 2}, {"studio", 3}, {"desktop", 4},
    {"voice", 5},  {"decisions", 5}, {"update", 6},   {"app", 7},
};

std::optional<int> rank_of(const std::string& folder) {
  const auto it = layer_rank.find(folder);
  if (it == layer_rank.end()) return std::nullopt;
  return it->second;
}

// Whether a file in `from` may include a header of `to` (a generated header has no folder).
bool include_allowed(const std::string& from, const std::string& to) {
  if (to.empty() || from == to) return true;
  const auto a = rank_of(from), b = rank_of(to);
  return a && b && *b < *a;
}

// Only these places may include a toolkit or desktop-service header.
bool may_use_toolkit(const std::string& relative) {
  return relative.starts_with("framework/gtk/") || relative.starts_with("platform/");
}
bool is_toolkit_header(const std::string& header) {
  static const char* prefixes[] = {"gtk/", "gdk/", "webkit2/", "libsoup/", "X11/", "pulse/", "security/", "gdk-pixbuf/",
                                   "curl/", "pocketsphinx", "sphinxbase/", "espeak-ng/", "sodium"};
  for (const char* p : prefixes) {
    if (header.starts_with(p)) return true;
  }
  return false;
}

struct Include {
  std::string header;
  bool quoted;
};

std::vector<Include> includes_of(const fs::path& file) {
  static const std::regex line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (std::regex_search(text, m, line)) out.push_back({m[2], m[1] == "\""});
  }
  return out;
}

std::string folder_of(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// A file's module: its path without the extension, so a header and its source are one node.
std::string module_of(const std::string& relative) { return fs::path(relative).replace_extension().string(); }

TEST(Layers, IncludeRule) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"app", "studio", true},       {"studio", "app", false},     {"studio", "shell", true},
      {"shell", "studio", false},    {"voice", "decisions", false}, {"framework", "platform", false},
      {"framework", "common", true}, {"common", "framework", false}, {"desktop", "", true},
      {"unknown", "common", false},  {"update", "voice", true},     {"desktop", "voice", false},
  };
  for (const Case& c : cases) EXPECT_EQ(include_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST(Layers, SourceTreeKeepsItsLayers) {
  const fs::path src = fs::path(KORVO_SOURCE_DIR) / "src";
  std::map<std::string, std::set<std::string>> edges;  // module -> modules it includes
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    const std::string relative = fs::relative(entry.path(), src).generic_string();
    const std::string folder = folder_of(relative);
    EXPECT_TRUE(rank_of(folder)) << relative << " is in a folder that has no layer";
    for (const Include& inc : includes_of(entry.path())) {
      if (!inc.quoted) {
        EXPECT_TRUE(!is_toolkit_header(inc.header) || may_use_toolkit(relative))
            << relative << " includes the toolkit header " << inc.header;
        continue;
      }
      const bool in_tree = fs::exists(src / inc.header);
      const std::string to = in_tree ? folder_of(inc.header) : std::string();
      EXPECT_TRUE(include_allowed(folder, to)) << relative << " includes " << inc.header << " of a higher layer";
      if (in_tree && module_of(inc.header) != module_of(relative)) edges[module_of(relative)].insert(module_of(inc.header));
    }
  }
  EXPECT_GT(files, 50);

  // No cycle between modules: depth-first search with the path on a stack.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    for (const std::string& next : edges[m]) {
      if (state[next] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
        ADD_FAILURE() << "include cycle: " << cycle << next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[m] = 2;
  };
  for (const auto& [m, _] : edges) {
    if (state[m] == 0) visit(m);
  }
}

TEST(Layers, FrameworkNamesNoProduct) {
  // The framework is the program's name-free base: the identifier, scheme and texts come from its context.
  const fs::path framework = fs::path(KORVO_SOURCE_DIR) / "src" / "framework";
  static const std::regex product(R"(Korvo|korvo://|app\.korvo|__korvo)");
  for (const auto& entry : fs::recursive_directory_iterator(framework)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      EXPECT_FALSE(std::regex_search(text, product)) << entry.path().filename() << ":" << number << ": " << text;
    }
  }
}

}  // namespace
