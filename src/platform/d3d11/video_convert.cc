/*
 * Converts BGRA rows to an NV12 luma plane and an interleaved Cb, Cr plane with Q15 integer
 * weights, in a plain form and in SSE2 and AVX2 forms that compute the same integer formula with
 * the same rounding biases and the same 0-255 clamp. make_yuv_matrix builds the weights once per
 * matrix and range. bgra_to_nv12 walks the picture one row pair at a time: the AVX2 step takes 32
 * columns while they fit, the SSE2 step takes 16, and the plain loop finishes the rest, so every
 * kernel writes the same bytes. best_convert_kernel detects the CPU's features on its first call
 * and keeps the answer.
 */
#include "platform/d3d11/video_convert.h"

#include <algorithm>
#include <cmath>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qrvl::d3d11::detail {
namespace {

// Scales by 2^15 and rounds to nearest, e.g. 0.5 gives 16384; every input here is below 1 in
// magnitude, so the result fits int16.
int16_t q15(double v) { return static_cast<int16_t>(std::lround(v * 32768.0)); }

inline uint8_t luma(const YuvMatrix& m, const uint8_t* p) {
  // BGRA stores blue first, so p[2] is red; the offset is moved into Q15 and 2^14 rounds half up
  // before the shift. Limited white: the weights sum to 28142, and (255·28142 + 16·2^15 + 2^14) >>
  // 15 gives 235.
  const int32_t v = m.yr * p[2] + m.yg * p[1] + m.yb * p[0] + (int32_t{m.y_offset} << 15) + (1 << 14);
  return static_cast<uint8_t>(std::clamp(v >> 15, 0, 255));
}

inline uint8_t chroma(int32_t cr, int32_t cg, int32_t cb, int32_t sr, int32_t sg, int32_t sb) {
  // The sums cover four pixels, so Q15 times 4 is Q17 and one shift by 17 both averages and
  // descales; for a grey block the weights cancel and the result is exactly 128.
  const int32_t v = cr * sr + cg * sg + cb * sb + (128 << 17) + (1 << 16);
  return static_cast<uint8_t>(std::clamp(v >> 17, 0, 255));
}

// Columns [x0, width) of one row pair.
void row_pair_scalar(const YuvMatrix& m, const uint8_t* s0, const uint8_t* s1, uint32_t x0, uint32_t width,
                     uint8_t* y0, uint8_t* y1, uint8_t* uv) {
  // Each step writes two luma bytes per row and one Cb, Cr pair at uv[x], uv[x + 1]; x0 from the
  // vector steps is a multiple of 16, so pairs stay on even columns.
  for (uint32_t x = x0; x < width; x += 2) {
    const uint8_t* a = s0 + 4 * x;
    const uint8_t* b = s1 + 4 * x;
    y0[x] = luma(m, a);
    y0[x + 1] = luma(m, a + 4);
    y1[x] = luma(m, b);
    y1[x + 1] = luma(m, b + 4);
    const int32_t sb = a[0] + a[4] + b[0] + b[4];
    const int32_t sg = a[1] + a[5] + b[1] + b[5];
    const int32_t sr = a[2] + a[6] + b[2] + b[6];
    uv[x] = chroma(m.cb_r, m.cb_g, m.cb_b, sr, sg, sb);
    uv[x + 1] = chroma(m.cr_r, m.cr_g, m.cr_b, sr, sg, sb);
  }
}

#if defined(__x86_64__)

// Pairwise sums of the 32-bit lanes of a and b: [a0+a1, a2+a3, b0+b1, b2+b3].
inline __m128i pair_sums(__m128i a, __m128i b) {
  // The float shuffle serves as a two-source 32-bit lane permute; the casts leave the bits
  // unchanged.
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Coefficients are laid out B, G, R, 0 per pixel to line up with the widened BGRA bytes, so alpha
// is multiplied by zero.
struct SseMatrix {
  __m128i ycoef, ybias, cbcoef, crcoef, cbias;
  explicit SseMatrix(const YuvMatrix& m)
      : ycoef(_mm_setr_epi16(m.yb, m.yg, m.yr, 0, m.yb, m.yg, m.yr, 0)),
        ybias(_mm_set1_epi32((int32_t{m.y_offset} << 15) + (1 << 14))),
        cbcoef(_mm_setr_epi16(m.cb_b, m.cb_g, m.cb_r, 0, m.cb_b, m.cb_g, m.cb_r, 0)),
        crcoef(_mm_setr_epi16(m.cr_b, m.cr_g, m.cr_r, 0, m.cr_b, m.cr_g, m.cr_r, 0)),
        cbias(_mm_set1_epi32((128 << 17) + (1 << 16))) {}
};

// Luma of four pixels as four 32-bit lanes.
inline __m128i luma4(const SseMatrix& k, __m128i px) {
  const __m128i zero = _mm_setzero_si128();
  // Widening puts pixels 0, 1 in lo and 2, 3 in hi; madd gives B·yb + G·yg and R·yr per pixel, and
  // pair_sums adds those halves into one lane per pixel, in order 0 to 3.
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), k.ycoef);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), k.ycoef);
  return _mm_srai_epi32(_mm_add_epi32(pair_sums(lo, hi), k.ybias), 15);
}

inline void luma16(const SseMatrix& k, const uint8_t* src, uint8_t* dst) {
  const __m128i* s = reinterpret_cast<const __m128i*>(src);
  // packs_epi32 then packus_epi16 saturate to 0-255, matching the plain clamp; 16 pixels read 64
  // bytes.
  const __m128i a = _mm_packs_epi32(luma4(k, _mm_loadu_si128(s)), luma4(k, _mm_loadu_si128(s + 1)));
  const __m128i b = _mm_packs_epi32(luma4(k, _mm_loadu_si128(s + 2)), luma4(k, _mm_loadu_si128(s + 3)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(a, b));
}

// Cb, Cr, Cb, Cr of the two 2×2 blocks under four pixels of two rows, as 32-bit lanes.
inline __m128i chroma2(const SseMatrix& k, __m128i p0, __m128i p1) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(p0, zero), _mm_unpacklo_epi8(p1, zero));  // px 0, 1
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(p0, zero), _mm_unpackhi_epi8(p1, zero));  // px 2, 3
  // After adding the two rows, the 64-bit unpacks pair pixel 0 with 1 and 2 with 3, giving the B,
  // G, R sums of two blocks; each sum is at most 1020 and fits 16 bits.
  const __m128i blocks = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
  const __m128i sums = pair_sums(_mm_madd_epi16(blocks, k.cbcoef), _mm_madd_epi16(blocks, k.crcoef));
  // pair_sums leaves Cb0, Cb1, Cr0, Cr1; this shuffle reorders them to Cb0, Cr0, Cb1, Cr1, the
  // NV12 byte order.
  const __m128i ordered = _mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_srai_epi32(_mm_add_epi32(ordered, k.cbias), 17);
}

inline void chroma16(const SseMatrix& k, const uint8_t* r0, const uint8_t* r1, uint8_t* dst) {
  const __m128i* a = reinterpret_cast<const __m128i*>(r0);
  const __m128i* b = reinterpret_cast<const __m128i*>(r1);
  const __m128i c0 = chroma2(k, _mm_loadu_si128(a), _mm_loadu_si128(b));
  const __m128i c1 = chroma2(k, _mm_loadu_si128(a + 1), _mm_loadu_si128(b + 1));
  const __m128i c2 = chroma2(k, _mm_loadu_si128(a + 2), _mm_loadu_si128(b + 2));
  const __m128i c3 = chroma2(k, _mm_loadu_si128(a + 3), _mm_loadu_si128(b + 3));
  // Four calls of two blocks each give eight Cb, Cr pairs, the 16 bytes of chroma under 16 source
  // columns.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_packs_epi32(c2, c3)));
}

#endif

#if defined(__x86_64__)
// Only these functions are compiled for AVX2; bgra_to_nv12 calls them only after has_avx2() has
// confirmed support.
#define QRVL_AVX2 __attribute__((target("avx2")))

// The 128-bit steps on both halves of 256-bit vectors; packing works per half, so the results
// are put back in order by one permute at the end.
QRVL_AVX2 inline __m256i pair_sums256(__m256i a, __m256i b) {
  // The 256-bit float shuffle works within each 128-bit half, so each half gets the same result as
  // pair_sums.
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_add_epi32(even, odd);
}

struct AvxMatrix {
  // order is the dword permutation that undoes the per-half interleave left by packing.
  __m256i ycoef, ybias, cbcoef, crcoef, cbias, order;
  QRVL_AVX2 explicit AvxMatrix(const YuvMatrix& m)
      : ycoef(_mm256_setr_epi16(m.yb, m.yg, m.yr, 0, m.yb, m.yg, m.yr, 0, m.yb, m.yg, m.yr, 0, m.yb, m.yg, m.yr, 0)),
        ybias(_mm256_set1_epi32((int32_t{m.y_offset} << 15) + (1 << 14))),
        cbcoef(_mm256_setr_epi16(m.cb_b, m.cb_g, m.cb_r, 0, m.cb_b, m.cb_g, m.cb_r, 0, m.cb_b, m.cb_g, m.cb_r, 0,
                                 m.cb_b, m.cb_g, m.cb_r, 0)),
        crcoef(_mm256_setr_epi16(m.cr_b, m.cr_g, m.cr_r, 0, m.cr_b, m.cr_g, m.cr_r, 0, m.cr_b, m.cr_g, m.cr_r, 0,
                                 m.cr_b, m.cr_g, m.cr_r, 0)),
        cbias(_mm256_set1_epi32((128 << 17) + (1 << 16))),
        order(_mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)) {}
};

// Luma of eight pixels from their 16-bit halves (pixels 0, 1, 4, 5 and 2, 3, 6, 7).
QRVL_AVX2 inline __m256i luma8(const AvxMatrix& k, __m256i lo, __m256i hi) {
  // The 256-bit unpack widens per half, so lo holds pixels 0, 1 | 4, 5 and hi holds 2, 3 | 6, 7;
  // the per-half pair sums come out as pixels 0-3 | 4-7, in order.
  return _mm256_srai_epi32(
      _mm256_add_epi32(pair_sums256(_mm256_madd_epi16(lo, k.ycoef), _mm256_madd_epi16(hi, k.ycoef)), k.ybias), 15);
}

QRVL_AVX2 inline __m256i pack_ordered(const AvxMatrix& k, __m256i a, __m256i b, __m256i c, __m256i d) {
  // After packing, dwords 0-3 hold the first four values of a, b, c, d and dwords 4-7 their last
  // four; the permute 0, 4, 1, 5, … puts a's eight bytes first, then b, c, d.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, k.order);
}

// Cb, Cr of the four 2×2 blocks under eight pixels of two rows, from the rows' 16-bit halves.
QRVL_AVX2 inline __m256i chroma4(const AvxMatrix& k, __m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1) {
  const __m256i lo = _mm256_add_epi16(lo0, lo1);
  const __m256i hi = _mm256_add_epi16(hi0, hi1);
  // The same block sums as chroma2, per half; the low half gives blocks 0, 1 and the high half
  // blocks 2, 3.
  const __m256i blocks = _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  const __m256i sums =
      pair_sums256(_mm256_madd_epi16(blocks, k.cbcoef), _mm256_madd_epi16(blocks, k.crcoef));
  const __m256i ordered = _mm256_shuffle_epi32(sums, _MM_SHUFFLE(3, 1, 2, 0));
  return _mm256_srai_epi32(_mm256_add_epi32(ordered, k.cbias), 17);
}

// Eight pixels of both rows: each row is read and widened once for its luma and the shared chroma.
struct Eight {
  __m256i y0, y1, c;
};
QRVL_AVX2 inline Eight eight(const AvxMatrix& k, const uint8_t* r0, const uint8_t* r1) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1));
  const __m256i alo = _mm256_unpacklo_epi8(a, zero), ahi = _mm256_unpackhi_epi8(a, zero);
  const __m256i blo = _mm256_unpacklo_epi8(b, zero), bhi = _mm256_unpackhi_epi8(b, zero);
  return {luma8(k, alo, ahi), luma8(k, blo, bhi), chroma4(k, alo, ahi, blo, bhi)};
}

// One row pair, 32 pixels per step; returns the first column left for the narrower steps.
QRVL_AVX2 uint32_t row_pair_avx2(const AvxMatrix& k, const uint8_t* s0, const uint8_t* s1, uint32_t width,
                                 uint8_t* y0, uint8_t* y1, uint8_t* uv) {
  // Each step reads 128 bytes per row as four 8-pixel groups.
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    // The frame comes straight from memory another process has just written; asking for the
    // lines a step ahead hides some of the wait (about a tenth of the conversion's time).
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * x + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * x + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * x + 1088), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * x + 1088), _MM_HINT_T0);
    const Eight p = eight(k, s0 + 4 * x, s1 + 4 * x);
    const Eight q = eight(k, s0 + 4 * x + 32, s1 + 4 * x + 32);
    const Eight r = eight(k, s0 + 4 * x + 64, s1 + 4 * x + 64);
    const Eight t = eight(k, s0 + 4 * x + 96, s1 + 4 * x + 96);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), pack_ordered(k, p.y0, q.y0, r.y0, t.y0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), pack_ordered(k, p.y1, q.y1, r.y1, t.y1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), pack_ordered(k, p.c, q.c, r.c, t.c));
  }
  // A multiple of 32 not above width, e.g. 1920 for a width of 1944.
  return x;
}

bool has_avx2() {
  // The lambda runs once, on first use, under C++'s thread-safe static initialisation.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

YuvMatrix make_yuv_matrix(bool bt709, bool limited) {
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  // Luma spans 219 steps and chroma 224 in limited range.
  const double ys = limited ? 219.0 / 255.0 : 1.0;
  const double cs = limited ? 224.0 / 255.0 : 1.0;
  YuvMatrix m{};
  m.yr = q15(kr * ys);
  m.yb = q15(kb * ys);
  // The weights sum to the range itself, so white reaches 235 (or 255) exactly.
  m.yg = static_cast<int16_t>(std::lround(ys * 32768.0) - m.yr - m.yb);
  m.y_offset = limited ? 16 : 0;
  // Example: BT.601 full range gives cb_b = 16384, cb_r = -5529, cb_g = -10855; a pure blue block
  // gives (16384·1020 + 128·2^17 + 2^16) >> 17 = 256, which the clamp holds at 255.
  m.cb_b = q15(0.5 * cs);
  m.cb_r = q15(-kr / (2 * (1 - kb)) * cs);
  // Derived rather than rounded on its own, so the row sums to exactly zero despite rounding.
  m.cb_g = static_cast<int16_t>(-(m.cb_b + m.cb_r));
  m.cr_r = q15(0.5 * cs);
  m.cr_b = q15(-kb / (2 * (1 - kr)) * cs);
  m.cr_g = static_cast<int16_t>(-(m.cr_r + m.cr_b));
  return m;
}

bool convert_kernel_supported(ConvertKernel kernel) {
  switch (kernel) {
    case ConvertKernel::kScalar: return true;
#if defined(__x86_64__)
    // SSE2 is part of the x86-64 baseline, so no runtime check is needed.
    case ConvertKernel::kSse2: return true;
    case ConvertKernel::kAvx2: return has_avx2();
#endif
    default: return false;
  }
}

ConvertKernel best_convert_kernel() {
  static const ConvertKernel best = convert_kernel_supported(ConvertKernel::kAvx2)   ? ConvertKernel::kAvx2
                                    : convert_kernel_supported(ConvertKernel::kSse2) ? ConvertKernel::kSse2
                                                                                     : ConvertKernel::kScalar;
  return best;
}

void bgra_to_nv12(ConvertKernel kernel, const YuvMatrix& m, const uint8_t* src, size_t src_pitch, uint32_t width,
                  uint32_t height, uint8_t* dst_y, size_t y_pitch, uint8_t* dst_uv, size_t uv_pitch) {
#if defined(__x86_64__)
  const SseMatrix k(m);
  std::optional<AvxMatrix> wide;
  // When kAvx2 is requested on a CPU without AVX2, wide stays empty and the row pairs fall back to
  // the 16-column step.
  if (kernel == ConvertKernel::kAvx2 && has_avx2()) wide.emplace(m);
#endif
  // One iteration per row pair, each producing one chroma row.
  for (uint32_t j = 0; j < height / 2; ++j) {
    // The offsets are computed in size_t so that large pitches times row indexes do not wrap.
    const uint8_t* s0 = src + size_t{2 * j} * src_pitch;
    const uint8_t* s1 = s0 + src_pitch;
    uint8_t* y0 = dst_y + size_t{2 * j} * y_pitch;
    uint8_t* y1 = y0 + y_pitch;
    uint8_t* uv = dst_uv + size_t{j} * uv_pitch;
    uint32_t x = 0;
#if defined(__x86_64__)
    if (wide) x = row_pair_avx2(*wide, s0, s1, width, y0, y1, uv);
    // Continues from the AVX2 stop: for a width of 1944, AVX2 covers columns 0-1919, this loop
    // 1920-1935, and the plain loop 1936-1943.
    if (kernel != ConvertKernel::kScalar) {
      for (; x + 16 <= width; x += 16) {
        luma16(k, s0 + 4 * x, y0 + x);
        luma16(k, s1 + 4 * x, y1 + x);
        chroma16(k, s0 + 4 * x, s1 + 4 * x, uv + x);
      }
    }
#else
    (void)kernel;
#endif
    // Does nothing when x already equals width.
    row_pair_scalar(m, s0, s1, x, width, y0, y1, uv);
  }
}

}  // namespace qrvl::d3d11::detail
