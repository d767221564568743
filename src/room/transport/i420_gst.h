#pragma once
// I420 pictures as GStreamer buffers and caps, for the raw-frame video source.

#include <gst/gst.h>

#include <cstdint>
#include <memory>

#include "platform/frames/frames.h"

namespace qrvl::room::transport {

// "video/x-raw" I420 caps of that size, square pixels, no fixed frame rate.
GstCaps* i420_caps(uint32_t width, uint32_t height);

// A buffer holding the picture, with video meta for its strides. Planes that lie one after the
// other are wrapped without a copy (the buffer keeps the picture alive); others are copied.
GstBuffer* wrap_i420(std::shared_ptr<const frames::I420Buffer> picture);

// A black picture of that size.
GstBuffer* black_i420(uint32_t width, uint32_t height);

}  // namespace qrvl::room::transport
