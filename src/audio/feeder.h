#pragma once
// The audio feeder: joins the chunks into one stream of samples, cuts it into 10 ms frames and
// captures them one at a time on the room's audio source, which sets the pace.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/chunk_channel.h"
#include "room/room.h"

namespace qrvl::audio {

struct AudioFeeder {
  ChunkReceiver receiver;
  size_t frame_length = 0;  // interleaved samples in one frame: samples_per_channel × channels
  std::shared_ptr<room::RoomAudioSource> source;
  uint32_t sample_rate = 0;
  uint32_t num_channels = 0;
  uint32_t samples_per_channel = 0;
};

// Ends when the channel is closed and drained (less than a frame left over is dropped) or when a
// capture fails; silently in both cases. A frame length of 0 ends it at once.
boost::asio::awaitable<void> run_audio_feeder(AudioFeeder feeder);

}  // namespace qrvl::audio
