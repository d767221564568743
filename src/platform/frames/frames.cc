#include "platform/frames/frames.h"

#include <libyuv.h>

#include <climits>

namespace qrvl::frames {
namespace {

// A crop rectangle inside a width × height picture and a positive output size.
bool valid_crop(int width, int height, int offset_x, int offset_y, int crop_width, int crop_height,
                int scaled_width, int scaled_height) {
  return offset_x >= 0 && offset_y >= 0 && crop_width > 0 && crop_height > 0 && scaled_width > 0 &&
         scaled_height > 0 && crop_width <= width - offset_x && crop_height <= height - offset_y;
}

// Pixel storage of a fresh picture: left unset, since every caller writes all of it.
std::unique_ptr<uint8_t[]> allocate(size_t bytes) { return std::make_unique_for_overwrite<uint8_t[]>(bytes); }

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// libyuv's box filter sums each box in 16 bits and scales by 65536 / box area: beyond about 256
// pixels per box the sums overflow and the result goes dark (a 1920 × 1080 plane boxed to 2 × 2
// comes out black). Larger reductions first halve the plane, a 2 × 2 box at a time.
void box_scale_plane(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                     int dst_stride, int dst_width, int dst_height) {
  constexpr int64_t kMaxBoxArea = 256;
  std::unique_ptr<uint8_t[]> step;
  while (ceil_div(src_width, dst_width) * ceil_div(src_height, dst_height) > kMaxBoxArea) {
    const int w = src_width >= 2 * dst_width ? src_width / 2 + src_width % 2 : src_width;
    const int h = src_height >= 2 * dst_height ? src_height / 2 + src_height % 2 : src_height;
    auto half = allocate(static_cast<size_t>(w) * h);
    libyuv::ScalePlane(src, src_stride, src_width, src_height, half.get(), w, w, h, libyuv::kFilterBox);
    step = std::move(half);
    src = step.get();
    src_stride = w;
    src_width = w;
    src_height = h;
  }
  libyuv::ScalePlane(src, src_stride, src_width, src_height, dst, dst_stride, dst_width, dst_height,
                     libyuv::kFilterBox);
}

}  // namespace

I420Buffer::I420Buffer(int w, int h, int sy, int su, int sv)
    : width_(w), height_(h), stride_y_(sy), stride_u_(su), stride_v_(sv) {
  data_ = allocate(size_y() + size_u() + size_v());
}

std::shared_ptr<I420Buffer> I420Buffer::Create(int width, int height, int stride_y, int stride_u,
                                               int stride_v) {
  if (width <= 0 || height <= 0) return nullptr;
  const int chroma_width = width / 2 + width % 2;
  if (stride_y < width || stride_u < chroma_width || stride_v < chroma_width) return nullptr;
  return std::shared_ptr<I420Buffer>(new I420Buffer(width, height, stride_y, stride_u, stride_v));
}

std::shared_ptr<I420Buffer> I420Buffer::CropAndScale(int offset_x, int offset_y, int crop_width,
                                                     int crop_height, int scaled_width,
                                                     int scaled_height) const {
  if (!valid_crop(width_, height_, offset_x, offset_y, crop_width, crop_height, scaled_width,
                  scaled_height)) {
    return nullptr;
  }
  const int chroma_width = scaled_width / 2 + scaled_width % 2;
  auto out = Create(scaled_width, scaled_height, scaled_width, chroma_width, chroma_width);
  // Chroma is subsampled 2 × 2: start the crop on an even pixel so the planes stay aligned.
  const int uv_x = offset_x / 2;
  const int uv_y = offset_y / 2;
  const int x = uv_x * 2;
  const int y = uv_y * 2;
  const uint8_t* src_y = data_.get() + static_cast<size_t>(stride_y_) * y + x;
  const uint8_t* src_u = data_.get() + size_y() + static_cast<size_t>(stride_u_) * uv_y + uv_x;
  const uint8_t* src_v = data_.get() + size_y() + size_u() + static_cast<size_t>(stride_v_) * uv_y + uv_x;
  // The planes one by one, as I420Scale does, chroma at half size rounded up.
  const int src_cw = crop_width / 2 + crop_width % 2, src_ch = crop_height / 2 + crop_height % 2;
  const int dst_cw = out->stride_u(), dst_ch = out->chroma_height();
  box_scale_plane(src_y, stride_y_, crop_width, crop_height, out->y().data(), out->stride_y(), scaled_width,
                  scaled_height);
  box_scale_plane(src_u, stride_u_, src_cw, src_ch, out->u().data(), out->stride_u(), dst_cw, dst_ch);
  box_scale_plane(src_v, stride_v_, src_cw, src_ch, out->v().data(), out->stride_v(), dst_cw, dst_ch);
  return out;
}

NV12Buffer::NV12Buffer(int w, int h, int sy, int suv)
    : width_(w), height_(h), stride_y_(sy), stride_uv_(suv) {
  data_ = allocate(size_y() + size_uv());
}

std::shared_ptr<NV12Buffer> NV12Buffer::Create(int width, int height, int stride_y, int stride_uv) {
  if (width <= 0 || height <= 0) return nullptr;
  const int64_t uv_row = (int64_t{width} / 2 + width % 2) * 2;  // Cb, Cr pairs
  if (stride_y < width || stride_uv < uv_row) return nullptr;
  return std::shared_ptr<NV12Buffer>(new NV12Buffer(width, height, stride_y, stride_uv));
}

std::shared_ptr<NV12Buffer> NV12Buffer::CropAndScale(int offset_x, int offset_y, int crop_width,
                                                     int crop_height, int scaled_width,
                                                     int scaled_height) const {
  if (!valid_crop(width_, height_, offset_x, offset_y, crop_width, crop_height, scaled_width,
                  scaled_height)) {
    return nullptr;
  }
  if (scaled_width == INT_MAX) return nullptr;  // no room for the last Cb, Cr pair's stride
  auto out = Create(scaled_width, scaled_height, scaled_width, scaled_width + scaled_width % 2);
  const int uv_x = offset_x / 2;
  const int uv_y = offset_y / 2;
  const int x = uv_x * 2;
  const int y = uv_y * 2;
  const uint8_t* src_y = data_.get() + static_cast<size_t>(stride_y_) * y + x;
  const uint8_t* src_uv = data_.get() + size_y() + static_cast<size_t>(stride_uv_) * uv_y + uv_x * 2;
  box_scale_plane(src_y, stride_y_, crop_width, crop_height, out->y().data(), out->stride_y(), scaled_width,
                  scaled_height);

  // libyuv's NV12 scaler filters interleaved chroma bilinearly (and slightly darkens it); Cb and
  // Cr go through the box filter as planes of their own instead.
  const int src_cw = crop_width / 2 + crop_width % 2, src_ch = crop_height / 2 + crop_height % 2;
  const int dst_cw = scaled_width / 2 + scaled_width % 2, dst_ch = out->chroma_height();
  const size_t src_plane = static_cast<size_t>(src_cw) * src_ch;
  const size_t dst_plane = static_cast<size_t>(dst_cw) * dst_ch;
  auto scratch = allocate(2 * src_plane + 2 * dst_plane);
  uint8_t* src_u = scratch.get();
  uint8_t* src_v = src_u + src_plane;
  uint8_t* dst_u = src_v + src_plane;
  uint8_t* dst_v = dst_u + dst_plane;
  libyuv::SplitUVPlane(src_uv, stride_uv_, src_u, src_cw, src_v, src_cw, src_cw, src_ch);
  box_scale_plane(src_u, src_cw, src_cw, src_ch, dst_u, dst_cw, dst_cw, dst_ch);
  box_scale_plane(src_v, src_cw, src_cw, src_ch, dst_v, dst_cw, dst_cw, dst_ch);
  libyuv::MergeUVPlane(dst_u, dst_cw, dst_v, dst_cw, out->uv().data(), out->stride_uv(), dst_cw, dst_ch);
  return out;
}

}  // namespace qrvl::frames
