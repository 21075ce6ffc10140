/*
 * Checks how AttachedMessage turns workspace files into a user message with inlined images and a
 * text list, and how SentImages vets pictures that arrive as Base64. The fixture gives each test a
 * temporary workspace, where Attach writes a file and returns the attachment that points at it.
 * PngClaiming supplies tiny images whose header may promise more than the data holds, so size
 * limits and damaged data are tested without large pictures.
 */
#include "remoteapi/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/tool_images.h"
#include "kit/temp_dir.h"

namespace corvel::remoteapi {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kMiB = 1024 * 1024;

// Bitwise form of the CRC that PNG chunks carry. The term 0u - (c & 1u) is all ones when the low
// bit is set and zero otherwise, so the polynomial is mixed in only for a set bit, without a
// branch.
std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A valid 2x2 PNG whose header then claims the given size (CRC mended), so
// only the header is a giant.
std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
  agent::Pixels p{2, 2, std::vector<std::uint8_t>(16, 200)};
  std::string png = *agent::encodePNG(p);
  auto put = [&](std::size_t at, std::uint32_t v) {
    // PNG stores numbers with the high byte first, so the shifts run 24, 16, 8, 0: 5000 (0x1388)
    // becomes 00 00 13 88.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  // The header chunk's type starts at byte 12 and its 13 data bytes at 16, so the checksum covers
  // 17 bytes and sits at 29. It must be computed after both sizes are in place, or a decoder would
  // reject the header itself.
  put(29, Crc32(std::string_view(png).substr(12, 17)));
  return png;
}

class AttachedMessageTest : public ::testing::Test {
 protected:
  agent::FileAttachment Attach(const std::string& name, const std::string& content) {
    ws.Write(name, content);
    return {.Name = name, .Path = ws / name, .Workspace = ws.path()};
  }
  testkit::TempDir ws;
};

TEST_F(AttachedMessageTest, InlinesSmallRasterImagesWithinTheBudgets) {
  const std::string png = PngClaiming(2, 2);
  // Zeros after the end of the image make the file larger but leave the picture as it was. Two
  // such files and small.png come to a little over 12 MiB; a third would make it over 18.
  const std::string six = png + std::string(6 * kMiB, '\0');
  std::vector<agent::FileAttachment> files = {
      Attach("small.png", png),
      Attach("big.png", png + std::string(9 * kMiB, '\0')),
      Attach("six1.png", six),
      Attach("six2.png", six),
      Attach("six3.png", six),
  };
  auto m = AttachedMessage(ws.path(), "look", files);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Role, "user");
  // small.png, six1.png and six2.png; big.png is over 8 MiB and six3.png
  // would take the message past 16 MiB.
  ASSERT_EQ(m->Images.size(), 3u);
  EXPECT_EQ(m->Images[0].mime, "image/png");
  EXPECT_EQ(*agent::base64Decode(m->Images[0].data), png);
  // Within the budgets (which count the files' sizes), each image is kept
  // at the size a model reads it.
  EXPECT_EQ(m->Images[2].mime, "image/jpeg");
  // The whole 6 MiB file would take about 8 MiB in Base64, so this bound shows that the padding
  // did not travel along.
  EXPECT_LT(m->Images[2].data.size(), 4096u);
  EXPECT_EQ(m->Content, agent::AttachmentText("look", files));
}

TEST_F(AttachedMessageTest, ListsButNeverInlinesOtherFiles) {
  struct Case {
    std::string name, content;
    bool inlined;
  };
  // The first case claims 20,005,000 pixels and is merely listed, whereas the 4000 x 5000 image of
  // the next test, at exactly 20,000,000, gets as far as decoding and is refused there. The second
  // claims sides whose product does not fit in 32 bits.
  const Case cases[] = {
      {"giant.png", PngClaiming(5000, 4001), false},
      {"huge.png", PngClaiming(0x7fffffff, 0x7fffffff), false},
      {"broken.png", "\x89PNG\r\n\x1a\nnot a header", false},
      {"pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"pic.bmp", "BM" + std::string(60, '\0'), false},
      {"notes.txt", "hello", false},
  };
  for (const auto& c : cases) {
    auto m = AttachedMessage(ws.path(), "", {Attach(c.name, c.content)});
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->Images.size(), c.inlined ? 1u : 0u) << c.name;
    EXPECT_THAT(m->Content, HasSubstr("- " + c.name + ": " + (ws / c.name)));
  }
}

// An image whose header reads but whose data does not decode (cut short,
// or claiming more pixels than it holds) never reaches a model whole: the
// message is refused with a sentence that names the file.
TEST_F(AttachedMessageTest, RefusesAnImageWhoseDataDoesNotDecode) {
  agent::Pixels p{400, 300, std::vector<std::uint8_t>(400 * 300 * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  std::string cut = *agent::encodePNG(p);
  // Half the file still begins with an intact header, so the size can be read while the end of the
  // data is gone.
  cut.resize(cut.size() / 2);
  const std::pair<std::string, std::string> cases[] = {
      {"cut.png", cut},
      {"claims-more.png", PngClaiming(4000, 5000)},
  };
  for (const auto& [name, bytes] : cases) {
    // A good image goes first, which shows that one bad file refuses the whole message and that
    // the sentence names the bad one.
    auto m = AttachedMessage(ws.path(), "look", {Attach("fine.png", PngClaiming(2, 2)), Attach(name, bytes)});
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().Message(), "The image \u201c" + name +
                                       "\u201d cannot be read: the file is damaged or cut short. Remove it from the "
                                       "message, or attach a copy saved again by an image program.");
  }
}

// The same for pictures a client sends in Base64 with its message; data
// without an image's header passes as it did.
TEST(SentImages, RefuseAnImageWhoseDataDoesNotDecode) {
  const core::ImagePart fine{"image/png", agent::base64Encode(PngClaiming(2, 2))};
  const core::ImagePart damaged{"image/png", agent::base64Encode(PngClaiming(4000, 5000))};
  const core::ImagePart other{"application/pdf", "JVBERg=="};
  auto sent = SentImages({fine, other});
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, (std::vector<core::ImagePart>{fine, other}));
  const std::string rest =
      " cannot be read: the file is damaged or cut short. Remove it from the message, or attach a copy saved again "
      "by an image program.";
  auto one = SentImages({damaged});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "The message's image" + rest);
  // With more than one image the sentence gives the position, counted from 1; a lone image, as
  // above, gets no number.
  auto second = SentImages({fine, damaged});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "The message's image 2" + rest);
}

TEST_F(AttachedMessageTest, RefusesWhatDoesNotBelong) {
  testkit::TempDir other;
  other.Write("x.txt", "x");
  std::filesystem::create_directories(ws / "dir");
  auto ok = Attach("a.txt", "a");

  auto error = [&](std::vector<agent::FileAttachment> files) {
    auto m = AttachedMessage(ws.path(), "t", files);
    return m ? std::string("ok") : m.error().Message();
  };
  // The same file repeated counts once per entry and is not refused as a duplicate, so 20 copies
  // reach the limit exactly.
  EXPECT_EQ(error(std::vector<agent::FileAttachment>(20, ok)), "ok");
  EXPECT_EQ(error(std::vector<agent::FileAttachment>(21, ok)), "Attach at most 20 files per message");
  auto slash = ok;
  // A trailing slash does not make it a different workspace.
  slash.Workspace += "/";
  EXPECT_EQ(error({slash}), "ok");
  auto foreign = ok;
  foreign.Workspace = other.path();
  EXPECT_EQ(error({foreign}), "Attached files belong to another workspace");
  auto outside = ok;
  // The Workspace member is still the right one here, so it is the path itself that gets refused.
  outside.Path = other / "x.txt";
  EXPECT_EQ(error({outside}), "The path is outside the workspace");
  auto dir = ok;
  dir.Path = ws / "dir";
  EXPECT_EQ(error({dir}), "Choose a regular file");
  auto badName = ok;
  // The text lists a file as "- name: path", a line that a name with a line break would split.
  badName.Name = "a\nb.txt";
  EXPECT_EQ(error({badName}), "Invalid filename");

  auto nested = ok;
  // Folders in the name are dropped from the list, and the file is still found through Path.
  nested.Name = "some/dir/a.txt";
  auto m = AttachedMessage(ws.path(), "t", {nested});
  ASSERT_TRUE(m);
  EXPECT_THAT(m->Content, HasSubstr("- a.txt: " + (ws / "a.txt")));
}

}  // namespace
}  // namespace corvel::remoteapi
