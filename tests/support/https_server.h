// The local HTTPS server of https_server.py, run beside a test: its own test CA, a plain HTTP listener
// beside it, and the routes the test names ("/path=file:F", "/path=status:404", "/path=cut:N:F",
// "/path=stall:N:F", "/path=redirect:{http}/other"; see the script).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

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

}  // namespace korvo::test
