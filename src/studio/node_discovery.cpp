/*
 * Finds a Node.js runtime and the Studio's entry script and vets both before anything is started.
 * Candidate runtimes come from an override variable, the program's folder, each PATH entry and a
 * fixed location, all made absolute. Each one that exists is run with --version under a time-out,
 * and its output is parsed and compared with the minimum version. The first one accepted wins;
 * otherwise the error names the last runtime that was too old, or says none was found. The entry
 * script is either a checked developer path or the first packaged script that has a manifest
 * beside it.
 */
#include "studio/node_discovery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/env.h"
#include "common/text.h"
#include "shell/product.h"
#include "studio/process.h"

extern char** environ;

namespace korvo {
namespace fs = std::filesystem;

namespace {

bool is_existing_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string too_old_sentence(const fs::path& path, NodeVersion v) {
  return "Korvo needs Node.js " + std::to_string(node_min_major) + "." + std::to_string(node_min_minor) +
         " or newer, and " + path.string() + " is " + std::to_string(v.major) + "." + std::to_string(v.minor) +
         ". Install the current LTS from " + std::string(node_web_site) + " and open Korvo again.";
}

std::string missing_sentence() {
  return "Korvo needs Node.js " + std::to_string(node_min_major) + "." + std::to_string(node_min_minor) +
         " or newer and could not find it. Install the current LTS from " + std::string(node_web_site) +
         " and open Korvo again.";
}

}  // namespace

std::optional<NodeVersion> parse_node_version(std::string_view output) {
  // Leading 'v's are dropped and anything after the minor number is ignored: "v20.11.1" gives
  // 20.11, and "22" gives 22.0.
  std::string_view s = trim_unicode(output);
  while (s.starts_with('v')) s.remove_prefix(1);
  const auto dot = s.find('.');
  const std::string_view major_text = s.substr(0, dot);
  std::string_view minor_text = "0";
  if (dot != std::string_view::npos) {
    const std::string_view rest = s.substr(dot + 1);
    minor_text = rest.substr(0, rest.find('.'));
  }
  const auto major = parse_u32_decimal(major_text), minor = parse_u32_decimal(minor_text);
  if (!major || !minor) return std::nullopt;
  return NodeVersion{*major, *minor};
}

bool node_version_accepted(NodeVersion v) {
  // For example, with a minimum of 18.17, 19.0 passes on its major number, and 18.16 fails on its
  // minor one.
  return v.major > node_min_major || (v.major == node_min_major && v.minor >= node_min_minor);
}

std::vector<fs::path> node_candidates(const std::optional<fs::path>& program_dir) {
  std::vector<fs::path> found;
  // The order of the pushes is the order of search: override, program folder, PATH entries, then
  // the fixed location. Duplicates are kept.
  if (auto v = env_raw("QRV_NODE"); v && !v->empty()) found.emplace_back(*v);
  if (program_dir) found.push_back(*program_dir / "korvo-node");
  if (auto path = env_raw("PATH")) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path->size(); ++i) {
      if (i < path->size() && (*path)[i] != ':') continue;
      // Empty PATH entries are skipped: "/a::/b" yields /a/node and /b/node only.
      if (i > start) found.push_back(fs::path(path->substr(start, i - start)) / "node");
      start = i + 1;
    }
  }
  found.emplace_back("/usr/local/bin/node");
  // Made absolute here, once: the Studio starts in another folder, where a relative path would
  // name a file that was never checked. Without a current folder a relative one is dropped.
  std::vector<fs::path> out;
  for (const fs::path& candidate : found) {
    std::error_code ec;
    fs::path absolute = fs::absolute(candidate, ec);
    if (!ec) out.push_back(std::move(absolute));
  }
  return out;
}

std::optional<std::string> query_node_version(const fs::path& candidate, std::chrono::milliseconds timeout,
                                              const std::optional<std::vector<std::string>>& env) {
  int out[2];
  // O_CLOEXEC keeps the pipe out of other children; the parent closes its write end right after
  // the spawn, so the read sees end of stream once the runtime exits.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSpec spec;
  spec.program = candidate;
  spec.args = {"--version"};
  spec.env = env ? *env : environment_entries();
  spec.output_fd = out[1];
  spec.pipe_input = false;
  auto spawned = spawn_child(spec);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return std::nullopt;
  }
  ChildProcess& child = **spawned;
  // Read its output until it closes, within the time-out; a runtime that hangs is ended and skipped.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past 4096 bytes is read but dropped, so the pipe keeps draining and the child cannot
    // block on a full pipe.
    if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Output closed: the runtime is ending; wait for it, but never past the time-out.
  while (!timed_out && child_is_running(child)) {
    if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A runtime that hung is ended with no grace period before it is reaped below.
  if (timed_out) kill_process_tree(child, std::chrono::milliseconds(0));
  // Nothing when the wait failed: its exit code is unknown, so it is not taken for a 0.
  const std::optional<int> status = child.wait_exit();
  // A runtime counts only if it exited by itself with status 0 within the time limit.
  if (timed_out || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return to_utf8_lossy(text);
}

Result<fs::path> find_node_runtime(const std::optional<fs::path>& program_dir) {
  return find_node_runtime(node_candidates(program_dir), environment_entries());
}

Result<fs::path> find_node_runtime(const std::vector<fs::path>& candidates, const std::vector<std::string>& env) {
  // This is overwritten by each runtime that is too old, so the error names the last one found.
  std::optional<std::pair<fs::path, NodeVersion>> too_old;
  for (const fs::path& candidate : candidates) {
    // Paths that are not regular files are skipped without being run.
    if (!is_existing_file(candidate)) continue;
    const auto output = query_node_version(candidate, std::chrono::seconds(10), env);
    if (!output) continue;
    const auto version = parse_node_version(*output);
    if (!version) continue;
    if (node_version_accepted(*version)) return candidate;
    too_old = {candidate, *version};
  }
  return std::unexpected(too_old ? too_old_sentence(too_old->first, too_old->second) : missing_sentence());
}

fs::path studio_manifest_path(const fs::path& entry) {
  // A path without a file name (ending in a separator) is treated as a folder that holds the
  // manifest; otherwise the manifest sits beside the entry.
  if (!entry.has_filename()) return entry / "korvo-manifest.json";
  return entry.parent_path() / "korvo-manifest.json";
}

Result<fs::path> find_studio_entry(bool developer_mode, const std::optional<fs::path>& resource) {
  if (developer_mode) {
    // A variable that is set but empty falls through to the packaged search.
    if (auto dev = env_raw("QRV_DESKTOP_DEV_ENTRY"); dev && !dev->empty()) {
      const fs::path p(*dev);
      if (!p.is_absolute()) return std::unexpected(std::string("QRV_DESKTOP_DEV_ENTRY must be an absolute path. Nothing was started."));
      // A path that starts with two separators may name another machine's file.
      const std::string text = to_utf8_lossy(*dev);
      if (text.starts_with("\\\\") || text.starts_with("//") || text.find('\0') != std::string::npos) {
        return std::unexpected(std::string("QRV_DESKTOP_DEV_ENTRY must be a local file. Nothing was started."));
      }
      const std::string name = p.filename().string();
      if (!is_valid_utf8(name) || (name != "main.js" && name != "cli.js")) {
        return std::unexpected(std::string("QRV_DESKTOP_DEV_ENTRY must be the unpacked main.js or cli.js. Nothing was started."));
      }
      struct stat st {};
      // lstat rather than stat, so a link is reported as a link instead of being followed.
      if (::lstat(p.c_str(), &st) != 0) return std::unexpected(std::string("QRV_DESKTOP_DEV_ENTRY was not found. Nothing was started."));
      if (S_ISLNK(st.st_mode)) {
        return std::unexpected(std::string("QRV_DESKTOP_DEV_ENTRY must be a regular file, not a link. Nothing was started."));
      }
      if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("QRV_DESKTOP_DEV_ENTRY must be a file. Nothing was started."));
      return p;
    }
  }
  std::vector<fs::path> candidates;
  if (auto runtime = env_raw("QRV_DESKTOP_RUNTIME"); runtime && !runtime->empty()) {
    candidates.push_back(fs::path(*runtime) / "korvo-protected.mjs");
  }
  if (resource) candidates.push_back(*resource / "korvo" / "korvo-protected.mjs");
  for (const fs::path& c : candidates) {
    // A packaged entry counts only when both it and its manifest are regular files.
    if (is_existing_file(c) && is_existing_file(studio_manifest_path(c))) return c;
  }
  return std::unexpected("This copy of Korvo is missing its Studio files. Reinstall Korvo from " +
                         std::string(download_page_url));
}

std::string simplify_verbatim_path(std::string_view path) {
  // Text that is not valid UTF-8 is returned unchanged; so is any path without a verbatim prefix.
  if (!is_valid_utf8(path)) return std::string(path);
  std::string candidate;
  if (path.starts_with("\\\\?\\UNC\\")) {
    // The UNC prefix is 8 characters long; it is replaced by the two leading separators, so
    // "\\\\?\\UNC\\srv\\share" becomes "\\\\srv\\share".
    candidate = "\\\\" + std::string(path.substr(8));
  } else if (path.starts_with("\\\\?\\")) {
    candidate = std::string(path.substr(4));
  } else {
    return std::string(path);
  }
  // Under 260 UTF-16 code units: characters beyond the basic plane (4-byte UTF-8) count two.
  std::size_t units = 0;
  for (unsigned char c : candidate) {
    // Only lead bytes are counted: a 4-byte sequence adds two units, and every other character
    // adds one.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  if (units >= 260) return std::string(path);
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = candidate.size() >= 3 && ((candidate[0] >= 'a' && candidate[0] <= 'z') ||
                                               (candidate[0] >= 'A' && candidate[0] <= 'Z')) &&
                     candidate[1] == ':' && sep(candidate[2]);
  bool unc = false;
  // A "\\\\?" that is left after a single strip, for example from a doubled prefix, is not taken
  // as a server name.
  if (!drive && candidate.starts_with("\\\\") && candidate.size() > 2 && !sep(candidate[2]) && candidate[2] != '?') {
    // \\server\share...: a server name, then at least one more non-empty component.
    std::size_t i = 2;
    while (i < candidate.size() && !sep(candidate[i])) ++i;
    const bool server = i > 2;
    while (i < candidate.size() && sep(candidate[i])) ++i;
    unc = server && i < candidate.size();
  }
  if (!drive && !unc) return std::string(path);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= candidate.size(); ++i) {
    if (i < candidate.size() && !sep(candidate[i])) continue;
    const std::string_view comp = std::string_view(candidate).substr(start, i - start);
    // A component that is "." or "..", or that ends in a space or a dot, keeps the verbatim form,
    // since the plain form would be read differently.
    if (comp == "." || comp == "..") return std::string(path);
    if (!comp.empty() && (comp.back() == ' ' || comp.back() == '.')) return std::string(path);
    start = i + 1;
  }
  return candidate;
}


}  // namespace korvo
