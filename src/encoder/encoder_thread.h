#pragma once
// The body of the thread "mf-h264-encoder".

#include <cstdint>
#include <memory>

#include "base/shared_state.h"
#include "encoder/encoder.h"

namespace qrvl::encoder {

// Probes, reports the outcome on `ready` (a lost report is ignored) and, after a successful
// probe, runs the encoder until `stop` is set.
void encoder_thread_main(ReadinessSender ready, std::shared_ptr<room::EncodedVideoSource> source,
                         FrameSlotPtr slot, StopFlag stop, uint32_t fps, uint32_t bitrate);

}  // namespace qrvl::encoder
