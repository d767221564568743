/*
 * Checks the CPU video processor that turns BGRA textures into NV12 as the GPU converter drives
 * it. Processor builds a device, its video device and context, an enumerator, a processor and an
 * NV12 output texture with its view; blt() then sets the whole stream state before each blit.
 * Results are read straight from the output bytes, luma rows first and interleaved Cb/Cr rows
 * after them, and compared with BT.709 limited-range values worked out in double precision. Other
 * tests pin the colour-space bit packing, byte-equal SIMD and scalar kernels, cropping, box
 * scaling, dest-rect fill and the Windows-style errors of invalid calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/video.h"
#include "platform/d3d11/video_convert.h"

namespace qrvl::d3d11 {
namespace {

// Three colour channels in BGRA byte order; uniform() always writes alpha as 255.
struct Bgra {
  uint8_t b, g, r;
};

// Builds a shader-resource BGRA texture from tightly packed pixels, so the row pitch handed over
// is w * 4; a failed creation is recorded as a test failure.
Texture2DPtr bgra_texture(Device& device, uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels) {
  Texture2DDesc desc;
  desc.Width = w;
  desc.Height = h;
  desc.Format = Format::kB8G8R8A8Unorm;
  desc.BindFlags = kBindShaderResource;
  auto t = device.CreateTexture2D(desc, pixels.data(), w * 4);
  EXPECT_TRUE(t.ok());
  return t.value();
}

// Repeats one opaque colour over w * h pixels; e.g. 2 x 1 of b=1, g=2, r=3 gives the bytes
// 1,2,3,255,1,2,3,255.
std::vector<uint8_t> uniform(uint32_t w, uint32_t h, Bgra c) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = 255;
  }
  return px;
}

// An empty NV12 texture usable as processor output: the invalid-call test shows that a BGRA
// shader-resource texture is refused as output, and the render-target binding is what this one
// adds.
Texture2DPtr nv12_texture(Device& device, uint32_t w, uint32_t h) {
  Texture2DDesc desc;
  desc.Width = w;
  desc.Height = h;
  desc.Format = Format::kNV12;
  desc.BindFlags = kBindShaderResource | kBindRenderTarget | kBindVideoEncoder;
  auto t = device.CreateTexture2D(desc);
  EXPECT_TRUE(t.ok());
  return t.value();
}

// The processor as the GPU converter drives it: crop to `src`, scale to the whole output,
// full-range RGB in, BT.709 limited out.
struct Processor {
  // Members are initialised in declaration order, so device exists before vd and vc are queried
  // from it and from its immediate context.
  DevicePtr device = create_device().value();
  VideoDevicePtr vd = cpu_video_interfaces().query_video_device(device).value();
  VideoContextPtr vc = cpu_video_interfaces().query_video_context(device->GetImmediateContext()).value();
  VideoProcessorEnumeratorPtr en;
  VideoProcessorPtr proc;
  Texture2DPtr out;
  VideoProcessorOutputViewPtr view;

  // The enumerator built from these sizes is what the processor, the output view and every input
  // view are created against, so it must come first.
  Processor(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    VideoProcessorContentDesc c;
    c.InputFrameRate = c.OutputFrameRate = {60, 1};
    c.InputWidth = in_w;
    c.InputHeight = in_h;
    c.OutputWidth = out_w;
    c.OutputHeight = out_h;
    en = vd->CreateVideoProcessorEnumerator(c).value();
    proc = vd->CreateVideoProcessor(en, 0).value();
    out = nv12_texture(*device, out_w, out_h);
    view = vd->CreateVideoProcessorOutputView(out, en, {VpovDimension::kTexture2D, 0}).value();
  }

  // A fresh input view is made on each call and every stream setting is set again, so one
  // Processor can blit several inputs in a row; if the input view fails, its error is returned
  // before the processor is touched.
  Status blt(const Texture2DPtr& in, Rect src, VideoProcessorColorSpace in_space = full_rgb()) {
    auto input = vd->CreateVideoProcessorInputView(in, en, {0, VpivDimension::kTexture2D, 0, 0});
    if (!input.ok()) return std::move(input).error();
    vc->VideoProcessorSetStreamFrameFormat(*proc, 0, VideoFrameFormat::kProgressive);
    vc->VideoProcessorSetStreamColorSpace(*proc, 0, in_space);
    VideoProcessorColorSpace o;
    o.YCbCr_Matrix = 1;
    o.Nominal_Range = 1;
    vc->VideoProcessorSetOutputColorSpace(*proc, o);
    vc->VideoProcessorSetStreamAutoProcessingMode(*proc, 0, false);
    vc->VideoProcessorSetStreamOutputRate(*proc, 0, VideoOutputRate::kNormal, false, nullptr);
    // Rects are left, top, right, bottom with right and bottom exclusive; e.g. {128, 0, 256, 144}
    // keeps the right half of a 256-wide picture.
    vc->VideoProcessorSetStreamSourceRect(*proc, 0, true, src);
    // The destination is always the whole output, so each blit scales from the source rect size to
    // the output size.
    vc->VideoProcessorSetStreamDestRect(
        *proc, 0, true, {0, 0, static_cast<int32_t>(out->desc().Width), static_cast<int32_t>(out->desc().Height)});
    VideoProcessorStream s;
    s.Enable = true;
    // The raw pointer stays valid because input owns the view until blt returns.
    s.pInputSurface = input.value().get();
    return vc->VideoProcessorBlt(*proc, *view, 0, 1, &s);
  }

  // Nominal_Range 2 marks the RGB input as full range; every other field keeps its default.
  static VideoProcessorColorSpace full_rgb() {
    VideoProcessorColorSpace s;
    s.Nominal_Range = 2;
    return s;
  }
  // Luma occupies the first Height rows, each row_pitch bytes apart.
  uint8_t y(uint32_t x, uint32_t row) const { return out->data()[size_t{row} * out->row_pitch() + x]; }
  // Chroma follows luma in the same bytes: chroma row j starts Height + j rows in, and pair i
  // holds Cb at 2 * i and Cr at 2 * i + 1; e.g. in a 16 x 2 output the first Cb is at row_pitch *
  // 2.
  uint8_t cb(uint32_t i, uint32_t j) const {
    return out->data()[size_t{out->row_pitch()} * (out->desc().Height + j) + 2 * i];
  }
  uint8_t cr(uint32_t i, uint32_t j) const {
    return out->data()[size_t{out->row_pitch()} * (out->desc().Height + j) + 2 * i + 1];
  }
};

// Nominal_Range 2 alone packs to 0x20, while YCbCr_Matrix 1 with Nominal_Range 1 packs to 0x14,
// which pins where each field lands in bits().
TEST(VideoProcessor, ColourSpaceBitFields) {
  VideoProcessorColorSpace in;
  in.Nominal_Range = 2;
  EXPECT_EQ(in.bits(), 0x20u);
  VideoProcessorColorSpace out;
  out.YCbCr_Matrix = 1;
  out.Nominal_Range = 1;
  EXPECT_EQ(out.bits(), 0x14u);
}

// BT.709 limited range, worked out in double precision.
void expected_709(Bgra c, double& y, double& cb, double& cr) {
  // Worked example: white gives l = 1, so y = 16 + 219 = 235 and both chroma values 128; pure blue
  // gives b - l = 0.9278, half of 1.8556, so cb = 128 + 112 = 240.
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  y = 16 + 219 * l;
  cb = 128 + 224 * (b - l) / 1.8556;
  cr = 128 + 224 * (r - l) / 1.5748;
}

// Every sample of a 64 x 32 output must lie within 1 of the worked value; chroma is half size each
// way, 32 pairs by 16 rows.
TEST(VideoProcessor, UniformColoursGiveBt709LimitedValues) {
  const struct {
    const char* name;
    Bgra c;
  } cases[] = {{"white", {255, 255, 255}}, {"black", {0, 0, 0}},     {"red", {0, 0, 255}},
               {"green", {0, 255, 0}},     {"blue", {255, 0, 0}},    {"grey", {128, 128, 128}},
               {"yellow", {0, 255, 255}},  {"cyan", {255, 255, 0}},  {"magenta", {255, 0, 255}},
               {"dark", {10, 40, 90}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Processor p(64, 32, 64, 32);
    ASSERT_TRUE(p.blt(bgra_texture(*p.device, 64, 32, uniform(64, 32, tc.c)), {0, 0, 64, 32}).ok());
    double y, cb, cr;
    expected_709(tc.c, y, cb, cr);
    for (uint32_t row = 0; row < 32; ++row)
      for (uint32_t x = 0; x < 64; ++x) ASSERT_NEAR(p.y(x, row), y, 1.0) << x << "," << row;
    for (uint32_t j = 0; j < 16; ++j)
      for (uint32_t i = 0; i < 32; ++i) {
        ASSERT_NEAR(p.cb(i, j), cb, 1.0) << i << "," << j;
        ASSERT_NEAR(p.cr(i, j), cr, 1.0) << i << "," << j;
      }
  }
  // The ends of the range and grey are exact.
  Processor p(16, 2, 16, 2);
  ASSERT_TRUE(p.blt(bgra_texture(*p.device, 16, 2, uniform(16, 2, {255, 255, 255})), {0, 0, 16, 2}).ok());
  EXPECT_EQ(p.y(0, 0), 235);
  EXPECT_EQ(p.cb(0, 0), 128);
  EXPECT_EQ(p.cr(0, 0), 128);
  ASSERT_TRUE(p.blt(bgra_texture(*p.device, 16, 2, uniform(16, 2, {0, 0, 0})), {0, 0, 16, 2}).ok());
  EXPECT_EQ(p.y(0, 0), 16);
  EXPECT_EQ(p.cb(0, 0), 128);
  // Pure blue must reach the top of the Cb range, 240, and pure red below the top of the Cr range.
  ASSERT_TRUE(p.blt(bgra_texture(*p.device, 16, 2, uniform(16, 2, {255, 0, 0})), {0, 0, 16, 2}).ok());
  EXPECT_EQ(p.cb(0, 0), 240);
  ASSERT_TRUE(p.blt(bgra_texture(*p.device, 16, 2, uniform(16, 2, {0, 0, 255})), {0, 0, 16, 2}).ok());
  EXPECT_EQ(p.cr(0, 0), 240);
}

// The scalar kernel's bytes are the reference that SSE2 and AVX2 must match exactly; a kernel the
// CPU does not support is skipped.
TEST(VideoProcessor, VectorAndPlainKernelsGiveTheSameBytes) {
  std::mt19937 rng(7);
  const auto m = detail::make_yuv_matrix(true, true);
  // Widths on, just below and just above multiples of 16 and 32 reach the vector loops' leftover
  // columns; 1918 is a wide row that is not a multiple of 16.
  for (uint32_t w : {2u, 14u, 16u, 18u, 30u, 32u, 46u, 62u, 64u, 82u, 1918u}) {
    SCOPED_TRACE(w);
    // Each source row carries 12 padding bytes, so a kernel stepping by 4 * w instead of pitch
    // reads the wrong pixels.
    const uint32_t h = 6, pitch = 4 * w + 12;
    std::vector<uint8_t> src(size_t{pitch} * h);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    // Packed NV12 output: w * h luma bytes, then half as many chroma bytes, both planes at stride
    // w; e.g. w = 2, h = 6 gives 12 + 6 = 18 bytes.
    std::vector<uint8_t> a(size_t{w} * h * 3 / 2), b(a.size());
    detail::bgra_to_nv12(detail::ConvertKernel::kScalar, m, src.data(), pitch, w, h, a.data(), w,
                         a.data() + size_t{w} * h, w);
    for (auto kernel : {detail::ConvertKernel::kSse2, detail::ConvertKernel::kAvx2}) {
      if (!detail::convert_kernel_supported(kernel)) continue;
      SCOPED_TRACE(static_cast<int>(kernel));
      // Clearing b before each kernel keeps bytes left by the previous kernel from passing for
      // output this one never wrote.
      std::fill(b.begin(), b.end(), 0);
      detail::bgra_to_nv12(kernel, m, src.data(), pitch, w, h, b.data(), w, b.data() + size_t{w} * h, w);
      ASSERT_EQ(a, b);
    }
  }
}

TEST(VideoProcessor, SourceRectLeavesTheOddColumnAndRowOut) {
  // White picture with a black last column and row; only the even part is processed.
  const uint32_t w = 33, h = 19;
  auto px = uniform(w, h, {255, 255, 255});
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (x == w - 1 || y == h - 1)
        for (int c = 0; c < 3; ++c) px[(size_t{y} * w + x) * 4 + c] = 0;
  // The texture is 33 x 19 but the content size and source rect are 32 x 18, so the black column x
  // = 32 and row y = 18 lie outside; any of that black leaking in would pull luma below exact
  // white, 235.
  Processor p(32, 18, 32, 18);
  ASSERT_TRUE(p.blt(bgra_texture(*p.device, w, h, px), {0, 0, 32, 18}).ok());
  for (uint32_t y = 0; y < 18; ++y)
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(p.y(x, y), 235) << x << "," << y;
}

TEST(VideoProcessor, ScalesBeforeConverting) {
  // Left half white, right half black; halved in both directions by the box filter.
  const uint32_t w = 256, h = 144;
  auto px = uniform(w, h, {255, 255, 255});
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = w / 2; x < w; ++x)
      for (int c = 0; c < 3; ++c) px[(size_t{y} * w + x) * 4 + c] = 0;
  // Halving 256 x 144 to 128 x 72 gives each output column two source columns: column 63 averages
  // white columns 126 and 127, column 64 black columns 128 and 129, so the seam stays sharp at 235
  // then 16.
  Processor p(w, h, 128, 72);
  ASSERT_TRUE(p.blt(bgra_texture(*p.device, w, h, px), {0, 0, 256, 144}).ok());
  for (uint32_t y = 0; y < 72; ++y) {
    ASSERT_EQ(p.y(0, y), 235);
    ASSERT_EQ(p.y(63, y), 235);
    ASSERT_EQ(p.y(64, y), 16);
    ASSERT_EQ(p.y(127, y), 16);
  }
  // A crop that keeps only the black half.
  Processor q(w, h, 64, 36);
  ASSERT_TRUE(q.blt(bgra_texture(*q.device, w, h, px), {128, 0, 256, 144}).ok());
  for (uint32_t y = 0; y < 36; ++y)
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(q.y(x, y), 16);
}

// Error messages are the Windows description followed by the code in hex, as the invalid-argument
// string shows.
TEST(VideoProcessor, InvalidCallsAreWindowsErrors) {
  const std::string invalid = "The parameter is incorrect. (0x80070057)";
  Processor p(16, 16, 16, 16);
  // A description with every size and rate left at its default is refused.
  VideoProcessorContentDesc empty;
  EXPECT_EQ(p.vd->CreateVideoProcessorEnumerator(empty).error().message(), invalid);
  // Index 1 is refused; the tests create processors only with index 0.
  EXPECT_EQ(p.vd->CreateVideoProcessor(p.en, 1).error().message(), invalid);
  auto bgra = bgra_texture(*p.device, 16, 16, uniform(16, 16, {0, 0, 0}));
  // The output must be NV12 and a render target; the input BGRA.
  EXPECT_EQ(p.vd->CreateVideoProcessorOutputView(bgra, p.en, {VpovDimension::kTexture2D, 0}).error().message(),
            invalid);
  // The NV12 output texture is refused as an input view.
  EXPECT_EQ(p.vd->CreateVideoProcessorInputView(p.out, p.en, {0, VpivDimension::kTexture2D, 0, 0}).error().code(),
            kEInvalidArg);
  EXPECT_EQ(p.vd->CreateVideoProcessorInputView(bgra, p.en, {0, VpivDimension::kUnknown, 0, 0}).error().code(),
            kEInvalidArg);
  // A stream that is enabled but has no input surface.
  VideoProcessorStream none;
  none.Enable = true;
  EXPECT_EQ(p.vc->VideoProcessorBlt(*p.proc, *p.view, 0, 1, &none).error().code(), kEInvalidArg);
  // Zero streams passed with a null array are refused too.
  EXPECT_EQ(p.vc->VideoProcessorBlt(*p.proc, *p.view, 0, 0, nullptr).error().code(), kEInvalidArg);
  // Studio-range RGB input is not something this processor converts.
  VideoProcessorColorSpace studio;
  // RGB_Range 1 asks for studio-range RGB input.
  studio.RGB_Range = 1;
  EXPECT_EQ(p.blt(bgra, {0, 0, 16, 16}, studio).error().message(), "Not implemented (0x80004001)");
  // A null device is reported as an invalid pointer.
  EXPECT_EQ(cpu_video_interfaces().query_video_device(nullptr).error().message(), "Invalid pointer (0x80004003)");
}

TEST(VideoProcessor, DestRectSmallerThanOutputFillsTheRestBlack) {
  // An 8 x 8 white input into a 16 x 16 output.
  Processor p(8, 8, 16, 16);
  auto input = p.vd->CreateVideoProcessorInputView(bgra_texture(*p.device, 8, 8, uniform(8, 8, {255, 255, 255})),
                                                   p.en, {0, VpivDimension::kTexture2D, 0, 0});
  ASSERT_TRUE(input.ok());
  // blt() would reset the dest rect to the whole output, so the stream is set up by hand with an 8
  // x 8 rect at (4, 4); right and bottom are exclusive, so column 12 is black while 11 is white.
  p.vc->VideoProcessorSetStreamDestRect(*p.proc, 0, true, {4, 4, 12, 12});
  VideoProcessorStream s;
  s.Enable = true;
  s.pInputSurface = input.value().get();
  ASSERT_TRUE(p.vc->VideoProcessorBlt(*p.proc, *p.view, 0, 1, &s).ok());
  EXPECT_EQ(p.y(0, 0), 16);
  EXPECT_EQ(p.y(4, 4), 235);
  EXPECT_EQ(p.y(11, 11), 235);
  EXPECT_EQ(p.y(12, 11), 16);
  // The area outside the rect is black with neutral chroma, 128.
  EXPECT_EQ(p.cb(0, 0), 128);
}

}  // namespace
}  // namespace qrvl::d3d11
