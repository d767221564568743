/*
 * Checks copy_opaque byte by byte against the plain expectation: each 4-byte pixel is copied with
 * its fourth byte set to 255, and the padding at the end of each destination row is left
 * untouched.
 */
#include "platform/capture/opaque_copy.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qrvl::capture {
namespace {

// Widths around the 16-pixel step and strides with padding, on random and patterned pixels.
TEST(OpaqueCopy, MatchesThePlainCopyWithAlphaSet) {
  struct Case {
    uint32_t width, height, src_pad, dst_pad;
  };
  // Widths of 15, 16, 17 and 33 sit around the 16-pixel step. 1920 with a 64-byte source pad
  // covers a wide, padded row.
  const Case cases[] = {{1, 1, 0, 0}, {15, 3, 4, 0}, {16, 2, 0, 8}, {17, 5, 12, 4}, {33, 4, 0, 0}, {1920, 3, 64, 0}};
  // A fixed seed makes the random pixels the same on every run.
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    for (bool random : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pads " << c.src_pad << "/" << c.dst_pad
                                      << (random ? " random" : " pattern"));
      const size_t src_stride = size_t{c.width} * 4 + c.src_pad, dst_stride = size_t{c.width} * 4 + c.dst_pad;
      // The destination is filled with 0x5a first, so any write into its padding shows up.
      std::vector<uint8_t> src(src_stride * c.height), dst(dst_stride * c.height, 0x5a);
      // The pattern i * 7 wraps modulo 256 in the uint8_t cast.
      for (size_t i = 0; i < src.size(); ++i) src[i] = random ? uint8_t(rng()) : uint8_t(i * 7);
      copy_opaque(src.data(), src_stride, dst.data(), dst_stride, c.width, c.height);
      for (uint32_t y = 0; y < c.height; ++y) {
        for (size_t x = 0; x < dst_stride; ++x) {
          const uint8_t got = dst[y * dst_stride + x];
          if (x >= size_t{c.width} * 4) {
            ASSERT_EQ(got, 0x5a) << "padding written at " << x << ", " << y;
          } else {
            // Byte 3 of each pixel must be 255 whatever the source held there.
            const uint8_t want = x % 4 == 3 ? 255 : src[y * src_stride + x];
            ASSERT_EQ(got, want) << "byte " << x << " of row " << y;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qrvl::capture
