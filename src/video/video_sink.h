#pragma once

#include <memory>
#include <variant>

#include "encoder/frame_slot.h"
#include "room/room.h"

namespace qrvl::video {

// Where capture delivers pictures: the encoder's slot (hardware path) or the raw-frame source.
using VideoSink = std::variant<encoder::FrameSlotPtr, std::shared_ptr<room::RawVideoSource>>;

}  // namespace qrvl::video
