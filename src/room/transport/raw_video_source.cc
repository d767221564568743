// The raw-frame video source: I420 pictures → VP8 (one libvpx encoder per simulcast layer) → RTP.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable; 1.22 is what we build on
#endif
#include <gst/app/app.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/tsan.h"
#include "platform/frames/frames.h"
#include "room/transport/frame_rate_cap.h"
#include "room/transport/source_internal.h"
#include "room/transport/timestamp_map.h"

namespace qrvl::room::transport {
namespace {

constexpr uint64_t kDefaultMaxBitrate = 3'000'000;
constexpr double kDefaultMaxFramerate = 30;
constexpr int64_t kMinKeyFrameGapUs = 200'000;
// A paused layer rests at least this long, so that the server has moved its viewers to the layer
// below before the layer is tried again.
constexpr int64_t kLayerRestUs = 4'000'000;
// A layer on trial keeps key frames back at most this long.
constexpr int64_t kLayerTrialUs = 6'000'000;
constexpr int64_t kRampStepUs = 250'000;  // how often a climbing layer is stepped
// A trial past kLayerTrialUs that has not grown for this long has found the link's limit.
constexpr int64_t kLayerStalledUs = 2'000'000;
constexpr int kVp8Payload = 96;
constexpr int kDefaultMinQuantizer = 4;  // vp8enc's own
constexpr int kQuietMinQuantizer = 50;

enum class LayerState { kActive, kPaused, kTrial };

uint32_t half(uint32_t v) { return std::max<uint32_t>(2, (v / 2) & ~1u); }

GstCaps* raw_caps(uint32_t w, uint32_t h) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                             static_cast<int>(w), "height", G_TYPE_INT, static_cast<int>(h), "framerate",
                             GST_TYPE_FRACTION, 0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

int64_t gst_now_us() {
  static GstClock* clock = gst_system_clock_obtain();
  return static_cast<int64_t>(gst_clock_get_time(clock) / 1000);
}

class RawVideoSourceImpl final : public RawVideoSource, public AttachableSource {
 public:
  RawVideoSourceImpl(uint32_t width, uint32_t height, bool screencast)
      : nominal_w_(std::max<uint32_t>(width, 2)), nominal_h_(std::max<uint32_t>(height, 2)), screencast_(screencast),
        tsmap_(gst_now_us, wall_clock_us) {}

  ~RawVideoSourceImpl() override { detach(); }

  void capture_frame(std::shared_ptr<const frames::I420Buffer> buffer, uint64_t timestamp_us) override {
    if (!buffer || buffer->width() <= 0 || buffer->height() <= 0) return;
    if (ramping_.load()) {  // a layer climbs towards its share: step it along with the pictures
      std::vector<GstPad*> keys;
      {
        std::lock_guard lock(mu_);
        const int64_t now = gst_now_us();
        if (now - shared_us_ >= kRampStepUs) share_locked(now, keys);
      }
      force_key_frames(keys);
    }
    std::function<void(const std::string&, uint32_t, uint32_t)> notify;
    std::string cid;
    const uint32_t w = static_cast<uint32_t>(buffer->width());
    const uint32_t h = static_cast<uint32_t>(buffer->height());
    GstBuffer* gb = nullptr;
    GstAppSrc* appsrc = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!appsrc_) {
        pending_ = std::move(buffer);
        pending_ts_ = timestamp_us;
        return;
      }
      const int64_t t = tsmap_.map(timestamp_us);
      if (!cap_.admit(t)) return;
      if (w != cur_w_ || h != cur_h_) {
        resize_locked(w, h);
        if (w != reported_w_ || h != reported_h_) {
          reported_w_ = w;
          reported_h_ = h;
          notify = on_size_;
          cid = cid_;
        }
      }
      gb = wrap(std::move(buffer));
      if (!gb) return;
      const int64_t pts = t * 1000 - static_cast<int64_t>(base_time_);
      GST_BUFFER_PTS(gb) = pts > 0 ? static_cast<GstClockTime>(pts) : 0;
      GST_BUFFER_DTS(gb) = GST_BUFFER_PTS(gb);
      appsrc = GST_APP_SRC(gst_object_ref(appsrc_));
    }
    gst_app_src_push_buffer(appsrc, gb);  // takes gb; never blocks (leaky queue)
    gst_object_unref(appsrc);
    if (notify) notify(cid, w, h);
  }

  bool is_audio() const override { return false; }

  Result<AttachResult> attach(const PeerLink& link, const TrackPublishOptions& options) override {
    std::lock_guard lock(mu_);
    if (appsrc_ || attached_once_) return Error("the source is already published");
    if (options.video_codec != VideoCodec::kVp8) return Error("a raw-frame source is sent as VP8 only");
    attached_once_ = true;
    max_bitrate_ = options.video_encoding && options.video_encoding->max_bitrate
                       ? options.video_encoding->max_bitrate
                       : kDefaultMaxBitrate;
    cap_.set_fps(options.video_encoding && options.video_encoding->max_framerate > 0
                     ? options.video_encoding->max_framerate
                     : kDefaultMaxFramerate);
    const auto pref = options.degradation_preference.value_or(DegradationPreference::kMaintainResolution);
    on_size_ = link.on_video_size;
    pipeline_ = link.pipeline;

    if (options.simulcast) {
      layers_.push_back({"q", 0, true, max_bitrate_ / 4});
      layers_.push_back({"f", 2, false, max_bitrate_});
    } else {
      layers_.push_back({"", 2, false, max_bitrate_});
    }
    std::vector<std::string> rids;
    for (const auto& l : layers_)
      if (!l.rid.empty()) rids.push_back(l.rid);

    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* tee = gst_element_factory_make("tee", nullptr);
    if (!appsrc || !tee) return Error("GStreamer elements for VP8 could not be made");
    GstCaps* caps = raw_caps(nominal_w_, nominal_h_);
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps,
                 "max-buffers", static_cast<guint64>(3), "leaky-type", 2 /* downstream */, "block", FALSE,
                 nullptr);
    gst_caps_unref(caps);
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), appsrc, tee, nullptr);
    std::vector<GstElement*> added{appsrc, tee};
    gst_element_link(appsrc, tee);

    GstElement* funnel = nullptr;
    GstElement* rtpfilter = nullptr;
    if (!rids.empty()) {
      funnel = gst_element_factory_make("rtpfunnel", nullptr);
      rtpfilter = gst_element_factory_make("capsfilter", nullptr);
      GstCaps* rc = rtp_caps("video", "VP8", 90000, kVp8Payload, rids, true, "");
      g_object_set(rtpfilter, "caps", rc, nullptr);
      gst_caps_unref(rc);
      gst_bin_add_many(GST_BIN(pipeline_), funnel, rtpfilter, nullptr);
      added.push_back(funnel);
      added.push_back(rtpfilter);
      gst_element_link(funnel, rtpfilter);
    }

    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    for (auto& l : layers_) {
      GstElement* queue = gst_element_factory_make("queue", nullptr);
      GstElement* scale = gst_element_factory_make("videoscale", nullptr);
      l.filter = gst_element_factory_make("capsfilter", nullptr);
      l.enc = gst_element_factory_make("vp8enc", nullptr);
      l.pay = gst_element_factory_make("rtpvp8pay", nullptr);
      if (!queue || !scale || !l.filter || !l.enc || !l.pay) return Error("GStreamer elements for VP8 could not be made");
      g_object_set(queue, "leaky", 2 /* downstream */, "max-size-buffers", 2u, "max-size-bytes", 0u,
                   "max-size-time", static_cast<guint64>(0), nullptr);
      // A 1080p picture scaled on one thread costs more than a frame interval on a busy machine.
      g_object_set(scale, "add-borders", FALSE, "n-threads", static_cast<guint>(std::min(cores, 4)), nullptr);
      l.w = l.half ? half(nominal_w_) : nominal_w_;
      l.h = l.half ? half(nominal_h_) : nominal_h_;
      GstCaps* lc = raw_caps(l.w, l.h);
      g_object_set(l.filter, "caps", lc, nullptr);
      gst_caps_unref(lc);
      // Real-time CBR at libvpx's fastest speed: at speed 6 a changing 1080p picture takes longer
      // than a frame interval on a busy machine and the layer's queue drops every other frame.
      // Two threads for the full layer: more only spin on row locks. Screen content: skip static
      // blocks; never resize to save bits.
      g_object_set(l.enc, "deadline", static_cast<gint64>(1), "cpu-used", 16, "lag-in-frames", 0,
                   "end-usage", 1 /* cbr */, "target-bitrate", static_cast<int>(l.max_bitrate),
                   "keyframe-max-dist", 100000, "error-resilient", 1 /* default */, "threads",
                   std::min(cores, l.half ? 1 : 2), "static-threshold", screencast_ ? 300 : 0,
                   "resize-allowed", FALSE, "dropframe-threshold",
                   pref == DegradationPreference::kMaintainFramerate ? 0 : 30, "max-quantizer", 56,
                   "undershoot", 50, "overshoot", 15, "buffer-initial-size", 500, "buffer-optimal-size", 600,
                   "buffer-size", 1000, nullptr);
      l.ssrc = link.new_ssrc();
      g_object_set(l.pay, "picture-id-mode", 2 /* 15-bit */, "mtu", 1200u, "pt", static_cast<guint>(kVp8Payload),
                   "ssrc", l.ssrc, nullptr);
      add_payloader_extensions(l.pay, l.rid, mid_exts_);
      gst_bin_add_many(GST_BIN(pipeline_), queue, scale, l.filter, l.enc, l.pay, nullptr);
      for (GstElement* e : {queue, scale, l.filter, l.enc, l.pay}) added.push_back(e);
      if (!gst_element_link_many(tee, queue, scale, l.filter, l.enc, l.pay, nullptr))
        return Error("the VP8 elements could not be linked");
      if (funnel && !gst_element_link(l.pay, funnel)) return Error("the VP8 layers could not be merged");
      l.enc_src = gst_element_get_static_pad(l.enc, "src");
      // A paused layer gets no pictures: its encoder and the link rest until the estimate has room.
      GstPad* qsrc = gst_element_get_static_pad(queue, "src");
      gst_pad_add_probe(qsrc, GST_PAD_PROBE_TYPE_BUFFER,
                        [](GstPad*, GstPadProbeInfo*, gpointer paused) {
                          const auto& flag = *static_cast<std::shared_ptr<std::atomic<bool>>*>(paused);
                          return flag->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
                        },
                        new std::shared_ptr<std::atomic<bool>>(l.paused),
                        [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(p); });
      gst_object_unref(qsrc);
    }
    uint64_t total = 0;
    for (const auto& l : layers_) total += l.max_bitrate;
    total_max_ = total;

    GstPadTemplate* templ = gst_element_get_pad_template(link.webrtcbin, "sink_%u");
    GstPad* sink = gst_element_request_pad(link.webrtcbin, templ, nullptr, nullptr);
    if (!sink) return Error("webrtcbin refused a video pad");
    GstElement* last = rtpfilter ? rtpfilter : layers_.back().pay;
    GstPad* src = gst_element_get_static_pad(last, "src");
    const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    if (!linked) {
      gst_object_unref(sink);
      return Error("the VP8 track could not be linked to webrtcbin");
    }
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_set(trans, "do-nack", TRUE, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      cid_ = GST_OBJECT_NAME(trans);
      gst_object_unref(trans);
    }
    sink_pad_ = GST_PAD(gst_object_ref(sink));

    // Bring everything to the pipeline's state; then hand the first picture in.
    base_time_ = gst_element_get_base_time(pipeline_);
    for (auto it = added.rbegin(); it != added.rend(); ++it) gst_element_sync_state_with_parent(*it);
    gst_bin_recalculate_latency(GST_BIN(pipeline_));
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    cur_w_ = nominal_w_;
    cur_h_ = nominal_h_;
    reported_w_ = nominal_w_;
    reported_h_ = nominal_h_;

    AttachResult out;
    out.info.cid = cid_;
    out.info.is_audio = false;
    out.info.mime_type = "video/VP8";
    out.info.width = nominal_w_;
    out.info.height = nominal_h_;
    for (const auto& l : layers_)
      out.info.layers.push_back({l.rid, l.quality, l.w, l.h, static_cast<uint32_t>(std::min<uint64_t>(l.max_bitrate, UINT32_MAX))});
    out.sink_pad = sink;
    out.rids = rids;

    // The first picture: the newest one captured so far, or black at the nominal size, so that caps
    // exist and the offer can be made before capture starts.
    GstBuffer* first = nullptr;
    if (pending_) {
      auto p = std::move(pending_);
      const uint32_t w = static_cast<uint32_t>(p->width()), h = static_cast<uint32_t>(p->height());
      if (w != cur_w_ || h != cur_h_) resize_locked(w, h);
      first = wrap(std::move(p));
    } else {
      first = black(nominal_w_, nominal_h_);
    }
    if (first) {
      const int64_t t = tsmap_.map(pending_ts_);
      const int64_t pts = t * 1000 - static_cast<int64_t>(base_time_);
      GST_BUFFER_PTS(first) = pts > 0 ? static_cast<GstClockTime>(pts) : 0;
      gst_app_src_push_buffer(GST_APP_SRC(appsrc_), first);
    }
    return out;
  }

  void set_mid(const std::string& mid) override {
    std::lock_guard lock(mu_);
    for (GstElement* e : mid_exts_) g_object_set(e, "mid", mid.c_str(), nullptr);
  }

  bool request_key_frame(uint32_t media_ssrc) override {
    GstPad* pad = nullptr;
    {
      std::lock_guard lock(mu_);
      const int64_t now = gst_now_us();
      for (auto& l : layers_) {
        if (l.ssrc != media_ssrc && media_ssrc != 0) continue;
        // A paused layer, or one on trial, keeps the server on the layer below (it switches up
        // only at a key frame); the request waits until the layer is back in full.
        if (l.state != LayerState::kActive) {
          l.key_waiting = true;
          return true;
        }
        if (now - l.last_key_us < kMinKeyFrameGapUs) return true;
        l.last_key_us = now;
        pad = GST_PAD(gst_object_ref(l.enc_src));
        break;
      }
    }
    if (!pad) return false;
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
    return true;
  }

  void set_target_bitrate(uint32_t bitrate) override {
    std::vector<GstPad*> keys;
    {
      std::lock_guard lock(mu_);
      estimate_ = bitrate;
      share_locked(gst_now_us(), keys);
    }
    force_key_frames(keys);
  }

  // What all layers together send at most (0 until published): the estimate is shared out over them.
  uint64_t max_bitrate() const override { return total_max_.load(); }

  bool has_caps() const override {
    std::lock_guard lock(mu_);
    return sink_pad_ && gst_pad_has_current_caps(sink_pad_);
  }

  void detach() override {
    std::lock_guard lock(mu_);
    if (appsrc_) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
    if (sink_pad_) gst_object_unref(sink_pad_);
    sink_pad_ = nullptr;
    for (auto& l : layers_)
      if (l.enc_src) gst_object_unref(l.enc_src), l.enc_src = nullptr;
    for (GstElement* e : mid_exts_) gst_object_unref(e);
    mid_exts_.clear();
  }

 private:
  struct Layer {
    std::string rid;
    uint32_t quality;
    bool half;
    uint64_t max_bitrate;
    GstElement* filter = nullptr;
    GstElement* enc = nullptr;
    GstElement* pay = nullptr;
    GstPad* enc_src = nullptr;
    uint32_t ssrc = 0;
    uint32_t w = 0, h = 0;
    int bitrate = 0;
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    int64_t last_key_us = -kMinKeyFrameGapUs;
    LayerState state = LayerState::kActive;
    int64_t since_us = 0;    // when it entered its state
    bool key_waiting = false;  // a key-frame request came while it was not active
    bool quiet = false;        // held to a coarse quantizer, just resumed
    bool ramping = false;      // climbs towards its share, from ramp_us on
    int64_t ramp_us = 0;
    int64_t grew_us = 0;       // its share last grew
  };

  // Bottom up, as a receiver needs the low layer first: each layer takes up to its own maximum from
  // what is left of the estimate. The lowest layer always sends. A higher one that would get less
  // than a fifth of its maximum pauses: its encoder gets no pictures, and the server forwards the
  // layer below to its viewers. After a rest it is tried again from a sixteenth of its maximum,
  // climbing by a fifth of its floor (a quarter of its maximum) a second: the estimate may have
  // risen unchecked while the layer rested, as what the link carries shows only in what is sent,
  // and a step beyond the link then costs the layers only a little loss, which backs the estimate
  // off and pauses the layer again. On trial it keeps key frames back, so that viewers move up to
  // it only once it has reached its floor, or four fifths of it when the trial has lasted
  // kLayerTrialUs; a trial that long that has stopped growing has found the link's limit and
  // pauses again. A key frame asked for meanwhile is sent when the layer becomes active. After the
  // rest nobody is left on the layer, so what waits is a viewer's move up, never a viewer's
  // picture. Layers to force a key frame on are added to `keys` (referenced), to be sent without
  // the lock.
  void share_locked(int64_t now, std::vector<GstPad*>& keys) {
    uint64_t left = estimate_;
    bool ramping = false;
    for (size_t i = 0; i < layers_.size(); ++i) {
      Layer& l = layers_[i];
      uint64_t want = left;
      if (i > 0) {
        const uint64_t floor = l.max_bitrate / 4, start = l.max_bitrate / 16;
        if (l.ramping)
          want = std::min<uint64_t>(left, static_cast<uint64_t>(l.bitrate) +
                                              static_cast<uint64_t>(std::max<int64_t>(0, now - l.ramp_us)) * (floor / 5) / 1'000'000);
        if (l.quiet) {
          g_object_set(l.enc, "min-quantizer", kDefaultMinQuantizer, nullptr);
          l.quiet = false;
        }
        LayerState next = l.state;
        switch (l.state) {
          case LayerState::kActive:
            if (left < floor * 4 / 5) next = LayerState::kPaused;
            break;
          case LayerState::kPaused:
            if (left >= start && now - l.since_us >= kLayerRestUs) next = LayerState::kTrial;
            break;
          case LayerState::kTrial:
            if (left < start * 4 / 5) next = LayerState::kPaused;
            else if (want >= floor) next = LayerState::kActive;
            else if (now - l.since_us >= kLayerTrialUs && want >= floor * 4 / 5) next = LayerState::kActive;
            else if (now - l.since_us >= kLayerTrialUs && now - l.grew_us >= kLayerStalledUs) next = LayerState::kPaused;
            break;
        }
        if (next != l.state) {
          if (next == LayerState::kTrial) {
            want = start;
            l.ramping = true;
            // After the rest libvpx takes the gap for the length of one frame and spends seconds
            // of bits on the first ones; held to a coarse quantizer they stay small.
            g_object_set(l.enc, "min-quantizer", kQuietMinQuantizer, nullptr);
            l.quiet = true;
          }
          if (next == LayerState::kPaused) l.ramping = false;
          l.state = next;
          l.since_us = now;
          l.paused->store(next == LayerState::kPaused);
          if (next == LayerState::kActive && l.key_waiting && l.enc_src) {
            l.key_waiting = false;
            l.last_key_us = now;
            keys.push_back(GST_PAD(gst_object_ref(l.enc_src)));
          }
        }
        if (l.state == LayerState::kPaused) continue;
      }
      const int b = static_cast<int>(std::clamp<uint64_t>(want, 100'000, l.max_bitrate));
      if (l.ramping) {
        l.ramp_us = now;
        if (static_cast<uint64_t>(b) >= std::min<uint64_t>(left, l.max_bitrate)) l.ramping = false;
        ramping = ramping || l.ramping;
      }
      left -= std::min<uint64_t>(left, static_cast<uint64_t>(b));
      if (b > l.bitrate) l.grew_us = now;
      if (b != l.bitrate) {
        l.bitrate = b;
        g_object_set(l.enc, "target-bitrate", b, nullptr);
      }
    }
    shared_us_ = now;
    ramping_ = ramping;
  }

  static void force_key_frames(std::vector<GstPad*>& keys) {
    for (GstPad* pad : keys) {
      gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      gst_object_unref(pad);
    }
    keys.clear();
  }

  void resize_locked(uint32_t w, uint32_t h) {
    cur_w_ = w;
    cur_h_ = h;
    GstCaps* c = raw_caps(w, h);
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), c);
    gst_caps_unref(c);
    for (auto& l : layers_) {
      l.w = l.half ? half(w) : w;
      l.h = l.half ? half(h) : h;
      GstCaps* lc = raw_caps(l.w, l.h);
      g_object_set(l.filter, "caps", lc, nullptr);
      gst_caps_unref(lc);
    }
  }

  static GstBuffer* wrap(std::shared_ptr<const frames::I420Buffer> b) {
    const auto y = b->y(), u = b->u(), v = b->v();
    const size_t total = y.size() + u.size() + v.size();
    GstBuffer* gb = nullptr;
    if (u.data() == y.data() + y.size() && v.data() == u.data() + u.size()) {
      auto* holder = new std::shared_ptr<const frames::I420Buffer>(b);
      tsan_handed_over(holder);  // GStreamer frees the buffer on its streaming thread
      gb = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(y.data()), total, 0, total,
                                       holder, [](gpointer p) {
                                         tsan_taken_over(p);
                                         delete static_cast<std::shared_ptr<const frames::I420Buffer>*>(p);
                                       });
    } else {
      gb = gst_buffer_new_allocate(nullptr, total, nullptr);
      gst_buffer_fill(gb, 0, y.data(), y.size());
      gst_buffer_fill(gb, y.size(), u.data(), u.size());
      gst_buffer_fill(gb, y.size() + u.size(), v.data(), v.size());
    }
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, y.size(), y.size() + u.size(), 0};
    gint strides[GST_VIDEO_MAX_PLANES] = {b->stride_y(), b->stride_u(), b->stride_v(), 0};
    gst_buffer_add_video_meta_full(gb, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                   static_cast<guint>(b->width()), static_cast<guint>(b->height()), 3, offsets,
                                   strides);
    return gb;
  }

  static GstBuffer* black(uint32_t w, uint32_t h) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
    GstBuffer* gb = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstMapInfo map;
    if (gst_buffer_map(gb, &map, GST_MAP_WRITE)) {
      const size_t ysize = GST_VIDEO_INFO_PLANE_OFFSET(&info, 1);
      std::fill(map.data, map.data + ysize, 16);
      std::fill(map.data + ysize, map.data + map.size, 128);
      gst_buffer_unmap(gb, &map);
    }
    return gb;
  }

  mutable std::mutex mu_;
  const uint32_t nominal_w_, nominal_h_;
  const bool screencast_;
  std::shared_ptr<const frames::I420Buffer> pending_;
  uint64_t pending_ts_ = 0;
  TimestampMap tsmap_;
  bool attached_once_ = false;
  GstElement* pipeline_ = nullptr;
  GstElement* appsrc_ = nullptr;
  GstPad* sink_pad_ = nullptr;
  GstClockTime base_time_ = 0;
  std::vector<Layer> layers_;
  std::vector<GstElement*> mid_exts_;
  std::string cid_;
  std::function<void(const std::string&, uint32_t, uint32_t)> on_size_;
  uint64_t max_bitrate_ = kDefaultMaxBitrate;
  std::atomic<uint64_t> total_max_{0};
  FrameRateCap cap_{kDefaultMaxFramerate};  // on the mapped timeline
  uint64_t estimate_ = 0;     // the latest bandwidth estimate, shared over the layers
  std::atomic<bool> ramping_{false};  // a layer climbs towards its share: shared again with the frames
  int64_t shared_us_ = 0;     // the last share_locked
  uint32_t cur_w_ = 0, cur_h_ = 0, reported_w_ = 0, reported_h_ = 0;
};

}  // namespace

std::shared_ptr<RawVideoSource> make_raw_video_source(uint32_t width, uint32_t height, bool is_screencast) {
  return std::make_shared<RawVideoSourceImpl>(width, height, is_screencast);
}

}  // namespace qrvl::room::transport
