#pragma once
// The meeting point of capture and the encoder thread: one latest picture, newest wins.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "platform/d3d11/fwd.h"

namespace qrvl::encoder {

struct GpuFrame {
  d3d11::DevicePtr device;     // the capture session's device
  d3d11::Texture2DPtr texture;  // NV12, width × height, on `device`
  uint64_t timestamp_us = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct CpuFrame {
  std::vector<uint8_t> data;  // packed NV12: Y (stride = width), then interleaved CbCr; w*h*3/2 bytes
  uint64_t timestamp_us = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

using EncoderFrame = std::variant<GpuFrame, CpuFrame>;

inline uint32_t frame_width(const EncoderFrame& f) {
  return std::visit([](const auto& v) { return v.width; }, f);
}
inline uint32_t frame_height(const EncoderFrame& f) {
  return std::visit([](const auto& v) { return v.height; }, f);
}

struct FrameSlot {
  std::mutex mutex;
  std::optional<EncoderFrame> frame;  // guarded by mutex
  std::condition_variable cv;
};

using FrameSlotPtr = std::shared_ptr<FrameSlot>;

// Hands a GPU picture to the encoder, replacing one not yet taken. Never fails.
void submit_texture(FrameSlot& slot, d3d11::DevicePtr device, d3d11::Texture2DPtr texture,
                    uint64_t timestamp_us, uint32_t width, uint32_t height);
// Hands a CPU picture to the encoder, replacing one not yet taken. Never fails.
void submit_nv12(FrameSlot& slot, CpuFrame frame);

// Takes the slot's frame. When the slot is empty, waits once for at most `timeout_us` (any wake-up
// ends the wait, a spurious one included) and takes whatever is there then. Encoder thread only.
std::optional<EncoderFrame> wait_frame(FrameSlot& slot, int64_t timeout_us, Clock& clock = system_clock());

// Stores `frame` in the slot, dropping one held there, and wakes nobody: the encoder thread
// returns the frame it settled on before it builds an encoder instance.
void put_back(FrameSlot& slot, EncoderFrame frame);

}  // namespace qrvl::encoder
