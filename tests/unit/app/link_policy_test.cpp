/*
 * Tests the link policy for a Studio on port 4317. It checks which URLs stay in the app, open
 * outside or are blocked, which host texts count as this machine, and which Studio URLs are
 * rewritten to 127.0.0.1.
 */
#include "app/link_policy.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(LinkPolicy, ClassifyUrl) {
  using U = UrlClass;
  struct Case { const char* url; U want; } cases[] = {
      {"about:blank", U::in_app},
      {"about:blank#x", U::blocked},
      {"korvo://localhost/index.html?retry=1", U::in_app},
      {"http://LOCALHOST.:4317/", U::in_app},
      {"http://127.0.0.1:4317/tasks/7", U::in_app},
      {"http://[::1]:4317/", U::in_app},
      {"http://127.0.0.1/", U::blocked},
      {"http://127.0.0.1:4318/", U::blocked},
      {"https://127.0.0.1:4317/", U::blocked},
      {"http://127.0.0.1:4317/Starter/Checkout/plan", U::external},
      {"http://127.0.0.1:4317/CHECKOUT/x", U::external},
      {"http://127.0.0.1:4317/checkout", U::in_app},
      {"mailto:team@example.com", U::external},
      {"file:///etc/passwd", U::blocked},
      {"ftp://example.com/", U::blocked},
      {"data:text/html,hi", U::blocked},
      {"javascript:alert(1)", U::blocked},
      {"https://example.com/", U::external},
      {"http://example.com:8080/x", U::external},
      {"not a url", U::blocked},
      // This machine under names other than the Studio's stays out of the browser as well as the shell.
      {"http://127.0.0.2:4317/", U::blocked},
      {"http://127.1.2.3/", U::blocked},
      {"http://0.0.0.0:4317/", U::blocked},
      {"http://0/", U::blocked},
      {"http://2130706433:4317/", U::in_app},  // 127.0.0.1 written as one number
      {"http://0x7f000002/", U::blocked},
      {"http://[::ffff:127.0.0.1]:4317/", U::blocked},
      {"http://[::ffff:7f00:1]/", U::blocked},
      {"http://[::ffff:7fff:ffff]/", U::blocked},
      {"http://[::ffff:0.0.0.0]:4317/", U::blocked},
      {"http://[::]:4317/", U::blocked},
      {"http://[0:0:0:0:0:0:0:1]:4317/", U::in_app},
      {"http://studio.localhost:4317/", U::blocked},
      {"https://localhost/", U::blocked},
      {"http://[::ffff:8.8.8.8]/", U::external},
      {"http://127.example.com/", U::external},
      {"http://[2001:db8::1]/", U::external},
  };
  // 4317 is the Studio port here, so the same address on 4318 is blocked.
  for (const auto& c : cases) EXPECT_EQ(classify_url(c.url, 4317), c.want) << c.url;
}

TEST(LinkPolicy, LoopbackHosts) {
  struct Case { const char* host; bool loopback; } cases[] = {
      {"localhost", true},        {"a.b.localhost", true},     {"127.0.0.1", true},     {"127.255.255.254", true},
      {"0.0.0.0", true},          {"[::1]", true},             {"[::]", true},          {"[::ffff:7f00:1]", true},
      {"[::ffff:7fab:0]", true},  {"[::ffff:0:0]", true},      {"128.0.0.1", false},    {"10.0.0.1", false},
      {"[::ffff:808:808]", false}, {"[::2]", false},            {"localhost.com", false}, {"notlocalhost", false},
      {"[::ffff:7f00:1:2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(LinkPolicy, StudioAddressOnIpv4) {
  struct Case { const char* url; const char* want; } cases[] = {
      {"http://localhost:4317/tasks/7?x=1#top", "http://127.0.0.1:4317/tasks/7?x=1#top"},
      {"http://LOCALHOST.:4317/", "http://127.0.0.1:4317/"},
      {"http://[::1]:4317/panel", "http://127.0.0.1:4317/panel"},
      {"http://127.0.0.1:4317/", nullptr},        // already there
      {"http://localhost:4318/", nullptr},        // not the Studio
      {"http://localhost:4317/checkout/x", nullptr},  // goes outside, not into the shell
      {"https://example.com/", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = studio_address_on_ipv4(c.url, 4317);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.url;
    } else {
      EXPECT_FALSE(got) << c.url;
    }
  }
}

}  // namespace
}  // namespace korvo
