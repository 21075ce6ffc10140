#include "terminal/screen.h"

#include <png.h>

#include <gtest/gtest.h>

#include <vector>

namespace corvel::terminal {
namespace {

struct decodedPNG {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t At(int x, int y) const {
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }
};

decodedPNG Decode(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  decodedPNG out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

TEST(TerminalColor, MapsPaletteCubeGreyAndDefaults) {
  using K = TermColor::Kind;
  struct Case {
    TermColor c;
    bool background;
    std::uint32_t want;
  } cases[] = {
      {{K::Index, 1}, false, 0xE15F5F},       {{K::Index, 15}, true, 0xF5F5F5},
      {{K::Index, 16}, false, 0x000000},      {{K::Index, 231}, false, 0xFFFFFF},
      {{K::Index, 17}, false, 0x00005F},      {{K::Index, 232}, false, 0x080808},
      {{K::Index, 255}, false, 0xEEEEEE},     {{K::RGB, 0x123456}, true, 0x123456},
      {{K::DefaultForeground, 0}, true, 0xD2D2D2}, {{K::DefaultBackground, 0}, true, 0x1E1E1E},
      {{K::DefaultBackground, 0}, false, 0xD2D2D2}, {{K::DefaultCursor, 0}, false, 0xD2D2D2},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalColor(c.c, c.background), c.want) << c.c.value;
}

TEST(Screen, DrawsCellsColoursAndCursor) {
  std::string replies;
  Screen s(100, 30, [&](std::string_view r) { replies += r; });
  s.Write("\x1b[41mX\x1b[0m \xE4\xB8\xAD|\r\n\x1b[6n");  // red X, a wide character, a cursor query
  EXPECT_EQ(replies, "\x1b[2;1R");
  EXPECT_EQ(s.Text().substr(0, 6), "X \xE4\xB8\xAD|");
  EXPECT_EQ(s.Cell(3, 0).ch, 0u);  // the wide character's second cell
  EXPECT_EQ(s.Cell(0, 0).bg.kind, TermColor::Kind::Index);

  auto png = Decode(s.Capture());
  ASSERT_EQ(png.width, 700);
  ASSERT_EQ(png.height, 420);
  EXPECT_EQ(png.At(0, 0), 0xE15F5Fu);   // red background of X
  EXPECT_EQ(png.At(10, 3), 0x1E1E1Eu);  // the blank cell
  bool ink = false;                     // X is drawn in the default foreground
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 7; ++x) ink |= png.At(x, y) == 0xD2D2D2u;
  EXPECT_TRUE(ink);
  // The cursor bar on row 1, column 0.
  EXPECT_EQ(png.At(3, 14 + 12), 0xD2D2D2u);
  EXPECT_EQ(png.At(3, 14 + 11), 0x1E1E1Eu);

  s.Write("\x1b[?25l");  // hidden cursor
  png = Decode(s.Capture());
  EXPECT_EQ(png.At(3, 14 + 12), 0x1E1E1Eu);

  s.Resize(400, 150);
  png = Decode(s.Capture());
  EXPECT_EQ(png.width, 2800);
  EXPECT_EQ(png.height, 2100);
}

}  // namespace
}  // namespace corvel::terminal
