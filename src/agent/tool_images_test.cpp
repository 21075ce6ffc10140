#include "agent/tool_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

// A gradient with some noise, so that encoders have something to do.
Pixels sample(int width, int height, bool alpha = false, bool noise = true) {
  Pixels p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  unsigned seed = 7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      px[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      px[2] = noise ? static_cast<std::uint8_t>(seed >> 24) : 128;
      px[3] = alpha ? static_cast<std::uint8_t>((x + y) % 256) : 255;
    }
  }
  return p;
}

std::string bmpOf(const Pixels& p) {
  std::string out;
  stbi_write_bmp_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, p.width, p.height, 4, p.rgba.data());
  return out;
}

std::string webpOf(const Pixels& p) {
  std::uint8_t* data = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &data);
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

std::string tiffOf(const Pixels& p) {
  testkit::TempDir dir;
  const std::string path = dir / "image.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
  for (int y = 0; y < p.height; ++y) {
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(&p.rgba[static_cast<std::size_t>(y) * p.width * 4]), y, 0);
  }
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 2×1 GIF: one red and one blue pixel.
const std::string kGif(
    "GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
    ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00;",
    34);

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putBig32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

TEST(ToolImages, EverySupportedFormatDecodes) {
  const Pixels p = sample(5, 3);
  struct Case {
    std::string name, bytes;
    bool exact;  // lossless
  };
  const Case cases[] = {
      {"png", *encodePNG(p), true}, {"jpeg", *encodeJPEG(p, 90), false}, {"gif", kGif, false},
      {"bmp", bmpOf(p), true},      {"webp", webpOf(p), true},           {"tiff", tiffOf(p), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeImage(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    if (c.name == "gif") {
      EXPECT_EQ(decoded->width, 2);
      EXPECT_EQ(decoded->height, 1);
      EXPECT_EQ(std::vector<std::uint8_t>(decoded->rgba.begin(), decoded->rgba.end()),
                (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
      continue;
    }
    EXPECT_EQ(decoded->width, 5);
    EXPECT_EQ(decoded->height, 3);
    if (c.exact) {
      EXPECT_EQ(decoded->rgba, p.rgba);
    }
    // Every format is held to the pixel budget.
    auto refused = decodeImage(c.bytes, 14);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("too large"), std::string::npos);
  }
}

TEST(ToolImages, AlphaSurvivesPNGAndIsComposedOverBlackInJPEG) {
  const Pixels p = sample(6, 4, true);
  auto png = decodeImage(*encodePNG(p));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->rgba, p.rgba);
  auto jpeg = decodeImage(*encodeJPEG(p, 100));
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->rgba[0] + jpeg->rgba[1] + jpeg->rgba[2], 12);  // alpha 0: black
}

TEST(ToolImages, BombsAreRefusedBeforeDecoding) {
  // Headers that declare huge images, with next to no data behind them.
  std::string png = *encodePNG(sample(4, 4));
  putBig32(png, 16, 100000);
  putBig32(png, 20, 100000);
  putBig32(png, 29, crc32(std::string_view(png).substr(12, 17)));

  std::string gif = kGif;
  gif[6] = gif[7] = gif[8] = gif[9] = '\xff';       // logical screen 65535×65535
  gif[18] = gif[19] = gif[20] = gif[21] = '\xff';   // image 65535×65535

  std::string jpeg = *encodeJPEG(sample(8, 8), 80);
  const std::size_t sof = jpeg.find("\xff\xc0", 0, 2);
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = jpeg[sof + 7] = '\xea';  // 60000×60000
  jpeg[sof + 6] = jpeg[sof + 8] = '\x60';

  for (const std::string& bomb : {png, gif, jpeg}) {
    auto decoded = decodeImage(bomb);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().Message().find("too large"), std::string::npos) << decoded.error().Message();
  }
}

TEST(ToolImages, LargeScreenshotIsScaledToTheLongSide) {
  const core::ImagePart shot{"image/png", base64Encode(*encodePNG(sample(3000, 1000, false, false)))};
  const core::ImagePart small = compactToolImage(shot);
  ASSERT_NE(small, shot);
  auto bytes = base64Decode(small.data);
  ASSERT_TRUE(bytes);
  auto decoded = decodeImage(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1568);
  EXPECT_EQ(decoded->height, 522);
  EXPECT_TRUE(small.mime == "image/jpeg" || small.mime == "image/png");
}

TEST(ToolImages, SmallImageIsOnlyReplacedByAShorterJPEG) {
  // A flat PNG is far shorter than its JPEG: kept as it is.
  Pixels flat{1000, 800, std::vector<std::uint8_t>(1000 * 800 * 4, 255)};
  const core::ImagePart png{"image/png", base64Encode(*encodePNG(flat))};
  EXPECT_EQ(compactToolImage(png), png);

  // A noisy PNG loses to its JPEG.
  const core::ImagePart noisy{"image/png", base64Encode(*encodePNG(sample(400, 300)))};
  const core::ImagePart out = compactToolImage(noisy);
  EXPECT_EQ(out.mime, "image/jpeg");
  EXPECT_LT(out.data.size(), noisy.data.size());
}

TEST(ToolImages, ScaledImagesKeepTheirSizeColourAndEdges) {
  struct Case {
    std::string name;
    Pixels source;
    int width, height;
  };
  // Flat colour, so that every output pixel must come out exactly as it
  // went in; the right half of the last one is transparent green, whose
  // colour must not reach the opaque red half.
  auto flat = [](int w, int h, bool halfClear) {
    Pixels p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
        const bool clear = halfClear && x >= w / 2;
        px[0] = clear ? 0 : 200;
        px[1] = clear ? 255 : 30;
        px[2] = 60;
        px[3] = clear ? 0 : 255;
      }
    }
    return p;
  };
  const Case cases[] = {
      {"shrunk", flat(2000, 1380, false), 1568, 1081},
      {"stretched", flat(7, 5, false), 20, 13},
      {"one pixel", flat(1, 1, false), 3, 2},
      {"to one pixel", flat(9, 4, false), 1, 1},
      {"transparent half", flat(400, 100, true), 157, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels out = resizeImage(c.source, c.width, c.height);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);
    ASSERT_EQ(out.rgba.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    const bool halfClear = c.source.rgba.back() == 0;
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      if (!halfClear) {
        ASSERT_EQ(out.rgba[i], 200) << i;
        ASSERT_EQ(out.rgba[i + 1], 30) << i;
        ASSERT_EQ(out.rgba[i + 2], 60) << i;
        ASSERT_EQ(out.rgba[i + 3], 255) << i;
      } else if (out.rgba[i + 3] >= 64) {
        // The filter's own ringing at the edge, but no green (faint
        // pixels aside, whose colour is only a rounding).
        ASSERT_LE(out.rgba[i + 1], 40) << i;
      }
    }
    EXPECT_EQ(out.rgba[3], 255);
  }
}

TEST(ToolImages, LargeFilesAreScaledWhateverTheirFormat) {
  // A 2400×1800 photo as JPEG (decoded at a smaller scale first), a flat
  // screenshot as PNG (its PNG beats the JPEG) and a noisy one (its PNG
  // loses, and is given up part way).
  Pixels blank{3000, 1000, std::vector<std::uint8_t>(3000 * 1000 * 4, 255)};
  struct Case {
    std::string name, bytes, mime;
    int width, height;
  };
  const Case cases[] = {
      {"jpeg photo", *encodeJPEG(sample(2400, 1800), 90), "image/jpeg", 1568, 1176},
      {"flat png", *encodePNG(blank), "image/png", 1568, 522},
      {"noisy png", *encodePNG(sample(1000, 2000)), "image/jpeg", 784, 1568},
  };
  std::vector<ImageFile> files;
  std::vector<core::ImagePart> smalls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compact = compactImageFile(c.bytes, "image/x-given");
    ASSERT_TRUE(compact) << compact.error().Message();
    const core::ImagePart small = smalls.emplace_back(*compact);
    EXPECT_EQ(small.mime, c.mime);
    EXPECT_EQ(compactToolImage(core::ImagePart{"image/x-given", base64Encode(c.bytes)}), small);
    auto decoded = decodeImage(*base64Decode(small.data));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    files.push_back(ImageFile{c.bytes, "image/x-given"});
  }
  // Side by side, in the given order. A file that is no image stays as it
  // is; one whose header reads but whose data is cut short is an error: it
  // never reaches a model whole.
  files.push_back(ImageFile{"no image", "text/plain"});
  std::string cut = *encodePNG(sample(400, 300));
  cut.resize(cut.size() / 2);
  ASSERT_TRUE(imageSize(cut));
  files.push_back(ImageFile{cut, "image/png"});
  const auto all = compactImageFiles(files);
  ASSERT_EQ(all.size(), files.size());
  for (std::size_t i = 0; i < smalls.size(); ++i) {
    ASSERT_TRUE(all[i]) << i;
    EXPECT_EQ(*all[i], smalls[i]);
  }
  ASSERT_TRUE(all[smalls.size()]);
  EXPECT_EQ(*all[smalls.size()], (core::ImagePart{"text/plain", base64Encode("no image")}));
  EXPECT_FALSE(all.back());
}

TEST(ToolImages, Base64DecodesOnlyThePaddedStandardForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},          {"QQ==", "A"},        {"QUI=", "AB"},      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"}, {"QUJDRA==", "ABCD"}, {"QQ=", std::nullopt}, {"Q===", std::nullopt},
      {"====", std::nullopt}, {"QQ=A", std::nullopt}, {"QU!D", std::nullopt}, {"QUJD\n", std::nullopt},
      {"-_8=", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = base64Decode(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(base64Encode(*got), text);
    }
  }
}

TEST(ToolImages, DataThatIsNoImageComesBackUnchanged) {
  for (const core::ImagePart& part : {core::ImagePart{"image/png", "not base64!"},
                                      core::ImagePart{"image/png", base64Encode("plain text, no image")},
                                      core::ImagePart{"image/png", ""}}) {
    EXPECT_EQ(compactToolImage(part), part);
  }
}

}  // namespace
}  // namespace corvel::agent
