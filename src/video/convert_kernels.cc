#include "video/convert_kernels.h"

#include <immintrin.h>

namespace qrvl::video::detail {
namespace {

// BT.709 weights scaled by 256: full-range luma 54, 183, 18 (then mapped to 16..235 with a knee
// above 170), limited-range luma 47, 157, 16, chroma 112, 26, 87 and 112, 102, 10.

inline uint8_t luma_i420(int r, int g, int b) {
  const int f = (54 * r + 183 * g + 18 * b + 128) >> 8;
  const int y0 = (219 * f + 127) / 255 + 16;
  return static_cast<uint8_t>(y0 <= 170 ? y0 : 170 + (38 * (y0 - 170) + 32) / 65);
}

inline uint8_t luma_nv12(int r, int g, int b) {
  return static_cast<uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
}

// Pixel channel offsets in memory.
struct Order {
  int r, g, b;
};
inline Order order_of(bool rgba) { return rgba ? Order{0, 1, 2} : Order{2, 1, 0}; }

template <PictureKind kKind>
void luma_tail(const uint8_t* row, uint8_t* out, uint32_t from, uint32_t width, Order o) {
  for (uint32_t x = from; x < width; ++x) {
    const uint8_t* p = row + 4 * size_t{x};
    out[x] = kKind == PictureKind::kI420 ? luma_i420(p[o.r], p[o.g], p[o.b])
                                         : luma_nv12(p[o.r], p[o.g], p[o.b]);
  }
}

// Blocks from..blocks-1 of the row pair (top, bottom). Arithmetic shifts round toward minus
// infinity (C++20 defines >> on negative values that way).
template <PictureKind kKind>
void chroma_tail(const uint8_t* top, const uint8_t* bottom, const Planes& dst, uint32_t row, uint32_t from,
                 uint32_t blocks, Order o) {
  for (uint32_t i = from; i < blocks; ++i) {
    const uint8_t* a = top + 8 * size_t{i};
    const uint8_t* b = bottom + 8 * size_t{i};
    const int ra = (a[o.r] + a[4 + o.r] + b[o.r] + b[4 + o.r] + 2) >> 2;
    const int ga = (a[o.g] + a[4 + o.g] + b[o.g] + b[4 + o.g] + 2) >> 2;
    const int ba = (a[o.b] + a[4 + o.b] + b[o.b] + b[4 + o.b] + 2) >> 2;
    const int cb = 128 + ((112 * ba - 26 * ra - 87 * ga + 128) >> 8);
    const int cr = 128 + ((112 * ra - 102 * ga - 10 * ba + 128) >> 8);
    if constexpr (kKind == PictureKind::kI420) {
      dst.u[row * dst.stride_u + i] = static_cast<uint8_t>(cb);
      dst.v[row * dst.stride_v + i] = static_cast<uint8_t>(cr);
    } else {
      uint8_t* uv = dst.u + row * dst.stride_u + 2 * size_t{i};
      uv[0] = static_cast<uint8_t>(cb);
      uv[1] = static_cast<uint8_t>(cr);
    }
  }
}

// ---- 128-bit vectors, 16 pixels per step ----
//
// Four pixels per register. `lo` holds bytes 0 and 2 of each pixel as 16-bit lanes, `hi` bytes 1
// and 3, so one multiply-add per register gives each pixel's weighted sum in a 32-bit lane.

struct Weights {
  __m128i luma02, luma1;     // weights of bytes 0, 2 and of byte 1 (byte 3 weighs 0)
  __m128i cb02, cb1, cr02, cr1;
};

inline __m128i pair(int lo, int hi) {
  return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | static_cast<uint16_t>(lo)));
}

template <PictureKind kKind>
Weights weights_for(bool rgba) {
  const int kr = kKind == PictureKind::kI420 ? 54 : 47;
  const int kg = kKind == PictureKind::kI420 ? 183 : 157;
  const int kb = kKind == PictureKind::kI420 ? 18 : 16;
  Weights w;
  // Byte 0 is R with rgba, else B; byte 2 the other one.
  w.luma02 = rgba ? pair(kr, kb) : pair(kb, kr);
  w.luma1 = pair(kg, 0);
  w.cb02 = rgba ? pair(-26, 112) : pair(112, -26);
  w.cb1 = pair(-87, 0);
  w.cr02 = rgba ? pair(112, -10) : pair(-10, 112);
  w.cr1 = pair(-102, 0);
  return w;
}

inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i low_bytes(__m128i v) { return _mm_and_si128(v, _mm_set1_epi16(0x00ff)); }
inline __m128i high_bytes(__m128i v) { return _mm_srli_epi16(v, 8); }

// (sum + 128) >> 8 of 8 pixels as 16-bit lanes.
inline __m128i weighted8(const uint8_t* p, const Weights& w) {
  const __m128i round = _mm_set1_epi32(128);
  const __m128i u = load128(p), v = load128(p + 16);
  __m128i a = _mm_add_epi32(_mm_madd_epi16(low_bytes(u), w.luma02), _mm_madd_epi16(high_bytes(u), w.luma1));
  __m128i b = _mm_add_epi32(_mm_madd_epi16(low_bytes(v), w.luma02), _mm_madd_epi16(high_bytes(v), w.luma1));
  a = _mm_srli_epi32(_mm_add_epi32(a, round), 8);
  b = _mm_srli_epi32(_mm_add_epi32(b, round), 8);
  return _mm_packs_epi32(a, b);  // at most 254: no saturation
}

// Y0 = 16 + (219 f + 127) / 255, the division as an exact multiply-high for x <= 55753. Above
// 170 the knee line 170 + (38 (Y0 - 170) + 32) / 65, computed as (149 Y0 + 18339) >> 8 (exact
// for Y0 <= 234), lies below Y0, and at or above it up to 170: Y is the smaller of the two.
inline __m128i knee(__m128i f) {
  const __m128i x = _mm_add_epi16(_mm_mullo_epi16(f, _mm_set1_epi16(219)), _mm_set1_epi16(127));
  const __m128i y0 =
      _mm_add_epi16(_mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(32897))), 7),
                    _mm_set1_epi16(16));
  const __m128i line =
      _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(y0, _mm_set1_epi16(149)), _mm_set1_epi16(18339)), 8);
  return _mm_min_epi16(y0, line);  // both below 32768
}

template <PictureKind kKind>
inline void luma16(const uint8_t* p, const Weights& w, uint8_t* out) {
  __m128i a = weighted8(p, w);
  __m128i b = weighted8(p + 32, w);
  if constexpr (kKind == PictureKind::kI420) {
    a = knee(a);
    b = knee(b);
  } else {
    a = _mm_add_epi16(a, _mm_set1_epi16(16));
    b = _mm_add_epi16(b, _mm_set1_epi16(16));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
}

// Rounded 2 × 2 averages of the 8 pixels at top and bottom: 4 blocks, each a 32-bit lane holding
// the averages of bytes 0 and 2 (`bytes` = low_bytes) or of byte 1 (high_bytes).
template <__m128i (*bytes)(__m128i)>
inline __m128i average4(const uint8_t* top, const uint8_t* bottom) {
  const __m128i two = _mm_set1_epi16(2);
  __m128i r[2];
  for (int n = 0; n < 2; ++n) {
    const __m128i v = _mm_add_epi16(bytes(load128(top + 16 * n)), bytes(load128(bottom + 16 * n)));
    const __m128i h = _mm_add_epi16(v, _mm_srli_epi64(v, 32));  // pixel 2m + pixel 2m+1 in lane 2m
    r[n] = _mm_shuffle_epi32(_mm_srli_epi16(_mm_add_epi16(h, two), 2), _MM_SHUFFLE(3, 1, 2, 0));
  }
  return _mm_unpacklo_epi64(r[0], r[1]);
}

inline __m128i chroma4(__m128i avg02, __m128i avg1, __m128i w02, __m128i w1) {
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(avg02, w02), _mm_madd_epi16(avg1, w1)),
                                    _mm_set1_epi32(128));
  return _mm_add_epi32(_mm_srai_epi32(sum, 8), _mm_set1_epi32(128));
}

// 8 blocks of the 16 pixels at top and bottom.
template <PictureKind kKind>
inline void chroma8(const uint8_t* top, const uint8_t* bottom, const Weights& w, uint8_t* u, uint8_t* v) {
  const __m128i lo_a = average4<low_bytes>(top, bottom), lo_b = average4<low_bytes>(top + 32, bottom + 32);
  const __m128i hi_a = average4<high_bytes>(top, bottom), hi_b = average4<high_bytes>(top + 32, bottom + 32);
  const __m128i cb = _mm_packs_epi32(chroma4(lo_a, hi_a, w.cb02, w.cb1), chroma4(lo_b, hi_b, w.cb02, w.cb1));
  const __m128i cr = _mm_packs_epi32(chroma4(lo_a, hi_a, w.cr02, w.cr1), chroma4(lo_b, hi_b, w.cr02, w.cr1));
  if constexpr (kKind == PictureKind::kI420) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm_packus_epi16(cb, cb));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_packus_epi16(cr, cr));
  } else {
    const __m128i pairs = _mm_packus_epi16(_mm_unpacklo_epi16(cb, cr), _mm_unpackhi_epi16(cb, cr));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), pairs);
  }
}

template <PictureKind kKind>
uint32_t row_pair_sse2(const uint8_t* top, const uint8_t* bottom, const Planes& dst, uint32_t row,
                       uint32_t from, uint32_t width, const Weights& w) {
  uint8_t* y0 = dst.y + 2 * size_t{row} * dst.stride_y;
  uint8_t* y1 = y0 + dst.stride_y;
  uint8_t* u = dst.u + size_t{row} * dst.stride_u;
  uint8_t* v = kKind == PictureKind::kI420 ? dst.v + size_t{row} * dst.stride_v : nullptr;
  uint32_t x = from;
  for (; x + 16 <= width; x += 16) {
    const uint8_t* pt = top + 4 * size_t{x};
    const uint8_t* pb = bottom + 4 * size_t{x};
    luma16<kKind>(pt, w, y0 + x);
    luma16<kKind>(pb, w, y1 + x);
    if constexpr (kKind == PictureKind::kI420) {
      chroma8<kKind>(pt, pb, w, u + x / 2, v + x / 2);
    } else {
      chroma8<kKind>(pt, pb, w, u + x, nullptr);
    }
  }
  return x;
}

// ---- 256-bit vectors, 32 pixels per step ----
//
// Luma: each pixel's bytes are shuffled to B, G, R, G (R, G, B, G) and one signed-byte
// multiply-add per byte pair gives w_b*B + x*G and w_r*R + (w_g - x)*G, x = 110, both below
// 32768; their 16-bit sum wraps to the exact value, which stays below 65536. Chroma: each 2 × 2
// block is summed with byte shuffles and multiply-adds, averaged, and weighted with one more
// signed-byte multiply-add (all chroma weights fit a signed byte). 256-bit packs work per
// 128-bit half; the permutes put the pixels back in order.

#define QRVL_AVX2 __attribute__((target("avx2")))

struct Weights256 {
  __m256i luma, cb, cr;
};

QRVL_AVX2 inline __m256i bytes4(int c0, int c1, int c2, int c3) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(static_cast<uint8_t>(c0)) |
                                            static_cast<uint32_t>(static_cast<uint8_t>(c1)) << 8 |
                                            static_cast<uint32_t>(static_cast<uint8_t>(c2)) << 16 |
                                            static_cast<uint32_t>(static_cast<uint8_t>(c3)) << 24));
}

template <PictureKind kKind>
QRVL_AVX2 Weights256 weights256_for(bool rgba) {
  const int kr = kKind == PictureKind::kI420 ? 54 : 47;
  const int kg = kKind == PictureKind::kI420 ? 183 : 157;
  const int kb = kKind == PictureKind::kI420 ? 18 : 16;
  constexpr int kGreenWithBlue = 110;
  Weights256 w;
  // Shuffled bytes: byte 0, G, byte 2, G.
  w.luma = rgba ? bytes4(kr, kg - kGreenWithBlue, kb, kGreenWithBlue)
                : bytes4(kb, kGreenWithBlue, kr, kg - kGreenWithBlue);
  w.cb = rgba ? bytes4(-26, -87, 112, 0) : bytes4(112, -87, -26, 0);
  w.cr = rgba ? bytes4(112, -102, -10, 0) : bytes4(-10, -102, 112, 0);
  return w;
}

// Luma of the 16 pixels in a and b (8 each), as 16-bit lanes in the order of the halves:
// low half a0-3 b0-3, high half a4-7 b4-7.
template <PictureKind kKind>
QRVL_AVX2 inline __m256i luma16_avx2(__m256i a, __m256i b, __m256i weights) {
  const __m256i dup_green = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                             0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, dup_green), weights),
                                         _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, dup_green), weights));
  if constexpr (kKind == PictureKind::kNv12) {
    return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(128 + 16 * 256)), 8);
  } else {
    // 256 f, then Y0 = 16 + (219 f + 127) / 255 with the division as ((256 f + 149) * 14071) >> 22,
    // exact for f <= 254. Above 170 the knee line 170 + (38 (Y0 - 170) + 32) / 65, computed as
    // (149 Y0 + 18339) >> 8 (exact for Y0 <= 234), lies below Y0 and at or above it up to 170:
    // Y is the smaller of the two.
    const __m256i f256 =
        _mm256_and_si256(_mm256_add_epi16(sums, _mm256_set1_epi16(128)), _mm256_set1_epi16(-256));
    const __m256i y0 = _mm256_add_epi16(
        _mm256_srli_epi16(
            _mm256_mulhi_epu16(_mm256_add_epi16(f256, _mm256_set1_epi16(149)), _mm256_set1_epi16(14071)), 6),
        _mm256_set1_epi16(16));
    const __m256i knee = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(y0, _mm256_set1_epi16(149)), _mm256_set1_epi16(18339)), 8);
    return _mm256_min_epu16(y0, knee);
  }
}

// Bytes of pixel pairs side by side per channel, then summed: per 128-bit half, the 16-bit sums
// c0 c1 c2 c3 of pixels 0+1, then of pixels 2+3.
QRVL_AVX2 inline __m256i pair_sums(__m256i v) {
  const __m256i order = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, order), _mm256_set1_epi8(1));
}

// Rounded block averages of registers k of both rows, as 16-bit lanes.
QRVL_AVX2 inline __m256i block_avg(__m256i top, __m256i bottom) {
  const __m256i s =
      _mm256_add_epi16(_mm256_add_epi16(pair_sums(top), pair_sums(bottom)), _mm256_set1_epi16(2));
  return _mm256_srli_epi16(s, 2);
}

// 128 + ((weighted sum + 128) >> 8) of 16 blocks, in block order, as 16-bit lanes.
QRVL_AVX2 inline __m256i chroma16_avx2(__m256i avg01, __m256i avg23, __m256i weights) {
  const __m256i sums =
      _mm256_hadd_epi16(_mm256_maddubs_epi16(avg01, weights), _mm256_maddubs_epi16(avg23, weights));
  const __m256i offset = _mm256_set1_epi16(static_cast<short>(128 + 128 * 256));
  const __m256i v = _mm256_srli_epi16(_mm256_add_epi16(sums, offset), 8);
  // Halves hold blocks 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15: move the pairs into order.
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

QRVL_AVX2 inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Luma of 32 pixels.
template <PictureKind kKind>
QRVL_AVX2 inline void luma32_avx2(const uint8_t* p, uint8_t* out, __m256i weights) {
  const __m256i lo = luma16_avx2<kKind>(load256(p), load256(p + 32), weights);
  const __m256i hi = luma16_avx2<kKind>(load256(p + 64), load256(p + 96), weights);
  // 32-bit groups come out as pixels 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

template <PictureKind kKind>
QRVL_AVX2 uint32_t row_pair_avx2(const uint8_t* top, const uint8_t* bottom, const Planes& dst, uint32_t row,
                                 uint32_t width, const Weights256& w) {
  uint8_t* y0 = dst.y + 2 * size_t{row} * dst.stride_y;
  uint8_t* y1 = y0 + dst.stride_y;
  uint8_t* u = dst.u + size_t{row} * dst.stride_u;
  uint8_t* v = kKind == PictureKind::kI420 ? dst.v + size_t{row} * dst.stride_v : nullptr;
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* pt = top + 4 * size_t{x};
    const uint8_t* pb = bottom + 4 * size_t{x};
    luma32_avx2<kKind>(pt, y0 + x, w.luma);
    luma32_avx2<kKind>(pb, y1 + x, w.luma);

    // The same bytes again, now from the first-level cache.
    const __m256i avg01 = _mm256_packus_epi16(block_avg(load256(pt), load256(pb)),
                                              block_avg(load256(pt + 32), load256(pb + 32)));
    const __m256i avg23 = _mm256_packus_epi16(block_avg(load256(pt + 64), load256(pb + 64)),
                                              block_avg(load256(pt + 96), load256(pb + 96)));
    const __m256i cb = chroma16_avx2(avg01, avg23, w.cb);
    const __m256i cr = chroma16_avx2(avg01, avg23, w.cr);
    if constexpr (kKind == PictureKind::kI420) {
      // cb 0-7 cr 0-7 | cb 8-15 cr 8-15, then cb 0-15 | cr 0-15.
      const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(cb, cr), _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(both));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(both, 1));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), _mm256_or_si256(cb, _mm256_slli_epi16(cr, 8)));
    }
  }
  return x;
}

// The plain tail of a row pair from column x on.
template <PictureKind kKind>
void tails(const uint8_t* top, const uint8_t* bottom, const Planes& dst, uint32_t row, uint32_t x,
           uint32_t width, Order o) {
  luma_tail<kKind>(top, dst.y + 2 * size_t{row} * dst.stride_y, x, width, o);
  luma_tail<kKind>(bottom, dst.y + (2 * size_t{row} + 1) * dst.stride_y, x, width, o);
  chroma_tail<kKind>(top, bottom, dst, row, x / 2, width / 2, o);
}

template <PictureKind kKind>
void convert(bool vectors, const uint8_t* src, size_t stride, uint32_t width, uint32_t height, bool rgba,
             const Planes& dst) {
  const Order o = order_of(rgba);
  const Weights w = weights_for<kKind>(rgba);
  for (uint32_t j = 0; j < height / 2; ++j) {
    const uint8_t* top = src + 2 * size_t{j} * stride;
    const uint8_t* bottom = top + stride;
    const uint32_t x = vectors ? row_pair_sse2<kKind>(top, bottom, dst, j, 0, width, w) : 0;
    tails<kKind>(top, bottom, dst, j, x, width, o);
  }
}

template <PictureKind kKind>
QRVL_AVX2 void convert_avx2(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, bool rgba,
                            const Planes& dst) {
  const Order o = order_of(rgba);
  const Weights w = weights_for<kKind>(rgba);
  const Weights256 w256 = weights256_for<kKind>(rgba);
  for (uint32_t j = 0; j < height / 2; ++j) {
    const uint8_t* top = src + 2 * size_t{j} * stride;
    const uint8_t* bottom = top + stride;
    uint32_t x = row_pair_avx2<kKind>(top, bottom, dst, j, width, w256);
    x = row_pair_sse2<kKind>(top, bottom, dst, j, x, width, w);
    tails<kKind>(top, bottom, dst, j, x, width, o);
  }
}

}  // namespace

bool kernel_supported(Kernel kernel) {
  switch (kernel) {
    case Kernel::kScalar:
    case Kernel::kSse2:
      return true;  // SSE2 is part of x86-64
    case Kernel::kAvx2: {
      static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
      }();
      return avx2;
    }
  }
  return false;
}

Kernel best_kernel() { return kernel_supported(Kernel::kAvx2) ? Kernel::kAvx2 : Kernel::kSse2; }

void convert_picture(Kernel kernel, PictureKind kind, const uint8_t* src, size_t stride, uint32_t width,
                     uint32_t height, bool rgba, const Planes& dst) {
  const bool i420 = kind == PictureKind::kI420;
  if (kernel == Kernel::kAvx2 && kernel_supported(Kernel::kAvx2)) {
    if (i420) {
      convert_avx2<PictureKind::kI420>(src, stride, width, height, rgba, dst);
    } else {
      convert_avx2<PictureKind::kNv12>(src, stride, width, height, rgba, dst);
    }
    return;
  }
  const bool vectors = kernel != Kernel::kScalar;
  if (i420) {
    convert<PictureKind::kI420>(vectors, src, stride, width, height, rgba, dst);
  } else {
    convert<PictureKind::kNv12>(vectors, src, stride, width, height, rgba, dst);
  }
}

}  // namespace qrvl::video::detail
