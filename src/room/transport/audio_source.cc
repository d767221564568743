/*
 * Feeds S16 capture frames into an AudioQueue guarded by mu_, drains it in 10 ms steps through
 * tick(), and pushes each step into appsrc, audioconvert, audioresample, a 48 kHz capsfilter,
 * opusenc and rtpopuspay, linked to a webrtcbin pad by attach. capture_frame queues a frame in
 * pieces of the queue's length and, once the queue is over that length, polls every 2 ms until
 * tick has drained it; waiting_ refuses other captures meanwhile. tick stamps each buffer from its
 * sound's capture age against the pipeline's base time, and a probe after the payloader drops
 * packets held up too long. detach releases the references that attach takes.
 */
#include "room/transport/audio_source.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/app.h>
#include <gst/webrtc/webrtc.h>
#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/clock.h"

namespace qrvl::room::transport {
namespace {

constexpr int kOpusPayload = 111;

// Obtained once and kept for the program's life; tick and the probe both measure running time on
// it against the same base time, so their numbers compare.
GstClockTime gst_now() {
  static GstClock* clock = gst_system_clock_obtain();
  return gst_clock_get_time(clock);
}

// Sound more than this late when it leaves the payloader was held up inside the pipeline (the whole
// program stood still with a packet on its way). Sent, it would tell the receiver that the network
// delays it that much: its jitter buffer would grow to a second for the next seconds. Dropped, it is a
// lost packet to the receiver.
constexpr GstClockTime kLateInPipeline = 200 * GST_MSECOND;

// A buffer list is judged by its first buffer, and dropping drops the whole list. PTS 1.000 s
// leaving at running time 1.250 s is 250 ms late, over the 200 ms limit, so it is dropped.
GstPadProbeReturn drop_late_packets(GstPad*, GstPadProbeInfo* info, gpointer base_time) {
  GstBuffer* b = nullptr;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    b = GST_PAD_PROBE_INFO_BUFFER(info);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (gst_buffer_list_length(list) > 0) b = gst_buffer_list_get(list, 0);
  }
  if (!b || !GST_BUFFER_PTS_IS_VALID(b)) return GST_PAD_PROBE_OK;
  const GstClockTime now = gst_now();
  const GstClockTime base = *static_cast<GstClockTime*>(base_time);
  // Clamped so that a clock reading before the base time cannot wrap the unsigned subtraction.
  const GstClockTime running = now > base ? now - base : 0;
  return running > GST_BUFFER_PTS(b) + kLateInPipeline ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// An audioconvert mix-matrix property value: rows of float weights.
void set_mix_matrix(GstElement* convert, const std::array<std::vector<float>, 2>& rows) {
  // Each append takes over the appended value, so only the outer array is unset at the end, after
  // g_object_set_property has copied it.
  GValue matrix = G_VALUE_INIT;
  g_value_init(&matrix, GST_TYPE_ARRAY);
  for (const std::vector<float>& weights : rows) {
    GValue row = G_VALUE_INIT;
    g_value_init(&row, GST_TYPE_ARRAY);
    for (float w : weights) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_FLOAT);
      g_value_set_float(&v, w);
      gst_value_array_append_and_take_value(&row, &v);
    }
    gst_value_array_append_and_take_value(&matrix, &row);
  }
  g_object_set_property(G_OBJECT(convert), "mix-matrix", &matrix);
  g_value_unset(&matrix);
}

}  // namespace

std::array<std::vector<float>, 2> stereo_fold(uint32_t channels) {
  enum Side { kLeft, kRight, kBoth, kNone };
  struct Place {
    Side side;
    float weight;
  };
  constexpr float kMinus3dB = 0.70710678f, kMinus6dB = 0.5f;
  // The speaker mask's positions in order: FL FR FC LFE BL BR FLC FRC BC SL SR TC TFL TFC TFR TBL TBC TBR.
  constexpr Place kPlaces[] = {{kLeft, 1},          {kRight, 1},         {kBoth, kMinus3dB},  {kNone, 0},
                               {kLeft, kMinus3dB},  {kRight, kMinus3dB}, {kLeft, kMinus3dB},  {kRight, kMinus3dB},
                               {kBoth, kMinus3dB},  {kLeft, kMinus3dB},  {kRight, kMinus3dB}, {kBoth, kMinus3dB},
                               {kLeft, kMinus3dB},  {kBoth, kMinus3dB},  {kRight, kMinus3dB}, {kLeft, kMinus3dB},
                               {kBoth, kMinus3dB},  {kRight, kMinus3dB}};
  std::array<std::vector<float>, 2> rows{std::vector<float>(channels, 0.0f), std::vector<float>(channels, 0.0f)};
  for (uint32_t c = 0; c < channels; ++c) {
    // Channels past the table's 18 positions go to both sides at -6 dB.
    const Place p = c < std::size(kPlaces) ? kPlaces[c] : Place{kBoth, kMinus6dB};
    if (p.side == kLeft || p.side == kBoth) rows[0][c] = p.weight;
    if (p.side == kRight || p.side == kBoth) rows[1][c] = p.weight;
  }
  float most = 0;
  for (const auto& row : rows) {
    float sum = 0;
    for (float w : row) sum += w;
    most = std::max(most, sum);
  }
  // With 6 channels each row sums to 1 + 0.707 + 0.707 = 2.414, so every weight is divided by it:
  // front left becomes 0.414, front centre 0.293. Sums of 1 or less are kept as they are.
  if (most > 1)
    for (auto& row : rows)
      for (float& w : row) w /= most;
  return rows;
}

RoomAudioSourceImpl::RoomAudioSourceImpl(uint32_t sample_rate, uint32_t num_channels, uint32_t queue_ms,
                                         bool own_consumer, std::function<int64_t()> now_us, LateSound late)
    : rate_(sample_rate),
      channels_(num_channels),
      now_us_(now_us ? std::move(now_us) : std::function<int64_t()>([] { return system_clock().now_us(); })),
      late_(late),
      queue_(sample_rate, num_channels, queue_ms, late) {
  if (own_consumer) {
    // Steps run on an absolute schedule, so time spent in tick does not add up as drift. After a
    // stall of 500 ms, next is far more than 100 ms behind and is reset to now: one tick runs, not
    // fifty back to back; lags under 100 ms are caught up.
    consumer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "room-audio");
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        next += std::chrono::milliseconds(10);
        const auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::milliseconds(100)) next = now;  // after a stall: no burst
        std::this_thread::sleep_until(next);
        tick();
      }
    });
  }
}

RoomAudioSourceImpl::~RoomAudioSourceImpl() {
  // The thread is stopped and joined before detach, so no tick can be using appsrc_ while it is
  // released.
  stop_ = true;
  if (consumer_.joinable()) consumer_.join();
  detach();
}

boost::asio::awaitable<Status> RoomAudioSourceImpl::capture_frame(AudioFrame frame) {
  if (frame.sample_rate != rate_ || frame.num_channels != channels_)
    co_return Error("sample_rate and num_channels don't match");
  auto self = shared_from_this();  // alive while this capture waits
  const int64_t captured = frame.capture_time_us;
  // total never reads past the frame's data; piece is at least one frame, so the offset always
  // advances. At 48 kHz, 2 channels and a 100 ms queue, a piece is 9600 samples: 20'000 samples go
  // in as 9600, 9600 and 800.
  const size_t total = std::min<size_t>(frame.data.size(), size_t{frame.samples_per_channel} * channels_);
  const uint64_t piece = std::max<uint64_t>(queue_.queue_samples(), channels_);
  {
    std::lock_guard lock(mu_);
    // Checked up front so a frame that cannot fit within twice the queue's length is refused
    // before any of it is queued.
    if (waiting_) co_return Error("failed to capture frame");
    if (!queue_.fits(total)) co_return Error("failed to capture frame");
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // An empty frame still runs once; its empty push adds nothing.
  for (size_t off = 0; off < total || (total == 0 && off == 0); off += piece) {
    const size_t n = std::min<size_t>(piece, total - off);
    {
      std::lock_guard lock(mu_);
      if (waiting_ || !queue_.fits(n)) co_return Error("failed to capture frame");
      std::optional<int64_t> at;
      // A capture time of 0 counts as unknown. Otherwise each piece is timed from its offset: 9600
      // samples in at 2 channels and 48 kHz is 4800 frames, 100'000 µs later.
      if (captured) at = captured + static_cast<int64_t>(off / channels_ * 1'000'000 / rate_);
      queue_.push(std::span<const int16_t>(frame.data.data() + off, n), at);
      if (!queue_.over()) {
        if (total == 0) break;
        continue;
      }
      // Set while the lock is held, then the lock is dropped for the wait so that tick can drain
      // the queue.
      waiting_ = true;
    }
    // Wait for the consumer to drain the buffer back to the queue's length, however long it is held
    // up: once it runs again the capture goes on, and so does the sound.
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
      std::lock_guard lock(mu_);
      if (!queue_.over()) {
        waiting_ = false;
        break;
      }
    }
    if (total == 0) break;
  }
  co_return Status{};
}

void RoomAudioSourceImpl::tick() {
  GstAppSrc* appsrc = nullptr;
  GstBuffer* gb = nullptr;
  {
    std::lock_guard lock(mu_);
    // Queue and counters move even before attach: sound taken while unpublished is discarded, so
    // the queue keeps draining.
    const int64_t now_us = now_us_();
    AudioQueue::Step step = queue_.take_10ms(now_us);
    if (step.silent) ++silent_ticks_;
    dropped_samples_ += step.dropped;
    if (!appsrc_ || step.samples.empty()) return;
    const size_t bytes = step.samples.size() * sizeof(int16_t);
    gb = gst_buffer_new_memdup(step.samples.data(), bytes);
    const GstClockTime now = gst_now();
    const GstClockTime running = now > base_time_ ? now - base_time_ : 0;
    // Stamped with the capture time of its sound, as the video is: the receiver lines the two up by
    // these times. Silence, and sound of no known capture time, stand where sound held at the floor of
    // the delay would. Never before the end of the last 10 ms, so that the stream does not go back.
    const int64_t age_us = step.captured_us ? std::max<int64_t>(0, now_us - *step.captured_us) : late_.keep_us;
    const GstClockTime age = static_cast<GstClockTime>(age_us) * GST_USECOND;
    GstClockTime pts = running > age ? running - age : 0;
    // If the last buffer ended at 1.010 s, a new pts of 1.005 s is raised to 1.010 s.
    if (next_pts_ != GST_CLOCK_TIME_NONE) pts = std::max(pts, next_pts_);
    const uint64_t frames = step.samples.size() / channels_;
    GST_BUFFER_PTS(gb) = pts;
    // 480 frames at 48 kHz last 10 ms.
    GST_BUFFER_DURATION(gb) = gst_util_uint64_scale(frames, GST_SECOND, rate_);
    next_pts_ = pts + GST_BUFFER_DURATION(gb);
    // appsrc gets its own reference so the push can happen outside the lock even if detach
    // releases appsrc_ meanwhile.
    appsrc = GST_APP_SRC(gst_object_ref(appsrc_));
  }
  // The push takes ownership of gb.
  gst_app_src_push_buffer(appsrc, gb);
  gst_object_unref(appsrc);
}

uint64_t RoomAudioSourceImpl::buffered_samples() const {
  std::lock_guard lock(mu_);
  return queue_.buffered();
}

Result<AttachResult> RoomAudioSourceImpl::attach(const PeerLink& link, const TrackPublishOptions& options) {
  (void)options;
  std::lock_guard lock(mu_);
  // Set before any element is made, so a failed attach cannot be tried again.
  if (attached_once_) return Error("the source is already published");
  attached_once_ = true;
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* enc = gst_element_factory_make("opusenc", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  if (!appsrc || !convert || !resample || !filter || !enc || !pay)
    return Error("GStreamer elements for Opus could not be made");
  GstCaps* in = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                    "interleaved", "rate", G_TYPE_INT, static_cast<int>(rate_), "channels",
                                    G_TYPE_INT, static_cast<int>(channels_), nullptr);
  // More than two channels arrive unpositioned, which audioconvert folds only by a matrix of ours.
  if (channels_ > 2) {
    // A channel mask of 0 marks the channels unpositioned; the matrix from stereo_fold then says
    // how they fold to stereo.
    gst_caps_set_simple(in, "channel-mask", GST_TYPE_BITMASK, guint64{0}, nullptr);
    set_mix_matrix(convert, stereo_fold(channels_));
  }
  // tick sets the timestamps itself. At most 20 buffers (200 ms of 10 ms steps) wait in appsrc;
  // leaky downstream drops the oldest when full and no blocking means tick never waits on the
  // pipeline.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", in,
               "max-buffers", static_cast<guint64>(20), "leaky-type", 2 /* downstream */, "block", FALSE, nullptr);
  gst_caps_unref(in);
  // Forces 48 kHz and at most two channels, so audioresample and audioconvert do any resampling
  // and folding before the encoder.
  GstCaps* out = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT,
                                     static_cast<int>(std::min<uint32_t>(channels_, 2)), nullptr);
  g_object_set(filter, "caps", out, nullptr);
  gst_caps_unref(out);
  // 10 ms Opus frames match the 10 ms steps, one encoded frame per step.
  g_object_set(enc, "frame-size", 10, "inband-fec", TRUE, nullptr);
  const uint32_t ssrc = link.new_ssrc();
  g_object_set(pay, "pt", static_cast<guint>(kOpusPayload), "ssrc", ssrc, nullptr);
  // mid_exts_ is what set_mid later updates and detach unrefs.
  add_payloader_extensions(pay, "", mid_exts_, /*twcc=*/false);
  gst_bin_add_many(GST_BIN(link.pipeline), appsrc, convert, resample, filter, enc, pay, nullptr);
  if (!gst_element_link_many(appsrc, convert, resample, filter, enc, pay, nullptr))
    return Error("the Opus elements could not be linked");
  GstPadTemplate* templ = gst_element_get_pad_template(link.webrtcbin, "sink_%u");
  GstPad* sink = gst_element_request_pad(link.webrtcbin, templ, nullptr, nullptr);
  if (!sink) return Error("webrtcbin refused an audio pad");
  GstPad* src = gst_element_get_static_pad(pay, "src");
  const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  // On a failed link the requested pad's reference is given back.
  if (!linked) {
    gst_object_unref(sink);
    return Error("the Opus track could not be linked to webrtcbin");
  }
  std::string cid;
  GstWebRTCRTPTransceiver* trans = nullptr;
  // The transceiver is made send-only with NACK on, and its object name becomes the track's cid.
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "do-nack", TRUE, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    cid = GST_OBJECT_NAME(trans);
    gst_object_unref(trans);
  }
  // Read once for tick's stamps; the probe gets a heap copy that its destroy notify frees when the
  // probe goes away.
  base_time_ = gst_element_get_base_time(link.pipeline);
  {
    GstPad* pay_src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(pay_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      drop_late_packets, new GstClockTime(base_time_),
                      [](gpointer p) { delete static_cast<GstClockTime*>(p); });
    gst_object_unref(pay_src);
  }
  // Downstream elements are brought up before upstream ones, so none receives data before it is
  // running.
  for (GstElement* e : {pay, enc, filter, resample, convert, appsrc}) gst_element_sync_state_with_parent(e);
  gst_bin_recalculate_latency(GST_BIN(link.pipeline));
  // These references belong to the source until detach; the pad's reference from the request goes
  // out with the result.
  appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
  sink_pad_ = GST_PAD(gst_object_ref(sink));

  AttachResult r;
  r.info.cid = cid;
  r.info.is_audio = true;
  r.info.mime_type = "audio/opus";
  r.info.stereo = channels_ >= 2;
  r.sink_pad = sink;
  return r;
}

void RoomAudioSourceImpl::set_mid(const std::string& mid) {
  std::lock_guard lock(mu_);
  for (GstElement* e : mid_exts_) g_object_set(e, "mid", mid.c_str(), nullptr);
}

bool RoomAudioSourceImpl::has_caps() const {
  std::lock_guard lock(mu_);
  // True once caps have been negotiated on the webrtcbin pad.
  return sink_pad_ && gst_pad_has_current_caps(sink_pad_);
}

void RoomAudioSourceImpl::detach() {
  std::lock_guard lock(mu_);
  // Pointers are cleared after unref, so a second detach, such as the destructor's, does nothing.
  if (appsrc_) gst_object_unref(appsrc_);
  appsrc_ = nullptr;
  if (sink_pad_) gst_object_unref(sink_pad_);
  sink_pad_ = nullptr;
  for (GstElement* e : mid_exts_) gst_object_unref(e);
  mid_exts_.clear();
}

Result<std::shared_ptr<RoomAudioSource>> make_audio_source(AudioSourceOptions, uint32_t sample_rate,
                                                           uint32_t num_channels, uint32_t queue_size_ms) {
  // Capture-side processing (echo cancellation, noise suppression, gain control) is never applied here.
  if (sample_rate < 100 || num_channels == 0 || num_channels > kMaxAudioChannels || queue_size_ms == 0 ||
      queue_size_ms % 10 != 0)
    return Error("the audio source needs a sample rate, 1 to " + std::to_string(kMaxAudioChannels) +
                 " channels and a queue of a positive multiple of 10 ms");
  // With own_consumer set, the source's own thread ticks it every 10 ms.
  return std::shared_ptr<RoomAudioSource>(
      std::make_shared<RoomAudioSourceImpl>(sample_rate, num_channels, queue_size_ms, true));
}

}  // namespace qrvl::room::transport
