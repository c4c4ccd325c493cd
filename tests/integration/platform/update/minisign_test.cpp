// The update signature check against signatures made by the minisign program, with key pairs made for
// this run (never stored). Base64 here comes from OpenSSL, independent of the code under test.
#include "platform/update/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "file_text.h"
#include "temp_dir.h"

// Passed to posix_spawnp so minisign runs with this process's environment, including PATH.
extern char** environ;

namespace korvo::platform {
namespace {

// The trusted comment handed to minisign -t; a successful check returns exactly this text, and its
// version field reads as 1.2.3.
constexpr std::string_view signed_comment = "timestamp:1\tfile:x\tversion:1.2.3";

// The exit status of a program run to its end with no input and its output dropped; -1 when it cannot run.
int run(const std::vector<std::string>& argv) {
  // Spawns with a PATH search, with all three standard streams on /dev/null; a failed spawn, a
  // failed wait or death by a signal all give -1.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings in `argv` outlive the spawn, so the
  // pointers stay valid.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

using test::read_file;

std::string to_base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes, padding included, plus a NUL; 10 bytes need
  // 16 + 1, and the resize drops the NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string from_base64(std::string_view text) {
  // EVP_DecodeBlock counts padding as output bytes, so n is trimmed by the number of trailing '='
  // signs: a 4-character text ending in "==" gives n = 3, trimmed to 1 byte; a decode error yields
  // an empty string.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// getline drops each '\n' but keeps a '\r', and a last line without a newline is still returned.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line, the last included, is followed by `end`, so the result always ends with it.
std::string join_lines(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + std::string(end);
  return out;
}

// The signature text with line `index` replaced by `change` of it.
std::string edit_line(const std::string& signature, std::size_t index, const std::function<std::string(std::string)>& change) {
  // at() throws for an index past the last line instead of editing out of bounds.
  std::vector<std::string> lines = split_lines(signature);
  lines.at(index) = change(lines.at(index));
  return join_lines(lines);
}

// The signature text with the decoded bytes of base64 line `index` changed.
std::string edit_decoded(const std::string& signature, std::size_t index, const std::function<void(std::string&)>& change) {
  // The changed bytes are re-encoded with padding, so only the content of that line differs from a
  // valid signature.
  return edit_line(signature, index, [&](std::string line) {
    std::string raw = from_base64(line);
    change(raw);
    return to_base64(raw);
  });
}

// Built by make_keys; a failed minisign run leaves all fields empty, which SetUp reports.
struct KeyPair {
  std::string line;      // the .pub file's key line
  std::string file;      // the .pub file's text
  std::string key_file;  // where the secret key lies for this run
};

// Feeds `file` in pieces whose sizes cycle through `pieces` and returns what the check says.
std::expected<std::string, MinisignError> verify(std::string_view key, std::string_view signature, std::string_view file,
                                                 std::vector<std::size_t> pieces = {4093},
                                                 std::size_t legacy_cap = minisign_legacy_cap) {
  // A key or signature that cannot be read fails here, before any file byte is fed.
  auto verifier = MinisignVerifier::start(key, signature, legacy_cap);
  if (!verifier) return std::unexpected(verifier.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  std::size_t at = 0;
  // The piece sizes repeat until the file runs out: with {1000, 3} the pieces are 1000, 3, 1000,
  // 3, and so on, and a 0 in the plan feeds an empty span.
  for (std::size_t i = 0; at < file.size(); ++i) {
    // The last piece is clipped to the bytes left, so plans need not divide the file size.
    const std::size_t n = std::min(pieces[i % pieces.size()], file.size() - at);
    verifier->update({bytes + at, n});
    at += n;
  }
  return verifier->finish();
}

class Minisign : public ::testing::Test {
 protected:
  // The seeded generator gives the same 300001 bytes on each run; the archive written to disk is
  // what minisign signs, so it must match file_ byte for byte.
  static void SetUpTestSuite() {
    temp_ = new test::TempDir("minisign");
    std::mt19937 random(11);
    file_ = new std::string(300001, '\0');
    for (char& c : *file_) c = static_cast<char>(random());
    std::ofstream(temp_->path() / "archive", std::ios::binary) << *file_;
    ours_ = new KeyPair(make_keys("ours"));
    other_ = new KeyPair(make_keys("other"));
    // Three signatures over the same archive: two by our key, one in each algorithm, and one by
    // the other key.
    prehashed_ = new std::string(sign(*ours_, "prehashed", false));
    legacy_ = new std::string(sign(*ours_, "legacy", true));
    by_other_ = new std::string(sign(*other_, "by-other", false));
  }
  static void TearDownTestSuite() {
    delete by_other_;
    delete legacy_;
    delete prehashed_;
    delete other_;
    delete ours_;
    delete file_;
    delete temp_;
  }
  void SetUp() override {
    // If minisign is absent or fails, the suite still sets up with empty strings, and these checks
    // fail each test with the reason.
    ASSERT_FALSE(ours_->line.empty()) << "minisign -G did not make a key pair";
    ASSERT_FALSE(prehashed_->empty() || legacy_->empty() || by_other_->empty()) << "minisign -S did not sign";
    // The two forms really are the two algorithms.
    ASSERT_EQ(from_base64(split_lines(*prehashed_).at(1)).substr(0, 2), "ED");
    ASSERT_EQ(from_base64(split_lines(*legacy_).at(1)).substr(0, 2), "Ed");
  }

  static KeyPair make_keys(const std::string& name) {
    const auto pub = temp_->path() / (name + ".pub");
    const auto sec = temp_->path() / (name + ".key");
    // Returns an empty KeyPair when minisign exits non-zero or cannot be run.
    if (run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0) return {};
    KeyPair keys{"", read_file(pub), sec.string()};
    const auto lines = split_lines(keys.file);
    // The key line is taken only when the .pub file has exactly two lines; otherwise it stays
    // empty and SetUp fails.
    if (lines.size() == 2) keys.line = lines[1];
    return keys;
  }
  static std::string sign(const KeyPair& keys, const std::string& name, bool legacy) {
    const auto sig = temp_->path() / (name + ".minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", keys.key_file, "-m", (temp_->path() / "archive").string(),
                                     "-x", sig.string(), "-t", std::string(signed_comment)};
    // `legacy` selects the other of the two signature forms through -l; the check in SetUp asserts
    // which form each file holds.
    if (legacy) argv.push_back("-l");
    if (run(argv) != 0) return {};
    return read_file(sig);
  }

  static test::TempDir* temp_;
  static std::string* file_;
  static KeyPair* ours_;
  static KeyPair* other_;
  static std::string* prehashed_;
  static std::string* legacy_;
  static std::string* by_other_;
};
// Out-of-class definitions of the static pointers, set in SetUpTestSuite and deleted in
// TearDownTestSuite.
test::TempDir* Minisign::temp_;
std::string* Minisign::file_;
KeyPair* Minisign::ours_;
KeyPair* Minisign::other_;
std::string* Minisign::prehashed_;
std::string* Minisign::legacy_;
std::string* Minisign::by_other_;

// Both algorithms, the key as the setting holds it (the whole key file in base64) or as its key line,
// the signature as its file's text or that text in base64, the archive fed in odd pieces.
TEST_F(Minisign, BothFormsVerifyInAnyPieces) {
  const std::string key_file_b64 = to_base64(ours_->file);
  // Plans feeding 1, 7, 0 and 4093 bytes in turn (an empty piece included), fixed 64 KiB pieces,
  // and the whole file in one call.
  const std::vector<std::vector<std::size_t>> piece_plans = {{1, 7, 0, 4093}, {65536}, {file_->size()}};
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
  } cases[] = {
      {"pre-hashed, key file", key_file_b64, *prehashed_},
      {"legacy, key file", key_file_b64, *legacy_},
      {"pre-hashed, key line", ours_->line, *prehashed_},
      {"pre-hashed, key file's own text", ours_->file, *prehashed_},
      {"legacy, key line with a newline", ours_->line + "\n", *legacy_},
      {"pre-hashed, signature in base64", key_file_b64, to_base64(*prehashed_)},
      {"legacy, signature in base64", key_file_b64, to_base64(*legacy_)},
      {"pre-hashed, CRLF lines", key_file_b64, join_lines(split_lines(*prehashed_), "\r\n")},
      {"legacy, no final newline", key_file_b64, legacy_->substr(0, legacy_->size() - 1)},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : piece_plans) {
      const auto got = verify(c.key, c.signature, *file_, pieces);
      // The streamed message is evaluated only when the assertion fails, so got.error() is read
      // only for a failed result.
      ASSERT_TRUE(got) << c.name << " (first piece " << pieces[0] << "): " << got.error().detail;
      EXPECT_EQ(*got, signed_comment) << c.name;
      EXPECT_EQ(signed_version(*got), "1.2.3") << c.name;
    }
  }
}

// Every change to what was signed, and every key but ours, is refused with its kind.
TEST_F(Minisign, TamperingAndOtherKeysAreRefused) {
  const std::string key = to_base64(ours_->file);
  std::string flipped = *file_;
  // Flips the lowest bit of byte 150000 of the 300001.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string other_key_with_our_id = *by_other_;
  // Copies bytes 2 to 9 of our decoded key line over the same bytes of the other key's signature
  // line, the bytes the case below names as the key id.
  other_key_with_our_id = edit_decoded(other_key_with_our_id, 1, [&](std::string& raw) {
    raw.replace(2, 8, from_base64(ours_->line).substr(2, 8));
  });
  // Makes a mutator that flips the lowest bit of the decoded byte at `at`.
  auto flip_byte = [](std::size_t at) { return [at](std::string& raw) { raw[at] ^= 0x01; }; };
  struct Case {
    const char* name;
    bool legacy;
    std::function<std::string(const std::string&)> signature;  // from our valid one
    std::string file;
    MinisignFailure want;
  } cases[] = {
      {"a flipped byte in the file", false, {}, flipped, MinisignFailure::bad_signature},
      {"a flipped byte in the file (legacy)", true, {}, flipped, MinisignFailure::bad_signature},
      {"the file cut short", false, {}, file_->substr(0, file_->size() - 1), MinisignFailure::bad_signature},
      {"the file cut short (legacy)", true, {}, file_->substr(0, file_->size() - 1), MinisignFailure::bad_signature},
      {"a byte added to the file", false, {}, *file_ + "x", MinisignFailure::bad_signature},
      {"the trusted comment's version changed", false,
       [](const std::string& s) { return edit_line(s, 2, [](std::string l) { return l.replace(l.size() - 1, 1, "4"); }); },
       *file_, MinisignFailure::bad_signature},
      {"the trusted comment changed (legacy)", true,
       [](const std::string& s) { return edit_line(s, 2, [](std::string l) { return l + "\tversion:9.9.9"; }); },
       *file_, MinisignFailure::bad_signature},
      {"a flipped byte in the file's signature", false,
       [&](const std::string& s) { return edit_decoded(s, 1, flip_byte(40)); }, *file_, MinisignFailure::bad_signature},
      {"a flipped byte in the file's signature (legacy)", true,
       [&](const std::string& s) { return edit_decoded(s, 1, flip_byte(73)); }, *file_, MinisignFailure::bad_signature},
      {"a flipped byte in the trusted comment's signature", false,
       [&](const std::string& s) { return edit_decoded(s, 3, flip_byte(0)); }, *file_, MinisignFailure::bad_signature},
      {"a flipped byte in the trusted comment's signature (legacy)", true,
       [&](const std::string& s) { return edit_decoded(s, 3, flip_byte(63)); }, *file_, MinisignFailure::bad_signature},
      // The algorithm is not covered by the signature: read the other way, it must still fail.
      {"pre-hashed signature relabelled legacy", false,
       [](const std::string& s) { return edit_decoded(s, 1, [](std::string& raw) { raw[1] = 'd'; }); }, *file_,
       MinisignFailure::bad_signature},
      {"legacy signature relabelled pre-hashed", true,
       [](const std::string& s) { return edit_decoded(s, 1, [](std::string& raw) { raw[1] = 'D'; }); }, *file_,
       MinisignFailure::bad_signature},
      {"the key id changed", false,
       [&](const std::string& s) { return edit_decoded(s, 1, flip_byte(2)); }, *file_, MinisignFailure::key_mismatch},
      {"signed by another key", false, [](const std::string&) { return *by_other_; }, *file_,
       MinisignFailure::key_mismatch},
      // The key id is not signed: a signature by another key that names ours must fail on the key itself.
      {"another key's signature naming our key id", false, [&](const std::string&) { return other_key_with_our_id; },
       *file_, MinisignFailure::bad_signature},
  };
  for (const auto& c : cases) {
    const std::string& valid = c.legacy ? *legacy_ : *prehashed_;
    // An empty mutator means the valid signature of that form is used unchanged, with only the
    // file differing.
    const std::string signature = c.signature ? c.signature(valid) : valid;
    // Pieces alternating 1000 and 3 bytes, so a refusal cannot hinge on a single whole-file
    // update.
    const auto got = verify(key, signature, c.file, {1000, 3});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().failure, c.want) << c.name << ": " << got.error().detail;
  }
}

// Signature texts that cannot be read are "undecodable", before any byte of the file is needed.
TEST_F(Minisign, UnreadableSignaturesAreUndecodable) {
  const std::string& s = *prehashed_;
  // The lines of the valid pre-hashed signature, used to build the four-line case minus its last
  // line.
  const std::vector<std::string> lines = split_lines(s);
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"empty", ""},
      {"not a signature", "hello\n"},
      {"garbled base64 of a signature file", to_base64(s).replace(10, 4, "!!!!")},
      {"base64 of something else", to_base64("trusted comment: x\n")},
      {"cut in half", s.substr(0, s.size() / 2)},
      {"last line missing", join_lines({lines.begin(), lines.end() - 1})},
      {"a fifth line", s + "more\n"},
      {"signature line not base64", edit_line(s, 1, [](std::string l) { return l.replace(5, 1, "*"); })},
      {"signature line without its padding", edit_line(s, 1, [](std::string l) {
         while (l.ends_with('=')) l.pop_back();
         return l;
       })},
      {"signature line a byte short", edit_decoded(s, 1, [](std::string& raw) { raw.pop_back(); })},
      {"signature line a byte long", edit_decoded(s, 1, [](std::string& raw) { raw += 'x'; })},
      {"unknown algorithm", edit_decoded(s, 1, [](std::string& raw) { raw.replace(0, 2, "EX"); })},
      {"third line not a trusted comment", edit_line(s, 2, [](std::string l) { return l.substr(1); })},
      {"first line not an untrusted comment", edit_line(s, 0, [](std::string l) { return l.substr(2); })},
      {"trusted comment's signature a byte short", edit_decoded(s, 3, [](std::string& raw) { raw.pop_back(); })},
  };
  for (const auto& c : cases) {
    // Only start is called, with no file bytes at all, so each refusal must come from reading the
    // signature text.
    const auto got = MinisignVerifier::start(to_base64(ours_->file), c.signature);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().failure, MinisignFailure::undecodable) << c.name << ": " << got.error().detail;
  }
}

// A public key that is not a minisign Ed25519 key is refused as such, whatever the signature.
TEST_F(Minisign, BadKeysAreRefused) {
  // The decoded key line, from which the short, long and wrong-algorithm keys are built.
  const std::string raw_line = from_base64(ours_->line);
  const auto pub_lines = split_lines(ours_->file);
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"not base64", "not a key"},
      {"a byte short", to_base64(raw_line.substr(0, raw_line.size() - 1))},
      {"a byte long", to_base64(raw_line + "x")},
      {"another algorithm", to_base64("EX" + raw_line.substr(2))},
      {"key file with a third line", to_base64(ours_->file + "extra\n")},
      {"key file without its key line", to_base64(pub_lines.at(0) + "\n")},
      {"key file whose key line is garbled", to_base64(pub_lines.at(0) + "\n" + pub_lines.at(1).substr(1) + "\n")},
      {"the secret key file", to_base64(read_file(ours_->key_file))},
      {"a signature instead", to_base64(*prehashed_)},
  };
  for (const auto& c : cases) {
    // Both the key parser and start must refuse with bad_key, even though the signature given to
    // start is valid.
    const auto parsed = parse_minisign_public_key(c.key);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().failure, MinisignFailure::bad_key) << c.name << ": " << parsed.error().detail;
    const auto started = MinisignVerifier::start(c.key, *prehashed_);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().failure, MinisignFailure::bad_key) << c.name;
  }
  // The id as minisign names it in the key file's comment.
  const auto key = parse_minisign_public_key(to_base64(ours_->file));
  ASSERT_TRUE(key) << key.error().detail;
  EXPECT_EQ(pub_lines.at(0), "untrusted comment: minisign public key " + minisign_key_id_text(key->key_id));
}

// Only the legacy form is held in memory, so only it has a cap: at the cap it verifies, past it refused.
TEST_F(Minisign, LegacyFormHasASizeCap) {
  // Each case feeds 4096 and 1 bytes in turn and sets its own cap.
  const std::string key = to_base64(ours_->file);
  struct Case {
    const char* name;
    const std::string* signature;
    std::size_t cap;
    std::optional<MinisignFailure> want;
  } cases[] = {
      {"legacy at the cap", legacy_, file_->size(), std::nullopt},
      {"legacy a byte past the cap", legacy_, file_->size() - 1, MinisignFailure::too_large},
      {"pre-hashed far past the cap", prehashed_, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = verify(key, *c.signature, *file_, {4096, 1}, c.cap);
    // No expected failure means the check must succeed; the cap equal to the file size is the
    // largest file the legacy form still accepts.
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().detail;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().failure, *c.want) << c.name << ": " << got.error().detail;
    }
  }
}

// Ids whose top bytes are zero are the ones a fixed width would spell differently from minisign.
TEST(MinisignKeyId, ReadAsALittleEndianNumberWithoutLeadingZeros) {
  // The last byte is the most significant: {0x00, 0x01, 0, ...} is 0x100, spelled "100" rather
  // than padded to 16 digits, and the first case's zero top half-byte leaves 15 digits where the
  // second has 16.
  struct Case {
    std::array<std::uint8_t, 8> id;
    std::string_view want;
  } cases[] = {
      {{0xa0, 0xef, 0xee, 0x2a, 0xd5, 0xde, 0x12, 0x0d}, "D12DED52AEEEFA0"},
      {{0xa0, 0xef, 0xee, 0x2a, 0xd5, 0xde, 0x12, 0xfd}, "FD12DED52AEEEFA0"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0x00}, "1"},
      {{0x00, 0x01, 0, 0, 0, 0, 0, 0x00}, "100"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign_key_id_text(c.id), c.want);
}

// The version must be its own tab-separated field named exactly "version:" with a non-empty value;
// the first such field wins.
TEST(SignedVersion, ReadsTheVersionField) {
  struct Case {
    std::string_view comment;
    std::optional<std::string> want;
  } cases[] = {
      {"timestamp:1\tfile:x\tversion:1.2.3", "1.2.3"},
      {"version:2.0.0-beta.1+build.5", "2.0.0-beta.1+build.5"},
      {"version:2.0.0\ttimestamp:1", "2.0.0"},
      {"timestamp:1700000000\tfile:korvo.tar.gz", std::nullopt},  // minisign's default comment
      {"", std::nullopt},
      {"timestamp:1\tversion:", std::nullopt},                 // names no version
      {"timestamp:1 version:1.2.3", std::nullopt},             // not its own field
      {"timestamp:1\tfile:version:1.2.3", std::nullopt},       // a file name is not a version
      {"timestamp:1\tmyversion:1.2.3", std::nullopt},
      {"timestamp:1\tVersion:1.2.3", std::nullopt},
      {"version:1.0.0\tversion:2.0.0", "1.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.want) << c.comment;
}

}  // namespace
}  // namespace korvo::platform
