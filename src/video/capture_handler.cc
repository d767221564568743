/*
 * Handles the frames of one capture session. Each frame first passes a pacing check. When the sink
 * holds a frame slot, it then tries the GPU converter. Otherwise, or when that fails, the frame is
 * copied into a CPU-readable staging texture and the mapped bytes go to the deliver function. The
 * pacing schedule, the one-time dump and the one-time GPU error message live in the handler across
 * calls. Staging failures and on_closed set the shared closed flag, which the capture loop polls
 * to restart the session.
 */
#include "video/capture_handler.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/status_line.h"
#include "base/utf8.h"
#include "video/convert.h"

namespace qrvl::video {
namespace {

// Rounds to the nearest nanosecond, e.g. 1/30 s gives 33333333.
int64_t seconds_to_ns(double seconds) { return std::llround(seconds * 1e9); }

}  // namespace

// Example: 2560x1440 with target 1080 gives 2560*1080/1440 = 1920, so 1920x1080. A height of 0
// returns early because t >= 0, so the division never sees zero. The product is 64-bit so it
// cannot overflow.
OutputSize gpu_output_size(uint32_t width, uint32_t height, uint32_t target) {
  const uint32_t t = target == 0 ? 1080 : target;
  if (t >= height) return {width, height};
  const uint32_t w = static_cast<uint32_t>(uint64_t{width} * t / height);
  return {std::max<uint32_t>(w, 2), std::max<uint32_t>(t, 2)};
}

// The initializer order follows the member declaration order, so clock_ is set before start_us_
// reads it. An fps of 0 counts as 1. At 30 fps the interval is 33333333 ns and the tolerance
// 8333333 ns.
CaptureHandler::CaptureHandler(HandlerParams params, HandlerDeps deps)
    : clock_(deps.clock ? deps.clock : &system_clock()),
      start_us_(clock_->now_us()),
      frame_interval_ns_(seconds_to_ns(1.0 / std::max<uint32_t>(params.fps, 1))),
      tolerance_ns_(seconds_to_ns(1.0 / std::max<uint32_t>(params.fps, 1) * 0.25)),
      target_(std::move(params.target)),
      stop_(std::move(params.stop)),
      closed_(std::move(params.closed)),
      sink_(std::move(params.sink)),
      gpu_(deps.gpu ? std::move(deps.gpu) : make_gpu_converter()),
      images_(deps.images ? deps.images : &image::file_image_saver()),
      deliver_(deps.deliver ? std::move(deps.deliver) : DeliverFn(convert_and_deliver)),
      env_(deps.env ? deps.env : &env()) {}

// Clamps to 0 if the clock reads earlier than the handler's creation.
uint64_t CaptureHandler::elapsed_us() {
  return static_cast<uint64_t>(std::max<int64_t>(0, clock_->now_us() - start_us_));
}

Status CaptureHandler::on_frame(const capture::CapturedFrame& frame, capture::CaptureControl& control) {
  if (stop_->load(std::memory_order_relaxed)) {
    control.request_stop();
    return {};
  }

  // Pacing by arrival time; a taken frame keeps its slot even if its conversion fails.
  const int64_t now = clock_->now_us() * 1000;
  // A frame is dropped only when it is early by more than the tolerance. At 30 fps with a frame
  // due at 100 ms, one at 95 ms is taken (95 + 8.3 >= 100) and one at 90 ms is dropped.
  if (next_due_ns_ && now + tolerance_ns_ < *next_due_ns_) return {};
  if (!next_due_ns_) {
    next_due_ns_ = now + frame_interval_ns_;
  } else {
    const int64_t lateness = std::max<int64_t>(0, now - *next_due_ns_);
    // Late by a full interval or more restarts the grid from now, so no burst of catch-up frames
    // follows. Due 100 ms and arriving at 105 gives next 133.3. Arriving at 140 gives next 173.3.
    next_due_ns_ = lateness >= frame_interval_ns_ ? now + frame_interval_ns_ : *next_due_ns_ + frame_interval_ns_;
  }

  // The GPU step is retried on every frame. A failure falls through to the CPU path for that same
  // frame and is reported once per handler.
  if (const auto* slot = std::get_if<encoder::FrameSlotPtr>(&sink_)) {
    const OutputSize out =
        gpu_output_size(frame.width, frame.height, target_->load(std::memory_order_relaxed));
    const uint64_t timestamp = elapsed_us();
    Status gpu = gpu_->convert_on_gpu(gpu_pipeline_, frame, out.width, out.height, timestamp, **slot);
    if (gpu.ok()) return {};
    if (!gpu_error_reported_) {
      gpu_error_reported_ = true;
      status_line("GPU pipeline не стартовал (" + gpu.error().to_string() + "); fallback на CPU NV12");
    }
  }

  // CPU read-back through a fresh staging texture.
  d3d11::Texture2DDesc desc;
  // The staging texture has the frame's size and format and is created anew for each frame.
  desc.Width = frame.width;
  desc.Height = frame.height;
  desc.Format = frame.format;
  desc.Usage = d3d11::Usage::kStaging;
  desc.CPUAccessFlags = d3d11::kCpuAccessRead | d3d11::kCpuAccessWrite;
  auto staging = frame.device->CreateTexture2D(desc);
  if (!staging.ok()) {
    // Without this the session would end silently and the video would freeze for good; marked
    // closed, the capture loop starts a new session.
    closed_->store(true, std::memory_order_relaxed);
    return std::move(staging).error();
  }
  frame.context->CopyResource(*staging.value(), *frame.texture);
  auto mapped = frame.context->Map(*staging.value(), 0, d3d11::MapType::kReadWrite, 0);
  if (!mapped.ok()) {
    closed_->store(true, std::memory_order_relaxed);
    return std::move(mapped).error();
  }
  const uint32_t pitch = mapped->RowPitch;
  // The row pitch can exceed width * 4, so the length counts whole pitched rows.
  const uint32_t length = frame.height * pitch;
  const uint8_t* bytes = mapped->pData;

  // While QRVL_DUMP_FRAME is unset, the variable is checked again on every frame.
  if (!dump_done_) {
    if (auto path = env_->get_text("QRVL_DUMP_FRAME")) {
      dump_done_ = true;  // one attempt per session, whatever its outcome
      dump_frame(*path, bytes, length, pitch, frame.width, frame.height);
    }
  }

  // Runs while the texture is still mapped, so the bytes stay valid for the whole call. The false
  // flag marks the data as not RGBA, unlike the GDI path.
  deliver_(sink_, std::span<const uint8_t>(bytes, length), pitch, frame.width, frame.height, false,
           target_->load(std::memory_order_relaxed), elapsed_us());
  frame.context->Unmap(*staging.value(), 0);
  return {};
}

// Packs the pitched 4-byte pixels tightly, swapping bytes 0 and 2 and forcing alpha to 255. For
// example, 10 20 30 x becomes 30 20 10 255.
void CaptureHandler::dump_frame(const std::string& path, const uint8_t* bytes, uint32_t length, uint32_t row_pitch,
                                uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba;
  rgba.reserve(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint64_t offset = uint64_t{y} * row_pitch + uint64_t{x} * 4;
      if (offset + 3 >= length) return;  // the mapping is shorter than the frame: no dump
      rgba.push_back(bytes[offset + 2]);
      rgba.push_back(bytes[offset + 1]);
      rgba.push_back(bytes[offset]);
      rgba.push_back(255);
    }
  }
  if (rgba.size() != static_cast<size_t>(width) * height * 4) {
    status_line("дамп: неверный размер буфера");
    return;
  }
  Status saved = images_->save_rgba(path, rgba, width, height);
  // The path comes from the environment, and the saver's error carries it.
  if (saved.ok())
    status_line("кадр сохранён: " + escape_text(path));
  else
    status_line("дамп не сохранён: " + escape_text(saved.error().to_string()));
}

// The capture loop sees this flag and stops, then restarts the session.
Status CaptureHandler::on_closed() {
  closed_->store(true, std::memory_order_relaxed);
  return {};
}

// Device and context are not used, because each frame brings its own.
std::unique_ptr<CaptureHandler> make_capture_handler(HandlerParams params, const d3d11::DevicePtr&,
                                                     const d3d11::DeviceContextPtr&, HandlerDeps deps) {
  return std::make_unique<CaptureHandler>(std::move(params), std::move(deps));
}

}  // namespace qrvl::video
