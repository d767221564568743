#pragma once
// The room audio source: S16 sound from the capture side, played out every 10 ms (silence when
// starved, late sound dropped) into Opus → RTP once published, each 10 ms stamped with the capture
// time of its sound, so that it lines up with the video captured with it.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "room/room.h"
#include "room/transport/audio_queue.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {

// GStreamer's raw audio carries at most this many channels.
inline constexpr uint32_t kMaxAudioChannels = 64;

// How `channels` interleaved channels, laid out in the order of WAVEFORMATEXTENSIBLE's speaker mask
// (front left, front right, front centre, LFE, back left, back right, …; past its 18 positions,
// unplaced), fold into the stereo that is sent: rows left and right, one weight per channel.
// Front left and right go to their side whole, the other placed channels at -3 dB to their side or
// to both, the LFE nowhere, unplaced channels at -6 dB to both; then the whole matrix is scaled so
// that no output can exceed full scale. Only for more than 2 channels.
std::array<std::vector<float>, 2> stereo_fold(uint32_t channels);

class RoomAudioSourceImpl final : public RoomAudioSource,
                                  public AttachableSource,
                                  public std::enable_shared_from_this<RoomAudioSourceImpl> {
 public:
  // With `own_consumer`, a thread "room-audio" calls tick() every 10 ms; tests tick by hand.
  // `now_us`: the monotonic clock of the frames' capture times (empty: base/clock.h's system clock).
  RoomAudioSourceImpl(uint32_t sample_rate, uint32_t num_channels, uint32_t queue_ms, bool own_consumer,
                      std::function<int64_t()> now_us = {}, LateSound late = {});
  ~RoomAudioSourceImpl() override;

  boost::asio::awaitable<Status> capture_frame(AudioFrame frame) override;

  // One 10 ms step of the consumer: takes 10 ms (or silence) and sends it when published.
  void tick();
  uint64_t buffered_samples() const;
  uint64_t silent_ticks() const { return silent_ticks_; }
  uint64_t dropped_samples() const { return dropped_samples_; }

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
  const std::function<int64_t()> now_us_;
  const LateSound late_;
  mutable std::mutex mu_;
  AudioQueue queue_;
  bool waiting_ = false;
  GstElement* appsrc_ = nullptr;
  GstPad* sink_pad_ = nullptr;
  GstClockTime base_time_ = 0;
  GstClockTime next_pts_ = GST_CLOCK_TIME_NONE;  // the end of the last 10 ms sent
  std::vector<GstElement*> mid_exts_;
  bool attached_once_ = false;
  std::atomic<uint64_t> silent_ticks_{0};
  std::atomic<uint64_t> dropped_samples_{0};
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

}  // namespace qrvl::room::transport
