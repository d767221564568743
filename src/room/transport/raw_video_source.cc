// The raw-frame video source: I420 pictures → VP8 (one libvpx encoder per simulcast layer) → RTP.
// The half layer's picture is scaled from each captured one here, once, and carries its time.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable; 1.22 is what we build on
#endif
#include <gst/app/app.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/tsan.h"
#include "platform/frames/frames.h"
#include "room/transport/frame_rate_cap.h"
#include "room/transport/i420_gst.h"
#include "room/transport/layer_sharing.h"
#include "room/transport/source_internal.h"
#include "room/transport/timestamp_map.h"
#include "room/transport/vp8_layers.h"

namespace qrvl::room::transport {
namespace {

constexpr uint64_t kDefaultMaxBitrate = 3'000'000;
constexpr double kDefaultMaxFramerate = 30;

int64_t gst_now_us() {
  static GstClock* clock = gst_system_clock_obtain();
  return static_cast<int64_t>(gst_clock_get_time(clock) / 1000);
}

// The client's layers: with simulcast a quarter-size layer at a quarter of the bitrate below the
// full one, each at the full frame rate.
std::vector<Vp8LayerSpec> layer_specs(bool simulcast, uint64_t max_bitrate) {
  if (!simulcast) return {{"", 2, false, max_bitrate}};
  return {{"q", 0, true, max_bitrate / 4}, {"f", 2, false, max_bitrate}};
}

// Hands a picture to a layer's streaming thread (takes gb; never blocks: the appsrc is leaky).
void push(GstElement* appsrc, GstBuffer* gb) {
  tsan_handed_over(gb);  // its time and bytes, written here, are read there
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), gb);
}

// Where one picture goes once the lock is released.
struct Delivery {
  struct Target {
    GstElement* appsrc;  // reference
    bool half;
  };
  std::vector<Target> targets;
  GstClockTime pts = 0;
  std::vector<GstPad*> keys;  // encoders to force a key frame on (references)

  // Hands `picture` to every target, scaled once for the half layers, then asks for the key frames.
  void send(const std::shared_ptr<const frames::I420Buffer>& picture) {
    std::shared_ptr<const frames::I420Buffer> half;
    for (const Target& t : targets) {
      std::shared_ptr<const frames::I420Buffer> p = picture;
      if (t.half) {
        if (!half) {
          const int w = picture->width(), h = picture->height();
          half = picture->CropAndScale(0, 0, w, h, static_cast<int>(half_size(static_cast<uint32_t>(w))),
                                       static_cast<int>(half_size(static_cast<uint32_t>(h))));
        }
        p = half;
      }
      if (p) {
        GstBuffer* gb = wrap_i420(p);
        GST_BUFFER_PTS(gb) = pts;
        GST_BUFFER_DTS(gb) = pts;
        push(t.appsrc, gb);
      }
      gst_object_unref(t.appsrc);
    }
    targets.clear();
    force_key_frames();
  }

  void force_key_frames() {
    for (GstPad* pad : keys) {
      gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      gst_object_unref(pad);
    }
    keys.clear();
  }
};

class RawVideoSourceImpl final : public RawVideoSource, public AttachableSource {
 public:
  RawVideoSourceImpl(uint32_t width, uint32_t height, bool screencast)
      : nominal_w_(std::max<uint32_t>(width, 2)), nominal_h_(std::max<uint32_t>(height, 2)), screencast_(screencast),
        tsmap_(gst_now_us, wall_clock_us) {}

  ~RawVideoSourceImpl() override { detach(); }

  void capture_frame(std::shared_ptr<const frames::I420Buffer> buffer, uint64_t timestamp_us) override {
    if (!buffer || buffer->width() <= 0 || buffer->height() <= 0) return;
    std::function<void(const std::string&, uint32_t, uint32_t)> notify;
    std::string cid;
    const uint32_t w = static_cast<uint32_t>(buffer->width());
    const uint32_t h = static_cast<uint32_t>(buffer->height());
    Delivery d;
    {
      std::lock_guard lock(mu_);
      if (sharing_) apply_locked(sharing_->on_picture(), d.keys);  // a climbing layer steps along
      if (!attached_) {
        pending_ = std::move(buffer);
        pending_ts_ = timestamp_us;
        return;
      }
      const int64_t t = tsmap_.map(timestamp_us);
      if (cap_.admit(t)) {
        if (w != cur_w_ || h != cur_h_) {
          resize_locked(w, h);
          if (w != reported_w_ || h != reported_h_) {
            reported_w_ = w;
            reported_h_ = h;
            notify = on_size_;
            cid = cid_;
          }
        }
        const int64_t pts = t * 1000 - static_cast<int64_t>(base_time_);
        d.pts = pts > 0 ? static_cast<GstClockTime>(pts) : 0;
        targets_locked(d);
      }
    }
    d.send(buffer);
    if (notify) notify(cid, w, h);
  }

  bool is_audio() const override { return false; }

  Result<AttachResult> attach(const PeerLink& link, const TrackPublishOptions& options) override {
    std::lock_guard lock(mu_);
    if (attached_ || attached_once_) return Error("the source is already published");
    if (options.video_codec != VideoCodec::kVp8) return Error("a raw-frame source is sent as VP8 only");
    attached_once_ = true;
    const uint64_t max_bitrate = options.video_encoding && options.video_encoding->max_bitrate
                                     ? options.video_encoding->max_bitrate
                                     : kDefaultMaxBitrate;
    cap_.set_fps(options.video_encoding && options.video_encoding->max_framerate > 0
                     ? options.video_encoding->max_framerate
                     : kDefaultMaxFramerate);
    const auto pref = options.degradation_preference.value_or(DegradationPreference::kMaintainResolution);
    specs_ = layer_specs(options.simulcast, max_bitrate);
    auto built = add_vp8_elements(link, specs_, nominal_w_, nominal_h_, screencast_,
                                  pref != DegradationPreference::kMaintainFramerate);
    if (!built) return built.error();
    elements_ = std::move(built).value();
    start_locked(link);
    return describe_locked();
  }

  void set_mid(const std::string& mid) override {
    std::lock_guard lock(mu_);
    for (GstElement* e : elements_.mid_exts) g_object_set(e, "mid", mid.c_str(), nullptr);
  }

  bool request_key_frame(uint32_t media_ssrc) override {
    Delivery d;
    {
      std::lock_guard lock(mu_);
      if (!sharing_) return false;
      size_t i = 0;
      while (i < elements_.layers.size() && media_ssrc != 0 && elements_.layers[i].ssrc != media_ssrc) ++i;
      if (i == elements_.layers.size()) return false;
      if (sharing_->request_key_frame(i) == LayerSharing::KeyFrame::kNow)
        d.keys.push_back(GST_PAD(gst_object_ref(elements_.layers[i].enc_src)));
    }
    d.force_key_frames();
    return true;
  }

  void set_target_bitrate(uint32_t bitrate) override {
    Delivery d;
    {
      std::lock_guard lock(mu_);
      if (sharing_) apply_locked(sharing_->set_estimate(bitrate), d.keys);
    }
    d.force_key_frames();
  }

  void on_link_overrun() override {
    Delivery d;
    {
      std::lock_guard lock(mu_);
      if (sharing_) apply_locked(sharing_->on_overrun(), d.keys);
    }
    d.force_key_frames();
  }

  void on_clean_link() override {
    Delivery d;
    {
      std::lock_guard lock(mu_);
      if (sharing_) apply_locked(sharing_->on_clean_link(), d.keys);
    }
    d.force_key_frames();
  }

  // What all layers together send at most (0 until published): the estimate is shared out over them.
  uint64_t max_bitrate() const override { return total_max_.load(); }

  bool has_caps() const override {
    std::lock_guard lock(mu_);
    return elements_.sink_pad && gst_pad_has_current_caps(elements_.sink_pad);
  }

  void detach() override {
    std::lock_guard lock(mu_);
    attached_ = false;
    sharing_.reset();
    elements_.release();
  }

 private:
  // The pipeline applies what the layer sharing decided.
  void apply_locked(const std::vector<LayerChange>& changes, std::vector<GstPad*>& keys) {
    for (size_t i = 0; i < changes.size() && i < elements_.layers.size(); ++i) {
      const LayerChange& c = changes[i];
      const Vp8LayerElements& l = elements_.layers[i];
      if (c.coarse) g_object_set(l.enc, "min-quantizer", *c.coarse ? l.coarse_min_quantizer : l.min_quantizer, nullptr);
      if (c.paused) paused_[i] = *c.paused;  // a paused layer's encoder gets no pictures
      if (c.key_frame) keys.push_back(GST_PAD(gst_object_ref(l.enc_src)));
      if (c.bitrate) g_object_set(l.enc, "target-bitrate", *c.bitrate, nullptr);
    }
  }

  // Every layer that sends gets this picture.
  void targets_locked(Delivery& d) {
    for (size_t i = 0; i < elements_.layers.size(); ++i)
      if (!paused_[i])
        d.targets.push_back({GST_ELEMENT(gst_object_ref(elements_.layers[i].appsrc)), specs_[i].half});
  }

  void resize_locked(uint32_t w, uint32_t h) {
    cur_w_ = w;
    cur_h_ = h;
    for (size_t i = 0; i < elements_.layers.size(); ++i) {
      GstCaps* c = specs_[i].half ? i420_caps(half_size(w), half_size(h)) : i420_caps(w, h);
      gst_app_src_set_caps(GST_APP_SRC(elements_.layers[i].appsrc), c);
      gst_caps_unref(c);
    }
  }

  // Published: the layers start sharing the estimate, and the first picture goes in.
  void start_locked(const PeerLink& link) {
    on_size_ = link.on_video_size;
    cid_ = elements_.cid;
    std::vector<uint64_t> maxima;
    uint64_t total = 0;
    for (const auto& s : specs_) {
      maxima.push_back(s.max_bitrate);
      total += s.max_bitrate;
    }
    total_max_ = total;
    sharing_.emplace(maxima, system_clock());
    paused_.assign(specs_.size(), false);
    base_time_ = gst_element_get_base_time(link.pipeline);
    attached_ = true;
    cur_w_ = nominal_w_;
    cur_h_ = nominal_h_;
    reported_w_ = nominal_w_;
    reported_h_ = nominal_h_;

    // The first picture: the newest one captured so far, or black at the nominal size, so that caps
    // exist and the offer can be made before capture starts.
    Delivery d;
    targets_locked(d);
    std::shared_ptr<const frames::I420Buffer> first = std::move(pending_);
    if (first) {
      const uint32_t w = static_cast<uint32_t>(first->width()), h = static_cast<uint32_t>(first->height());
      if (w != cur_w_ || h != cur_h_) resize_locked(w, h);
    }
    const int64_t t = tsmap_.map(pending_ts_);
    const int64_t pts = t * 1000 - static_cast<int64_t>(base_time_);
    d.pts = pts > 0 ? static_cast<GstClockTime>(pts) : 0;
    if (first) {
      d.send(first);
      return;
    }
    for (const auto& target : d.targets) {
      GstBuffer* gb = target.half ? black_i420(half_size(nominal_w_), half_size(nominal_h_))
                                  : black_i420(nominal_w_, nominal_h_);
      GST_BUFFER_PTS(gb) = d.pts;
      push(target.appsrc, gb);
      gst_object_unref(target.appsrc);
    }
  }

  AttachResult describe_locked() const {
    AttachResult out;
    out.info.cid = cid_;
    out.info.is_audio = false;
    out.info.mime_type = "video/VP8";
    out.info.width = nominal_w_;
    out.info.height = nominal_h_;
    for (const auto& s : specs_) {
      const uint32_t w = s.half ? half_size(nominal_w_) : nominal_w_, h = s.half ? half_size(nominal_h_) : nominal_h_;
      out.info.layers.push_back(
          {s.rid, s.quality, w, h, static_cast<uint32_t>(std::min<uint64_t>(s.max_bitrate, UINT32_MAX))});
      if (!s.rid.empty()) out.rids.push_back(s.rid);
    }
    out.sink_pad = GST_PAD(gst_object_ref(elements_.sink_pad));
    return out;
  }

  mutable std::mutex mu_;
  const uint32_t nominal_w_, nominal_h_;
  const bool screencast_;
  std::shared_ptr<const frames::I420Buffer> pending_;
  uint64_t pending_ts_ = 0;
  TimestampMap tsmap_;
  bool attached_once_ = false;
  bool attached_ = false;
  GstClockTime base_time_ = 0;
  std::vector<Vp8LayerSpec> specs_;
  Vp8Elements elements_;
  std::optional<LayerSharing> sharing_;  // from attach to detach
  std::vector<bool> paused_;             // per layer, as the sharing said
  std::string cid_;
  std::function<void(const std::string&, uint32_t, uint32_t)> on_size_;
  std::atomic<uint64_t> total_max_{0};
  FrameRateCap cap_{kDefaultMaxFramerate};  // on the mapped timeline
  uint32_t cur_w_ = 0, cur_h_ = 0, reported_w_ = 0, reported_h_ = 0;
};

}  // namespace

std::shared_ptr<RawVideoSource> make_raw_video_source(uint32_t width, uint32_t height, bool is_screencast) {
  return std::make_shared<RawVideoSourceImpl>(width, height, is_screencast);
}

}  // namespace qrvl::room::transport
