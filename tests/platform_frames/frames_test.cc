/*
 * Tests the I420 and NV12 frame buffers: Create checks the size against the strides and lays the
 * planes out back to back, and CropAndScale box-filters a rectangle of the picture into a new
 * buffer with tight strides while leaving the source unchanged. Pictures split into a left and a
 * right value show which source columns reach each output sample, and uniform pictures check that
 * large reductions and interleaved chroma keep their values.
 */
#include "platform/frames/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qrvl::frames {
namespace {

// One Create call and whether it should succeed.
struct I420Case {
  int width, height, stride_y, stride_u, stride_v;
  bool valid;
};

TEST(I420Buffer, CreateKeepsTheStridesAndSizesThePlanes) {
  // Chroma rows need (width + 1) / 2 bytes: width 11 needs 6, so a U or V stride of 5 fails; a Y
  // stride below the width (15 for 16) fails, as do zero or negative sizes; 1 x 1 with strides of
  // 1 is the smallest valid case.
  const I420Case cases[] = {
      {16, 8, 16, 8, 8, true},   {16, 8, 32, 12, 10, true}, {11, 5, 11, 6, 6, true},
      {11, 5, 11, 5, 6, false},  {11, 5, 11, 6, 5, false},  {16, 8, 15, 8, 8, false},
      {0, 8, 16, 8, 8, false},   {16, 0, 16, 8, 8, false},  {-2, 8, 16, 8, 8, false},
      {1, 1, 1, 1, 1, true},
  };
  for (const I420Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " strides " +
                 std::to_string(c.stride_y) + "/" + std::to_string(c.stride_u) + "/" +
                 std::to_string(c.stride_v));
    auto b = I420Buffer::Create(c.width, c.height, c.stride_y, c.stride_u, c.stride_v);
    // Create returns null exactly for the invalid cases.
    ASSERT_EQ(b != nullptr, c.valid);
    if (!b) continue;
    EXPECT_EQ(b->width(), c.width);
    EXPECT_EQ(b->height(), c.height);
    EXPECT_EQ(b->stride_y(), c.stride_y);
    EXPECT_EQ(b->stride_u(), c.stride_u);
    EXPECT_EQ(b->stride_v(), c.stride_v);
    // Odd heights round up: height 5 gives 3 chroma rows.
    const size_t chroma_rows = (c.height + 1) / 2;
    EXPECT_EQ(b->y().size(), size_t(c.stride_y) * c.height);
    EXPECT_EQ(b->u().size(), size_t(c.stride_u) * chroma_rows);
    EXPECT_EQ(b->v().size(), size_t(c.stride_v) * chroma_rows);
    // The planes follow one another without overlapping.
    EXPECT_EQ(b->y().data() + b->y().size(), b->u().data());
    EXPECT_EQ(b->u().data() + b->u().size(), b->v().data());
  }
}

TEST(NV12Buffer, CreateKeepsTheStridesAndSizesThePlanes) {
  struct Case {
    int width, height, stride_y, stride_uv;
    bool valid;
  };
  // Interleaved chroma needs two bytes per chroma column: width 11 has 6 pairs, so stride_uv 12
  // passes and 11 fails; 15 fails for width 16.
  const Case cases[] = {{16, 8, 16, 16, true},   {11, 5, 11, 12, true}, {11, 5, 11, 11, false},
                        {16, 8, 20, 24, true},   {16, 8, 16, 15, false}, {0, 2, 2, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto b = NV12Buffer::Create(c.width, c.height, c.stride_y, c.stride_uv);
    ASSERT_EQ(b != nullptr, c.valid);
    if (!b) continue;
    EXPECT_EQ(b->stride_y(), c.stride_y);
    EXPECT_EQ(b->stride_uv(), c.stride_uv);
    EXPECT_EQ(b->y().size(), size_t(c.stride_y) * c.height);
    EXPECT_EQ(b->uv().size(), size_t(c.stride_uv) * ((c.height + 1) / 2));
    EXPECT_EQ(b->y().data() + b->y().size(), b->uv().data());
  }
}

// Y is `left` in the left half and `right` in the right half; Cb, Cr likewise.
std::shared_ptr<I420Buffer> halves_i420(int w, int h, uint8_t left, uint8_t right) {
  // Strides padded past the width (w + 4, w / 2 + 3, w / 2 + 5) make the crop honour the stride;
  // the padding gets the right-half value. Chroma splits at w / 4 because it is half width, and U
  // and V carry +1 and +2 so a mixed-up plane shows.
  auto b = I420Buffer::Create(w, h, w + 4, w / 2 + 3, w / 2 + 5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w + 4; ++x) b->y()[y * b->stride_y() + x] = x < w / 2 ? left : right;
  for (int y = 0; y < b->chroma_height(); ++y) {
    for (int x = 0; x < b->stride_u(); ++x) b->u()[y * b->stride_u() + x] = x < w / 4 ? left + 1 : right + 1;
    for (int x = 0; x < b->stride_v(); ++x) b->v()[y * b->stride_v() + x] = x < w / 4 ? left + 2 : right + 2;
  }
  return b;
}

// Only the first width bytes of each of rows rows are compared, so stride padding is ignored.
bool all_of(std::span<const uint8_t> plane, int stride, int width, int rows, uint8_t value) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x)
      if (plane[size_t(y) * stride + x] != value) return false;
  return true;
}

TEST(I420Buffer, CropAndScaleBoxesTheCropIntoAFreshBuffer) {
  const auto src = halves_i420(64, 32, 40, 200);
  // The planes follow one another, so the range from the start of Y to the end of V covers every
  // source byte, padding included.
  const std::vector<uint8_t> before(src->y().begin(), src->v().end());

  // The right half, halved: only right-half values.
  auto out = src->CropAndScale(32, 0, 32, 32, 16, 16);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->width(), 16);
  EXPECT_EQ(out->height(), 16);
  EXPECT_EQ(out->stride_y(), 16);
  EXPECT_EQ(out->stride_u(), 8);
  EXPECT_EQ(out->stride_v(), 8);
  EXPECT_TRUE(all_of(out->y(), 16, 16, 16, 200));
  EXPECT_TRUE(all_of(out->u(), 8, 8, 8, 201));
  EXPECT_TRUE(all_of(out->v(), 8, 8, 8, 202));

  // The whole picture at half size: the box filter keeps the halves apart at the seam.
  out = src->CropAndScale(0, 0, 64, 32, 32, 16);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->y()[15], 40);
  EXPECT_EQ(out->y()[16], 200);
  EXPECT_EQ(out->u()[7], 41);
  EXPECT_EQ(out->u()[8], 201);

  // Odd output sizes get chroma rounded up.
  out = src->CropAndScale(0, 0, 64, 32, 21, 11);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->stride_u(), 11);
  EXPECT_EQ(out->chroma_height(), 6);

  // None of the three calls may have changed the source.
  EXPECT_EQ(std::vector<uint8_t>(src->y().begin(), src->v().end()), before);
}

TEST(I420Buffer, CropAndScaleRefusesRectanglesOutsideThePicture) {
  const auto src = halves_i420(64, 32, 40, 200);
  // Each rectangle leaves the 64 x 32 picture or is empty: x of -2; 34 + 32 > 64; 2 + 32 > 32;
  // zero crop width; zero or negative output size.
  EXPECT_EQ(src->CropAndScale(-2, 0, 32, 32, 16, 16), nullptr);
  EXPECT_EQ(src->CropAndScale(34, 0, 32, 32, 16, 16), nullptr);
  EXPECT_EQ(src->CropAndScale(0, 2, 64, 32, 16, 16), nullptr);
  EXPECT_EQ(src->CropAndScale(0, 0, 0, 32, 16, 16), nullptr);
  EXPECT_EQ(src->CropAndScale(0, 0, 64, 32, 0, 16), nullptr);
  EXPECT_EQ(src->CropAndScale(0, 0, 64, 32, 16, -1), nullptr);
}

TEST(I420Buffer, HugeReductionsKeepTheColour) {
  // libyuv's box filter alone makes this black.
  auto src = I420Buffer::Create(1920, 1080, 1920, 960, 960);
  std::fill(src->y().begin(), src->y().end(), 116);
  std::fill(src->u().begin(), src->u().end(), 96);
  std::fill(src->v().begin(), src->v().end(), 174);
  // 2 x 1080 reduces only horizontally; the others reduce both ways by large factors.
  for (auto [w, h] : {std::pair{2, 2}, std::pair{4, 2}, std::pair{16, 16}, std::pair{2, 1080}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto out = src->CropAndScale(0, 0, 1920, 1080, w, h);
    ASSERT_NE(out, nullptr);
    for (uint8_t v : out->y()) ASSERT_NEAR(v, 116, 1);
    for (uint8_t v : out->u()) ASSERT_NEAR(v, 96, 1);
    for (uint8_t v : out->v()) ASSERT_NEAR(v, 174, 1);
  }
}

TEST(NV12Buffer, CropAndScaleKeepsCbCrPairsAndTheirValues) {
  // Only 64 x 32 to 32 x 16 is an exact halving, where every sample must keep its value exactly;
  // the other ratios allow 1 of rounding.
  for (auto [w, h, ow, oh] : {std::array{64, 32, 32, 16}, std::array{1366, 768, 1280, 720},
                              std::array{1920, 1080, 2, 2}, std::array{1920, 1080, 1278, 718}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " to " + std::to_string(ow) + "x" +
                 std::to_string(oh));
    auto src = NV12Buffer::Create(w, h, w, w);
    std::fill(src->y().begin(), src->y().end(), 117);
    // Cb and Cr alternate as 96 and 174, so a swapped or shifted pair shows up as a wrong value.
    for (size_t k = 0; k < src->uv().size(); k += 2) {
      src->uv()[k] = 96;
      src->uv()[k + 1] = 174;
    }
    auto out = src->CropAndScale(0, 0, w, h, ow, oh);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width(), ow);
    EXPECT_EQ(out->height(), oh);
    // stride_uv equals the output width; every ow here is even, so ow bytes hold exactly ow / 2
    // pairs.
    EXPECT_EQ(out->stride_y(), ow);
    EXPECT_EQ(out->stride_uv(), ow);
    // A uniform picture stays uniform: the interleaved chroma is boxed, not blurred darker.
    const int exact = (w == 2 * ow && h == 2 * oh) ? 0 : 1;
    for (uint8_t v : out->y()) ASSERT_NEAR(v, 117, exact);
    for (size_t k = 0; k < out->uv().size(); k += 2) {
      ASSERT_NEAR(out->uv()[k], 96, exact) << k;
      ASSERT_NEAR(out->uv()[k + 1], 174, exact) << k;
    }
  }
}

TEST(NV12Buffer, CropAndScaleTakesTheCrop) {
  // Luma is 20 in the left 32 columns and 220 in the right; chroma pairs 0-15 are 30/60 and pairs
  // 16-31 are 130/160, in rows of 64 bytes.
  auto src = NV12Buffer::Create(64, 16, 64, 64);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) src->y()[y * 64 + x] = x < 32 ? 20 : 220;
  for (int y = 0; y < 8; ++y) {
    for (int i = 0; i < 32; ++i) {
      src->uv()[y * 64 + 2 * i] = i < 16 ? 30 : 130;
      src->uv()[y * 64 + 2 * i + 1] = i < 16 ? 60 : 160;
    }
  }
  // Cropping x = 32, width 32 takes the right half, chroma pairs 16-31 included.
  auto out = src->CropAndScale(32, 0, 32, 16, 16, 8);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(all_of(out->y(), 16, 16, 8, 220));
  for (size_t k = 0; k < out->uv().size(); k += 2) {
    ASSERT_EQ(out->uv()[k], 130);
    ASSERT_EQ(out->uv()[k + 1], 160);
  }
  // 34 + 32 passes the 64-column edge, so the crop is refused.
  EXPECT_EQ(src->CropAndScale(34, 0, 32, 16, 16, 8), nullptr);
}

}  // namespace
}  // namespace qrvl::frames
