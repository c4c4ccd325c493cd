/*
 * Checks decide_handover_repair against a table of interrupted handovers, each given as whether
 * the new program came up and where the replaced folder now sits (nullopt when it is gone), and
 * the repair it must choose: nothing, put_back or clear.
 */
#include "update/handover.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(InterruptedHandover, RepairTable) {
  using P = HandoverPlace;
  using R = HandoverRepair;
  // One handover: a label shown on failure, whether the new program came up, where the replaced
  // folder was found, and the repair expected.
  struct Case {
    const char* what;
    bool up;
    std::optional<P> replaced_at;
    R want;
  } cases[] = {
      {"the replaced folder is gone", false, std::nullopt, R::nothing},
      {"the replaced folder is gone after the new one came up", true, std::nullopt, R::nothing},
      {"killed while waiting: the old folder waits as .old", false, P::previous, R::put_back},
      {"killed mid-swap: the old folder under the third name", false, P::swap_aside, R::put_back},
      {"killed before the waiting name was given", false, P::staged, R::put_back},
      {"the old folder is in place: only leftovers beside it", false, P::folder, R::clear},
      {"the new one came up: the old folder goes", true, P::previous, R::clear},
      {"the new one came up, the old folder under the third name", true, P::swap_aside, R::clear},
      {"the new one came up but the old folder is in place", true, P::folder, R::nothing},
  };
  // Streaming the label names the failing case, since every case runs in this one loop.
  for (const Case& c : cases) EXPECT_EQ(decide_handover_repair(c.up, c.replaced_at), c.want) << c.what;
}

}  // namespace
}  // namespace korvo
