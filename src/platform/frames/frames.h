#pragma once
// Reference-counted planar picture buffers with explicit strides, scaled by libyuv's box filter.
// Each plane is a byte range of stride × rows bytes (chroma rows: (height + 1) / 2).

#include <cstdint>
#include <memory>
#include <span>

namespace qrvl::frames {

class I420Buffer {
 public:
  // Null when a size or stride is not positive or a stride is below its plane's row width.
  static std::shared_ptr<I420Buffer> Create(int width, int height, int stride_y, int stride_u, int stride_v);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride_y() const { return stride_y_; }
  int stride_u() const { return stride_u_; }
  int stride_v() const { return stride_v_; }
  int chroma_height() const { return (height_ + 1) / 2; }

  std::span<uint8_t> y() { return {data_.get(), size_y()}; }
  std::span<uint8_t> u() { return {data_.get() + size_y(), size_u()}; }
  std::span<uint8_t> v() { return {data_.get() + size_y() + size_u(), size_v()}; }
  std::span<const uint8_t> y() const { return {data_.get(), size_y()}; }
  std::span<const uint8_t> u() const { return {data_.get() + size_y(), size_u()}; }
  std::span<const uint8_t> v() const { return {data_.get() + size_y() + size_u(), size_v()}; }

  // A new buffer holding the crop rectangle scaled to the given size (box filter); this one is
  // unchanged. Null when the rectangle or the size is invalid.
  std::shared_ptr<I420Buffer> CropAndScale(int offset_x, int offset_y, int crop_width, int crop_height,
                                           int scaled_width, int scaled_height) const;

 private:
  I420Buffer(int w, int h, int sy, int su, int sv);
  size_t size_y() const { return static_cast<size_t>(stride_y_) * height_; }
  size_t size_u() const { return static_cast<size_t>(stride_u_) * chroma_height(); }
  size_t size_v() const { return static_cast<size_t>(stride_v_) * chroma_height(); }

  int width_, height_, stride_y_, stride_u_, stride_v_;
  std::unique_ptr<uint8_t[]> data_;
};

class NV12Buffer {
 public:
  static std::shared_ptr<NV12Buffer> Create(int width, int height, int stride_y, int stride_uv);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride_y() const { return stride_y_; }
  int stride_uv() const { return stride_uv_; }
  int chroma_height() const { return (height_ + 1) / 2; }

  std::span<uint8_t> y() { return {data_.get(), size_y()}; }
  std::span<uint8_t> uv() { return {data_.get() + size_y(), size_uv()}; }
  std::span<const uint8_t> y() const { return {data_.get(), size_y()}; }
  std::span<const uint8_t> uv() const { return {data_.get() + size_y(), size_uv()}; }

  std::shared_ptr<NV12Buffer> CropAndScale(int offset_x, int offset_y, int crop_width, int crop_height,
                                           int scaled_width, int scaled_height) const;

 private:
  NV12Buffer(int w, int h, int sy, int suv);
  size_t size_y() const { return static_cast<size_t>(stride_y_) * height_; }
  size_t size_uv() const { return static_cast<size_t>(stride_uv_) * chroma_height(); }

  int width_, height_, stride_y_, stride_uv_;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace qrvl::frames
