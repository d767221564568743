#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/shared_state.h"
#include "room/room.h"

namespace qrvl::audio {

// Opens the default output device in loopback, publishes "screen-audio" and starts the capture
// thread and the feeder task. Its only wait is the publication.
boost::asio::awaitable<Status> start_system_audio(room::Room& room, StopFlag stop);

}  // namespace qrvl::audio
