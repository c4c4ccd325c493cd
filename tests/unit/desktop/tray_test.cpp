#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <set>

namespace korvo {
namespace {

// The menu the framework shows is made from the rows: same order, and only the login entry ticks.
TEST(Tray, MenuFromRows) {
  for (const bool login_present : {false, true}) {
    const auto menu = tray_menu(login_present);
    const auto& rows = tray_menu_rows();
    ASSERT_EQ(menu.size(), rows.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      EXPECT_EQ(menu[i].id, rows[i].id);
      EXPECT_EQ(menu[i].text, rows[i].text);
      EXPECT_EQ(menu[i].kind, rows[i].kind);
      EXPECT_TRUE(menu[i].enabled) << menu[i].id;
      EXPECT_EQ(menu[i].checked, login_present && menu[i].id == login_item_id) << menu[i].id;
    }
  }
}

// A chosen entry is found by its id: every entry but the separator has one of its own and an action.
TEST(Tray, EveryEntryReachable) {
  std::set<std::string_view> ids;
  for (const TrayMenuRow& row : tray_menu_rows()) {
    if (row.kind == fw::TrayMenuKind::separator) {
      EXPECT_EQ(row.action, nullptr);
      continue;
    }
    EXPECT_NE(row.action, nullptr) << row.id;
    EXPECT_TRUE(ids.insert(row.id).second) << "id used twice: " << row.id;
  }
}

}  // namespace
}  // namespace korvo
