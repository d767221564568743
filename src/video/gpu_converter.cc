/*
 * Converts a captured D3D11 texture into a scaled NV12 texture on the GPU with the D3D11 video
 * processor, then submits it to an encoder slot. convert_on_gpu keeps a GpuPipeline in the
 * caller's slot and rebuilds it through build whenever the even input or output size changes.
 * After that, process creates an input view for the frame texture, sets the stream and
 * colour-space state, and runs one blt into the pipeline's output texture. require turns a call
 * that succeeded without producing an object into an error, so each step reports a Status instead
 * of keeping a null. make_gpu_converter binds the converter to a set of video interfaces.
 */
#include "video/gpu_converter.h"

#include <algorithm>
#include <string>

#include "base/status_line.h"

namespace qrvl::video {

// The resets in the body set the release order explicitly: video device and context first, the
// output texture last.
GpuPipeline::~GpuPipeline() {
  video_device.reset();
  video_context.reset();
  enumerator.reset();
  processor.reset();
  output_view.reset();
  texture.reset();
}

namespace {

// Clears the low bit: 7 becomes 6 and 6 stays 6.
constexpr uint32_t even(uint32_t v) { return v & ~1u; }

// A query or create call that succeeded without an object.
template <class T>
Result<T> require(Result<T> result, Error (*missing)()) {
  // A failed result passes through unchanged; only a success holding a null object is replaced by
  // the given error.
  if (result.ok() && !result.value()) return missing();
  return result;
}

Error missing_texture() { return Error("CreateTexture2D returned None"); }
Error missing_output_view() { return Error("CreateVideoProcessorOutputView returned None"); }
Error missing_input_view() { return Error("CreateVideoProcessorInputView returned None"); }

class VideoProcessorConverter final : public GpuConverter {
 public:
  explicit VideoProcessorConverter(d3d11::VideoInterfaces& interfaces) : api_(interfaces) {}

  Status convert_on_gpu(std::unique_ptr<GpuPipeline>& slot_pipeline, const capture::CapturedFrame& frame,
                        uint32_t out_width, uint32_t out_height, uint64_t timestamp_us,
                        encoder::FrameSlot& slot) override {
    const uint32_t in_w = even(frame.width);
    const uint32_t in_h = even(frame.height);
    // Output sizes are made even with a floor of 2, so a requested width of 1 becomes 2.
    const uint32_t out_w = std::max(even(out_width), 2u);
    const uint32_t out_h = std::max(even(out_height), 2u);
    // The check uses the untrimmed size, and the message reports the trimmed sizes.
    if (frame.width < 2 || frame.height < 2)
      return Error("invalid WGC frame size " + std::to_string(in_w) + "x" + std::to_string(in_h));

    // Our own references, released when the step ends whatever the outcome.
    const d3d11::DevicePtr device = frame.device;
    const d3d11::DeviceContextPtr context = frame.context;
    const d3d11::Texture2DPtr texture = frame.texture;
    // Any null among the frame's device, context and texture ends the step before a pipeline is
    // touched.
    if (!device || !context || !texture) return d3d11::pointer_error();

    GpuPipeline* p = slot_pipeline.get();
    // Comparison uses trimmed sizes. A window going from 1280 to 1281 wide keeps the pipeline,
    // while 1281 to 1283 (1280 to 1282) rebuilds it.
    if (!p || p->input_width != in_w || p->input_height != in_h || p->output_width != out_w ||
        p->output_height != out_h) {
      auto built = build(device, context, in_w, in_h, out_w, out_h);
      // When the build fails, the previous pipeline stays in the slot.
      if (!built.ok()) return std::move(built).error();
      status_line("GPU pipeline: WGC texture " + std::to_string(in_w) + "x" + std::to_string(in_h) +
                  " -> NV12 D3D11 " + std::to_string(out_w) + "x" + std::to_string(out_h));
      slot_pipeline.reset();  // the old pipeline goes only once the new one is complete
      slot_pipeline = std::make_unique<GpuPipeline>(std::move(built).value());
      p = slot_pipeline.get();
    }

    Status blt = process(*p, texture);
    if (!blt.ok()) return blt;
    // Every frame of one pipeline is submitted from the same output texture, with the even output
    // size.
    encoder::submit_texture(slot, device, p->texture, timestamp_us, out_w, out_h);
    return {};
  }

 private:
  Result<GpuPipeline> build(const d3d11::DevicePtr& device, const d3d11::DeviceContextPtr& context, uint32_t in_w,
                            uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    GpuPipeline p;
    auto video_device = require(api_.query_video_device(device), d3d11::pointer_error);
    if (!video_device.ok()) return std::move(video_device).error();
    p.video_device = std::move(video_device).value();

    auto video_context = require(api_.query_video_context(context), d3d11::pointer_error);
    if (!video_context.ok()) return std::move(video_context).error();
    p.video_context = std::move(video_context).value();

    d3d11::VideoProcessorContentDesc content;
    content.InputFrameFormat = d3d11::VideoFrameFormat::kProgressive;
    content.InputFrameRate = {60, 1};
    content.InputWidth = in_w;
    content.InputHeight = in_h;
    content.OutputFrameRate = {60, 1};
    content.OutputWidth = out_w;
    content.OutputHeight = out_h;
    content.Usage = d3d11::VideoUsage::kPlaybackNormal;
    auto enumerator =
        require(p.video_device->CreateVideoProcessorEnumerator(content), d3d11::success_without_object_error);
    if (!enumerator.ok()) return std::move(enumerator).error();
    p.enumerator = std::move(enumerator).value();

    auto processor =
        require(p.video_device->CreateVideoProcessor(p.enumerator, 0), d3d11::success_without_object_error);
    if (!processor.ok()) return std::move(processor).error();
    p.processor = std::move(processor).value();

    d3d11::Texture2DDesc desc;
    desc.Width = out_w;
    desc.Height = out_h;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = d3d11::Format::kNV12;
    desc.SampleCount = 1;
    desc.SampleQuality = 0;
    desc.Usage = d3d11::Usage::kDefault;
    // The output texture can be written by the video processor as a render target and also read by
    // shaders and the video encoder.
    desc.BindFlags = d3d11::kBindShaderResource | d3d11::kBindRenderTarget | d3d11::kBindVideoEncoder;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = 0;
    auto texture = require(device->CreateTexture2D(desc), missing_texture);
    if (!texture.ok()) return std::move(texture).error();
    p.texture = std::move(texture).value();

    // The resource reference lives only as long as this build.
    auto resource = require(api_.query_resource(p.texture), d3d11::pointer_error);
    if (!resource.ok()) return std::move(resource).error();
    d3d11::VideoProcessorOutputViewDesc view_desc;
    view_desc.ViewDimension = d3d11::VpovDimension::kTexture2D;
    view_desc.MipSlice = 0;
    auto view = require(p.video_device->CreateVideoProcessorOutputView(resource.value(), p.enumerator, view_desc),
                        missing_output_view);
    if (!view.ok()) return std::move(view).error();
    p.output_view = std::move(view).value();

    // The sizes are recorded last, together with a fully built pipeline, because convert_on_gpu
    // matches on them.
    p.input_width = in_w;
    p.input_height = in_h;
    p.output_width = out_w;
    p.output_height = out_h;
    return p;
  }

  // One input view and one blt; the setters run on every frame.
  Status process(GpuPipeline& p, const d3d11::Texture2DPtr& texture) {
    // The input view is created for each frame's texture and released when this function returns.
    auto resource = require(api_.query_resource(texture), d3d11::pointer_error);
    if (!resource.ok()) return std::move(resource).error();
    d3d11::VideoProcessorInputViewDesc view_desc;
    view_desc.FourCC = 0;
    view_desc.ViewDimension = d3d11::VpivDimension::kTexture2D;
    view_desc.MipSlice = 0;
    view_desc.ArraySlice = 0;
    auto input = require(p.video_device->CreateVideoProcessorInputView(resource.value(), p.enumerator, view_desc),
                         missing_input_view);
    if (!input.ok()) return std::move(input).error();

    d3d11::VideoContext& vc = *p.video_context;
    d3d11::VideoProcessor& proc = *p.processor;
    vc.VideoProcessorSetStreamFrameFormat(proc, 0, d3d11::VideoFrameFormat::kProgressive);
    d3d11::VideoProcessorColorSpace in_space;  // full-range RGB
    in_space.Nominal_Range = static_cast<uint32_t>(d3d11::NominalRange::k0_255);
    vc.VideoProcessorSetStreamColorSpace(proc, 0, in_space);
    d3d11::VideoProcessorColorSpace out_space;  // BT.709, luma 16-235
    out_space.YCbCr_Matrix = 1;
    out_space.Nominal_Range = static_cast<uint32_t>(d3d11::NominalRange::k16_235);
    vc.VideoProcessorSetOutputColorSpace(proc, out_space);
    // Disables the driver's automatic stream processing, so only the listed conversions apply.
    vc.VideoProcessorSetStreamAutoProcessingMode(proc, 0, false);
    vc.VideoProcessorSetStreamOutputRate(proc, 0, d3d11::VideoOutputRate::kNormal, false, nullptr);
    // An odd last column or row is left out.
    vc.VideoProcessorSetStreamSourceRect(
        proc, 0, true, {0, 0, static_cast<int32_t>(p.input_width), static_cast<int32_t>(p.input_height)});
    // The destination rectangle covers the whole output texture, so the blt scales the even source
    // rectangle to the full output size.
    vc.VideoProcessorSetStreamDestRect(
        proc, 0, true, {0, 0, static_cast<int32_t>(p.output_width), static_cast<int32_t>(p.output_height)});

    d3d11::VideoProcessorStream stream;
    stream.Enable = true;
    stream.pInputSurface = input.value().get();
    // One enabled stream is processed into output frame 0. A failed blt returns here, so nothing
    // is submitted for that frame.
    return vc.VideoProcessorBlt(proc, *p.output_view, 0, 1, &stream);
  }

  d3d11::VideoInterfaces& api_;
};

}  // namespace

// Uses the interfaces returned by d3d11::cpu_video_interfaces.
std::shared_ptr<GpuConverter> make_gpu_converter() { return make_gpu_converter(d3d11::cpu_video_interfaces()); }

std::shared_ptr<GpuConverter> make_gpu_converter(d3d11::VideoInterfaces& interfaces) {
  // The converter keeps a reference to interfaces, so they must outlive it.
  return std::make_shared<VideoProcessorConverter>(interfaces);
}

}  // namespace qrvl::video
