/*
 * Turns I420 pictures into GStreamer buffers carrying video meta, either wrapping contiguous
 * planes without a copy or copying them, and builds matching caps and black filler buffers; the
 * tsan calls mark buffer hand-offs between threads.
 */
#include "room/transport/i420_gst.h"

#include <gst/video/video.h>

#include <algorithm>

#include "base/tsan.h"

namespace qrvl::room::transport {

GstCaps* i420_caps(uint32_t width, uint32_t height) {
  // A 0/1 frame rate declares a variable rate, so each buffer's timestamp alone paces the stream.
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                             static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height), "framerate",
                             GST_TYPE_FRACTION, 0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

GstBuffer* wrap_i420(std::shared_ptr<const frames::I420Buffer> b) {
  const auto y = b->y(), u = b->u(), v = b->v();
  const size_t total = y.size() + u.size() + v.size();
  GstBuffer* gb = nullptr;
  // Wrapping without a copy is possible only when U directly follows Y and V directly follows U in
  // memory.
  if (u.data() == y.data() + y.size() && v.data() == u.data() + u.size()) {
    // The heap-held shared_ptr keeps the picture alive until GStreamer's destroy notify deletes
    // it.
    auto* holder = new std::shared_ptr<const frames::I420Buffer>(b);
    tsan_handed_over(holder);  // GStreamer frees the buffer on its streaming thread
    gb = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(y.data()), total, 0, total,
                                     holder, [](gpointer p) {
                                       tsan_taken_over(p);
                                       delete static_cast<std::shared_ptr<const frames::I420Buffer>*>(p);
                                     });
  } else {
    gb = gst_buffer_new_allocate(nullptr, total, nullptr);
    gst_buffer_fill(gb, 0, y.data(), y.size());
    gst_buffer_fill(gb, y.size(), u.data(), u.size());
    gst_buffer_fill(gb, y.size() + u.size(), v.data(), v.size());
  }
  tsan_taken_over(gb);  // GLib's slice allocator hands buffer structs from thread to thread
  // The offsets assume packed planes, which holds on both paths, while the strides are kept from
  // the picture because rows are copied unchanged.
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0, y.size(), y.size() + u.size(), 0};
  gint strides[GST_VIDEO_MAX_PLANES] = {b->stride_y(), b->stride_u(), b->stride_v(), 0};
  gst_buffer_add_video_meta_full(gb, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, static_cast<guint>(b->width()),
                                 static_cast<guint>(b->height()), 3, offsets, strides);
  return gb;
}

GstBuffer* black_i420(uint32_t width, uint32_t height) {
  GstVideoInfo info;
  // For 1920x1080, plane 1 begins at 2,073,600 and each chroma plane is 960 by 540, i.e. 518,400
  // bytes.
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
  GstBuffer* gb = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  tsan_taken_over(gb);
  GstMapInfo map;
  if (gst_buffer_map(gb, &map, GST_MAP_WRITE)) {
    const size_t ysize = GST_VIDEO_INFO_PLANE_OFFSET(&info, 1);
    // Luma 16 with both chroma planes at 128 is black in limited-range YUV.
    std::fill(map.data, map.data + ysize, 16);
    std::fill(map.data + ysize, map.data + map.size, 128);
    gst_buffer_unmap(gb, &map);
  }
  return gb;
}

}  // namespace qrvl::room::transport
