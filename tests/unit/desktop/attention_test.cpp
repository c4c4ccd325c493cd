/*
 * Tests what the tray shows for attention: the tooltip and title text from the working and asking
 * counts and the recording flag, the 32 by 32 tray icon with and without its attention dot, the
 * red count badge, and the capping of stored counts. Pixel checks read RGBA bytes straight from
 * the rendered image through the pixel helper. The badge test recomputes every text pixel from its
 * own copy of the glyph font, so a change to the font, its scale or its placement must be made in
 * both places.
 */
#include "desktop/attention.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace korvo {
namespace {

// Holding the pixel as four ints lets rows be written as brace lists and compared directly.
struct Rgba {
  int r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Lets gtest print a mismatched pixel as (r, g, b, a) instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Rgba& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Rgba pixel(const fw::RgbaImage& image, int x, int y) {
  // Rows run top to bottom with four bytes per pixel, so pixel (x, y) starts at byte (y * width +
  // x) * 4. For example, (5, 2) in a 32-wide image starts at 276. y is widened before the
  // multiply.
  const std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr Rgba transparent{0, 0, 0, 0};
// This is the opaque fill the badge disc must have wherever no text is drawn.
constexpr Rgba badge_red{215, 0, 21, 255};
constexpr Rgba white{255, 255, 255, 255};

TEST(Attention, TooltipAndTitle) {
  struct Case {
    // Recording overrides the counts in the tooltip and is the only input that sets a title. A
    // zero count is left out of the tooltip.
    std::uint32_t working, asking;
    bool recording;
    std::string tooltip;
    std::optional<std::string> title;
  } cases[] = {
      {0, 0, false, "Korvo", std::nullopt},
      {2, 1, false, "Korvo \u00b7 2 working \u00b7 1 asking", std::nullopt},
      {0, 3, false, "Korvo \u00b7 3 asking", std::nullopt},
      {5, 0, false, "Korvo \u00b7 5 working", std::nullopt},
      {0, 999, false, "Korvo \u00b7 999 asking", std::nullopt},
      {2, 1, true, "Korvo: recording a meeting", "Recording"},
      {0, 0, true, "Korvo: recording a meeting", "Recording"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_tooltip(c.working, c.asking, c.recording), c.tooltip) << c.working << "/" << c.asking;
    EXPECT_EQ(tray_title(c.recording), c.title) << c.recording;
  }
  // The separator is a middle dot between blanks, in UTF-8.
  EXPECT_EQ(tray_tooltip(1, 0, false), "Korvo \xC2\xB7 1 working");
}

// The two renders differ only around the dot. At the centre the attention image has alpha 187
// instead of 255, and in the gap round the dot alpha falls to 0.
TEST(Attention, TrayIconPixels) {
  // Worked out apart from the program, from the disc, ring and dot formulas at the pixel centres.
  struct Case {
    const char* what;
    int x, y;
    Rgba plain, attention;
  } cases[] = {
      {"corner outside the disc", 0, 0, transparent, transparent},
      {"centre; the ring's soft edge crosses it", 16, 16, {64, 156, 251, 255}, {64, 156, 251, 187}},
      {"highlight towards the upper left", 10, 8, {171, 204, 238, 255}, {171, 204, 238, 255}},
      {"disc edge, anti-aliased", 5, 5, {0, 71, 154, 166}, {0, 71, 154, 166}},
      {"gap round the dot", 17, 17, {61, 154, 250, 255}, {61, 154, 250, 0}},
      {"dot centre", 23, 23, {0, 105, 212, 255}, {253, 200, 102, 255}},
      {"dot past the disc's edge", 28, 28, transparent, {204, 133, 14, 255}},
      {"dot edge, anti-aliased", 29, 28, transparent, {188, 120, 6, 159}},
      {"dot edge over the disc", 24, 16, {0, 111, 224, 255}, {176, 111, 0, 243}},
      {"beyond the dot", 30, 30, transparent, transparent},
  };
  // Both images are rendered once and shared by all rows.
  const fw::RgbaImage plain = render_tray_icon(false), attention = render_tray_icon(true);
  for (const fw::RgbaImage* image : {&plain, &attention}) {
    ASSERT_EQ(image->width, 32);
    ASSERT_EQ(image->height, 32);
    ASSERT_EQ(image->rgba.size(), 32u * 32u * 4u);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(pixel(plain, c.x, c.y), c.plain) << c.what << " (" << c.x << ", " << c.y << "), plain";
    EXPECT_EQ(pixel(attention, c.x, c.y), c.attention) << c.what << " (" << c.x << ", " << c.y << "), attention";
  }
}

using Glyph = std::array<const char*, 5>;
// The badge font's marks as the rows read: '1' paints a block.
Glyph glyph_of(char c) {
  // Any character without a case, such as a blank, falls through to an empty glyph.
  switch (c) {
    case '+': return {"000", "010", "111", "010", "000"};
    case '1': return {"010", "110", "010", "010", "111"};
    case '2': return {"111", "001", "111", "100", "111"};
    case '3': return {"111", "001", "111", "001", "111"};
    case '4': return {"101", "101", "111", "001", "001"};
    case '5': return {"111", "100", "111", "001", "111"};
    case '6': return {"111", "100", "111", "101", "111"};
    case '7': return {"111", "001", "010", "010", "010"};
    case '8': return {"111", "101", "111", "101", "111"};
    case '9': return {"111", "101", "111", "001", "111"};
  }
  return {"000", "000", "000", "000", "000"};
}

// What the badge must hold at (x, y) inside the disc when `text` is drawn at scale `s` from (x0, y0).
Rgba badge_text_pixel(const std::string& text, int s, int x0, int y0, int x, int y) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Each character starts 4*s pixels after the previous one: three painted cells and one blank.
    // With s = 3 and x0 = 5, the '+' of 9+ starts at x = 17.
    const int left = x0 + 4 * s * static_cast<int>(k);
    // Integer division truncates toward zero, so a pixel just left of or above a glyph would land
    // in cell 0. The next line's x < left and y < y0 checks exclude those pixels before the cell
    // is used.
    const int column = (x - left) / s, row = (y - y0) / s;
    if (x < left || y < y0 || column > 2 || row > 4) continue;
    if (glyph_of(text[k])[static_cast<std::size_t>(row)][column] == '1') return white;
  }
  // Any pixel off a painted cell must be the plain disc fill.
  return badge_red;
}

TEST(Attention, BadgeText) {
  struct Case {
    std::uint32_t asking;
    std::string shown;
    // One digit at scale 4 from (10, 6) covers x 10 to 21 and y 6 to 25. The 9+ shown for ten or
    // more asking, at scale 3 from (5, 8), covers x 5 to 25 and y 8 to 22.
    int scale, x0, y0;
  } cases[] = {
      {1, "1", 4, 10, 6}, {2, "2", 4, 10, 6}, {3, "3", 4, 10, 6}, {4, "4", 4, 10, 6}, {5, "5", 4, 10, 6},
      {6, "6", 4, 10, 6}, {7, "7", 4, 10, 6}, {8, "8", 4, 10, 6}, {9, "9", 4, 10, 6},
      {10, "9+", 3, 5, 8}, {999, "9+", 3, 5, 8}, {1000, "9+", 3, 5, 8},
  };
  for (const Case& c : cases) {
    const fw::RgbaImage badge = render_badge(c.asking);
    ASSERT_EQ(badge.width, 32);
    ASSERT_EQ(badge.height, 32);
    ASSERT_EQ(badge.rgba.size(), 32u * 32u * 4u);
    int white_pixels = 0;
    // Every pixel whose centre lies within 14.5 of the middle is inside the opaque part of the disc,
    // and so is the whole text.
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Distances are measured from the pixel centre, so pixel (0, 0) sits at (-15.5, -15.5)
        // from the middle.
        const double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
        if (dx * dx + dy * dy > 14.5 * 14.5) continue;
        const Rgba want = badge_text_pixel(c.shown, c.scale, c.x0, c.y0, x, y);
        // Counting white pixels catches a glyph lookup that never paints, which would otherwise
        // pass as an all-red disc.
        white_pixels += want == white;
        // ASSERT stops at the first wrong pixel, so a broken render gives one message instead of
        // hundreds.
        ASSERT_EQ(pixel(badge, x, y), want) << c.asking << " at (" << x << ", " << y << ")";
      }
    }
    EXPECT_GT(white_pixels, 0) << c.asking;
  }
}

TEST(Attention, BadgeDiscEdge) {
  struct Case {
    int x, y;
    Rgba want;
  } cases[] = {
      {0, 0, {215, 0, 21, 0}},    {31, 31, {215, 0, 21, 0}},  {27, 27, {215, 0, 21, 0}},
      {0, 16, {215, 0, 21, 125}}, {16, 0, {215, 0, 21, 125}}, {31, 16, {215, 0, 21, 125}},
      {4, 5, {215, 0, 21, 109}},  {1, 16, badge_red},         {5, 5, badge_red},
  };
  // With a single digit the text fills x 10 to 21 and y 6 to 25. Every point here lies outside
  // that box, so only the disc's edge shapes it: the colour stays red and only alpha changes.
  const fw::RgbaImage badge = render_badge(3);
  for (const Case& c : cases) EXPECT_EQ(pixel(badge, c.x, c.y), c.want) << "(" << c.x << ", " << c.y << ")";
}

TEST(Attention, StoredCountsAreCapped) {
  struct Case {
    // Each count is capped at 999 on its own, even the largest uint32 value.
    std::uint32_t working, asking, stored_working, stored_asking;
  } cases[] = {
      {0, 0, 0, 0}, {2, 1, 2, 1}, {999, 999, 999, 999}, {1000, 1000, 999, 999}, {4294967295u, 7, 999, 7},
  };
  for (const Case& c : cases) {
    AttentionState state;
    state.recording = true;
    store_tray_counts(state, c.working, c.asking);
    EXPECT_EQ(state.working, c.stored_working) << c.working;
    EXPECT_EQ(state.asking, c.stored_asking) << c.asking;
    EXPECT_TRUE(state.recording) << "the page's counts leave the recording alone";
  }
}

}  // namespace
}  // namespace korvo
