#pragma once
// The pieces of start_system_audio that callers and tests may replace.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/shared_state.h"
#include "platform/audio_io/audio_io.h"
#include "room/room.h"

namespace qrvl::audio {

inline constexpr uint32_t AUDIO_QUEUE_MS = 1000;
// How much captured sound may wait for the feeder before the oldest is dropped.
inline constexpr uint32_t MAX_WAITING_AUDIO_MS = 2000;
inline constexpr const char* kAudioTrackName = "screen-audio";

struct FrameShape {
  uint32_t samples_per_channel = 0;  // rate ÷ 100, rounded down
  size_t frame_length = 0;           // samples_per_channel × channels
};
FrameShape frame_shape(uint32_t sample_rate, uint16_t channels);

struct SystemAudioParts {
  audio_io::Host* host = nullptr;  // null: the system's
  // Starts the capture thread (unnamed, detached); empty: base/thread.h's spawn_detached. A
  // refusal ends the process with "failed to spawn thread".
  std::function<Status(std::function<void()>)> spawn_thread;
  // Where the feeder task runs (the runtime's workers); empty: the caller's executor.
  std::optional<boost::asio::any_io_executor> feeder_executor;
};

boost::asio::awaitable<Status> start_system_audio_with(room::Room& room, StopFlag stop, SystemAudioParts parts);

}  // namespace qrvl::audio
