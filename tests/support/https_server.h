// The local HTTPS server of https_server.py, run beside a test: its own test CA, a plain HTTP listener
// beside it, and the routes the test names ("/path=file:F", "/path=status:404", "/path=cut:N:F",
// "/path=stall:N:F", "/path=redirect:{http}/other"; see the script).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace korvo::test {

class HttpsServer {
 public:
  explicit HttpsServer(const std::vector<std::string>& routes) {
    std::vector<std::string> argv = {"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/https_server.py"};
    for (const std::string& r : routes) argv.push_back("--route=" + r);
    child_ = std::make_unique<ChildProcess>(argv);
    // Making the keys takes a moment.
    const auto line = child_->next_line(std::chrono::seconds(30));
    if (!line) return;
    const auto info = nlohmann::json::parse(*line, nullptr, false);
    if (!info.is_object()) return;
    origin_ = "https://127.0.0.1:" + std::to_string(info.value("port", 0));
    http_origin_ = "http://127.0.0.1:" + std::to_string(info.value("http_port", 0));
    ca_file_ = info.value("ca", "");
  }

  bool started() const { return !ca_file_.empty(); }
  // "https://127.0.0.1:PORT" and "http://127.0.0.1:PORT", without a trailing slash.
  const std::string& origin() const { return origin_; }
  const std::string& http_origin() const { return http_origin_; }
  // The CA certificate (PEM) that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string origin_, http_origin_, ca_file_;
};

// What a suite serves: a folder for the files behind its routes and the server once started, with
// requests to this machine kept away from any proxy the environment names. Made in SetUpTestSuite.
class HttpsSite {
 public:
  explicit HttpsSite(const std::string& name) : files_(name) {
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
  }

  // Writes `bytes` to `name` in the site's folder; the file's path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path file = files_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
  void serve(const std::vector<std::string>& routes) { server_.emplace(routes); }
  // Ends the server; the folder stays.
  void stop() { server_.reset(); }

  bool started() const { return server_ && server_->started(); }
  const std::string& origin() const { return server_->origin(); }
  const std::string& http_origin() const { return server_->http_origin(); }
  const std::string& ca_file() const { return server_->ca_file(); }
  const std::filesystem::path& dir() const { return files_.path(); }
  EnvGuard& env() { return env_; }

 private:
  EnvGuard env_;
  TempDir files_;
  std::optional<HttpsServer> server_;
};

// `size` bytes of noise, the same for the same seed: a body no compression or chunking lines up with.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace korvo::test
