#pragma once
// Starting the hardware encoder thread.

#include <cstdint>
#include <memory>

#include "base/shared_state.h"
#include "encoder/frame_slot.h"
#include "platform/runtime/oneshot_channel.h"
#include "room/room.h"

namespace qrvl::encoder {

using ReadinessReceiver = runtime::BoundedChannel1<bool>::Receiver;
using ReadinessSender = runtime::BoundedChannel1<bool>::Sender;

struct EncoderHandle {
  FrameSlotPtr slot;
  ReadinessReceiver ready;  // exactly one boolean: true when a hardware encoder was found
};

// Starts the detached thread "mf-h264-encoder" and returns at once. Ends the process with status
// 101 when the thread cannot be created.
EncoderHandle start_encoder(std::shared_ptr<room::EncodedVideoSource> source, uint32_t fps,
                            uint32_t bitrate, StopFlag stop);

}  // namespace qrvl::encoder
