// Placeholder until the audio source is built: it accepts sound and drops it, and refuses to be
// published.

#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

class PendingAudio final : public RoomAudioSource {
 public:
  boost::asio::awaitable<Status> capture_frame(AudioFrame) override { co_return Status{}; }
};

}  // namespace

Result<std::shared_ptr<RoomAudioSource>> make_audio_source(AudioSourceOptions, uint32_t sample_rate,
                                                           uint32_t num_channels, uint32_t queue_size_ms) {
  if (sample_rate == 0 || num_channels == 0 || queue_size_ms == 0 || queue_size_ms % 10 != 0)
    return Error("the audio queue must be a positive multiple of 10 ms");
  return std::shared_ptr<RoomAudioSource>(std::make_shared<PendingAudio>());
}

}  // namespace qrvl::room::transport
