/*
 * Finds and checks the per-port identity key, then uses it to test whether the listener on a port
 * is the user's own Studio. open_identity_file opens the folder and then the file through
 * descriptors, refusing links, other owners and writable-by-others modes. read_studio_identity
 * parses the opened bytes into a key, and verify_studio_identity sends a fresh nonce and compares
 * the reply's proof with identity_proof. Refusals go through one shared last-message record,
 * guarded by a mutex.
 */
#include "studio/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "shell/studio_port.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "studio_labels.h"

namespace korvo {

std::optional<std::string> scan_json_string(std::string_view text, std::string_view name) {
  // The value runs to the next double quote; for {"key":"ab12"} and name "key" the result is
  // "ab12".
  const std::string pattern = "\"" + std::string(name) + "\":\"";
  const auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + pattern.size();
  const auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::filesystem::path identity_file_path(const std::filesystem::path& data_dir, std::uint16_t port) {
  // Example: port 4317 maps to <data_dir>/studio-identity/4317.json.
  return data_dir / "studio-identity" / (std::to_string(port) + ".json");
}

namespace {

// The bytes are UTF-8 up to the cut; a sequence the 4,096-byte cut splits in two does not count
// against them.
bool valid_up_to_cut(std::string_view bytes, bool cut) {
  if (is_valid_utf8(bytes)) return true;
  if (!cut) return false;
  // Walks back at most three bytes to the last lead byte. For a four-byte character cut after two
  // bytes, drop 1 is a continuation byte and drop 2 finds the 0xF0 lead, which needs 4 > 2 bytes,
  // so only the prefix before it is checked.
  for (std::size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - drop]);
    if ((c & 0xC0) == 0xC0) {  // the lead byte of the last sequence
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // When the last sequence already has all its bytes, the invalid bytes are real and not a
      // result of the cut.
      return need > drop && is_valid_utf8(bytes.substr(0, bytes.size() - drop));
    }
    // A byte that is neither a lead nor a continuation ends the search, so the bytes count as
    // invalid.
    if ((c & 0xC0) != 0x80) break;
  }
  return false;
}

}  // namespace

namespace {

// What makes an entry of the identity folder untrustworthy to this user, or nothing: another user who
// can change it (or own it) could make any program on the port pass as the Studio.
std::optional<std::string> untrusted_entry(const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return folder ? "is not a folder" : "is not a plain file";
  }
  if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // Example: mode 0775 has the group write bit set and is reported as "(mode 0775)".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("can be changed by other users (mode ") + mode + ")";
  }
  return std::nullopt;
}

std::string identity_refusal(const std::filesystem::path& file, const std::filesystem::path& entry,
                             std::string_view why) {
  return "Korvo doesn't trust the Studio identity file " + file.string() + ": " + entry.string() + " " +
         std::string(why) + ". The file and its folder must be yours, not links, and writable by you alone.";
}

// The identity file opened for reading once it and its folder pass (nothing when there is no file), or
// why it is refused. The folder is opened first and the file inside it, so the entries checked are the
// ones read.
Result<std::optional<int>> open_identity_file(const std::filesystem::path& data_dir, std::uint16_t port) {
  const std::filesystem::path file = identity_file_path(data_dir, port);
  const std::filesystem::path folder = file.parent_path();
  // O_NOFOLLOW makes a linked folder fail to open; O_PATH only holds the folder for the fstat and
  // openat below.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    // A missing folder means there is no file, not a refusal.
    if (errno == ENOENT) return std::optional<int>();
    struct stat st {};
    // lstat tells a link apart from other open failures so the user sees the real reason.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(identity_refusal(file, folder, "is a symbolic link"));
    }
    if (errno == ENOTDIR) return std::unexpected(identity_refusal(file, folder, "is not a folder"));
    // Any other failure to open is treated as no file.
    return std::optional<int>();
  }
  struct stat st {};
  // fstat on the held descriptor checks the very folder the file is opened from.
  std::optional<std::string> why = ::fstat(dir, &st) == 0 ? untrusted_entry(st, true) : "could not be read";
  if (why) {
    ::close(dir);
    return std::unexpected(identity_refusal(file, folder, *why));
  }
  // Opening relative to the held folder keeps the checked folder and the read one the same.
  // O_NONBLOCK stops a FIFO from blocking the open, and the check below then rejects it.
  const int fd = ::openat(dir, file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // errno is saved before close can overwrite it.
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) {
    // O_NOFOLLOW on a link fails with ELOOP, which is reported; any other failure counts as no
    // file.
    if (open_error == ELOOP) return std::unexpected(identity_refusal(file, file, "is a symbolic link"));
    return std::optional<int>();
  }
  why = ::fstat(fd, &st) == 0 ? untrusted_entry(st, false) : "could not be read";
  if (why) {
    ::close(fd);
    return std::unexpected(identity_refusal(file, file, *why));
  }
  return std::optional<int>(fd);
}

// Says a refusal on standard error once, not at every proof the shell takes.
void say_refusal_once(const std::string& text) {
  static std::mutex lock;
  static std::string last;
  std::lock_guard g(lock);
  // Only an exact repeat of the last text is held back, so alternating refusals are each printed
  // again.
  if (text == last) return;
  last = text;
  std::fputs(("Korvo: " + text + "\n").c_str(), stderr);
}

}  // namespace

std::optional<std::string> identity_file_problem(const std::filesystem::path& data_dir, std::uint16_t port) {
  auto opened = open_identity_file(data_dir, port);
  if (!opened) return opened.error();
  // Only the verdict is needed, so an opened file is closed at once.
  if (*opened) ::close(**opened);
  return std::nullopt;
}

std::optional<std::string> read_studio_identity(const std::filesystem::path& data_dir, std::uint16_t port) {
  auto opened = open_identity_file(data_dir, port);
  if (!opened) {
    say_refusal_once(opened.error());
    return std::nullopt;
  }
  if (!*opened) return std::nullopt;
  const auto head = read_and_close(**opened, 4096);
  if (!head) return std::nullopt;
  const std::string& bytes = *head;
  // Exactly 4,096 bytes means the read may have stopped in the middle of a character.
  if (!valid_up_to_cut(bytes, bytes.size() == 4096)) return std::nullopt;
  if (scan_json_string(bytes, "product") != "korvo-studio") return std::nullopt;
  const auto port_at = bytes.find("\"port\":");
  if (port_at == std::string::npos) return std::nullopt;
  // Seven is the length of "port": including its quotes and colon, so i starts at the first digit.
  std::size_t i = port_at + 7;
  std::uint64_t value = 0;
  const std::size_t digits_start = i;
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(bytes[i] - '0');
    // Guards value * 10 + d against wrapping past UINT64_MAX.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++i;
  }
  // No digits (a blank after the colon, for example) or a port other than the one asked for gives
  // no key.
  if (i == digits_start || value != port) return std::nullopt;
  auto key = scan_json_string(bytes, "key");
  // The key must be exactly 64 lowercase hex characters; uppercase is rejected.
  if (!key || key->size() != 64) return std::nullopt;
  for (char c : *key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return key;
}

Result<std::string> identity_proof(std::string_view key, std::uint16_t port, std::string_view nonce) {
  // The message holds the label, the host, the port and the nonce on separate lines, so a proof
  // made for one port does not match another.
  const std::string message =
      std::string(studio_labels::identity) + "\n127.0.0.1\n" + std::to_string(port) + "\n" + std::string(nonce);
  const auto digest = hmac_sha256(key, message);
  if (!digest) return std::unexpected(digest.error());
  return lower_hex(*digest);
}

StudioProbe verify_studio_identity(std::uint16_t port, const std::optional<std::filesystem::path>& data_dir) {
  LoopbackSocket s = connect_loopback(port, milliseconds(500));
  // No listener within 500 ms means absent; from here on every failure is unverified because
  // something holds the port.
  if (!s) return StudioProbe::absent;
  const auto key = data_dir ? read_studio_identity(*data_dir, port) : std::nullopt;
  if (!key) return StudioProbe::unverified;
  // Without a nonce or the expected proof nothing the listener says can prove it.
  const auto nonce = new_nonce();
  if (!nonce) return StudioProbe::unverified;
  const auto expected = identity_proof(*key, port, *nonce);
  if (!expected) return StudioProbe::unverified;
  if (!write_all(s, get_request_text(port, "/api/identity?nonce=" + *nonce), milliseconds(500))) {
    return StudioProbe::unverified;
  }
  // A lossy conversion lets a reply with bad bytes still be checked rather than dropped.
  const std::string reply = to_utf8_lossy(read_identity_reply(s, std::chrono::seconds(5)));
  const bool status_ok = identity_status_passes(reply);
  const std::string body(reply_body(reply).value_or(std::string_view()));
  // A missing proof becomes empty text, which never equals the expected hex proof.
  const std::string received = scan_json_string(body, "proof").value_or("");
  const bool proof_ok = constant_time_equal(received, *expected);
  // Both the status line and the proof must pass.
  return status_ok && proof_ok ? StudioProbe::verified : StudioProbe::unverified;
}

StudioProbe probe_shared_studio() { return verify_studio_identity(shared_studio_port, resolve_data_dir()); }

}  // namespace korvo
