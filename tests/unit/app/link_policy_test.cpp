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
  };
  for (const auto& c : cases) EXPECT_EQ(classify_url(c.url, 4317), c.want) << c.url;
}

}  // namespace
}  // namespace korvo
