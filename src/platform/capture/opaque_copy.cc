/*
 * Copies a block of 4-byte pixels between two buffers whose rows may be padded differently, OR-ing
 * 0xff into the fourth byte of every pixel so the result is opaque. On x86-64 each row goes 64
 * bytes (16 pixels) at a time with SSE2, and the scalar loop finishes whatever is left.
 */
#include "platform/capture/opaque_copy.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace qrvl::capture {

void copy_opaque(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride, uint32_t width,
                 uint32_t height) {
  // Only width × 4 bytes of each row are touched; any padding up to either stride is left alone.
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_stride;
    uint8_t* d = dst + y * dst_stride;
    size_t x = 0;
#if defined(__x86_64__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    // Example: width 20 gives 80 row bytes, so one 64-byte pass covers pixels 0-15 and the scalar
    // loop takes the last 4.
    for (; x + 64 <= row_bytes; x += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_or_si128(a, alpha));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 16), _mm_or_si128(b, alpha));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 32), _mm_or_si128(c, alpha));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 48), _mm_or_si128(e, alpha));
    }
#endif
    for (; x < row_bytes; x += 4) {
      uint32_t px;
      std::memcpy(&px, s + x, 4);
      // On a little-endian machine the high byte of the word is the fourth byte in memory.
      px |= 0xff000000u;
      std::memcpy(d + x, &px, 4);
    }
  }
}

}  // namespace qrvl::capture
