/*
 * Runs one sharing session end to end. run_session loads the configuration, connects, tries the
 * hardware encoder and falls back to software VP8, publishes the track, starts capture on the
 * blocking pool and optional audio, then waits for stop. After the wait it sets the shared stop
 * flag, joins capture and closes the room. The stop flag and target height are shared handles
 * copied into the encoder, capture and console.
 */
#include "main/session.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "base/status_line.h"
#include "main/config.h"

namespace qrvl::session {

// Traced: 1440 with max 1080 gives 1080; 0 with max 720 gives 720; 0 with max 1080 or more gives
// 0.
uint32_t effective_height(uint32_t requested, uint32_t max_height) {
  if (requested > 0) return std::min(requested, max_height);
  return max_height < DEFAULT_MAX_HEIGHT ? max_height : 0;
}

// Traced: 720 at 60 fps gives 5'000'000 plus half, 7'500'000; height 0 counts as 1080 and gives
// 9'000'000 at 30 fps.
uint32_t video_bitrate(uint32_t height, uint32_t fps) {
  uint32_t h = height == 0 ? DEFAULT_MAX_HEIGHT : height;
  uint32_t bitrate = h <= 480 ? 2'500'000 : h <= 720 ? 5'000'000 : h <= 1080 ? 9'000'000 : 16'000'000;
  if (fps >= 31) bitrate += bitrate / 2;
  return bitrate;
}

// The hardware path publishes H.264 without simulcast and the software path VP8 with it; the frame
// rate is at least 1.
room::TrackPublishOptions video_publish_options(bool hardware, uint32_t bitrate, uint32_t fps) {
  room::TrackPublishOptions o;
  o.video_encoding = room::VideoEncoding{.max_bitrate = bitrate,
                                         .max_framerate = static_cast<double>(std::max<uint32_t>(fps, 1))};
  o.video_codec = hardware ? room::VideoCodec::kH264 : room::VideoCodec::kVp8;
  o.simulcast = !hardware;
  o.source = room::TrackSource::kScreenShare;
  o.degradation_preference = room::DegradationPreference::kMaintainResolution;
  o.publish_tag = hardware ? 6 : 0;
  return o;
}

boost::asio::awaitable<Status> run_session(SessionDeps deps) {
  auto loaded = load_config(*deps.environment);
  if (!loaded.ok()) co_return std::move(loaded).error();
  ShareConfig config = std::move(loaded.value());

  auto connected = co_await deps.room_client->connect(config.url, config.token, room::RoomOptions{});
  if (!connected.ok()) co_return connected.error().wrap("подключение к LiveKit не удалось");
  std::shared_ptr<room::Room> room = std::move(connected.value());
  status_line("подключено к комнате");

  StopFlag stop = make_stop_flag();
  const uint32_t height = effective_height(config.height, config.max_height);
  const uint32_t bitrate = video_bitrate(height, config.fps);
  // QRVL_SW set to "1" skips the hardware encoder entirely.
  const bool forced_software = deps.environment->get_text("QRVL_SW") == std::optional<std::string>("1");

  bool hardware = false;
  std::optional<video::VideoSink> sink;
  std::optional<room::LocalTrack> track;
  if (!forced_software) {
    std::shared_ptr<room::EncodedVideoSource> encoded = room->make_encoded_video_source(kSourceWidth, kSourceHeight);
    encoder::EncoderHandle handle = deps.start_encoder(encoded, config.fps, bitrate, stop);
    // Blocks this thread only; the workers keep the room going.
    std::optional<bool> ready = handle.ready.recv_timeout(deps.encoder_ready_timeout);
    handle.ready.close();
    // Only an explicit true before the timeout selects hardware; a false or no answer falls
    // through to software.
    if (ready == std::optional<bool>(true)) {
      hardware = true;
      sink.emplace(std::move(handle.slot));
      track.emplace(room::create_video_track(kVideoTrackName, std::move(encoded)));
    }
    // Otherwise the handle and the encoded source go; the encoder thread is not told.
  }
  if (!hardware) {
    status_line("аппаратного кодировщика нет, софтверный VP8");
    std::shared_ptr<room::RawVideoSource> raw = room->make_raw_video_source(kSourceWidth, kSourceHeight, true);
    sink.emplace(raw);
    track.emplace(room::create_video_track(kVideoTrackName, std::move(raw)));
  }

  {
    auto published = co_await room->local_participant().publish_track(
        std::move(*track), video_publish_options(hardware, bitrate, config.fps));
    // The track was moved into the call; reset clears the emptied optional.
    track.reset();
    if (!published.ok()) co_return published.error().wrap("публикация видео не удалась");
    // The publication handle goes at once; the track stays published until the room closes.
  }
  status_line("видео опубликовано");

  TargetHeight target = make_target_height(height);
  // The capture task takes the sink by move and its own copies of the target and stop handles.
  auto capture = deps.blocking_pool->spawn(
      [run = deps.run_capture, sink = std::move(*sink), kind = std::move(config.kind), id = config.id,
       target, fps = config.fps, stop]() mutable {
        run(std::move(sink), std::move(kind), id, std::move(target), fps, std::move(stop));
      });
  sink.reset();

  if (config.audio) {
    Status audio = co_await deps.start_system_audio(*room, stop);
    // An audio failure is only reported; the session goes on with video.
    if (audio.ok()) {
      status_line("системный звук опубликован");
    } else {
      status_line("звук выключен: " + audio.error().message());
    }
  }

  co_await deps.wait_for_stop(target, config.max_height);

  // The flag is set before joining, so the capture task can see it and end.
  stop->store(true, std::memory_order_relaxed);
  try {
    co_await capture.join();
  } catch (...) {
    // The capture task's outcome does not matter at shutdown.
  }
  // The close outcome is ignored; a session that got this far always returns ok.
  ignore_result(co_await room->close());
  status_line("остановлено");
  co_return Status{};
}

}  // namespace qrvl::session
