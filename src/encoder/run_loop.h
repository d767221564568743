#pragma once
// The encoder thread's life after a successful probe.

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/shared_state.h"
#include "encoder/frame_slot.h"
#include "platform/mf/mf.h"
#include "room/room.h"

namespace qrvl::encoder {

// Settles on a picture size, builds an encoder instance for it, feeds it, pushes its access units
// to `source`, and rebuilds after failures and size changes. Returns once `stop` is set.
void run_encoder(room::EncodedVideoSource& source, FrameSlot& slot, uint32_t fps, uint32_t bitrate,
                 const StopFlag& stop, Clock& clock = system_clock(), mf::Platform& platform = mf::platform());

}  // namespace qrvl::encoder
