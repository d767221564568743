#pragma once
// The RGB to BT.709 limited-range YUV 4:2:0 conversion itself, for one full-size picture. Kept
// apart from convert_and_deliver so every vector form can be checked against the plain one.

#include <cstddef>
#include <cstdint>

namespace qrvl::video::detail {

enum class Kernel {
  kScalar,  // plain C++, one pixel at a time
  kSse2,    // 16 pixels per step in 128-bit vectors, plain tail
  kAvx2,    // 32 pixels per step in 256-bit vectors, then the 128-bit step, plain tail
};

// I420: luma with the highlight knee, separate Cb and Cr planes.
// NV12: luma without the knee, one plane of Cb, Cr pairs.
enum class PictureKind { kI420, kNv12 };

struct Planes {
  uint8_t* y = nullptr;
  size_t stride_y = 0;
  uint8_t* u = nullptr;  // I420: Cb; NV12: Cb, Cr pairs
  size_t stride_u = 0;
  uint8_t* v = nullptr;  // I420: Cr; NV12: unused
  size_t stride_v = 0;
};

bool kernel_supported(Kernel kernel);
// The fastest kernel this processor runs.
Kernel best_kernel();

// Converts the width × height pixels at the top left of `src` (pixel (x, y) at y*stride + 4x;
// bytes R,G,B,A when rgba, else B,G,R,A; the fourth byte does not matter). width and height are
// even and at least 2; stride >= 4 * width; the planes hold height rows of width luma bytes and
// height/2 rows of width/2 chroma values. Every kernel writes the same bytes.
void convert_picture(Kernel kernel, PictureKind kind, const uint8_t* src, size_t stride, uint32_t width,
                     uint32_t height, bool rgba, const Planes& dst);

}  // namespace qrvl::video::detail
