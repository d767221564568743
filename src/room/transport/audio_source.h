#pragma once
// The room audio source: S16 sound from the capture side, played out every 10 ms (silence when
// starved) into Opus → RTP once published.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "room/room.h"
#include "room/transport/audio_queue.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {

class RoomAudioSourceImpl final : public RoomAudioSource,
                                  public AttachableSource,
                                  public std::enable_shared_from_this<RoomAudioSourceImpl> {
 public:
  // With `own_consumer`, a thread "room-audio" calls tick() every 10 ms; tests tick by hand.
  RoomAudioSourceImpl(uint32_t sample_rate, uint32_t num_channels, uint32_t queue_ms, bool own_consumer);
  ~RoomAudioSourceImpl() override;

  boost::asio::awaitable<Status> capture_frame(AudioFrame frame) override;

  // One 10 ms step of the consumer: takes 10 ms (or silence) and sends it when published.
  void tick();
  uint64_t buffered_samples() const;
  uint64_t silent_ticks() const { return silent_ticks_; }

  bool is_audio() const override { return true; }
  Result<AttachResult> attach(const PeerLink& link, const TrackPublishOptions& options) override;
  void set_mid(const std::string& mid) override;
  bool request_key_frame(uint32_t) override { return false; }
  void set_target_bitrate(uint32_t) override {}
  uint64_t max_bitrate() const override { return 0; }
  bool has_caps() const override;
  void detach() override;

 private:
  const uint32_t rate_, channels_;
  mutable std::mutex mu_;
  AudioQueue queue_;
  bool waiting_ = false;
  uint64_t drained_ticks_ = 0;  // ticks so far (a waiting capture sees progress)
  GstElement* appsrc_ = nullptr;
  GstPad* sink_pad_ = nullptr;
  GstClockTime base_time_ = 0;
  uint64_t sent_samples_ = 0;  // per channel, since the first sent chunk
  GstClockTime first_pts_ = GST_CLOCK_TIME_NONE;
  std::vector<GstElement*> mid_exts_;
  bool attached_once_ = false;
  std::atomic<uint64_t> silent_ticks_{0};
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

}  // namespace qrvl::room::transport
