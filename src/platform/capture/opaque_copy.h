#pragma once
// The capture backend's per-frame copy: X's 32-bit pixels into a texture, the fourth byte set to
// 255 (X leaves it 0; frames are opaque).

#include <cstddef>
#include <cstdint>

namespace qrvl::capture {

// width × height pixels of 4 bytes, rows src_stride and dst_stride bytes apart; the buffers do not
// overlap.
void copy_opaque(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride, uint32_t width,
                 uint32_t height);

}  // namespace qrvl::capture
