#pragma once
// The LiveKit room client as the rest of the program sees it. Everything behind these interfaces
// (signalling, media transport, encoding of raw frames) lives in src/room; tests put doubles here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qrvl::frames {
class I420Buffer;
}

namespace qrvl::room {

enum class TrackSource { kUnknown, kCamera, kMicrophone, kScreenShare, kScreenShareAudio };
enum class VideoCodec { kVp8, kH264 };
enum class DegradationPreference { kBalanced, kMaintainFramerate, kMaintainResolution };

struct VideoEncoding {
  uint64_t max_bitrate = 0;   // bit/s
  double max_framerate = 0;   // frames per second
};

// Anything not set here is the client's default.
struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  VideoCodec video_codec = VideoCodec::kVp8;
  bool simulcast = true;
  TrackSource source = TrackSource::kUnknown;
  std::optional<DegradationPreference> degradation_preference;
  std::string stream;
  // Stored with the publication only.
  uint8_t publish_tag = 0;
};

struct RoomOptions {};

// Raw frames that the client encodes itself (VP8). Thread-safe.
class RawVideoSource {
 public:
  virtual ~RawVideoSource() = default;
  // An I420 picture, rotation 0. A timestamp of 0 is replaced by the wall-clock time in µs since
  // 1970. The source keeps its own reference to the buffer for as long as it needs it.
  virtual void capture_frame(std::shared_ptr<const frames::I420Buffer> buffer, uint64_t timestamp_us) = 0;
};

enum class FrameKind { kKey, kDelta };

struct EncodedUnit {
  std::span<const uint8_t> data;  // one Annex-B access unit; copied before push_frame returns
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_us = 0;  // 0: wall-clock time
  FrameKind kind = FrameKind::kDelta;
  VideoCodec codec = VideoCodec::kH264;
};

// Pre-encoded access units sent as they are. Thread-safe.
class EncodedVideoSource {
 public:
  virtual ~EncodedVideoSource() = default;
  // Units of another codec than the published one are dropped.
  virtual void push_frame(const EncodedUnit& unit) = 0;
  // The room asked for a key frame since the last call (read and clear).
  virtual bool take_key_frame_request() = 0;
  // The newest target bitrate in bit/s since the last call (read and clear).
  virtual std::optional<uint32_t> take_target_bitrate() = 0;
};

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

struct AudioFrame {
  std::vector<int16_t> data;  // interleaved
  uint32_t sample_rate = 0;
  uint32_t num_channels = 0;
  uint32_t samples_per_channel = 0;
  // When the first sample frame was captured, in µs of the monotonic clock (base/clock.h); 0: not
  // known, and then the sound is never dropped as late.
  int64_t capture_time_us = 0;
};

// Interleaved S16 sound with a bounded queue, played out in 10 ms steps, each stamped with the
// capture time of its sound. Sound already late when its step comes is dropped instead of sent.
class RoomAudioSource {
 public:
  virtual ~RoomAudioSource() = default;
  // Completes at once while the source then holds at most the queue's length of sound, else
  // once the consumer has drained it back. Fails with "failed to capture frame" beyond twice the
  // queue or while an earlier capture still waits, and with "sample_rate and num_channels don't
  // match" for a frame of another format.
  virtual boost::asio::awaitable<Status> capture_frame(AudioFrame frame) = 0;
};

using TrackSourceRef = std::variant<std::shared_ptr<RawVideoSource>, std::shared_ptr<EncodedVideoSource>,
                                    std::shared_ptr<RoomAudioSource>>;

struct LocalTrack {
  std::string name;
  TrackSourceRef source;
};

inline LocalTrack create_video_track(std::string name, std::shared_ptr<RawVideoSource> s) {
  return {std::move(name), std::move(s)};
}
inline LocalTrack create_video_track(std::string name, std::shared_ptr<EncodedVideoSource> s) {
  return {std::move(name), std::move(s)};
}
inline LocalTrack create_audio_track(std::string name, std::shared_ptr<RoomAudioSource> s) {
  return {std::move(name), std::move(s)};
}

class TrackPublication {
 public:
  virtual ~TrackPublication() = default;
  virtual std::string sid() const = 0;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  // Errors: "engine: {}", "room failure: {}", "rtc: {}",
  // "this track or a track of the same source is already published", "already closed".
  virtual boost::asio::awaitable<Result<std::shared_ptr<TrackPublication>>> publish_track(
      LocalTrack track, TrackPublishOptions options) = 0;
};

// A joined room. Room events are drained inside the client; none is exposed.
class Room {
 public:
  virtual ~Room() = default;
  virtual LocalParticipant& local_participant() = 0;

  virtual std::shared_ptr<EncodedVideoSource> make_encoded_video_source(uint32_t width, uint32_t height) = 0;
  virtual std::shared_ptr<RawVideoSource> make_raw_video_source(uint32_t width, uint32_t height,
                                                                bool is_screencast) = 0;
  virtual std::shared_ptr<RoomAudioSource> make_audio_source(AudioSourceOptions options,
                                                             uint32_t sample_rate, uint32_t num_channels,
                                                             uint32_t queue_size_ms) = 0;

  // Leaves the room; a second close gives "already closed".
  virtual boost::asio::awaitable<Status> close() = 0;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  // Errors: "engine: {}", "room failure: {}", "request error: {} - {}", … The token never
  // appears in any error text.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Room>>> connect(std::string url, std::string token,
                                                                         RoomOptions options) = 0;
};

// The real LiveKit client; its tasks run on `executor` (the runtime's worker pool).
std::unique_ptr<RoomClient> make_livekit_client(boost::asio::any_io_executor executor);

// Keeps what the libraries under the client (protobuf, GLib, GStreamer, libnice) would write to
// standard error off it, so that every line there is the program's own: their warnings are dropped;
// a fatal message becomes one status line before the library ends the process. GStreamer's debug log
// stays as GST_DEBUG asks, and G_MESSAGES_DEBUG brings GLib's messages back. Once, at start.
void keep_library_logs_off_stderr();

}  // namespace qrvl::room
