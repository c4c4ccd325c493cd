// What each VerifyStatus signal means for a verification, by its sender and result.
#include "platform/decisions/fprintd.h"

#include <gtest/gtest.h>

namespace korvo::platform {
namespace {

// Only a signal whose sender equals the known owner changes the verification. A match from that
// owner is matched, and a no-match is no_match whether or not it ends the run. A retry that leaves
// the reader waiting is ignored, while one that ends the run, a disconnect or an error is failed.
TEST(Fprintd, VerifyStatusStep) {
  // In these cases a sender equal to this owner string is the only one accepted; another unique
  // name and the well-known service name are both ignored.
  constexpr const char* owner = ":1.7";
  struct Case {
    const char* name;
    const char* sender;
    const char* owner;
    const char* result;
    // Whether the signal reports the verification as finished; the two no-match rows show it does
    // not change that outcome.
    bool done;
    VerifyStep want;
  } cases[] = {
      {"a match from the owner", owner, owner, "verify-match", true, VerifyStep::matched},
      {"a match from another connection", ":1.9", owner, "verify-match", true, VerifyStep::ignore},
      {"a match sent under the well-known name", "net.reactivated.Fprint", owner, "verify-match", true,
       VerifyStep::ignore},
      {"a match while no owner is known", owner, "", "verify-match", true, VerifyStep::ignore},
      {"no match, verification over", owner, owner, "verify-no-match", true, VerifyStep::no_match},
      {"no match, the reader keeps waiting", owner, owner, "verify-no-match", false, VerifyStep::no_match},
      {"no match from another connection", ":1.9", owner, "verify-no-match", true, VerifyStep::ignore},
      {"a scan to repeat", owner, owner, "verify-retry-scan", false, VerifyStep::ignore},
      {"a scan to repeat, verification over", owner, owner, "verify-swipe-too-short", true, VerifyStep::failed},
      {"reader unplugged", owner, owner, "verify-disconnected", false, VerifyStep::failed},
      {"reader error", owner, owner, "verify-unknown-error", true, VerifyStep::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_status_step(c.sender, c.owner, c.result, c.done), c.want);
  }
}

}  // namespace
}  // namespace korvo::platform
