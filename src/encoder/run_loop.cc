#include "encoder/run_loop.h"

namespace qrvl::encoder {

// Until the encoder instance exists, frames are taken and dropped so the slot never holds a stale one.
void run_encoder(room::EncodedVideoSource&, FrameSlot& slot, uint32_t, uint32_t, const StopFlag& stop,
                 Clock& clock) {
  while (!is_set(stop)) {
    std::optional<EncoderFrame> frame = wait_frame(slot, 100'000, clock);
  }
}

}  // namespace qrvl::encoder
