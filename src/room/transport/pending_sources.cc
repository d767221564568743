// Placeholders until the pre-encoded and audio sources are built: they accept input and drop it,
// and refuse to be published.

#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

class PendingEncoded final : public EncodedVideoSource {
 public:
  void push_frame(const EncodedUnit&) override {}
  bool take_key_frame_request() override { return false; }
  std::optional<uint32_t> take_target_bitrate() override { return std::nullopt; }
};

class PendingAudio final : public RoomAudioSource {
 public:
  boost::asio::awaitable<Status> capture_frame(AudioFrame) override { co_return Status{}; }
};

}  // namespace

std::shared_ptr<EncodedVideoSource> make_encoded_video_source(uint32_t, uint32_t) {
  return std::make_shared<PendingEncoded>();
}

Result<std::shared_ptr<RoomAudioSource>> make_audio_source(AudioSourceOptions, uint32_t sample_rate,
                                                           uint32_t num_channels, uint32_t queue_size_ms) {
  if (sample_rate == 0 || num_channels == 0 || queue_size_ms == 0 || queue_size_ms % 10 != 0)
    return Error("the audio queue must be a positive multiple of 10 ms");
  return std::shared_ptr<RoomAudioSource>(std::make_shared<PendingAudio>());
}

}  // namespace qrvl::room::transport
