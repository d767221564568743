#pragma once
// The video processor's colour conversion: BGRA (full-range RGB) to NV12 with a chosen matrix
// and range, in 15-bit fixed point. Kept apart so the vector form can be checked against the
// plain one.

#include <cstddef>
#include <cstdint>

namespace qrvl::d3d11::detail {

// Q15 weights: Y = (yr R + yg G + yb B + y_offset·2^15 + 2^14) >> 15 per pixel; chroma from the
// sums of each 2×2 block: C = 128 + ((cr·ΣR + cg·ΣG + cb·ΣB + 2^16) >> 17). Each chroma row sums
// to zero so grey has no colour.
struct YuvMatrix {
  int16_t yr, yg, yb;
  int16_t y_offset;
  int16_t cb_r, cb_g, cb_b;
  int16_t cr_r, cr_g, cr_b;
};

// Kr, Kb of the matrix (BT.601 or BT.709) and the output range: limited (16-235 luma, 16-240
// chroma) or full.
YuvMatrix make_yuv_matrix(bool bt709, bool limited);

enum class ConvertKernel {
  kScalar,  // one pixel pair at a time
  kSse2,    // 16 pixels per step, plain tail
  kAvx2,    // 32 pixels per step, then the 16-pixel step, plain tail
};
bool convert_kernel_supported(ConvertKernel kernel);
// The fastest kernel this processor runs.
ConvertKernel best_convert_kernel();

// Converts width × height BGRA pixels (rows src_pitch apart; the fourth byte is ignored) to an
// NV12 luma plane and interleaved Cb, Cr plane. width and height are even and at least 2.
void bgra_to_nv12(ConvertKernel kernel, const YuvMatrix& m, const uint8_t* src, size_t src_pitch, uint32_t width,
                  uint32_t height, uint8_t* dst_y, size_t y_pitch, uint8_t* dst_uv, size_t uv_pitch);

}  // namespace qrvl::d3d11::detail
