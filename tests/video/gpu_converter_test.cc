/*
 * Tests GpuConverter, which turns a captured BGRA texture into a cropped, possibly scaled NV12
 * texture through the video processor and hands it to a frame slot as a GpuFrame. Every video
 * interface the converter asks for is wrapped so that each call is appended to one shared log in
 * Faults, and a chosen call either fails with an error or returns an empty object, while the real
 * work runs on the CPU video backend. Fixture ties together the fault-injecting device, the
 * converter, the pipeline it keeps between frames, the slot and the captured status lines. Tests
 * cover sizing, call order, pipeline reuse, output pixels, every failure point and the capture
 * handler's CPU fallback.
 */
#include "video/gpu_converter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/capture_handler.h"
#include "video/capture_test_support.h"

namespace qrvl::video {
namespace {

using testing::StatusLines;

// Each value marks one step; the Empty variants let the step succeed but return a null object.
enum class Fault {
  kNone,
  kQueryDevice,
  kQueryDeviceEmpty,
  kQueryContext,
  kQueryContextEmpty,
  kEnumerator,
  kEnumeratorEmpty,
  kProcessor,
  kProcessorEmpty,
  kTexture,
  kTextureEmpty,
  kQueryOutputResource,
  kOutputView,
  kOutputViewEmpty,
  kQueryInputResource,
  kInputView,
  kInputViewEmpty,
  kBlt,
};

Error device_removed() {
  // kRemoved below is this error's message(): the description followed by the code in parentheses.
  return Error::from_code(0x887A0005, "The GPU device instance has been suspended. Use GetDeviceRemovedReason "
                                      "to determine the appropriate action.");
}
const std::string kRemoved =
    "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the appropriate action. "
    "(0x887A0005)";

// Every call the converter makes goes through here to the CPU backend, logged, and the chosen
// one fails.
struct Faults {
  Fault fault = Fault::kNone;
  std::vector<std::string> calls;
  // Logs every call, failing or not, so tests can check call order; returns true only for the
  // selected fault.
  bool hit(Fault f, const char* call) {
    calls.push_back(call);
    return fault == f;
  }
};

class LoggingContext final : public d3d11::VideoContext {
 public:
  LoggingContext(d3d11::VideoContextPtr real, Faults& f) : real_(std::move(real)), f_(f) {}
  void VideoProcessorSetStreamFrameFormat(d3d11::VideoProcessor& p, uint32_t s, d3d11::VideoFrameFormat v) override {
    f_.calls.push_back("VideoProcessorSetStreamFrameFormat");
    // Each setter checks its argument against what the converter must pass, logs its name and
    // forwards; the setters are never fault points.
    EXPECT_EQ(v, d3d11::VideoFrameFormat::kProgressive);
    real_->VideoProcessorSetStreamFrameFormat(p, s, v);
  }
  void VideoProcessorSetStreamColorSpace(d3d11::VideoProcessor& p, uint32_t s,
                                         const d3d11::VideoProcessorColorSpace& c) override {
    f_.calls.push_back("VideoProcessorSetStreamColorSpace");
    // The input and output colour spaces are pinned to exact bit patterns.
    EXPECT_EQ(c.bits(), 0x20u);
    real_->VideoProcessorSetStreamColorSpace(p, s, c);
  }
  void VideoProcessorSetOutputColorSpace(d3d11::VideoProcessor& p, const d3d11::VideoProcessorColorSpace& c) override {
    f_.calls.push_back("VideoProcessorSetOutputColorSpace");
    EXPECT_EQ(c.bits(), 0x14u);
    real_->VideoProcessorSetOutputColorSpace(p, c);
  }
  void VideoProcessorSetStreamAutoProcessingMode(d3d11::VideoProcessor& p, uint32_t s, bool e) override {
    f_.calls.push_back("VideoProcessorSetStreamAutoProcessingMode");
    EXPECT_FALSE(e);
    real_->VideoProcessorSetStreamAutoProcessingMode(p, s, e);
  }
  void VideoProcessorSetStreamOutputRate(d3d11::VideoProcessor& p, uint32_t s, d3d11::VideoOutputRate r, bool rep,
                                         const d3d11::Rational* c) override {
    f_.calls.push_back("VideoProcessorSetStreamOutputRate");
    EXPECT_EQ(r, d3d11::VideoOutputRate::kNormal);
    EXPECT_FALSE(rep);
    EXPECT_EQ(c, nullptr);
    real_->VideoProcessorSetStreamOutputRate(p, s, r, rep, c);
  }
  void VideoProcessorSetStreamSourceRect(d3d11::VideoProcessor& p, uint32_t s, bool e, const d3d11::Rect& r) override {
    f_.calls.push_back("VideoProcessorSetStreamSourceRect");
    // Kept so tests can read the rectangles the converter set.
    source = r;
    real_->VideoProcessorSetStreamSourceRect(p, s, e, r);
  }
  void VideoProcessorSetStreamDestRect(d3d11::VideoProcessor& p, uint32_t s, bool e, const d3d11::Rect& r) override {
    f_.calls.push_back("VideoProcessorSetStreamDestRect");
    dest = r;
    real_->VideoProcessorSetStreamDestRect(p, s, e, r);
  }
  Status VideoProcessorBlt(d3d11::VideoProcessor& p, d3d11::VideoProcessorOutputView& v, uint32_t frame,
                           uint32_t count, const d3d11::VideoProcessorStream* streams) override {
    // Only the blt can fail on the context, and it returns the device-removed error.
    if (f_.hit(Fault::kBlt, "VideoProcessorBlt")) return device_removed();
    return real_->VideoProcessorBlt(p, v, frame, count, streams);
  }
  d3d11::Rect source, dest;

 private:
  d3d11::VideoContextPtr real_;
  Faults& f_;
};

class LoggingVideoDevice final : public d3d11::VideoDevice {
 public:
  LoggingVideoDevice(d3d11::VideoDevicePtr real, Faults& f) : real_(std::move(real)), f_(f) {}
  Result<d3d11::VideoProcessorEnumeratorPtr> CreateVideoProcessorEnumerator(
      const d3d11::VideoProcessorContentDesc& d) override {
    // hit runs before content is stored, so content records the description even when creation
    // fails.
    const bool fail = f_.hit(Fault::kEnumerator, "CreateVideoProcessorEnumerator");
    content = d;
    if (fail) return device_removed();
    // A null pointer returned as success, the case the converter must catch itself.
    if (f_.fault == Fault::kEnumeratorEmpty) return d3d11::VideoProcessorEnumeratorPtr();
    return real_->CreateVideoProcessorEnumerator(d);
  }
  Result<d3d11::VideoProcessorPtr> CreateVideoProcessor(const d3d11::VideoProcessorEnumeratorPtr& e,
                                                        uint32_t index) override {
    if (f_.hit(Fault::kProcessor, "CreateVideoProcessor")) return device_removed();
    if (f_.fault == Fault::kProcessorEmpty) return d3d11::VideoProcessorPtr();
    return real_->CreateVideoProcessor(e, index);
  }
  Result<d3d11::VideoProcessorInputViewPtr> CreateVideoProcessorInputView(
      const d3d11::Texture2DPtr& r, const d3d11::VideoProcessorEnumeratorPtr& e,
      const d3d11::VideoProcessorInputViewDesc& d) override {
    if (f_.hit(Fault::kInputView, "CreateVideoProcessorInputView")) return device_removed();
    if (f_.fault == Fault::kInputViewEmpty) return d3d11::VideoProcessorInputViewPtr();
    return real_->CreateVideoProcessorInputView(r, e, d);
  }
  Result<d3d11::VideoProcessorOutputViewPtr> CreateVideoProcessorOutputView(
      const d3d11::Texture2DPtr& r, const d3d11::VideoProcessorEnumeratorPtr& e,
      const d3d11::VideoProcessorOutputViewDesc& d) override {
    if (f_.hit(Fault::kOutputView, "CreateVideoProcessorOutputView")) return device_removed();
    if (f_.fault == Fault::kOutputViewEmpty) return d3d11::VideoProcessorOutputViewPtr();
    return real_->CreateVideoProcessorOutputView(r, e, d);
  }
  d3d11::VideoProcessorContentDesc content;

 private:
  d3d11::VideoDevicePtr real_;
  Faults& f_;
};

class FaultyInterfaces final : public d3d11::VideoInterfaces {
 public:
  Result<d3d11::VideoDevicePtr> query_video_device(const d3d11::DevicePtr& device) override {
    if (f.hit(Fault::kQueryDevice, "QueryInterface")) return d3d11::no_interface_error();
    if (f.fault == Fault::kQueryDeviceEmpty) return d3d11::VideoDevicePtr();
    // The wrapper is kept so tests can read content afterwards; this assumes the real query
    // succeeds.
    video_device = std::make_shared<LoggingVideoDevice>(real().query_video_device(device).value(), f);
    return d3d11::VideoDevicePtr(video_device);
  }
  Result<d3d11::VideoContextPtr> query_video_context(const d3d11::DeviceContextPtr& context) override {
    if (f.hit(Fault::kQueryContext, "QueryInterface")) return d3d11::no_interface_error();
    if (f.fault == Fault::kQueryContextEmpty) return d3d11::VideoContextPtr();
    video_context = std::make_shared<LoggingContext>(real().query_video_context(context).value(), f);
    return d3d11::VideoContextPtr(video_context);
  }
  Result<d3d11::Texture2DPtr> query_resource(const d3d11::Texture2DPtr& t) override {
    // Input and output are told apart by format: NV12 is the output texture, anything else the
    // captured input, so the two QueryInterface faults can be aimed separately.
    const bool output = t->desc().Format == d3d11::Format::kNV12;
    if (f.hit(output ? Fault::kQueryOutputResource : Fault::kQueryInputResource, "QueryInterface"))
      return d3d11::no_interface_error();
    return real().query_resource(t);
  }
  static d3d11::VideoInterfaces& real() { return d3d11::cpu_video_interfaces(); }

  Faults f;
  std::shared_ptr<LoggingVideoDevice> video_device;
  std::shared_ptr<LoggingContext> video_context;
};

// The capture device, whose NV12 texture creation can fail.
class TextureFaultDevice final : public d3d11::Device {
 public:
  explicit TextureFaultDevice(Faults& f) : f_(f) {}
  Result<d3d11::Texture2DPtr> CreateTexture2D(const d3d11::Texture2DDesc& d, const uint8_t* init,
                                              uint32_t pitch) override {
    // Only NV12 creation is logged and can fail, so make_frame's BGRA textures stay out of the
    // call log and only the output texture appears as CreateTexture2D.
    if (d.Format == d3d11::Format::kNV12) {
      const bool fail = f_.hit(Fault::kTexture, "CreateTexture2D");
      desc = d;
      if (fail) return d3d11::out_of_memory_error();
      if (f_.fault == Fault::kTextureEmpty) return d3d11::Texture2DPtr();
    }
    return real_->CreateTexture2D(d, init, pitch);
  }
  d3d11::DeviceContextPtr GetImmediateContext() override { return real_->GetImmediateContext(); }
  std::recursive_mutex& multithread_lock() override { return real_->multithread_lock(); }
  d3d11::Texture2DDesc desc;

 private:
  Faults& f_;
  d3d11::DevicePtr real_ = d3d11::create_device().value();
};

struct Fixture {
  FaultyInterfaces api;
  // Declared after api, so api.f exists when the device takes a reference to it; texture faults
  // land in the same log as interface faults.
  std::shared_ptr<TextureFaultDevice> device = std::make_shared<TextureFaultDevice>(api.f);
  std::shared_ptr<GpuConverter> gpu = make_gpu_converter(api);
  // Starts empty; convert_on_gpu builds one and keeps it here across calls.
  std::unique_ptr<GpuPipeline> pipeline;
  encoder::FrameSlot slot;
  StatusLines lines;

  Status convert(uint32_t w, uint32_t h, uint32_t out_w, uint32_t out_h, uint64_t ts = 1) {
    return gpu->convert_on_gpu(pipeline, testing::make_frame(device, w, h), out_w, out_h, ts, slot);
  }
  Status convert_target(uint32_t w, uint32_t h, uint32_t target) {
    // Output size comes from gpu_output_size for the target, as production code would choose it.
    const OutputSize out = gpu_output_size(w, h, target);
    return convert(w, h, out.width, out.height);
  }
  std::optional<encoder::GpuFrame> take() {
    // Takes and clears the frame under the slot's lock; std::get throws if the slot holds a
    // CpuFrame instead.
    std::lock_guard lock(slot.mutex);
    if (!slot.frame) return std::nullopt;
    auto f = std::get<encoder::GpuFrame>(std::move(*slot.frame));
    slot.frame.reset();
    return f;
  }
  static std::string line(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The status line expected once for each pipeline built.
    return "GPU pipeline: WGC texture " + std::to_string(a) + "x" + std::to_string(b) + " -> NV12 D3D11 " +
           std::to_string(c) + "x" + std::to_string(d);
  }
};

TEST(GpuConverter, SizesCropAndScale) {
  const struct {
    uint32_t w, h, target, in_w, in_h, out_w, out_h;
  } cases[] = {
      {1919, 1079, 0, 1918, 1078, 1918, 1078},  // odd sizes cropped, not scaled
      {2560, 1440, 720, 2560, 1440, 1280, 720},
      {3840, 2160, 0, 3840, 2160, 1920, 1080},
      {1366, 768, 720, 1366, 768, 1280, 720},
      {1280, 720, 1440, 1280, 720, 1280, 720},  // never scaled up
      {1281, 720, 0, 1280, 720, 1280, 720},
      {1000, 1000, 1, 1000, 1000, 2, 2},  // raised to 2
      {2, 2, 0, 2, 2, 2, 2},
      {3, 3, 0, 2, 2, 2, 2},
      {1920, 1080, 361, 1920, 1080, 640, 360},  // 641 × 361 rounded down to even
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " target " + std::to_string(c.target));
    Fixture fx;
    ASSERT_TRUE(fx.convert_target(c.w, c.h, c.target).ok());
    // Exactly one status line, naming the cropped input and the output size.
    EXPECT_EQ(fx.lines.lines(), std::vector<std::string>{Fixture::line(c.in_w, c.in_h, c.out_w, c.out_h)});
    const auto& content = fx.api.video_device->content;
    EXPECT_EQ(content.InputWidth, c.in_w);
    EXPECT_EQ(content.InputHeight, c.in_h);
    EXPECT_EQ(content.OutputWidth, c.out_w);
    EXPECT_EQ(content.OutputHeight, c.out_h);
    // Only the input numerator and output denominator of the frame rates are checked.
    EXPECT_EQ(content.InputFrameRate.Numerator, 60u);
    EXPECT_EQ(content.OutputFrameRate.Denominator, 1u);
    const auto& src = fx.api.video_context->source;
    EXPECT_EQ(src.right, static_cast<int32_t>(c.in_w));
    EXPECT_EQ(src.bottom, static_cast<int32_t>(c.in_h));
    EXPECT_EQ(fx.api.video_context->dest.right, static_cast<int32_t>(c.out_w));
    EXPECT_EQ(fx.api.video_context->dest.bottom, static_cast<int32_t>(c.out_h));
    // The output texture's bind flags are pinned to one exact value.
    EXPECT_EQ(fx.device->desc.BindFlags, 0x428u);
    auto frame = fx.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.out_w);
    EXPECT_EQ(frame->height, c.out_h);
    EXPECT_EQ(frame->texture->desc().Width, c.out_w);
    EXPECT_EQ(frame->texture->desc().Height, c.out_h);
    EXPECT_EQ(frame->texture->desc().Format, d3d11::Format::kNV12);
    // The frame carries the capture device and the pipeline's own texture, not a copy.
    EXPECT_EQ(frame->device, fx.device);
    EXPECT_EQ(frame->texture, fx.pipeline->texture);
  }
}

TEST(GpuConverter, FramesBelowTwoPixelsFail) {
  const struct {
    uint32_t w, h;
    const char* error;
  } cases[] = {{1, 100, "invalid WGC frame size 0x100"}, {101, 1, "invalid WGC frame size 100x0"},
               {0, 0, "invalid WGC frame size 0x0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture fx;
    // A real 4 × 4 texture whose stated size is then overridden.
    capture::CapturedFrame frame = testing::make_frame(fx.device, 4, 4);
    frame.width = c.w;
    frame.height = c.h;
    auto r = fx.gpu->convert_on_gpu(fx.pipeline, frame, 100, 100, 1, fx.slot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(fx.pipeline);
    EXPECT_FALSE(fx.take());
    // Rejected before any interface call, and no pipeline is stored.
    EXPECT_TRUE(fx.api.f.calls.empty());
  }
}

TEST(GpuConverter, CallOrderAndTheSameTextureEveryFrame) {
  Fixture fx;
  ASSERT_TRUE(fx.convert(64, 32, 64, 32, 111).ok());
  // The first frame builds everything: device and context queries, enumerator, processor, output
  // texture, its resource query and output view, then the input side, the setters and the blt.
  EXPECT_EQ(fx.api.f.calls,
            (std::vector<std::string>{"QueryInterface", "QueryInterface", "CreateVideoProcessorEnumerator",
                                      "CreateVideoProcessor", "CreateTexture2D", "QueryInterface",
                                      "CreateVideoProcessorOutputView", "QueryInterface",
                                      "CreateVideoProcessorInputView", "VideoProcessorSetStreamFrameFormat",
                                      "VideoProcessorSetStreamColorSpace", "VideoProcessorSetOutputColorSpace",
                                      "VideoProcessorSetStreamAutoProcessingMode",
                                      "VideoProcessorSetStreamOutputRate", "VideoProcessorSetStreamSourceRect",
                                      "VideoProcessorSetStreamDestRect", "VideoProcessorBlt"}));
  auto first = fx.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp_us, 111u);
  fx.api.f.calls.clear();
  ASSERT_TRUE(fx.convert(64, 32, 64, 32, 222).ok());
  // A frame on a stored pipeline: one input view, the setters again, one blt.
  EXPECT_EQ(fx.api.f.calls,
            (std::vector<std::string>{"QueryInterface", "CreateVideoProcessorInputView",
                                      "VideoProcessorSetStreamFrameFormat", "VideoProcessorSetStreamColorSpace",
                                      "VideoProcessorSetOutputColorSpace",
                                      "VideoProcessorSetStreamAutoProcessingMode",
                                      "VideoProcessorSetStreamOutputRate", "VideoProcessorSetStreamSourceRect",
                                      "VideoProcessorSetStreamDestRect", "VideoProcessorBlt"}));
  auto second = fx.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->timestamp_us, 222u);
  // Both frames reuse the one output texture, and only the build printed a status line.
  EXPECT_EQ(first->texture, second->texture);
  EXPECT_EQ(fx.lines.lines().size(), 1u);
}

TEST(GpuConverter, PipelineRebuiltOnlyWhenSizesChange) {
  Fixture fx;
  ASSERT_TRUE(fx.convert_target(1920, 1080, 0).ok());
  GpuPipeline* first = fx.pipeline.get();
  ASSERT_TRUE(fx.convert_target(1920, 1080, 0).ok());
  EXPECT_EQ(fx.pipeline.get(), first);
  ASSERT_TRUE(fx.convert_target(1920, 1080, 720).ok());
  ASSERT_TRUE(fx.convert_target(1920, 1080, 720).ok());
  // Only one pipeline is kept, so returning to a size seen earlier builds again and prints a third
  // line.
  ASSERT_TRUE(fx.convert_target(1920, 1080, 0).ok());  // back again: rebuilt, one pipeline cached
  EXPECT_EQ(fx.lines.lines(), (std::vector<std::string>{Fixture::line(1920, 1080, 1920, 1080),
                                                        Fixture::line(1920, 1080, 1280, 720),
                                                        Fixture::line(1920, 1080, 1920, 1080)}));

  // A window growing from 1280 to 1281 wide keeps its pipeline.
  Fixture grow;
  ASSERT_TRUE(grow.convert_target(1280, 720, 0).ok());
  GpuPipeline* kept = grow.pipeline.get();
  // 1281 is cropped to 1280, the same input size as before, so nothing is rebuilt.
  ASSERT_TRUE(grow.convert_target(1281, 720, 0).ok());
  EXPECT_EQ(grow.pipeline.get(), kept);
  EXPECT_EQ(grow.lines.lines().size(), 1u);
}

TEST(GpuConverter, ConvertsToBt709LimitedNv12) {
  Fixture fx;
  auto frame = testing::make_frame(fx.device, 65, 33);
  // White, with a red odd last column that is cropped away.
  {
    uint8_t* p = frame.texture->writable();
    for (uint32_t y = 0; y < 33; ++y)
      for (uint32_t x = 0; x < 65; ++x) {
        uint8_t* px = p + size_t{y} * frame.texture->row_pitch() + 4 * x;
        // B and G are 0 only in column 64, which with R = 255 makes it red; alpha stays at
        // make_frame's 7.
        px[0] = px[1] = x == 64 ? 0 : 255;
        px[2] = 255;
      }
  }
  // Asks for 65 × 33; the checks below cover the 64 × 32 cropped area.
  ASSERT_TRUE(fx.gpu->convert_on_gpu(fx.pipeline, frame, 65, 33, 5, fx.slot).ok());
  auto out = fx.take();
  ASSERT_TRUE(out);
  const auto& t = *out->texture;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(t.data()[size_t{y} * t.row_pitch() + x], 235);
  // The interleaved CbCr plane starts after 32 luma rows, using the same row pitch.
  const uint8_t* uv = t.data() + size_t{t.row_pitch()} * 32;
  for (uint32_t j = 0; j < 16; ++j)
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(uv[size_t{j} * t.row_pitch() + i], 128);
}

TEST(GpuConverter, FailureRows) {
  const std::string invalid_pointer = "Invalid pointer (0x80004003)";
  const std::string no_interface = "No such interface supported (0x80004002)";
  // Empty enumerator or processor results give an error whose code is zero.
  const std::string no_object = "The operation completed successfully. (0x00000000)";
  const struct {
    Fault fault;
    std::string error;
    bool during_build;
  } cases[] = {
      {Fault::kQueryDevice, no_interface, true},
      {Fault::kQueryDeviceEmpty, invalid_pointer, true},
      {Fault::kQueryContext, no_interface, true},
      {Fault::kQueryContextEmpty, invalid_pointer, true},
      {Fault::kEnumerator, kRemoved, true},
      {Fault::kEnumeratorEmpty, no_object, true},
      {Fault::kProcessor, kRemoved, true},
      {Fault::kProcessorEmpty, no_object, true},
      {Fault::kTexture, "Not enough memory resources are available to complete this operation. (0x8007000E)", true},
      {Fault::kTextureEmpty, "CreateTexture2D returned None", true},
      {Fault::kQueryOutputResource, no_interface, true},
      {Fault::kOutputView, kRemoved, true},
      {Fault::kOutputViewEmpty, "CreateVideoProcessorOutputView returned None", true},
      {Fault::kQueryInputResource, no_interface, false},
      {Fault::kInputView, kRemoved, false},
      {Fault::kInputViewEmpty, "CreateVideoProcessorInputView returned None", false},
      {Fault::kBlt, kRemoved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + (c.during_build ? " (build)" : " (frame)"));
    Fixture fx;
    // An earlier pipeline at another size, then a size change that fails.
    ASSERT_TRUE(fx.convert(64, 32, 64, 32).ok());
    ASSERT_TRUE(fx.take());
    GpuPipeline* earlier = fx.pipeline.get();
    // Set only after a good 64 × 32 frame, so the fault hits the rebuild for the new 128 × 64
    // input.
    fx.api.f.fault = c.fault;
    auto r = fx.convert(128, 64, 64, 32);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(fx.take()) << "nothing is handed over for a failed frame";
    ASSERT_TRUE(fx.pipeline);
    if (c.during_build) {
      // A build failure leaves the earlier pipeline in place and prints no new line.
      EXPECT_EQ(fx.pipeline.get(), earlier);
      EXPECT_EQ(fx.pipeline->input_width, 64u);
      EXPECT_EQ(fx.lines.lines().size(), 1u);
    } else {
      // A per-frame failure comes after the new pipeline was stored and announced, so it stays and
      // there are two lines.
      EXPECT_EQ(fx.pipeline->input_width, 128u);
      EXPECT_EQ(fx.lines.lines().size(), 2u);
    }
    // Nothing is disabled: the next frame tries again.
    fx.api.f.fault = Fault::kNone;
    ASSERT_TRUE(fx.convert(128, 64, 64, 32).ok());
    EXPECT_TRUE(fx.take());
    EXPECT_EQ(fx.pipeline->input_width, 128u);
    // The retry succeeds on the new size, with its status line last.
    EXPECT_EQ(fx.lines.lines().back(), Fixture::line(128, 64, 64, 32));
  }
}

// The handler's fallback with the real converter: a failing step sends the frame to the CPU.
TEST(GpuConverter, HandlerFallsBackToCpuOnFailure) {
  FaultyInterfaces api;
  // The build succeeds and only the first blt fails.
  api.f.fault = Fault::kBlt;
  testing::DeliveryLog log;
  StatusLines lines;
  auto slot = std::make_shared<encoder::FrameSlot>();
  HandlerParams params{std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<bool>>(false), VideoSink(slot), 30};
  HandlerDeps deps;
  // The real converter, running on the faulty interfaces.
  deps.gpu = make_gpu_converter(api);
  deps.deliver = log.fn();
  MapEnv env;
  deps.env = &env;
  FakeClock clock;
  deps.clock = &clock;
  auto device = d3d11::create_device().value();
  auto handler = make_capture_handler(params, device, device->GetImmediateContext(), deps);
  testing::RecordingControl control;
  ASSERT_TRUE(handle_captured_frame(*handler, testing::make_frame(device, 64, 32), control).ok());
  // The frame still reaches the deliver function once, through the CPU path.
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(lines.count("GPU pipeline не стартовал (" + kRemoved + "); fallback на CPU NV12"), 1u);
  // The pipeline line is printed once because the build completed before the blt failed, and the
  // fallback line carries the blt error.
  EXPECT_EQ(lines.count(Fixture::line(64, 32, 64, 32)), 1u);
}

}  // namespace
}  // namespace qrvl::video
