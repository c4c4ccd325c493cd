// The HTTPS client against a local server (support/https_server.py) with a test CA made at its start.
#include "platform/net/https_get.h"

#include <gtest/gtest.h>

#include "https_server.h"

namespace korvo::platform {
namespace {
using namespace std::chrono_literals;

// The fixture holds one server and one 300000-byte body for the whole suite, kept in static
// pointers that SetUpTestSuite creates and TearDownTestSuite deletes.
class HttpsGet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each route maps a path to a behaviour; /cut and /stall carry the figure 150000, and the
    // read-failure cases below check that no more than 150000 body bytes reached on_chunk.
    site_ = new test::HttpsSite("https-get");
    // The body is 300000 bytes so that it arrives in more than one chunk, which the first test
    // asserts.
    body_ = new std::string(test::random_bytes(300000, 7));
    const std::string file = site_->write("body", *body_);
    site_->serve({
        "/body=file:" + file,
        "/moved=redirect:{https}/body",
        "/to-http=redirect:{http}/body",
        "/loop=redirect:{https}/loop",
        "/missing=status:404",
        "/cut=cut:150000:" + file,
        "/stall=stall:150000:" + file,
    });
  }
  static void TearDownTestSuite() {
    delete site_;
    delete body_;
  }
  // An assertion failing in SetUp keeps the test body from running, so a server that did not start
  // fails each test here instead of producing misleading failures.
  void SetUp() override { ASSERT_TRUE(site_->started()); }

  // Records each handler call so a test can check the order and count of calls as well as the
  // bytes.
  struct Seen {
    std::vector<long> statuses;  // every on_status call
    std::vector<std::optional<std::uint64_t>> lengths;  // every on_length call
    std::size_t chunks = 0;
    bool chunk_before_status = false;
    std::string body;
  };
  // Wires all three handlers to `seen` by reference; the status and chunk handlers always return
  // true, so only https_get itself can end the transfer early.
  static std::expected<void, HttpsError> get(const std::string& url, Seen& seen, HttpsGetOptions options = trusted()) {
    HttpsHandlers h;
    h.on_length = [&](std::optional<std::uint64_t> n) { seen.lengths.push_back(n); };
    h.on_status = [&](long s) {
      seen.statuses.push_back(s);
      return true;
    };
    h.on_chunk = [&](std::span<const char> c) {
      // A chunk seen while no status has been recorded sets the flag, so the flag catches body
      // bytes delivered before on_status.
      if (seen.statuses.empty()) seen.chunk_before_status = true;
      ++seen.chunks;
      seen.body.append(c.data(), c.size());
      return true;
    };
    return https_get(url, h, options);
  }
  // A default HttpsGetOptions has no ca_file, which is what the untrusted-certificate case relies
  // on; this one adds the test CA.
  static HttpsGetOptions trusted() {
    HttpsGetOptions o;
    o.ca_file = site_->ca_file();
    return o;
  }

  static inline test::HttpsSite* site_ = nullptr;
  static inline std::string* body_ = nullptr;
};

// The final status once, before the body; the body whole and in order; a redirect to another HTTPS
// address is followed and its own status never reported.
TEST_F(HttpsGet, BodyArrivesInOrderAfterTheFinalStatus) {
  for (const char* path : {"/body", "/moved"}) {
    Seen seen;
    const auto got = get(site_->origin() + path, seen);
    ASSERT_TRUE(got) << path << ": " << got.error().detail;
    EXPECT_EQ(seen.statuses, std::vector<long>{200}) << path;
    // Exactly one on_length call, carrying the body's full size, is expected for the redirected
    // path too.
    EXPECT_EQ(seen.lengths, std::vector<std::optional<std::uint64_t>>{body_->size()}) << path;
    EXPECT_FALSE(seen.chunk_before_status) << path;
    EXPECT_GT(seen.chunks, 1u) << path;
    // EXPECT_TRUE on the comparison keeps a mismatch from printing both 300000-byte strings.
    EXPECT_TRUE(seen.body == *body_) << path;
  }
}

TEST_F(HttpsGet, FailuresByKind) {
  // Default options with no test CA, so the server's certificate cannot be verified.
  HttpsGetOptions untrusted;
  HttpsGetOptions stall_limit = trusted();
  // One second stands well short of the stall route's pause, so each limit ends the transfer only
  // after the first part of the body has arrived.
  stall_limit.low_speed_time = 1s;
  HttpsGetOptions exchange_limit = trusted();
  exchange_limit.total_time = 1s;
  struct Case {
    const char* name;
    std::string url;
    HttpsGetOptions options;
    HttpsFailure want;
    std::vector<long> statuses;
  } cases[] = {
      {"404", site_->origin() + "/missing", trusted(), HttpsFailure::status, {404}},
      // The server's certificate is signed by a CA the system store does not know.
      {"untrusted certificate", site_->origin() + "/body", untrusted, HttpsFailure::no_response, {}},
      {"plain HTTP address", site_->http_origin() + "/body", trusted(), HttpsFailure::no_response, {}},
      {"redirect to plain HTTP", site_->origin() + "/to-http", trusted(), HttpsFailure::no_response, {}},
      {"endless redirects", site_->origin() + "/loop", trusted(), HttpsFailure::no_response, {}},
      {"nobody listening", "https://127.0.0.1:9/body", trusted(), HttpsFailure::no_response, {}},
      {"connection closed mid-body", site_->origin() + "/cut", trusted(), HttpsFailure::read, {200}},
      {"server stalls mid-body", site_->origin() + "/stall", stall_limit, HttpsFailure::read, {200}},
      {"exchange past its time", site_->origin() + "/stall", exchange_limit, HttpsFailure::read, {200}},
  };
  for (const auto& c : cases) {
    Seen seen;
    const auto got = get(c.url, seen, c.options);
    // Each case must fail; ASSERT stops the loop at the first one that succeeds, since got.error()
    // would then be invalid.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().failure, c.want) << c.name << ": " << got.error().detail;
    EXPECT_EQ(seen.statuses, c.statuses) << c.name;
    // A 404 is reported once through on_status and again in the error, and no body bytes are
    // handed on.
    if (c.want == HttpsFailure::status) {
      EXPECT_EQ(got.error().status, 404) << c.name;
      EXPECT_EQ(seen.chunks, 0u) << c.name;
    }
    if (c.want == HttpsFailure::read) {
      EXPECT_LE(seen.body.size(), 150000u) << c.name;
    }
  }
}

TEST_F(HttpsGet, HandlersStopTheTransfer) {
  int chunks = 0;
  // Returning false from the status handler ends the transfer before any chunk; the comma
  // expression counts a chunk and then yields true.
  HttpsHandlers stop_at_status{[](long) { return false; }, [&](std::span<const char>) { return ++chunks, true; }};
  auto got = https_get(site_->origin() + "/body", stop_at_status, trusted());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, HttpsFailure::aborted);
  EXPECT_EQ(chunks, 0);

  // `chunks` is still 0 from the first transfer, so the expected 1 means refusing the first chunk
  // stopped every later one.
  HttpsHandlers stop_at_chunk{[](long) { return true; }, [&](std::span<const char>) { return ++chunks, false; }};
  got = https_get(site_->origin() + "/body", stop_at_chunk, trusted());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, HttpsFailure::aborted);
  EXPECT_EQ(chunks, 1);
}

}  // namespace
}  // namespace korvo::platform
