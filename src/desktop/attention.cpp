/*
 * Builds the tray's text and the 32-by-32 pictures for the tray and the taskbar, and stores the
 * page's counts. Each picture is drawn pixel by pixel. A pixel's coverage of a disc, with a
 * one-pixel ramp at the edge, gives its alpha. A radial gradient over a three-colour palette gives
 * its colour. The badge paints its red disc first and then stamps the count over it with a small
 * bitmap font, scaled up to fill the disc.
 */
#include "desktop/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>

#include "shell/product.h"

namespace korvo {

std::string tray_tooltip(std::uint32_t working, std::uint32_t asking, bool recording) {
  const std::string name(product_name);
  if (recording) return name + ": recording a meeting";
  std::string text = name;
  // A zero count is left out, so 0 working and 1 asking give the product name followed by " · 1
  // asking".
  for (const auto& [count, word] : {std::pair{working, "working"}, std::pair{asking, "asking"}}) {
    if (count != 0) text += " \u00b7 " + std::to_string(count) + " " + word;
  }
  return text;
}

std::optional<std::string> tray_title(bool recording) {
  if (recording) return "Recording";
  return std::nullopt;
}

namespace {

constexpr int picture_size = 32;

struct Rgb {
  double r = 0, g = 0, b = 0;
};
using Palette = std::array<Rgb, 3>;
constexpr Palette disc_palette = {{{74, 163, 255}, {0, 113, 227}, {0, 71, 154}}};
constexpr Palette dot_palette = {{{255, 210, 122}, {245, 166, 35}, {176, 111, 0}}};

double distance(double x0, double y0, double x1, double y1) {
  const double dx = x0 - x1, dy = y0 - y1;
  return std::sqrt(dx * dx + dy * dy);
}

Rgb lerp(const Rgb& p, const Rgb& q, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t};
}

// A radial gradient centred a little below the middle, with a white highlight towards the upper left.
Rgb gradient(const Palette& c, double u, double v) {
  // r is 0 at the gradient centre and 1 half the unit square away. Up to 0.55 it runs from the
  // first colour to the second, and beyond that from the second to the third. The clamp in lerp
  // holds the third colour past r = 1.
  const double r = 2 * distance(u, v, 0.5, 0.55);
  const Rgb base = r < 0.55 ? lerp(c[0], c[1], r / 0.55) : lerp(c[1], c[2], (r - 0.55) / 0.45);
  // h is 0.9 at (0.34, 0.28) and falls linearly to 0 at a distance of 0.15. It is the share of
  // white mixed into the base colour.
  const double h = std::clamp((1 - 2 * distance(u, v, 0.34, 0.28) / 0.3) * 0.9, 0.0, 0.9);
  return {base.r + (255 - base.r) * h, base.g + (255 - base.g) * h, base.b + (255 - base.b) * h};
}

// Rounds half away from zero, then keeps it within a byte.
std::uint8_t to_byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0)); }

fw::RgbaImage blank_picture() {
  fw::RgbaImage image;
  image.width = image.height = picture_size;
  // 32 × 32 × 4 = 4096 zero bytes: a picture that is transparent everywhere.
  image.rgba.assign(static_cast<std::size_t>(picture_size) * picture_size * 4, 0);
  return image;
}

void put_pixel(fw::RgbaImage& image, int x, int y, const Rgb& colour, double alpha) {
  // Rows follow one another, four bytes per pixel; callers keep x and y within 0 to 31.
  std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  p[0] = to_byte(colour.r), p[1] = to_byte(colour.g), p[2] = to_byte(colour.b), p[3] = to_byte(alpha * 255);
}

// The badge font: 3 by 5 glyphs for "+" to "9", one row mask each, the highest bit leftmost. Only
// "+" and the digits have marks.
constexpr char font_first = '+';
constexpr std::array<std::array<std::uint8_t, 5>, 15> font = {{
    {0b000, 0b010, 0b111, 0b010, 0b000},  // +
    {}, {}, {}, {},                       // , - . /
    {0b111, 0b101, 0b101, 0b101, 0b111},  // 0
    {0b010, 0b110, 0b010, 0b010, 0b111},  // 1
    {0b111, 0b001, 0b111, 0b100, 0b111},  // 2
    {0b111, 0b001, 0b111, 0b001, 0b111},  // 3
    {0b101, 0b101, 0b111, 0b001, 0b001},  // 4
    {0b111, 0b100, 0b111, 0b001, 0b111},  // 5
    {0b111, 0b100, 0b111, 0b101, 0b111},  // 6
    {0b111, 0b001, 0b010, 0b010, 0b010},  // 7
    {0b111, 0b101, 0b111, 0b101, 0b111},  // 8
    {0b111, 0b101, 0b111, 0b001, 0b111},  // 9
}};

std::array<std::uint8_t, 5> glyph(char c) {
  // '+' is 43 in ASCII, so the 15 rows cover 43 to 57, that is '+' to '9'. Any other character
  // gets an empty glyph.
  if (c < font_first || c >= font_first + static_cast<int>(font.size())) return {};
  return font[static_cast<std::size_t>(c - font_first)];
}

}  // namespace

fw::RgbaImage render_tray_icon(bool attention) {
  fw::RgbaImage image = blank_picture();
  for (int y = 0; y < picture_size; ++y) {
    for (int x = 0; x < picture_size; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Coverage of a disc of radius 15 centred on (16, 16), measured at the pixel centre. Alpha
      // is 1 within 14.5, 0 beyond 15.5, and linear in between; a distance of 15 gives 0.5.
      double a = std::clamp(15 - distance(px, py, 16, 16) + 0.5, 0.0, 1.0);
      Rgb colour;
      // Pixel positions 1 to 31 map to 0 to 1, so the gradient spans the disc.
      if (a > 0) colour = gradient(disc_palette, (px - 1) / 30, (py - 1) / 30);
      if (attention) {
        // The dot has radius 7.68 around (23.68, 23.68). The clear ring reaches 9.92, leaving a
        // gap 2.24 wide.
        const double d = distance(px, py, 23.68, 23.68);
        const double dot = std::clamp(7.68 - d + 0.5, 0.0, 1.0);
        const double ring = std::clamp(9.92 - d + 0.5, 0.0, 1.0);
        a *= 1 - ring;  // a transparent gap round the dot
        if (dot > 0) {
          const Rgb dc = gradient(dot_palette, (px - 16) / 15.36, (py - 16) / 15.36);
          // The dot is laid over the disc: `covered` is the combined alpha. The colour is the
          // alpha-weighted mix divided back to straight alpha. The floor on the divisor avoids
          // dividing by zero where both are transparent.
          const double covered = dot + a * (1 - dot);
          const double under = a * (1 - dot), divisor = std::max(covered, 0.000001);
          colour = {(colour.r * under + dc.r * dot) / divisor, (colour.g * under + dc.g * dot) / divisor,
                    (colour.b * under + dc.b * dot) / divisor};
          a = covered;
        }
      }
      put_pixel(image, x, y, colour, a);
    }
  }
  return image;
}

fw::RgbaImage render_badge(std::uint32_t asking) {
  fw::RgbaImage image = blank_picture();
  const Rgb red{215, 0, 21}, white{255, 255, 255};
  for (int y = 0; y < picture_size; ++y) {
    for (int x = 0; x < picture_size; ++x) {
      put_pixel(image, x, y, red, std::clamp(15.5 - distance(x + 0.5, y + 0.5, 16, 16) + 0.5, 0.0, 1.0));
    }
  }
  // Counts from 10 upwards show "9+". A count of 0 would draw "0", but the redraw clears the badge
  // instead of calling this.
  const std::string text = asking >= 10 ? "9+" : std::to_string(asking);
  const int n = static_cast<int>(text.size());
  const int s = n == 1 ? 4 : 3;
  // With one digit at scale 4, the glyph is 12 by 20, so x0 = (32 − 12) / 2 = 10 and y0 = 6. With
  // two at scale 3, the width is 3 × 7 = 21, so x0 = 5 by integer division. Glyphs sit 12 pixels
  // apart.
  const int x0 = (picture_size - s * (4 * n - 1)) / 2, y0 = (picture_size - 5 * s) / 2;
  for (int k = 0; k < n; ++k) {
    const auto rows = glyph(text[static_cast<std::size_t>(k)]);
    const int start = x0 + 4 * s * k;
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 3; ++c) {
        // 0b100 is the leftmost column, so column c tests bit 2 − c.
        if (!(rows[static_cast<std::size_t>(r)] & (0b100 >> c))) continue;
        for (int dy = 0; dy < s; ++dy) {
          for (int dx = 0; dx < s; ++dx) put_pixel(image, start + s * c + dx, y0 + s * r + dy, white, 1);
        }
      }
    }
  }
  return image;
}

void store_tray_counts(AttentionState& state, std::uint32_t working, std::uint32_t asking) {
  std::lock_guard g(state.lock);
  // A count above 999 is stored as 999.
  state.working = std::min(working, attention_count_cap);
  state.asking = std::min(asking, attention_count_cap);
}

}  // namespace korvo
