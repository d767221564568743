// The LiveKit implementation of the room client interface: each call hops onto the engine's strand.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "room/engine.h"
#include "room/room.h"
#include "room/transport/peer_connection.h"

namespace qrvl::room {

namespace asio = boost::asio;

namespace {

// Publishes through the engine shared with its LiveKitRoom; it holds its own reference, so both
// keep the engine alive.
class LiveKitParticipant final : public LocalParticipant {
 public:
  explicit LiveKitParticipant(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<Result<std::shared_ptr<TrackPublication>>> publish_track(LocalTrack track,
                                                                           TrackPublishOptions options) override {
    // The publish coroutine runs on the engine's strand, and awaiting it with use_awaitable brings
    // the result back to the caller's executor.
    auto result = co_await asio::co_spawn(engine_->strand(), engine_->publish(std::move(track), std::move(options)),
                                          asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  std::shared_ptr<Engine> engine_;
};

class LiveKitRoom final : public Room {
 public:
  // engine_ is declared before participant_, so it copies the pointer before participant_ moves it
  // away. Reordering those fields would leave engine_ empty.
  explicit LiveKitRoom(std::shared_ptr<Engine> engine) : engine_(engine), participant_(std::move(engine)) {}
  // A destructor cannot co_await close(), so it calls the engine's detached close instead.
  ~LiveKitRoom() override { engine_->close_detached(); }

  LocalParticipant& local_participant() override { return participant_; }

  std::shared_ptr<EncodedVideoSource> make_encoded_video_source(uint32_t width, uint32_t height) override {
    return transport::make_encoded_video_source(width, height);
  }
  std::shared_ptr<RawVideoSource> make_raw_video_source(uint32_t width, uint32_t height, bool is_screencast) override {
    return transport::make_raw_video_source(width, height, is_screencast);
  }
  // Null when the format or the queue length is unusable.
  std::shared_ptr<RoomAudioSource> make_audio_source(AudioSourceOptions options, uint32_t sample_rate,
                                                     uint32_t num_channels, uint32_t queue_size_ms) override {
    auto source = transport::make_audio_source(options, sample_rate, num_channels, queue_size_ms);
    // A failed transport result becomes nullptr, and its error is not passed on.
    if (!source) return nullptr;
    return std::move(source).value();
  }

  asio::awaitable<Status> close() override {
    co_return co_await asio::co_spawn(engine_->strand(), engine_->close(), asio::use_awaitable);
  }

 private:
  std::shared_ptr<Engine> engine_;
  LiveKitParticipant participant_;
};

class LiveKitClient final : public RoomClient {
 public:
  explicit LiveKitClient(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<Result<std::shared_ptr<Room>>> connect(std::string url, std::string token,
                                                         RoomOptions) override {
    // Each connect builds its own engine on the client's executor. If connecting fails, that
    // engine is released here and no room exists.
    auto engine = std::make_shared<Engine>(executor_);
    Status st = co_await asio::co_spawn(engine->strand(), engine->connect(std::move(url), std::move(token)),
                                        asio::use_awaitable);
    if (!st) co_return std::move(st).error();
    // Explicitly converted to the base pointer so that the Result holds a shared_ptr<Room>.
    co_return std::shared_ptr<Room>(std::make_shared<LiveKitRoom>(std::move(engine)));
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

// The one way to get the real client; the client keeps only the executor, and each Room owns its
// engine.
std::unique_ptr<RoomClient> make_livekit_client(asio::any_io_executor executor) {
  return std::make_unique<LiveKitClient>(std::move(executor));
}

}  // namespace qrvl::room
