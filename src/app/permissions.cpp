/*
 * Derives the framework's permission identifiers and capability sets from the command rows.
 * permission_for turns a command name into an allow- or deny- identifier. app_permissions declares
 * one of each per command, plus the core sets. The two capability builders grant the allow
 * identifiers window by window: compiled_capabilities covers the shared Studio port with one set
 * per window, while runtime_capabilities splits main-window commands into named sets ordered by
 * each row's place and repeats every set for both loopback host names on the given port.
 * add_runtime_permission_sets registers those run-time sets only when the port differs from the
 * shared one.
 */
#include "app/permissions.h"

#include <algorithm>
#include <utility>

#include "shell/product.h"
#include "shell/studio_port.h"

namespace korvo {

std::string permission_for(std::string_view command, bool allow) {
  std::string id = allow ? "allow-" : "deny-";
  // Each underscore becomes a hyphen and every other character is copied unchanged, so "a_b" with
  // allow false gives "deny-a-b".
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::vector<std::string> main_window_commands(const std::vector<CommandSpec>& rows) {
  std::vector<std::string> out;
  for (const CommandSpec& row : rows) {
    // A row belongs to the main window exactly when it names a main-window set; an empty set name
    // keeps it out.
    if (!row.admission.main_set.empty()) out.emplace_back(row.name);
  }
  return out;
}

std::vector<std::string> panel_window_commands(const std::vector<CommandSpec>& rows) {
  std::vector<std::string> out;
  for (const CommandSpec& row : rows) {
    // The panel flag is checked separately from the main set, so a row can appear in both lists.
    if (row.admission.panel) out.emplace_back(row.name);
  }
  return out;
}

namespace {

// The framework's own core sets: they admit no command of the shell.
std::vector<std::string> core_sets() {
  std::vector<std::string> out;
  for (const char* core : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    out.push_back(std::string("core:") + core + ":default");
  }
  return out;
}

std::vector<std::string> permissions_of(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  std::vector<std::string> out;
  // The place is dropped here; runtime_capabilities sorts the entries by it before calling this.
  for (const auto& [place, permission] : entries) out.push_back(permission);
  return out;
}

std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(permission_for(c));
  return out;
}

}  // namespace

std::vector<fw::Permission> app_permissions(const std::vector<CommandSpec>& rows) {
  std::vector<fw::Permission> out;
  for (const CommandSpec& row : rows) {
    const std::string c(row.name);
    // The allow identifier lists the command as allowed and the deny identifier lists it as
    // denied, each with an empty other list.
    out.push_back({permission_for(c, true), {c}, {}});
    out.push_back({permission_for(c, false), {}, {c}});
  }
  // The core sets are declared with no commands of their own.
  for (const std::string& core : core_sets()) out.push_back({core, {}, {}});
  return out;
}

std::vector<fw::Capability> compiled_capabilities(const std::vector<CommandSpec>& rows) {
  const std::string p = std::to_string(shared_studio_port);
  // Pages on both loopback spellings of the shared port get the command sets, while the core set
  // is given no URL list.
  const std::vector<std::string> shared = {"http://127.0.0.1:" + p + "/*", "http://localhost:" + p + "/*"};
  const std::string main(main_window_label), panel(panel_window_label);
  return {
      {"main-core", "The framework's own services for the shell's embedded pages.", {main}, true, {}, core_sets()},
      {"main-studio", "Commands of the Studio page in the main window.", {main}, true, shared,
       allow_all(main_window_commands(rows))},
      {"panel-studio", "Commands of the quick-task panel.", {panel}, true, shared,
       allow_all(panel_window_commands(rows))},
  };
}

std::vector<fw::Capability> runtime_capabilities(const std::vector<CommandSpec>& rows, std::uint16_t port) {
  struct Group {
    std::string name, window;
    std::vector<std::pair<std::uint8_t, std::string>> entries;  // place, permission
  };
  // The main-window sets in this order (a set the list does not name would follow them), then the panel's.
  std::vector<Group> groups;
  // These five sets come first in this fixed order, whatever order the rows name them in.
  for (const char* set : {"notify", "voice", "update", "confirm", "desktop"}) {
    groups.push_back({set, std::string(main_window_label), {}});
  }
  for (const CommandSpec& row : rows) {
    if (row.admission.main_set.empty()) continue;
    auto g = std::ranges::find(groups, row.admission.main_set, &Group::name);
    // A set missing from the fixed list is appended the first time a row names it, so such sets
    // follow the five in the order the rows introduce them.
    if (g == groups.end()) g = groups.insert(groups.end(), {std::string(row.admission.main_set), std::string(main_window_label), {}});
    g->entries.emplace_back(row.admission.main_place, permission_for(row.name));
  }
  // Sets that no row names are dropped, so no empty capability is built for them; the panel group
  // is added after this step and stays even when empty.
  std::erase_if(groups, [](const Group& g) { return g.entries.empty(); });
  Group panel{"panel", std::string(panel_window_label), {}};
  for (const CommandSpec& row : rows) {
    if (row.admission.panel) panel.entries.emplace_back(row.admission.panel_place, permission_for(row.name));
  }
  groups.push_back(std::move(panel));
  for (Group& g : groups) {
    // The sort is stable, so entries with equal places keep their row order: places 2, 1, 2 for a,
    // b, c give b, a, c.
    std::ranges::stable_sort(g.entries, {}, [](const auto& e) { return e.first; });
  }

  std::vector<fw::Capability> out;
  const std::string p = std::to_string(port);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (const Group& g : groups) {
      out.push_back({"studio-" + g.name + "-" + host + "-" + p, "", {g.window}, true,
                     {"http://" + std::string(host) + ":" + p + "/*"}, permissions_of(g.entries)});
    }
  }
  return out;
}

Status add_runtime_permission_sets(const fw::AppHandle& app, const std::vector<CommandSpec>& rows,
                                   std::uint16_t port) {
  // On the shared port the compiled sets already apply, so nothing is added.
  if (port == shared_studio_port) return {};
  for (const fw::Capability& c : runtime_capabilities(rows, port)) {
    // The first failed add returns its error, and the sets added before it stay added.
    if (auto added = fw::add_capability(app, c); !added) return added;
  }
  return {};
}

}  // namespace korvo
