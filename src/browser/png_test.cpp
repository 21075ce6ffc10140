// PNG decoding: the pixels match libpng's reading of the same file, for
// the frames the browser sends (every row filter, one or several data
// chunks) and for every other kind of PNG, which libpng reads itself.
#include <png.h>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/tab.h"

namespace corvel::browser {
namespace {

// libpng's own reading into 8-bit RGBA: what every decode must give.
std::optional<std::vector<std::uint8_t>> libpngRGBA(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct Encoding {
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  int filters = PNG_ALL_FILTERS;
  int interlace = PNG_INTERLACE_NONE;
  std::size_t chunkSize = 1 << 16;  // the largest data chunk libpng writes
  bool gamma = false;               // a gAMA chunk of 1/1.8
  bool transparentColor = false;    // a tRNS chunk naming one RGB colour
};

void appendBytes(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// A width x height picture with smooth gradients, hard edges and noise, so
// that libpng's filter choice varies from row to row.
std::string encode(const Encoding& e, int width = 67, int height = 41) {
  const int channels = e.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                       : e.colorType == PNG_COLOR_TYPE_RGB     ? 3
                                                               : 1;
  const int bytesPerSample = e.bitDepth / 8;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels * bytesPerSample);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels * bytesPerSample; ++c) {
        noise = noise * 1103515245 + 12345;
        const int v = (x * 5 + y * 3 * (c + 1)) % 256;
        const bool edge = (x / 9 + y / 7) % 3 == 0;
        std::uint8_t value = static_cast<std::uint8_t>(edge ? (noise >> 16) : v);
        if (e.colorType == PNG_COLOR_TYPE_PALETTE) value %= 4;
        pixels[(static_cast<std::size_t>(y) * width + x) * channels * bytesPerSample + c] = value;
      }
    }
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_compression_buffer_size(png, e.chunkSize);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), e.bitDepth, e.colorType,
               e.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, e.filters);
  png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
  if (e.colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
  if (e.gamma) png_set_gAMA(png, info, 1 / 1.8);
  png_color_16 key{0, 0, 0, 0, 0};
  if (e.transparentColor) {
    // The colour of the top-left pixel, which the noise repeats nowhere.
    key.red = pixels[0];
    key.green = pixels[1];
    key.blue = pixels[2];
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  if (e.bitDepth == 16) png_set_swap(png);  // the fixture's samples are little-endian
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * width * channels * bytesPerSample);
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(DecodePNGTest, MatchesLibpngOnEveryKindOfPNG) {
  struct Case {
    const char* name;
    Encoding encoding;
  };
  const Case cases[] = {
      // What the browser sends: RGB or RGBA, each filter alone and mixed.
      {"rgb, mixed filters", {}},
      {"rgb, none", {.filters = PNG_FILTER_NONE}},
      {"rgb, sub", {.filters = PNG_FILTER_SUB}},
      {"rgb, up", {.filters = PNG_FILTER_UP}},
      {"rgb, average", {.filters = PNG_FILTER_AVG}},
      {"rgb, paeth", {.filters = PNG_FILTER_PAETH}},
      {"rgba, mixed filters", {.colorType = PNG_COLOR_TYPE_RGB_ALPHA}},
      {"rgba, average", {.colorType = PNG_COLOR_TYPE_RGB_ALPHA, .filters = PNG_FILTER_AVG}},
      {"rgba, paeth", {.colorType = PNG_COLOR_TYPE_RGB_ALPHA, .filters = PNG_FILTER_PAETH}},
      {"rgb in many small data chunks", {.chunkSize = 97}},
      // Others, which libpng reads.
      {"grey", {.colorType = PNG_COLOR_TYPE_GRAY}},
      {"palette", {.colorType = PNG_COLOR_TYPE_PALETTE}},
      {"16-bit rgba", {.colorType = PNG_COLOR_TYPE_RGB_ALPHA, .bitDepth = 16}},
      {"interlaced", {.interlace = PNG_INTERLACE_ADAM7}},
      {"gamma other than the screen's", {.gamma = true}},
      {"a transparent colour", {.transparentColor = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = encode(c.encoding);
    ASSERT_FALSE(png.empty());
    const auto want = libpngRGBA(png);
    ASSERT_TRUE(want.has_value());
    const auto got = DecodePNG(png);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, 67);
    EXPECT_EQ(got->height, 41);
    EXPECT_TRUE(got->rgba == *want);
    // In the memory of an earlier picture, larger or smaller, whatever it
    // held.
    for (std::size_t size : {std::size_t(100000), std::size_t(300)}) {
      const auto reused = DecodePNG(png, std::vector<std::uint8_t>(size, 0xAB));
      ASSERT_TRUE(reused.has_value());
      EXPECT_TRUE(reused->rgba == *want) << size;
    }
  }
}

// An 8-bit RGB PNG of width x height whose one data chunk holds `rows`
// compressed as they stand.
std::string handMade(int width, int height, const std::string& rows) {
  auto bigEndian = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    return bigEndian(static_cast<std::uint32_t>(body.size())) + typed +
           bigEndian(libdeflate_crc32(0, typed.data(), typed.size()));
  };
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::string data(libdeflate_zlib_compress_bound(compressor, rows.size()), '\0');
  data.resize(libdeflate_zlib_compress(compressor, rows.data(), rows.size(), data.data(), data.size()));
  libdeflate_free_compressor(compressor);
  const std::string header = bigEndian(static_cast<std::uint32_t>(width)) +
                             bigEndian(static_cast<std::uint32_t>(height)) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) + chunk("IEND", "");
}

TEST(DecodePNGTest, DamagedFilesFailOrDecodeAsLibpngDoes) {
  const std::string good = encode({.chunkSize = 256});
  const std::size_t firstData = good.find("IDAT");
  ASSERT_NE(firstData, std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"signature only", good.substr(0, 8)},
      {"cut in the data", good.substr(0, good.size() / 2)},
      {"no end chunk", good.substr(0, good.size() - 12)},
      {"not a png", "GIF89a" + good.substr(6)},
  };
  std::string badCheck = good;
  badCheck[firstData + 10] ^= 0x55;  // a data byte, so the chunk's check value no longer holds
  cases.push_back({"a data chunk's check value wrong", badCheck});
  // A 2 x 2 RGB picture's filtered rows as the data chunk holds them.
  const std::string rows = std::string("\x00\x10\x20\x30\x40\x50\x60", 7) + std::string("\x04\x01\x02\x03\x04\x05\x06", 7);
  cases.push_back({"made by hand, as the fast path reads it", handMade(2, 2, rows)});
  cases.push_back({"a row with an unknown filter", handMade(2, 2, rows.substr(0, 7) + "\x05" + rows.substr(8))});
  cases.push_back({"a row short", handMade(2, 2, rows.substr(0, 7))});
  cases.push_back({"a row too many", handMade(2, 2, rows + rows.substr(0, 7))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = libpngRGBA(c.bytes);
    const auto got = DecodePNG(c.bytes);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_TRUE(got->rgba == *want);
    }
  }
}

}  // namespace
}  // namespace corvel::browser
