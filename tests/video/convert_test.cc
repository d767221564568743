/*
 * Checks convert_and_deliver and its per-kernel conversion, which turn rows of 4-byte pixels into
 * either an I420 buffer handed to a raw video source or a packed NV12 CpuFrame placed in a frame
 * slot. Tests build input with Frame, run both sinks through Delivered, unpack either output into
 * the common Yuv form, and compare it with fixed tables or with a pixel-by-pixel reference of the
 * formulas. The groups cover exact colours, byte order, every available kernel against that
 * reference, output sizes for a target height, odd sizes, row padding, input validation and
 * replacement of an untaken slot frame.
 */
#include "video/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/frame_slot.h"
#include "platform/frames/frames.h"
#include "room/room.h"
#include "video/convert_kernels.h"

namespace qrvl::video {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Raw-frame source that keeps every picture it is given.
class RecordingSource : public room::RawVideoSource {
 public:
  struct Captured {
    std::shared_ptr<const frames::I420Buffer> buffer;
    uint64_t timestamp_us;
  };
  // Keeps frames in arrival order; Delivered::i420 reads only the last.
  void capture_frame(std::shared_ptr<const frames::I420Buffer> buffer, uint64_t timestamp_us) override {
    captured.push_back({std::move(buffer), timestamp_us});
  }
  std::vector<Captured> captured;
};

// A frame of width × height pixels with `pad` spare bytes per row; R,G,B,A or B,G,R,A bytes.
struct Frame {
  uint32_t width, height, stride;
  std::vector<uint8_t> bytes;

  Frame(uint32_t w, uint32_t h, bool rgba, const std::function<Rgb(uint32_t, uint32_t)>& pixel,
        uint32_t pad = 0, uint8_t fill = 0x5a)
      : width(w), height(h), stride(4 * w + pad), bytes(size_t{stride} * h, fill) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &bytes[size_t{y} * stride + 4 * size_t{x}];
        const Rgb c = pixel(x, y);
        // Byte 0 is red in RGBA order and blue in BGRA order; green stays at byte 1 either way.
        p[0] = rgba ? c.r : c.b;
        p[1] = c.g;
        p[2] = rgba ? c.b : c.r;
        p[3] = 0x33;
      }
    }
  }
};

Frame uniform(uint32_t w, uint32_t h, Rgb c, bool rgba = false) {
  // No padding, and BGRA unless rgba is set.
  return Frame(w, h, rgba, [c](uint32_t, uint32_t) { return c; });
}

struct Delivered {
  // Each Delivered owns a fresh source and slot, so results of one test case never mix with
  // another's.
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  encoder::FrameSlotPtr slot = std::make_shared<encoder::FrameSlot>();

  const frames::I420Buffer* i420() const {
    // Null until something was captured, letting tests ASSERT_NE before dereferencing.
    return source->captured.empty() ? nullptr : source->captured.back().buffer.get();
  }
  const encoder::CpuFrame* nv12() const {
    if (!slot->frame) return nullptr;
    // Also null when the slot holds an alternative other than CpuFrame.
    return std::get_if<encoder::CpuFrame>(&*slot->frame);
  }
};

// Converts `f` for both sinks.
Delivered convert_both(const Frame& f, bool rgba, uint32_t target = 0, uint64_t ts = 1234) {
  Delivered d;
  convert_and_deliver(VideoSink{d.source}, f.bytes, f.stride, f.width, f.height, rgba, target, ts);
  // The same bytes go to both sink kinds in two independent calls, one output each.
  convert_and_deliver(VideoSink{d.slot}, f.bytes, f.stride, f.width, f.height, rgba, target, ts);
  return d;
}

// ---- the conversion written out pixel by pixel, as the oracle for every kernel ----

int ref_luma_i420(int r, int g, int b) {
  // Weights summing to 255 with +128 rounding give f in 0 to 254; white gives f = 254.
  const int f = (54 * r + 183 * g + 18 * b + 128) >> 8;
  // Scales f onto 0 to 219 rounding to nearest, since 127 is about half of 255.
  const int a = (219 * f + 127) / 255;
  const int y0 = a + 16;
  if (y0 <= 170) return y0;
  // Above 170 the slope drops to 38/65 and is continuous at the knee (a = 154 gives 0 here);
  // white: a = 218, so 170 + 2464/65 = 207, not 235.
  return 170 + (38 * a - 5820) / 65;
}

// Weights summing to 220 map 0 to 255 onto 16 to 235: white gives (56100 + 128) >> 8 = 219, plus
// 16 = 235.
int ref_luma_nv12(int r, int g, int b) { return 16 + ((47 * r + 157 * g + 16 * b + 128) >> 8); }

// Floor division by 256 for negative values too, where plain / would round toward zero: -1 gives
// -1, -257 gives -2.
int floor_shift8(int v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }

std::array<int, 2> ref_chroma(const Rgb (&block)[4]) {
  int r = 0, g = 0, b = 0;
  for (const Rgb& c : block) {
    r += c.r;
    g += c.g;
    b += c.b;
  }
  // Each channel averaged over the four pixels, rounding to nearest.
  const int ra = (r + 2) / 4, ga = (g + 2) / 4, ba = (b + 2) / 4;
  // Cb weights sum to -1, so white gives floor(-127/256) = -1 and Cb 127; pure red gives
  // floor(-6502/256) = -26, Cb 102, and Cr 128 + 112 = 240.
  return {128 + floor_shift8(112 * ba - 26 * ra - 87 * ga + 128),
          128 + floor_shift8(112 * ra - 102 * ga - 10 * ba + 128)};
}

struct Yuv {
  std::vector<uint8_t> y, cb, cr;  // packed, w × h and (w/2) × (h/2)
};

// w and h must be even: chroma is built from whole 2×2 blocks starting at even coordinates.
Yuv reference(const std::function<Rgb(uint32_t, uint32_t)>& pixel, uint32_t w, uint32_t h, bool i420) {
  Yuv out;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = pixel(x, y);
      const int luma = i420 ? ref_luma_i420(c.r, c.g, c.b) : ref_luma_nv12(c.r, c.g, c.b);
      out.y.push_back(static_cast<uint8_t>(luma));
    }
  }
  for (uint32_t j = 0; j < h / 2; ++j) {
    for (uint32_t i = 0; i < w / 2; ++i) {
      const Rgb block[4] = {pixel(2 * i, 2 * j), pixel(2 * i + 1, 2 * j), pixel(2 * i, 2 * j + 1),
                            pixel(2 * i + 1, 2 * j + 1)};
      const auto c = ref_chroma(block);
      out.cb.push_back(static_cast<uint8_t>(c[0]));
      out.cr.push_back(static_cast<uint8_t>(c[1]));
    }
  }
  return out;
}

Yuv from_i420(const frames::I420Buffer& b) {
  Yuv out;
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x) out.y.push_back(b.y()[size_t(y) * b.stride_y() + x]);
  for (int j = 0; j < b.height() / 2; ++j) {
    for (int i = 0; i < b.width() / 2; ++i) {
      out.cb.push_back(b.u()[size_t(j) * b.stride_u() + i]);
      out.cr.push_back(b.v()[size_t(j) * b.stride_v() + i]);
    }
  }
  return out;
}

Yuv from_packed_nv12(const encoder::CpuFrame& f) {
  Yuv out;
  const size_t luma = size_t{f.width} * f.height;
  // The first width × height bytes are luma, followed by interleaved Cb, Cr pairs.
  out.y.assign(f.data.begin(), f.data.begin() + luma);
  // k + 1 < size stops before a lone trailing byte instead of reading past the end.
  for (size_t k = luma; k + 1 < f.data.size(); k += 2) {
    out.cb.push_back(f.data[k]);
    out.cr.push_back(f.data[k + 1]);
  }
  return out;
}

// ---- uniform colours ----

struct ColourCase {
  Rgb rgb;
  int y_i420, y_nv12, cb, cr;
};

// Rows are colour, I420 luma, NV12 luma, Cb, Cr; chroma is the same on both paths.
constexpr ColourCase kColours[] = {
    {{0, 0, 0}, 16, 16, 128, 128},          {{255, 255, 255}, 207, 235, 127, 128},
    {{128, 128, 128}, 126, 126, 128, 128},  {{200, 200, 200}, 180, 188, 127, 128},
    {{255, 0, 0}, 62, 63, 102, 240},        {{0, 255, 0}, 171, 172, 41, 26},
    {{0, 0, 255}, 31, 32, 240, 118},        {{200, 100, 50}, 116, 117, 96, 174},
    // where the I420 knee starts: f = 179 and f = 180
    {{180, 180, 180}, 170, 171, 127, 128},  {{181, 181, 181}, 171, 172, 127, 128},
};

TEST(ConvertAndDeliver, UniformColoursGiveTheTableValuesOnBothPaths) {
  for (const ColourCase& c : kColours) {
    for (bool rgba : {false, true}) {
      SCOPED_TRACE(std::to_string(c.rgb.r) + "," + std::to_string(c.rgb.g) + "," + std::to_string(c.rgb.b) +
                   (rgba ? " rgba" : " bgra"));
      // 38 columns: two vector steps and a plain tail.
      const Delivered d = convert_both(uniform(38, 6, c.rgb, rgba), rgba);
      // Both sinks must have received a picture before the outputs are unpacked.
      ASSERT_NE(d.i420(), nullptr);
      ASSERT_NE(d.nv12(), nullptr);
      const Yuv i = from_i420(*d.i420());
      const Yuv n = from_packed_nv12(*d.nv12());
      EXPECT_EQ(i.y, std::vector<uint8_t>(38 * 6, c.y_i420));
      EXPECT_EQ(n.y, std::vector<uint8_t>(38 * 6, c.y_nv12));
      for (const Yuv* p : {&i, &n}) {
        // 19 × 3 chroma samples: one per 2×2 block of the 38 × 6 frame.
        EXPECT_EQ(p->cb, std::vector<uint8_t>(19 * 3, c.cb));
        EXPECT_EQ(p->cr, std::vector<uint8_t>(19 * 3, c.cr));
      }
    }
  }
}

TEST(ConvertAndDeliver, HalfWhiteHalfBlackBlockAveragesToMidGrey) {
  // Columns alternate black and white, so every 2×2 block holds two of each and averages to 128, a
  // grey with neutral chroma.
  const Frame f(32, 2, false, [](uint32_t x, uint32_t) { return x % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; });
  const Delivered d = convert_both(f, false);
  const Yuv i = from_i420(*d.i420());
  EXPECT_EQ(i.y[0], 16);
  EXPECT_EQ(i.y[1], 207);
  EXPECT_EQ(i.cb, std::vector<uint8_t>(16, 128));
  EXPECT_EQ(i.cr, std::vector<uint8_t>(16, 128));
  // The same white pixel is 207 in I420 and 235 in NV12 because only the I420 curve has the knee.
  EXPECT_EQ(from_packed_nv12(*d.nv12()).y[1], 235);
}

// ---- byte order ----

TEST(ConvertAndDeliver, ByteOrderIsHonoured) {
  auto pattern = [](uint32_t x, uint32_t y) {
    // Channel values wrap at 8 bits, which mixes many colours into a 40 × 4 frame.
    return Rgb{uint8_t(x * 7 + y), uint8_t(x * 13 + 3 * y), uint8_t(255 - x * 5 - y)};
  };
  const Delivered bgra = convert_both(Frame(40, 4, false, pattern), false);
  const Delivered rgba = convert_both(Frame(40, 4, true, pattern), true);
  const Yuv a = from_i420(*bgra.i420()), b = from_i420(*rgba.i420());
  // The same colours stored in either byte order must give identical output on both paths.
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.cb, b.cb);
  EXPECT_EQ(a.cr, b.cr);
  EXPECT_EQ(bgra.nv12()->data, rgba.nv12()->data);

  // Reading red's bytes in the other order gives blue.
  const Delivered swapped = convert_both(uniform(16, 2, {255, 0, 0}, false), true);
  const Yuv s = from_i420(*swapped.i420());
  EXPECT_EQ(s.y[0], 31);
  EXPECT_EQ(s.cb[0], 240);
  EXPECT_EQ(s.cr[0], 118);
}

// ---- every kernel gives the bytes of the oracle ----

void expect_kernels_match(uint32_t w, uint32_t h, uint32_t pad, bool rgba,
                          const std::function<Rgb(uint32_t, uint32_t)>& pixel) {
  using detail::Kernel;
  const Frame f(w, h, rgba, pixel, pad);
  // Odd sizes round down to even, so w = 17 converts 16 columns and the last one is never read.
  const uint32_t pw = w & ~1u, ph = h & ~1u;
  for (detail::PictureKind kind : {detail::PictureKind::kI420, detail::PictureKind::kNv12}) {
    const bool i420 = kind == detail::PictureKind::kI420;
    const Yuv want = reference(pixel, pw, ph, i420);
    for (Kernel k : {Kernel::kScalar, Kernel::kSse2, Kernel::kAvx2}) {
      // Kernels for which kernel_supported is false are skipped, so a machine without them
      // compares fewer kernels.
      if (!detail::kernel_supported(k)) continue;
      SCOPED_TRACE("kernel " + std::to_string(int(k)) + (i420 ? " I420" : " NV12"));
      // Planes with spare bytes at the end of each row, which must stay untouched.
      const size_t sy = pw + 3, sc = (i420 ? pw / 2 : pw) + 5;
      std::vector<uint8_t> y(sy * ph, 0xee), u(sc * (ph / 2), 0xee), v(sc * (ph / 2), 0xee);
      detail::convert_picture(k, kind, f.bytes.data(), f.stride, pw, ph, rgba,
                              {y.data(), sy, u.data(), sc, i420 ? v.data() : nullptr, sc});
      Yuv got;
      for (uint32_t r = 0; r < ph; ++r) {
        for (uint32_t x = 0; x < pw; ++x) got.y.push_back(y[r * sy + x]);
        for (size_t x = pw; x < sy; ++x) ASSERT_EQ(y[r * sy + x], 0xee);
      }
      for (uint32_t r = 0; r < ph / 2; ++r) {
        for (uint32_t i = 0; i < pw / 2; ++i) {
          // In NV12 Cb sits at the even offset and Cr at the odd offset of the same row.
          got.cb.push_back(i420 ? u[r * sc + i] : u[r * sc + 2 * i]);
          got.cr.push_back(i420 ? v[r * sc + i] : u[r * sc + 2 * i + 1]);
        }
        for (size_t x = i420 ? pw / 2 : pw; x < sc; ++x) ASSERT_EQ(u[r * sc + x], 0xee);
      }
      ASSERT_EQ(got.y, want.y);
      ASSERT_EQ(got.cb, want.cb);
      ASSERT_EQ(got.cr, want.cr);
    }
  }
}

TEST(ConvertKernels, RandomFramesOfOddSizesMatchThePlainFormulas) {
  // A fixed seed makes a failing size reproducible.
  std::mt19937 rng(42);
  // Widths sit just below and above multiples of 16 and 32, plus 1921, so every split between
  // vector steps and tail is exercised.
  const uint32_t widths[] = {2, 3, 15, 17, 31, 33, 47, 63, 65, 97, 129, 255, 1921};
  for (uint32_t w : widths) {
    for (uint32_t h : {2u, 3u, 9u}) {
      for (bool rgba : {false, true}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (rgba ? " rgba" : " bgra"));
        std::vector<Rgb> pixels(size_t{w} * h);
        for (Rgb& p : pixels) p = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        // A random pad of 0 to 8 spare bytes per row.
        expect_kernels_match(w, h, uint32_t(rng() % 9), rgba,
                             [&](uint32_t x, uint32_t y) { return pixels[size_t{y} * w + x]; });
      }
    }
  }
}

// Every RGB colour once: both luma formulas over their whole input range.
TEST(ConvertKernels, EveryColourMatchesThePlainFormulas) {
  auto pixel = [](uint32_t x, uint32_t y) {
    // x and y below 4096 give c in 0 to 2^24 - 1, each value once, so the 4096 × 4096 frame holds
    // every RGB triple exactly once.
    const uint32_t c = y << 12 | x;
    return Rgb{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
  };
  expect_kernels_match(4096, 4096, 0, false, pixel);
}

// ---- sizes ----

struct SizeCase {
  uint32_t width, height, target, out_width, out_height;
};

// Rows are input width, height, target, expected width, height: target 0 leaves 2560 × 1080 alone
// but takes 3840 × 2160 to 1920 × 1080; a target above the height never scales up; target 1 is
// raised to 2 × 2.
constexpr SizeCase kSizes[] = {
    {3840, 2160, 0, 1920, 1080}, {5120, 1440, 0, 3840, 1080}, {2560, 1080, 0, 2560, 1080},
    {2560, 1440, 720, 1280, 720}, {1366, 768, 720, 1280, 720}, {1921, 1081, 720, 1280, 720},
    {1000, 3000, 720, 240, 720},  {1920, 1200, 1080, 1728, 1080}, {1920, 1080, 719, 1278, 718},
    {1920, 1080, 1081, 1920, 1080}, {1280, 720, 1440, 1280, 720}, {1920, 1080, 1, 2, 2},
    {1921, 1081, 0, 1920, 1080},
};

TEST(ConvertAndDeliver, OutputSizesFollowTheTargetOnBothPaths) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " target " +
                 std::to_string(c.target));
    const Delivered d = convert_both(uniform(c.width, c.height, {200, 100, 50}), false, c.target, 77);
    // Exactly one picture per valid frame.
    ASSERT_EQ(d.source->captured.size(), 1u);
    const frames::I420Buffer& i = *d.i420();
    EXPECT_EQ(i.width(), int(c.out_width));
    EXPECT_EQ(i.height(), int(c.out_height));
    EXPECT_EQ(d.source->captured[0].timestamp_us, 77u);
    // A uniform picture stays uniform through the box filter (libyuv's box scale factor is
    // truncated, so a value may come out one lower). 1920 × 1080 to 2 × 2 used to come out black.
    auto near = [](uint8_t got, int want) { return got == want || got + 1 == want; };
    EXPECT_PRED2(near, i.y()[0], 116);
    EXPECT_PRED2(near, i.y()[i.y().size() - 1], 116);
    EXPECT_PRED2(near, i.u()[i.u().size() - 1], 96);
    EXPECT_PRED2(near, i.v()[i.v().size() - 1], 174);

    const encoder::CpuFrame& n = *d.nv12();
    EXPECT_EQ(n.width, c.out_width);
    EXPECT_EQ(n.height, c.out_height);
    EXPECT_EQ(n.timestamp_us, 77u);
    // Packed NV12 is a full luma plane plus half as many chroma bytes.
    ASSERT_EQ(n.data.size(), size_t{c.out_width} * c.out_height * 3 / 2);
    EXPECT_PRED2(near, n.data[0], 117);
    EXPECT_PRED2(near, n.data[size_t{c.out_width} * c.out_height - 1], 117);
    // The last two bytes are the final Cb, Cr pair.
    EXPECT_PRED2(near, n.data[n.data.size() - 2], 96);
    EXPECT_PRED2(near, n.data[n.data.size() - 1], 174);
  }
}

TEST(ConvertAndDeliver, PackedNv12IsLumaThenCbCrPairs) {
  const Delivered d = convert_both(uniform(2560, 1440, {255, 0, 0}), false, 720, 0);
  const encoder::CpuFrame& n = *d.nv12();
  // 1280 × 720 luma is 921,600 bytes, plus 460,800 for chroma.
  ASSERT_EQ(n.data.size(), 1'382'400u);
  EXPECT_EQ(n.timestamp_us, 0u);  // a 0 stays 0 for the encoder
  // Samples every 997th luma byte instead of all of them.
  for (size_t k = 0; k < 921'600; k += 997) ASSERT_EQ(n.data[k], 63) << k;
  for (size_t k = 921'600; k < n.data.size(); k += 2) {
    ASSERT_EQ(n.data[k], 102) << k;
    ASSERT_EQ(n.data[k + 1], 240) << k;
  }
  EXPECT_EQ(d.source->captured[0].timestamp_us, 0u);  // the source itself replaces a 0
}

TEST(ConvertAndDeliver, OddSizeLosesTheLastColumnAndRowUnread) {
  // The last column and row are white, everything else black.
  const Frame f(35, 7, false, [](uint32_t x, uint32_t y) {
    // White only in the column and row that rounding to an even size drops.
    return x == 34 || y == 6 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  });
  const Delivered d = convert_both(f, false);
  const frames::I420Buffer& i = *d.i420();
  EXPECT_EQ(i.width(), 34);
  EXPECT_EQ(i.height(), 6);
  const Yuv got = from_i420(i);
  // No white leaks in: every luma is black's 16 and every chroma neutral.
  EXPECT_EQ(got.y, std::vector<uint8_t>(34 * 6, 16));
  EXPECT_EQ(got.cb, std::vector<uint8_t>(17 * 3, 128));
  EXPECT_EQ(d.nv12()->width, 34u);
  EXPECT_EQ(d.nv12()->height, 6u);
}

TEST(ConvertAndDeliver, RowPaddingIsNotRead) {
  const Frame packed = uniform(20, 4, {10, 200, 30});
  // 12 spare bytes of 0xff per row, which would change the colour if read.
  const Frame padded(20, 4, false, [](uint32_t, uint32_t) { return Rgb{10, 200, 30}; }, 12, 0xff);
  const Delivered a = convert_both(packed, false), b = convert_both(padded, false);
  EXPECT_EQ(from_i420(*a.i420()).y, from_i420(*b.i420()).y);
  EXPECT_EQ(a.nv12()->data, b.nv12()->data);
}

// ---- validation ----

struct ValidationCase {
  const char* name;
  uint32_t width, height, stride;
  size_t length;
  bool delivered;
};

TEST(ConvertAndDeliver, ValidationDropsFramesOutsideTheirBytes) {
  // Rows need stride at least 4 × width, length at least height × stride, and width and height at
  // least 2.
  const ValidationCase cases[] = {
      {"stride = 4 × width", 16, 4, 64, 256, true},
      {"stride = 4 × width − 1", 16, 4, 63, 256, false},
      {"length = height × stride", 16, 4, 80, 320, true},
      {"length one byte short", 16, 4, 80, 319, false},
      {"width 0", 0, 4, 64, 256, false},
      {"width 1", 1, 4, 64, 256, false},
      {"height 0", 16, 0, 64, 256, false},
      {"height 1", 16, 1, 64, 256, false},
      {"2 × 2 is the smallest picture", 2, 2, 8, 16, true},
      // 4 × width wraps to 4 in 32 bits: the frame claims far more bytes than it has.
      {"4 × width beyond 32 bits", 0x40000001, 2, 4, 256, false},
      // height × stride wraps to 0 in 32 bits.
      {"height × stride beyond 32 bits", 16, 0x10000, 0x10000, 256, false},
  };
  // One shared 320-byte buffer; each case takes a prefix of its stated length.
  std::vector<uint8_t> bytes(320, 0x80);
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Delivered d;
    const std::span<const uint8_t> data(bytes.data(), c.length);
    // Both sinks must agree on whether a frame is dropped.
    convert_and_deliver(VideoSink{d.source}, data, c.stride, c.width, c.height, true, 0, 1);
    convert_and_deliver(VideoSink{d.slot}, data, c.stride, c.width, c.height, true, 0, 1);
    EXPECT_EQ(d.source->captured.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(d.nv12() != nullptr, c.delivered);
  }
}

TEST(ConvertAndDeliver, ANewerFrameReplacesOneNotYetTaken) {
  Delivered d;
  const Frame black = uniform(16, 2, {0, 0, 0}), white = uniform(16, 2, {255, 255, 255});
  // Nothing takes from the slot between the two calls.
  convert_and_deliver(VideoSink{d.slot}, black.bytes, black.stride, 16, 2, false, 0, 1);
  convert_and_deliver(VideoSink{d.slot}, white.bytes, white.stride, 16, 2, false, 0, 2);
  ASSERT_NE(d.nv12(), nullptr);
  EXPECT_EQ(d.nv12()->timestamp_us, 2u);
  // The slot keeps only the newer frame: timestamp 2 and white's NV12 luma 235.
  EXPECT_EQ(d.nv12()->data[0], 235);
}

}  // namespace
}  // namespace qrvl::video
