#pragma once
// The room session: connect, choose the video path, publish, capture, wait, shut down.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/shared_state.h"
#include "encoder/encoder.h"
#include "platform/runtime/blocking_pool.h"
#include "room/room.h"
#include "video/video_sink.h"

namespace qrvl::session {

inline constexpr std::chrono::milliseconds ENCODER_READY_TIMEOUT{5000};
inline constexpr uint32_t kSourceWidth = 1920;
inline constexpr uint32_t kSourceHeight = 1080;
inline constexpr const char* kVideoTrackName = "screen";

// N > 0 gives min(N, max); 0 gives max when it is below 1080, else 0 (at most 1080 lines).
uint32_t effective_height(uint32_t requested, uint32_t max_height);
// From the effective start height (0 counts as 1080) and the raw fps; raised by half from 31 fps.
uint32_t video_bitrate(uint32_t height, uint32_t fps);
// Options of the "screen" track on the hardware (H.264) or the software (VP8) path.
room::TrackPublishOptions video_publish_options(bool hardware, uint32_t bitrate, uint32_t fps);

// What run_session calls; the real ones come from session_defaults.h, tests put fakes here.
struct SessionDeps {
  const Env* environment = nullptr;
  room::RoomClient* room_client = nullptr;
  runtime::BlockingPool* blocking_pool = nullptr;  // runs the capture task
  std::function<encoder::EncoderHandle(std::shared_ptr<room::EncodedVideoSource>, uint32_t fps,
                                       uint32_t bitrate, StopFlag)>
      start_encoder;
  std::function<void(video::VideoSink, std::string kind, uint32_t id, TargetHeight, uint32_t fps, StopFlag)>
      run_capture;
  std::function<boost::asio::awaitable<Status>(room::Room&, StopFlag)> start_system_audio;
  std::function<boost::asio::awaitable<void>(TargetHeight, uint32_t max_height)> wait_for_stop;
  std::chrono::milliseconds encoder_ready_timeout = ENCODER_READY_TIMEOUT;
};

// The whole run. Fails only on the configuration, the connection or the video publication.
// Blocks the calling thread during the encoder's readiness wait.
boost::asio::awaitable<Status> run_session(SessionDeps deps);

}  // namespace qrvl::session
