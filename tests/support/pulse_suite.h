// A test suite whose tests share one private sound server, started before the first test and ended after
// the last; each test fails at once, with the server's log, when it did not come up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "child_process.h"
#include "pulse_server.h"
#include "temp_dir.h"

namespace korvo::test {

class PulseServerSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>("pulse");
    server_ = PulseServer::start(folder_->path());
  }
  static void TearDownTestSuite() {
    server_.reset();
    folder_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << "the private sound server did not start:\n"
                         << output_of("cat " + (folder_->path() / "pulseaudio.log").string());
  }

  static inline std::unique_ptr<TempDir> folder_;
  static inline std::optional<PulseServer> server_;
};

}  // namespace korvo::test
