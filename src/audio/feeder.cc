#include "audio/feeder.h"

#include <optional>
#include <vector>

namespace qrvl::audio {

boost::asio::awaitable<void> run_audio_feeder(AudioFeeder feeder) {
  const size_t len = feeder.frame_length;
  if (len == 0) co_return;  // would hand the source empty frames without ever waiting
  std::vector<int16_t> pending;
  pending.reserve(4 * len);  // 40 ms, reused for the whole run
  for (;;) {
    std::optional<AudioChunk> chunk = co_await feeder.receiver.recv();
    if (!chunk) co_return;
    pending.insert(pending.end(), chunk->begin(), chunk->end());
    chunk.reset();
    size_t taken = 0;
    while (pending.size() - taken >= len) {
      room::AudioFrame frame;
      frame.data.assign(pending.begin() + static_cast<std::ptrdiff_t>(taken),
                        pending.begin() + static_cast<std::ptrdiff_t>(taken + len));
      frame.sample_rate = feeder.sample_rate;
      frame.num_channels = feeder.num_channels;
      frame.samples_per_channel = feeder.samples_per_channel;
      taken += len;
      Status captured = co_await feeder.source->capture_frame(std::move(frame));
      if (!captured.ok()) co_return;
    }
    // The remainder moves to the front once per chunk.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

}  // namespace qrvl::audio
