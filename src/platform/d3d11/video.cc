/*
 * Converts a BGRA input texture to an NV12 output texture on the CPU, as a Direct3D 11 video
 * processor would. cpu_video_interfaces hands out a video device and a video context. The device
 * validates and creates enumerators, processors bound to the Direct3D device, and input and output
 * views that check formats. The context's setters record stream settings inside the CpuProcessor,
 * and VideoProcessorBlt reads them back under the device lock. The blt then crops the source,
 * box-scales it through the processor's scratch buffer when the sizes differ, converts it into the
 * destination rectangle, and fills the rest of the output with black.
 */
#include "platform/d3d11/video.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/d3d11/video_convert.h"

namespace qrvl::d3d11 {

Error no_interface_error() { return Error::from_code(kENoInterface, "No such interface supported"); }
Error pointer_error() { return Error::from_code(kEPointer, "Invalid pointer"); }
Error not_implemented_error() { return Error::from_code(kENotImpl, "Not implemented"); }
// An Error built from the success code kSOk, with the system's success text as its message.
Error success_without_object_error() { return Error::from_code(kSOk, "The operation completed successfully."); }

namespace {

// Upper bound on every input and output dimension the enumerator accepts.
constexpr uint32_t kMaxSize = 16384;

// Settings of stream 0, the only stream the context accepts. The blt reads the frame format, the
// RGB range of color_space and the two rectangles; auto_processing, output_rate and repeat_frame
// are only recorded.
struct StreamState {
  VideoFrameFormat frame_format = VideoFrameFormat::kProgressive;
  VideoProcessorColorSpace color_space;  // full-range RGB by default
  bool auto_processing = true;
  VideoOutputRate output_rate = VideoOutputRate::kNormal;
  bool repeat_frame = false;
  bool source_rect_enabled = false;
  Rect source_rect;
  bool dest_rect_enabled = false;
  Rect dest_rect;
};

// Holds the content description. Its dynamic type is what the device checks to accept an
// enumerator.
class CpuEnumerator final : public VideoProcessorEnumerator {
 public:
  explicit CpuEnumerator(const VideoProcessorContentDesc& desc) : desc_(desc) {}
  const VideoProcessorContentDesc& GetVideoProcessorContentDesc() const override { return desc_; }

 private:
  VideoProcessorContentDesc desc_;
};

class CpuProcessor final : public VideoProcessor {
 public:
  CpuProcessor(DevicePtr device, VideoProcessorEnumeratorPtr enumerator)
      : device(std::move(device)), enumerator(std::move(enumerator)) {
    // A new processor outputs limited-range YCbCr until VideoProcessorSetOutputColorSpace changes
    // it.
    output_space.Nominal_Range = static_cast<uint32_t>(NominalRange::k16_235);
  }
  DevicePtr device;  // the blt runs under its lock
  VideoProcessorEnumeratorPtr enumerator;
  StreamState stream;
  VideoProcessorColorSpace output_space;
  // resize keeps the capacity, so scaling frames of one size reuses the same allocation.
  std::vector<uint8_t> scratch;  // the scaled BGRA picture, kept between frames
};

class CpuInputView final : public VideoProcessorInputView {
 public:
  explicit CpuInputView(Texture2DPtr texture) : texture_(std::move(texture)) {}
  const Texture2DPtr& resource() const override { return texture_; }

 private:
  Texture2DPtr texture_;
};

class CpuOutputView final : public VideoProcessorOutputView {
 public:
  explicit CpuOutputView(Texture2DPtr texture) : texture_(std::move(texture)) {}
  const Texture2DPtr& resource() const override { return texture_; }

 private:
  Texture2DPtr texture_;
};

// A zero denominator passes only with a zero numerator: 0/0 is accepted, 30/0 is rejected.
bool valid_rate(const Rational& r) { return r.Denominator != 0 || r.Numerator == 0; }

class CpuVideoDevice final : public VideoDevice {
 public:
  explicit CpuVideoDevice(DevicePtr device) : device_(std::move(device)) {}

  Result<VideoProcessorEnumeratorPtr> CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& d) override {
    // Each dimension must be 1 to 16384, and the frame format and usage values must be at most 2.
    if (d.InputWidth == 0 || d.InputHeight == 0 || d.OutputWidth == 0 || d.OutputHeight == 0 ||
        d.InputWidth > kMaxSize || d.InputHeight > kMaxSize || d.OutputWidth > kMaxSize ||
        d.OutputHeight > kMaxSize || !valid_rate(d.InputFrameRate) || !valid_rate(d.OutputFrameRate) ||
        static_cast<uint32_t>(d.InputFrameFormat) > 2 || static_cast<uint32_t>(d.Usage) > 2)
      return invalid_arg_error();
    return VideoProcessorEnumeratorPtr(std::make_shared<CpuEnumerator>(d));
  }

  Result<VideoProcessorPtr> CreateVideoProcessor(const VideoProcessorEnumeratorPtr& enumerator,
                                                 uint32_t rate_conversion_index) override {
    // One rate conversion: plain frame-by-frame processing.
    if (!dynamic_cast<CpuEnumerator*>(enumerator.get()) || rate_conversion_index != 0) return invalid_arg_error();
    return VideoProcessorPtr(std::make_shared<CpuProcessor>(device_, enumerator));
  }

  Result<VideoProcessorInputViewPtr> CreateVideoProcessorInputView(const Texture2DPtr& resource,
                                                                   const VideoProcessorEnumeratorPtr& enumerator,
                                                                   const VideoProcessorInputViewDesc& d) override {
    // Because the texture must be BGRA, a nonzero FourCC must equal the BGRA format value.
    if (!resource || !dynamic_cast<CpuEnumerator*>(enumerator.get())) return invalid_arg_error();
    if (d.ViewDimension != VpivDimension::kTexture2D || d.MipSlice != 0 || d.ArraySlice != 0 ||
        (d.FourCC != 0 && d.FourCC != static_cast<uint32_t>(resource->desc().Format)))
      return invalid_arg_error();
    // The processor reads BGRA; staging textures cannot be bound to it.
    if (resource->desc().Format != Format::kB8G8R8A8Unorm || resource->desc().Usage == Usage::kStaging)
      return invalid_arg_error();
    return VideoProcessorInputViewPtr(std::make_shared<CpuInputView>(resource));
  }

  Result<VideoProcessorOutputViewPtr> CreateVideoProcessorOutputView(const Texture2DPtr& resource,
                                                                     const VideoProcessorEnumeratorPtr& enumerator,
                                                                     const VideoProcessorOutputViewDesc& d) override {
    if (!resource || !dynamic_cast<CpuEnumerator*>(enumerator.get())) return invalid_arg_error();
    if (d.ViewDimension != VpovDimension::kTexture2D || d.MipSlice != 0) return invalid_arg_error();
    const auto& t = resource->desc();
    // The blt writes NV12 into the output's own storage, so the output must be NV12, bindable as a
    // render target and of default usage.
    if (t.Format != Format::kNV12 || !(t.BindFlags & kBindRenderTarget) || t.Usage != Usage::kDefault)
      return invalid_arg_error();
    return VideoProcessorOutputViewPtr(std::make_shared<CpuOutputView>(resource));
  }

 private:
  DevicePtr device_;
};

// `r` clipped to [0, w) × [0, h); empty when nothing is left.
Rect clip(const Rect& r, uint32_t w, uint32_t h) {
  auto bound = [](int64_t v, int64_t hi) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, hi)); };
  Rect c{bound(r.left, w), bound(r.top, h), bound(r.right, w), bound(r.bottom, h)};
  // An inverted rectangle collapses to zero size rather than a negative one: {100, 0, 50, 10}
  // gives right = 100.
  c.right = std::max(c.right, c.left);
  c.bottom = std::max(c.bottom, c.top);
  return c;
}

// `bytes` is the output's storage, rows `pitch` apart.
void fill_nv12(const Texture2DDesc& d, uint8_t* bytes, uint32_t pitch, uint8_t y, const Rect& keep) {
  for (uint32_t row = 0; row < d.Height; ++row) {
    uint8_t* p = bytes + size_t{row} * pitch;
    if (static_cast<int32_t>(row) >= keep.top && static_cast<int32_t>(row) < keep.bottom) {
      std::memset(p, y, keep.left);
      std::memset(p + keep.right, y, d.Width - keep.right);
    } else {
      std::memset(p, y, d.Width);
    }
  }
  // The chroma plane follows Height luma rows at the same pitch. Chroma row r covers luma rows 2r
  // and 2r+1.
  uint8_t* uv = bytes + size_t{pitch} * d.Height;
  for (uint32_t row = 0; row < d.Height / 2; ++row) {
    uint8_t* p = uv + size_t{row} * pitch;
    if (static_cast<int32_t>(2 * row) >= keep.top && static_cast<int32_t>(2 * row) < keep.bottom) {
      std::memset(p, 128, keep.left);
      std::memset(p + keep.right, 128, d.Width - keep.right);
    } else {
      std::memset(p, 128, d.Width);
    }
  }
}

// Holds no state of its own. Every setter goes through state(), so a foreign processor or a
// nonzero stream is silently ignored.
class CpuVideoContext final : public VideoContext {
 public:
  void VideoProcessorSetStreamFrameFormat(VideoProcessor& p, uint32_t stream, VideoFrameFormat format) override {
    if (auto* s = state(p, stream)) s->frame_format = format;
  }
  void VideoProcessorSetStreamColorSpace(VideoProcessor& p, uint32_t stream,
                                         const VideoProcessorColorSpace& space) override {
    if (auto* s = state(p, stream)) s->color_space = space;
  }
  void VideoProcessorSetOutputColorSpace(VideoProcessor& p, const VideoProcessorColorSpace& space) override {
    if (auto* cpu = dynamic_cast<CpuProcessor*>(&p)) cpu->output_space = space;
  }
  void VideoProcessorSetStreamAutoProcessingMode(VideoProcessor& p, uint32_t stream, bool enable) override {
    if (auto* s = state(p, stream)) s->auto_processing = enable;
  }
  void VideoProcessorSetStreamOutputRate(VideoProcessor& p, uint32_t stream, VideoOutputRate rate, bool repeat,
                                         const Rational*) override {
    if (auto* s = state(p, stream)) {
      s->output_rate = rate;
      s->repeat_frame = repeat;
    }
  }
  void VideoProcessorSetStreamSourceRect(VideoProcessor& p, uint32_t stream, bool enable, const Rect& r) override {
    if (auto* s = state(p, stream)) {
      s->source_rect_enabled = enable;
      s->source_rect = r;
    }
  }
  void VideoProcessorSetStreamDestRect(VideoProcessor& p, uint32_t stream, bool enable, const Rect& r) override {
    if (auto* s = state(p, stream)) {
      s->dest_rect_enabled = enable;
      s->dest_rect = r;
    }
  }

  Status VideoProcessorBlt(VideoProcessor& p, VideoProcessorOutputView& view, uint32_t, uint32_t count,
                           const VideoProcessorStream* streams) override {
    auto* proc = dynamic_cast<CpuProcessor*>(&p);
    // Exactly one stream is supported.
    if (!proc || count != 1 || !streams) return invalid_arg_error();
    const VideoProcessorStream& st = streams[0];
    if (st.OutputIndex != 0 || st.InputFrameOrField != 0 || st.PastFrames || st.FutureFrames ||
        st.pInputSurfaceRight)
      return invalid_arg_error();
    // A disabled stream succeeds without touching the output.
    if (!st.Enable) return {};  // nothing to draw
    if (!st.pInputSurface) return invalid_arg_error();
    const StreamState& s = proc->stream;
    // No deinterlacing, and input RGB is taken as full range only.
    if (s.frame_format != VideoFrameFormat::kProgressive || s.color_space.RGB_Range != 0)
      return not_implemented_error();

    const Texture2D& in = *st.pInputSurface->resource();
    Texture2D& out = *view.resource();
    const auto& id = in.desc();
    const auto& od = out.desc();

    // Without an enabled rectangle, the source is the whole input and the destination the whole
    // output.
    Rect src = s.source_rect_enabled ? clip(s.source_rect, id.Width, id.Height)
                                     : Rect{0, 0, static_cast<int32_t>(id.Width), static_cast<int32_t>(id.Height)};
    Rect dst = s.dest_rect_enabled ? clip(s.dest_rect, od.Width, od.Height)
                                   : Rect{0, 0, static_cast<int32_t>(od.Width), static_cast<int32_t>(od.Height)};
    // NV12 chroma covers 2 × 2 pixels: the destination snaps to even coordinates.
    dst = Rect{dst.left & ~1, dst.top & ~1, dst.right & ~1, dst.bottom & ~1};
    const uint32_t sw = src.right - src.left, sh = src.bottom - src.top;
    const uint32_t dw = dst.right - dst.left, dh = dst.bottom - dst.top;

    // Undefined output range counts as limited, the YCbCr default.
    const bool out_limited = proc->output_space.Nominal_Range != static_cast<uint32_t>(NominalRange::k0_255);
    // The first flag tells whether the output's YCbCr_Matrix is 1.
    const auto matrix = detail::make_yuv_matrix(proc->output_space.YCbCr_Matrix == 1, out_limited);

    // The lock is held from taking writable storage through the final conversion, so no other
    // context user changes the input or output bytes mid-blt.
    std::lock_guard lock(proc->device->multithread_lock());
    // Every byte of the output is written below; a reader still holding its last picture keeps
    // that one, and this picture goes to other storage.
    uint8_t* out_bytes = nullptr;
    try {
      out_bytes = out.writable(true);
    } catch (const std::bad_alloc&) {
      return out_of_memory_error();
    }
    const uint32_t opitch = out.row_pitch();
    // Black fill is needed when the destination leaves a border, or when the source is empty. In
    // that case `keep` is empty and the whole frame turns black: 16 in limited range, 0 in full.
    if (dw != od.Width || dh != od.Height || sw == 0 || sh == 0)
      fill_nv12(od, out_bytes, opitch, out_limited ? 16 : 0, sw && sh ? dst : Rect{});
    // An empty source or destination leaves only the fill.
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return {};

    // Points at the source's top-left pixel, 4 bytes per BGRA pixel.
    const uint8_t* pixels = in.data() + size_t{static_cast<uint32_t>(src.top)} * in.row_pitch() + 4u * src.left;
    size_t pitch = in.row_pitch();
    if (sw != dw || sh != dh) {
      // Scale the BGRA first: at 1080 → 720 that leaves fewer pixels to convert.
      try {
        proc->scratch.resize(size_t{dw} * dh * 4);
      } catch (const std::bad_alloc&) {
        return out_of_memory_error();
      }
      // A failure from libyuv is reported as an invalid argument, and the output then holds only
      // the fill.
      if (libyuv::ARGBScale(pixels, static_cast<int>(pitch), static_cast<int>(sw), static_cast<int>(sh),
                            proc->scratch.data(), static_cast<int>(dw * 4), static_cast<int>(dw),
                            static_cast<int>(dh), libyuv::kFilterBox) != 0)
        return invalid_arg_error();
      pixels = proc->scratch.data();
      pitch = size_t{dw} * 4;
    }
    // Luma starts at byte dst.left of row dst.top.
    uint8_t* y = out_bytes + size_t{static_cast<uint32_t>(dst.top)} * opitch + dst.left;
    // Chroma starts at chroma row dst.top / 2 and byte dst.left, because each UV pair spans two
    // bytes for two pixels. For example, dst {2, 4, …} gives chroma row 2, byte 2.
    uint8_t* uv = out_bytes + size_t{opitch} * od.Height + size_t{static_cast<uint32_t>(dst.top) / 2} * opitch +
                  dst.left;
    detail::bgra_to_nv12(detail::best_convert_kernel(), matrix, pixels, pitch, dw, dh, y, opitch, uv, opitch);
    return {};
  }

 private:
  // Returns null for a processor not made by CpuVideoDevice, or for any stream but 0.
  static StreamState* state(VideoProcessor& p, uint32_t stream) {
    auto* cpu = dynamic_cast<CpuProcessor*>(&p);
    return cpu && stream == 0 ? &cpu->stream : nullptr;
  }
};

// The video device wraps the given Direct3D device. Each context query makes a new stateless
// context, and a resource query returns the same texture pointer.
class CpuVideoInterfaces final : public VideoInterfaces {
 public:
  Result<VideoDevicePtr> query_video_device(const DevicePtr& device) override {
    if (!device) return pointer_error();
    return VideoDevicePtr(std::make_shared<CpuVideoDevice>(device));
  }
  Result<VideoContextPtr> query_video_context(const DeviceContextPtr& context) override {
    if (!context) return pointer_error();
    return VideoContextPtr(std::make_shared<CpuVideoContext>());
  }
  Result<Texture2DPtr> query_resource(const Texture2DPtr& texture) override {
    if (!texture) return pointer_error();
    return texture;
  }
};

}  // namespace

VideoInterfaces& cpu_video_interfaces() {
  // One instance, created on first use and shared by every caller.
  static CpuVideoInterfaces interfaces;
  return interfaces;
}

}  // namespace qrvl::d3d11
