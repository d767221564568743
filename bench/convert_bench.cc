// CPU conversion of captured frames beside libyuv's own ARGB to I420 / NV12 on the same frame.
// libyuv's converters use BT.601 weights and write into buffers made once; ours makes, converts,
// (when asked) scales and delivers a fresh picture per frame, as the capture path does.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder/frame_slot.h"
#include "platform/d3d11/video_convert.h"
#include "platform/frames/frames.h"
#include "room/room.h"
#include "video/convert.h"
#include "video/convert_kernels.h"

namespace {

using namespace qrvl;

// A screen-like BGRA frame: gradients with some noise, alpha 0 as X11 gives it.
const std::vector<uint8_t>& frame(uint32_t w, uint32_t h) {
  static std::vector<uint8_t> frames[2];
  std::vector<uint8_t>& f = frames[w > 1920];
  if (f.empty()) {
    f.resize(size_t{w} * h * 4);
    std::mt19937 rng(1);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &f[(size_t{y} * w + x) * 4];
        p[0] = uint8_t(x * 255 / w + (rng() & 7));
        p[1] = uint8_t(y * 255 / h);
        p[2] = uint8_t((x + y) & 0xff);
        p[3] = 0;
      }
    }
  }
  return f;
}

class DiscardingSource : public room::RawVideoSource {
 public:
  void capture_frame(std::shared_ptr<const frames::I420Buffer> buffer, uint64_t) override {
    benchmark::DoNotOptimize(buffer->y().data());
  }
};

void set_counters(benchmark::State& state, uint32_t w, uint32_t h) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// args: width, height, target
void BM_ConvertAndDeliverI420(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1)), target = uint32_t(state.range(2));
  const auto& f = frame(w, h);
  const video::VideoSink sink{std::make_shared<DiscardingSource>()};
  for (auto _ : state) video::convert_and_deliver(sink, f, 4 * w, w, h, false, target, 1);
  set_counters(state, w, h);
}

void BM_ConvertAndDeliverNV12(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1)), target = uint32_t(state.range(2));
  const auto& f = frame(w, h);
  const auto slot = std::make_shared<encoder::FrameSlot>();
  const video::VideoSink sink{slot};
  for (auto _ : state) {
    video::convert_and_deliver(sink, f, 4 * w, w, h, false, target, 1);
    benchmark::DoNotOptimize(slot->frame);
  }
  set_counters(state, w, h);
}

// The conversion alone, into planes made once. args: width, height, kernel, nv12
void BM_ConvertPicture(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto kernel = video::detail::Kernel(state.range(2));
  const bool nv12 = state.range(3) != 0;
  if (!video::detail::kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  const auto& f = frame(w, h);
  std::vector<uint8_t> y(size_t{w} * h), u(size_t{w} * h / 2), v(size_t{w} * h / 4);
  const video::detail::Planes planes{y.data(), w, u.data(), nv12 ? w : w / 2, v.data(), w / 2};
  const auto kind = nv12 ? video::detail::PictureKind::kNv12 : video::detail::PictureKind::kI420;
  for (auto _ : state) {
    video::detail::convert_picture(kernel, kind, f.data(), 4 * w, w, h, false, planes);
    benchmark::ClobberMemory();
  }
  set_counters(state, w, h);
}

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const auto w = int(state.range(0)), h = int(state.range(1));
  const auto& f = frame(w, h);
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w) * h / 4), v(size_t(w) * h / 4);
  for (auto _ : state) {
    libyuv::ARGBToI420(f.data(), 4 * w, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
    benchmark::ClobberMemory();
  }
  set_counters(state, w, h);
}

void BM_LibyuvARGBToNV12(benchmark::State& state) {
  const auto w = int(state.range(0)), h = int(state.range(1));
  const auto& f = frame(w, h);
  std::vector<uint8_t> y(size_t(w) * h), uv(size_t(w) * h / 2);
  for (auto _ : state) {
    libyuv::ARGBToNV12(f.data(), 4 * w, y.data(), w, uv.data(), w, w, h);
    benchmark::ClobberMemory();
  }
  set_counters(state, w, h);
}

// The video processor's BGRA → NV12 (BT.709 limited, the H.264 path's stand-in), one thread.
void BM_VideoProcessorNV12(benchmark::State& state) {
  const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto& f = frame(w, h);
  const auto m = d3d11::detail::make_yuv_matrix(true, true);
  const auto kernel = d3d11::detail::best_convert_kernel();
  std::vector<uint8_t> y(size_t{w} * h), uv(size_t{w} * h / 2);
  for (auto _ : state) {
    d3d11::detail::bgra_to_nv12(kernel, m, f.data(), 4 * w, w, h, y.data(), w, uv.data(), w);
    benchmark::ClobberMemory();
  }
  set_counters(state, w, h);
}

BENCHMARK(BM_VideoProcessorNV12)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

// 1080p as it is; 2160p unscaled (target 2160, like for like) and as shared by default (to 1080).
#define SIZES Args({1920, 1080, 0})->Args({3840, 2160, 2160})->Args({3840, 2160, 0})
BENCHMARK(BM_LibyuvARGBToI420)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertAndDeliverI420)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvARGBToNV12)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertAndDeliverNV12)->SIZES->Unit(benchmark::kMicrosecond);
void picture_args(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int kernel : {0, 1, 2})
      for (int nv12 : {0, 1}) b->Args({w, h, kernel, nv12});
  b->ArgNames({"w", "h", "kernel", "nv12"});
}
BENCHMARK(BM_ConvertPicture)->Apply(picture_args)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
