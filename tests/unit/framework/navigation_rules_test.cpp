#include "framework/navigation_rules.h"

#include <gtest/gtest.h>

namespace korvo::fw {
namespace {

TEST(NavigationRules, AllowList) {
  const NavigationAllowList list{{"app://localhost", "http://127.0.0.1:4317"}, {"/starter/checkout/", "/checkout/"}};
  struct Case { const char* address; bool allowed; } cases[] = {
      {"about:blank", true},
      {"about:blank#x", false},
      {"about:srcdoc", false},
      {"app://localhost/index.html?retry=1", true},
      {"http://127.0.0.1:4317/", true},
      {"http://127.0.0.1:4317/tasks/7?x=1#y", true},
      {"http://127.0.0.1:4317/Checkout/plan", false},  // goes to the hook, which opens it outside
      {"http://127.0.0.1:4317/checkout", true},
      {"http://127.0.0.1:4318/", false},
      {"http://localhost:4317/", false},  // the hook loads it on 127.0.0.1
      {"https://127.0.0.1:4317/", false},
      {"http://127.0.0.1:4317@evil.test/", false},
      {"https://example.com/", false},
      {"mailto:a@example.com", false},
      {"data:text/html,hi", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(list, c.address), c.allowed) << c.address;
  EXPECT_FALSE(navigation_allowed({}, "http://127.0.0.1:4317/")) << "an empty list lets nothing through";
}

TEST(NavigationRules, StoppedAddressesCarryTheirAddressAndToken) {
  const char* addresses[] = {"https://example.com/a?b=c&d=%20e#f", "mailto:x@example.com", "http://[::1]:4317/", ""};
  for (const char* a : addresses) {
    const std::string stopped = stopped_address("tok-1", a);
    EXPECT_TRUE(stopped.starts_with("page-guard-stopped:?t=tok-1&u=")) << stopped;
    EXPECT_EQ(stopped.find_first_of(" #", 0), std::string::npos) << "the address is escaped: " << stopped;
    EXPECT_EQ(address_of_stopped(stopped, "tok-1"), std::optional<std::string>(a)) << a;
    EXPECT_EQ(address_of_stopped(stopped, "tok-2"), std::nullopt) << "another token";
    EXPECT_EQ(address_of_stopped(stopped, ""), std::nullopt) << "no token";
  }
  EXPECT_EQ(address_of_stopped("https://example.com/", "tok-1"), std::nullopt);
  EXPECT_EQ(address_of_stopped("page-guard-stopped:?t=tok-1&u=%4", "tok-1"), std::nullopt) << "a cut escape";
}

}  // namespace
}  // namespace korvo::fw
