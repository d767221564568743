#include "encoder/frame_slot.h"

namespace qrvl::encoder {
namespace {

void put(FrameSlot& slot, EncoderFrame frame) {
  std::optional<EncoderFrame> replaced;  // released outside the lock
  {
    std::lock_guard lock(slot.mutex);
    replaced = std::move(slot.frame);
    slot.frame = std::move(frame);
  }
  slot.cv.notify_one();
}

}  // namespace

void submit_texture(FrameSlot& slot, d3d11::DevicePtr device, d3d11::Texture2DPtr texture,
                    uint64_t timestamp_us, uint32_t width, uint32_t height) {
  put(slot, GpuFrame{std::move(device), std::move(texture), timestamp_us, width, height});
}

void submit_nv12(FrameSlot& slot, CpuFrame frame) { put(slot, std::move(frame)); }

std::optional<EncoderFrame> wait_frame(FrameSlot& slot, int64_t timeout_us, Clock& clock) {
  std::unique_lock lock(slot.mutex);
  if (!slot.frame) {
    // The predicate holds from the first wake-up on, so there is never a second wait.
    bool woken = false;
    clock.wait_for(lock, slot.cv, timeout_us, [&] {
      if (woken) return true;
      woken = true;
      return slot.frame.has_value();
    });
  }
  std::optional<EncoderFrame> taken = std::move(slot.frame);
  slot.frame.reset();
  return taken;
}

void put_back(FrameSlot& slot, EncoderFrame frame) {
  std::optional<EncoderFrame> replaced;  // released outside the lock
  std::lock_guard lock(slot.mutex);
  replaced = std::move(slot.frame);
  slot.frame = std::move(frame);
}

}  // namespace qrvl::encoder
