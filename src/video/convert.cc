/*
 * Checks a captured frame of four bytes per pixel, trims it to even dimensions, converts it on the
 * CPU into the picture format the sink takes, and scales it down when needed. convert_and_deliver
 * validates the stride, the readable length and the size, then dispatches on the sink variant to
 * one of two deliver overloads. The room-source path converts into an I420 buffer and scales it
 * with CropAndScale. The encoder-slot path converts into NV12. When no scaling is needed it writes
 * straight into the packed frame; otherwise it goes through an NV12 buffer whose scaled planes are
 * copied out row by row.
 */
#include "video/convert.h"

#include <climits>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/frames/frames.h"
#include "video/convert_kernels.h"

namespace qrvl::video {
namespace {

using detail::PictureKind;
using detail::Planes;

// Rounded down to an even number, at least 2.
uint32_t even_at_least_2(uint64_t v) {
  // Clearing the low bit rounds down, so 7 gives 6, and 1 gives 0, which the next line raises to
  // 2.
  v &= ~uint64_t{1};
  return v < 2 ? 2 : static_cast<uint32_t>(v);
}

struct Size {
  uint32_t width, height;
  bool operator==(const Size&) const = default;
};

// Scaled to the target height with the width in proportion; never up.
Size output_size(Size picture, uint32_t target) {
  // The width keeps the picture's aspect ratio and is truncated, then made even. For example,
  // 1366x768 with target 480 gives 480*1366/768 = 853, so the result is 852x480. A target at or
  // above the picture height returns the picture unchanged.
  const uint32_t t = target == 0 ? 1080 : target;
  if (t >= picture.height) return picture;
  return {even_at_least_2(uint64_t{t} * picture.width / picture.height), even_at_least_2(t)};
}

void deliver(room::RawVideoSource& source, std::span<const uint8_t> data, uint32_t stride, Size size,
             bool rgba, uint32_t target, uint64_t timestamp_us) {
  const int w = static_cast<int>(size.width);
  const int h = static_cast<int>(size.height);
  // The width is already even here, so this equals w/2.
  const int chroma_stride = (w + 1) / 2;
  std::shared_ptr<frames::I420Buffer> picture =
      frames::I420Buffer::Create(w, h, w, chroma_stride, chroma_stride);
  // A failed allocation drops the frame without delivering it.
  if (!picture) return;
  const Planes planes{picture->y().data(), size_t(picture->stride_y()), picture->u().data(),
                      size_t(picture->stride_u()),  picture->v().data(), size_t(picture->stride_v())};
  detail::convert_picture(detail::best_kernel(), PictureKind::kI420, data.data(), stride, size.width,
                          size.height, rgba, planes);

  const Size out = output_size(size, target);
  // Scaling runs only when output_size shrank the picture, so equal sizes skip the second buffer.
  if (!(out == size)) {
    picture = picture->CropAndScale(0, 0, w, h, static_cast<int>(out.width), static_cast<int>(out.height));
    if (!picture) return;
  }
  source.capture_frame(std::move(picture), timestamp_us);
}

// Appends `rows` rows of `width` bytes, dropping any stride padding.
void append_rows(std::vector<uint8_t>& out, std::span<const uint8_t> plane, size_t stride, size_t width,
                 size_t rows) {
  if (stride == width) {
    out.insert(out.end(), plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(width * rows));
    return;
  }
  for (size_t r = 0; r < rows; ++r) {
    const auto row = plane.begin() + static_cast<std::ptrdiff_t>(r * stride);
    out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(width));
  }
}

void deliver(encoder::FrameSlot& slot, std::span<const uint8_t> data, uint32_t stride, Size size, bool rgba,
             uint32_t target, uint64_t timestamp_us) {
  const Size out = output_size(size, target);
  const size_t luma_bytes = size_t{size.width} * size.height;
  encoder::CpuFrame frame;
  frame.timestamp_us = timestamp_us;
  if (out == size) {
    // Unscaled, the packed layout is the picture itself: convert straight into it.
    frame.data.resize(luma_bytes * 3 / 2);
    uint8_t* bytes = frame.data.data();
    // The chroma row stride is the width because each row holds width/2 Cb, Cr pairs.
    const Planes planes{bytes, size.width, bytes + luma_bytes, size.width, nullptr, 0};
    detail::convert_picture(detail::best_kernel(), PictureKind::kNv12, data.data(), stride, size.width,
                            size.height, rgba, planes);
    frame.width = size.width;
    frame.height = size.height;
    encoder::submit_nv12(slot, std::move(frame));
    return;
  }

  const int w = static_cast<int>(size.width);
  const int h = static_cast<int>(size.height);
  std::shared_ptr<frames::NV12Buffer> picture = frames::NV12Buffer::Create(w, h, w, w);
  if (!picture) return;
  const Planes planes{picture->y().data(), size_t(picture->stride_y()), picture->uv().data(),
                      size_t(picture->stride_uv()), nullptr, 0};
  detail::convert_picture(detail::best_kernel(), PictureKind::kNv12, data.data(), stride, size.width,
                          size.height, rgba, planes);
  // The whole converted picture is the crop rectangle, scaled to the output size.
  picture = picture->CropAndScale(0, 0, w, h, static_cast<int>(out.width), static_cast<int>(out.height));
  if (!picture) return;
  const size_t pw = static_cast<size_t>(picture->width());
  const size_t ph = static_cast<size_t>(picture->height());
  frame.data.reserve(pw * ph * 3 / 2);
  append_rows(frame.data, picture->y(), size_t(picture->stride_y()), pw, ph);
  // The interleaved chroma plane has half as many rows as luma, each pw bytes wide.
  append_rows(frame.data, picture->uv(), size_t(picture->stride_uv()), pw, ph / 2);
  frame.width = static_cast<uint32_t>(pw);
  frame.height = static_cast<uint32_t>(ph);
  // Drops this function's reference to the scaled buffer before the copied frame is handed on.
  picture.reset();
  encoder::submit_nv12(slot, std::move(frame));
}

}  // namespace

void convert_and_deliver(const VideoSink& sink, std::span<const uint8_t> data, uint32_t stride,
                         uint32_t width, uint32_t height, bool rgba, uint32_t target,
                         uint64_t timestamp_us) {
  // Exact products: 4 × width can exceed 32 bits.
  if (uint64_t{stride} < 4 * uint64_t{width}) return;
  // Every row, including the padding of the last one, must lie inside the readable bytes.
  if (data.size() < uint64_t{height} * stride) return;
  // A frame narrower or lower than one 2 × 2 block has no picture inside its own bytes.
  if (width < 2 || height < 2) return;
  // Picture sizes are ints in the frame buffers.
  if (width > INT_MAX - 1 || height > INT_MAX) return;

  // An odd last column or row is left out, so 1281x721 is converted as 1280x720.
  const Size size{width & ~1u, height & ~1u};
  std::visit(
      [&](const auto& target_sink) {
        // A null sink pointer drops the frame.
        if (!target_sink) return;
        deliver(*target_sink, data, stride, size, rgba, target, timestamp_us);
      },
      sink);
}

}  // namespace qrvl::video
