/*
 * Checks the file image saver by writing RGBA pictures into a fresh temporary directory and
 * reading them back with stb_image as four-channel data. PNG, BMP and TGA must come back byte for
 * byte with the extension matched in any case, JPEG only at the right size and near the right
 * value, an existing file must be replaced, and every failure must name the problem and the file
 * and leave nothing behind.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qrvl::image {
namespace {

namespace fs = std::filesystem;

class ImageSaverTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the trailing XXXXXX in place, so the string's own buffer is passed and then
  // kept as the directory; each test gets its own directory, removed with all its contents
  // afterwards.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qrvl-image-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The fixed seed makes every call return the same bytes.
  static std::vector<uint8_t> random_rgba(uint32_t w, uint32_t h) {
    std::mt19937 rng(7);
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint8_t& b : px) b = uint8_t(rng());
    return px;
  }

  // The file read back as RGBA, with its size.
  static std::vector<uint8_t> load(const std::string& file, int& w, int& h) {
    // Asking for 4 channels makes stbi_load return RGBA whatever the file stores; an unreadable
    // file gives an empty vector, which never equals a picture.
    int channels = 0;
    stbi_uc* data = stbi_load(file.c_str(), &w, &h, &channels, 4);
    if (!data) return {};
    std::vector<uint8_t> out(data, data + size_t(w) * h * 4);
    stbi_image_free(data);
    return out;
  }

  fs::path dir_;
};

TEST_F(ImageSaverTest, LosslessFormatsReadBackEqual) {
  const std::vector<uint8_t> px = random_rgba(37, 23);
  // FRAME.PNG checks that the extension is matched in any case.
  for (const char* name : {"frame.png", "FRAME.PNG", "frame.bmp", "frame.tga"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(file_image_saver().save_rgba(path(name), px, 37, 23).ok());
    int w = 0, h = 0;
    EXPECT_EQ(load(path(name), w, h), px);
    EXPECT_EQ(w, 37);
    EXPECT_EQ(h, 23);
  }
}

TEST_F(ImageSaverTest, JpegIsWrittenAtTheRightSize) {
  // JPEG is lossy, so a uniform grey is written and only the size and the first byte, within 2,
  // are checked.
  const std::vector<uint8_t> px(64 * 48 * 4, 0x80);
  for (const char* name : {"frame.jpg", "frame.JPEG"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(file_image_saver().save_rgba(path(name), px, 64, 48).ok());
    int w = 0, h = 0;
    const std::vector<uint8_t> back = load(path(name), w, h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    ASSERT_FALSE(back.empty());
    EXPECT_NEAR(back[0], 0x80, 2);
  }
}

TEST_F(ImageSaverTest, AnExistingFileIsReplaced) {
  {
    // A 100,000-byte file of junk already sits at the path the picture is saved to.
    std::ofstream old(path("frame.png"));
    old << std::string(100000, 'x');
  }
  const std::vector<uint8_t> px = random_rgba(4, 4);
  ASSERT_TRUE(file_image_saver().save_rgba(path("frame.png"), px, 4, 4).ok());
  int w = 0, h = 0;
  EXPECT_EQ(load(path("frame.png"), w, h), px);
}

TEST_F(ImageSaverTest, FailuresSayWhatIsWrong) {
  const std::vector<uint8_t> px = random_rgba(4, 4);
  struct Case {
    std::string file;
    std::span<const uint8_t> pixels;
    uint32_t width, height;
    std::string expected;  // part of the message
  };
  const Case cases[] = {
      {path("frame.webp"), px, 4, 4,
       "unknown image file extension \".webp\" (use .png, .jpg, .jpeg, .bmp or .tga)"},
      {path("frame"), px, 4, 4, "no file extension"},
      {path("frame.png"), std::span(px).first(63), 4, 4, "63 bytes for a 4 x 4 RGBA picture, 64 needed"},
      {path("frame.png"), px, 0, 4, "the picture is empty"},
      {path("missing/frame.png"), px, 4, 4,
       "cannot create " + path("missing/frame.png") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Status s = file_image_saver().save_rgba(c.file, c.pixels, c.width, c.height);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.expected), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find(c.file), std::string::npos) << s.error().message();
  }
  // None of the failed saves may leave a file, even a partial one, in the directory.
  EXPECT_TRUE(fs::is_empty(dir_));  // nothing was left behind
}

}  // namespace
}  // namespace qrvl::image
