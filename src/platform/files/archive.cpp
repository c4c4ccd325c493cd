#include "platform/files/archive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* tar_program = "/usr/bin/tar";
// Far more than the member list of any archive the program unpacks.
constexpr std::size_t max_listing_bytes = 64u << 20;
constexpr std::size_t max_error_bytes = 16u << 10;

struct FdCloser {
  int& fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The environment tar runs with: ours, without what would change how tar reads its arguments or
// words its output (TAR_OPTIONS could turn absolute names back on), in the C locale so that the
// listing is parsed as written. The search path is the system's own: a decompressor tar looks up by
// name is never one from the person's PATH.
std::vector<std::string> tar_environment() {
  std::vector<std::string> out;
  for (std::string& entry : environment_entries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "TAR_OPTIONS" || name == "POSIXLY_CORRECT" || name == "LANG" || name == "LANGUAGE" ||
        name.starts_with("LC_") || name == "PATH") {
      continue;
    }
    out.push_back(std::move(entry));
  }
  out.emplace_back("LC_ALL=C");
  out.emplace_back("PATH=/usr/bin:/bin");
  return out;
}

// The decompressor for the archive's first bytes, by its fixed path; nothing for an archive that is
// not compressed in one of these ways (tar reads it as it is).
std::optional<std::string_view> decompressor_of(const fs::path& archive) {
  static constexpr std::pair<std::string_view, std::string_view> magics[] = {
      {"\x1f\x8b", "/usr/bin/gzip"},
      {"BZh", "/usr/bin/bzip2"},
      {"\xfd" "7zXZ", "/usr/bin/xz"},
      {"\x28\xb5\x2f\xfd", "/usr/bin/zstd"},
  };
  const auto head = read_file_head(archive, 6);
  if (!head) return std::nullopt;
  for (const auto& [magic, program] : magics) {
    if (std::string_view(*head).starts_with(magic)) return program;
  }
  return std::nullopt;
}

struct TarRun {
  int status = 0;        // as waitpid gives it
  std::string out;       // standard output, up to the caller's limit
  bool out_too_long = false;
  std::string errors;    // the start of standard error
};

// Runs tar with `args` and waits for it; its output is captured, never shown. With a limit, standard
// output is kept up to it (tar is stopped beyond it); without one it is read and dropped.
Result<TarRun> run_tar(const std::vector<std::string>& args, std::optional<std::size_t> out_limit) {
  std::array<int, 2> out_pipe{-1, -1}, err_pipe{-1, -1};
  FdCloser close_out_read{out_pipe[0]}, close_out_write{out_pipe[1]};
  FdCloser close_err_read{err_pipe[0]}, close_err_write{err_pipe[1]};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    return std::unexpected("couldn't start " + std::string(tar_program) + ": " + system_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Nothing else this process holds open reaches tar.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("tar"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = tar_environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, tar_program, &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected("couldn't start " + std::string(tar_program) + ": " + system_text(spawned));
  ::close(out_pipe[1]);
  out_pipe[1] = -1;
  ::close(err_pipe[1]);
  err_pipe[1] = -1;

  TarRun run;
  std::array<char, 65536> buffer;
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    std::array<pollfd, 2> watched{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      int& fd = i == 0 ? out_pipe[0] : err_pipe[0];
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      if (i == 0) {
        if (!out_limit) continue;
        if (run.out.size() + got.size() > *out_limit) {
          // Refused whatever the rest holds: stop tar rather than read it all.
          run.out_too_long = true;
          ::kill(pid, SIGKILL);
          ::close(fd);
          fd = -1;
        } else {
          run.out.append(got);
        }
      } else if (run.errors.size() < max_error_bytes) {
        run.errors.append(got.substr(0, max_error_bytes - run.errors.size()));
      }
    }
  }
  while (::waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("couldn't wait for " + std::string(tar_program) + ": " + system_text(errno));
  }
  return run;
}

// `text` fit for one log line: valid UTF-8, control characters as '?'.
std::string loggable(std::string_view text) {
  std::string out;
  for (const unsigned char c : to_utf8_lossy(text)) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  return out;
}

// The first line with text that tar (or the decompressor it runs) wrote on standard error.
std::string first_error_line(std::string_view errors) {
  while (!errors.empty()) {
    const std::size_t end = errors.find('\n');
    const std::string_view line = errors.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) return loggable(line);
    if (end == std::string_view::npos) break;
    errors.remove_prefix(end + 1);
  }
  return {};
}

std::optional<std::string> failure_of(const TarRun& run) {
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return std::nullopt;
  std::string message = WIFEXITED(run.status) ? "tar failed with exit code " + std::to_string(WEXITSTATUS(run.status))
                                              : "tar ended by signal " + std::to_string(WTERMSIG(run.status));
  if (const std::string line = first_error_line(run.errors); !line.empty()) message += ": " + line;
  return message;
}

// One member as tar lists it ("--verbose --quoting-style=c"): the kind is the first letter of the mode
// ('-' file, 'd' folder, 'l' symbolic link, 'h' hard link, others), the names as written in the archive.
struct Member {
  char kind = '?';
  std::uint64_t size = 0;  // what a file member writes
  std::string name;
  std::string link;
  std::string listed;  // the line, for messages
};

// A C string literal as tar's c quoting writes it, starting at `at` (a double quote); adjacent literals
// join. Returns the text and moves `at` past the last closing quote.
std::optional<std::string> unquote(std::string_view line, std::size_t& at) {
  std::string out;
  while (at < line.size() && line[at] == '"') {
    ++at;
    for (;;) {
      if (at >= line.size()) return std::nullopt;
      const char c = line[at++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= line.size()) return std::nullopt;
      const char e = line[at++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': case '"': case '\'': case '?': out += e; break;
        default: {
          if (e < '0' || e > '7') return std::nullopt;
          int value = e - '0';
          for (int digits = 1; digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++digits) {
            value = value * 8 + (line[at++] - '0');
          }
          if (value > 0xff) return std::nullopt;
          out += static_cast<char>(value);
        }
      }
    }
  }
  return out;
}

// The size in a member's line before its name: the third of mode, owner, size, date and time.
std::optional<std::uint64_t> listed_size(std::string_view fields) {
  for (int skip = 0; skip < 2; ++skip) {
    fields.remove_prefix(std::min(fields.size(), fields.find_first_not_of(' ')));
    fields.remove_prefix(std::min(fields.size(), fields.find(' ')));
  }
  fields.remove_prefix(std::min(fields.size(), fields.find_first_not_of(' ')));
  const std::string_view digits = fields.substr(0, fields.find(' '));
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return size;
}

Result<std::vector<Member>> parse_listing(std::string_view text) {
  std::vector<Member> members;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const auto unreadable = [&] { return std::unexpected("tar listed a member this program can't read: " + loggable(line)); };
    // Mode, numeric owner, size and date hold no double quote: the first one starts the name.
    std::size_t at = line.find('"');
    if (at == std::string_view::npos) return unreadable();
    Member m{line.front(), 0, {}, {}, loggable(line)};
    if (m.kind == '-') {
      const auto size = listed_size(line.substr(0, at));
      if (!size) return unreadable();
      m.size = *size;
    }
    auto name = unquote(line, at);
    if (!name) return unreadable();
    m.name = std::move(*name);
    std::string_view rest = line.substr(at);
    const std::string_view arrow = m.kind == 'l' ? " -> " : m.kind == 'h' ? " link to " : "";
    if (!arrow.empty()) {
      if (!rest.starts_with(arrow)) return unreadable();
      std::size_t link_at = at + arrow.size();
      auto link = unquote(line, link_at);
      if (!link || link_at != line.size()) return unreadable();
      m.link = std::move(*link);
    } else if (!rest.empty()) {
      return unreadable();
    }
    members.push_back(std::move(m));
  }
  return members;
}

// The steps of a name inside the folder; nothing when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> inside_steps(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> steps;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view step = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (step.empty() || step == ".") continue;
    if (step == "..") return std::nullopt;
    steps.emplace_back(step);
  }
  return steps;
}

std::string joined(const std::vector<std::string>& steps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += steps[i];
  }
  return out;
}

// Every member lands inside the folder: no absolute name or ".." step, nothing written through a
// symbolic link of the archive, no symbolic link that leads out (a ".." after a link is not followed
// lexically, so it counts as leading out), no hard link to a link or outside, and only files, folders
// and links. Links inside the folder `kept` (when one is named) must stay inside that folder.
Status check_members(const std::vector<Member>& members, std::string_view kept) {
  std::set<std::string> links;
  std::vector<std::vector<std::string>> steps_of;
  for (const Member& m : members) {
    if (m.kind != '-' && m.kind != 'd' && m.kind != 'l' && m.kind != 'h') {
      return std::unexpected("the archive holds a member of a kind that isn't unpacked: " + m.listed);
    }
    auto steps = inside_steps(m.name);
    if (!steps) return std::unexpected("the archive holds a member that would land outside the folder: " + m.listed);
    // Not even a folder: its mode would become the unpacking folder's.
    if (steps->empty()) return std::unexpected("the archive holds a member in place of the folder: " + m.listed);
    if (m.kind == 'l') links.insert(joined(*steps, steps->size()));
    steps_of.push_back(std::move(*steps));
  }
  const auto through_link = [&](const std::vector<std::string>& steps, std::size_t count) {
    for (std::size_t n = 1; n <= count; ++n) {
      if (links.contains(joined(steps, n))) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const auto& steps = steps_of[i];
    if (through_link(steps, steps.size() - (steps.empty() ? 0 : 1))) {
      return std::unexpected("the archive holds a member inside one of its links: " + m.listed);
    }
    if (m.kind == 'l') {
      const auto leads_out = [&] { return std::unexpected("the archive holds a link that leads outside the folder: " + m.listed); };
      if (m.link.starts_with('/')) return leads_out();
      std::vector<std::string> at(steps.begin(), steps.end() - 1);  // the link's own folder
      // How many steps of `at` the link may never climb above: the kept folder's, when it is in one.
      const std::size_t floor = !kept.empty() && at.size() >= 1 && at.front() == kept ? 1 : 0;
      std::string_view target = m.link;
      while (!target.empty()) {
        const std::size_t slash = target.find('/');
        const std::string_view step = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
          if (at.size() <= floor || links.contains(joined(at, at.size()))) return leads_out();
          at.pop_back();
        } else {
          at.emplace_back(step);
        }
      }
    } else if (m.kind == 'h') {
      const auto target = inside_steps(m.link);
      if (!target || target->empty() || through_link(*target, target->size())) {
        return std::unexpected("the archive holds a hard link that leads outside the folder or to a link: " + m.listed);
      }
    }
  }
  return {};
}

// What the files of the archive weigh together stays within `max_bytes` and the free space of `into`.
Status check_size(const std::vector<Member>& members, const fs::path& into, std::uint64_t max_bytes) {
  std::uint64_t total = 0;
  for (const Member& m : members) total = m.size > UINT64_MAX - total ? UINT64_MAX : total + m.size;
  if (total > max_bytes) {
    return std::unexpected("the archive unpacks to " + std::to_string(total) + " bytes, more than the " +
                           std::to_string(max_bytes) + " allowed");
  }
  std::error_code ec;
  const fs::space_info space = fs::space(into, ec);
  if (!ec && total > space.available) {
    return std::unexpected("the archive unpacks to " + std::to_string(total) + " bytes, more than the " +
                           std::to_string(space.available) + " free in " + into.string());
  }
  return {};
}

Status unpack_checked(const fs::path& archive, const fs::path& into, std::string_view kept, std::uint64_t max_bytes) {
  std::error_code ec;
  // Absolute, so that tar never takes the name for standard input or an option.
  const fs::path file = fs::absolute(archive, ec);
  if (ec) return std::unexpected("couldn't find the archive: " + ec.message());
  // --force-local: a colon in the path never names another host.
  std::vector<std::string> common = {"--file=" + file.string(), "--force-local"};
  if (const auto program = decompressor_of(file)) common.push_back("--use-compress-program=" + std::string(*program));

  std::vector<std::string> list = {"--list", "--verbose", "--numeric-owner", "--quoting-style=c"};
  list.insert(list.end(), common.begin(), common.end());
  const auto listed = run_tar(list, max_listing_bytes);
  if (!listed) return std::unexpected(listed.error());
  if (listed->out_too_long) return std::unexpected(std::string("the archive's list of members is too long"));
  if (auto failed = failure_of(*listed)) return std::unexpected("listing the archive: " + *failed);
  const auto members = parse_listing(listed->out);
  if (!members) return std::unexpected(members.error());
  if (auto checked = check_members(*members, kept); !checked) return checked;
  if (auto fits = check_size(*members, into, max_bytes); !fits) return fits;

  const fs::path folder = fs::absolute(into, ec);
  if (ec) return std::unexpected("couldn't find the folder: " + ec.message());
  std::vector<std::string> extract = {"--extract", "--directory=" + folder.string(), "--no-same-owner",
                                      "--no-same-permissions"};
  extract.insert(extract.end(), common.begin(), common.end());
  const auto extracted = run_tar(extract, std::nullopt);
  if (!extracted) return std::unexpected(extracted.error());
  if (auto failed = failure_of(*extracted)) return std::unexpected("unpacking the archive: " + *failed);
  return {};
}

}  // namespace

Status unpack_archive(const fs::path& archive, const fs::path& into, std::uint64_t max_bytes) {
  return unpack_checked(archive, into, {}, max_bytes);
}

Status unpack_archive_folder(const fs::path& archive, const fs::path& into, std::string_view kept,
                             std::uint64_t max_bytes) {
  return unpack_checked(archive, into, kept, max_bytes);
}

}  // namespace korvo::platform
