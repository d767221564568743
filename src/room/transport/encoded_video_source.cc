// The pre-encoded video source: Annex-B H.264 access units sent as they are (RFC 6184 packetization
// mode 1), with key-frame requests and the bandwidth estimate handed back to the pusher.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/app/app.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "room/transport/source_internal.h"
#include "room/transport/timestamp_map.h"

namespace qrvl::room::transport {
namespace {

// Payload type used both for the payloader's "pt" and for the codec preferences offered to
// webrtcbin, so the two always agree.
constexpr int kH264Payload = 102;
constexpr uint64_t kDefaultMaxBitrate = 3'000'000;

// Microseconds on the GStreamer system clock, obtained once and kept for the process; this is one
// of the two clocks the timestamp map converts between.
int64_t gst_now_us() {
  static GstClock* clock = gst_system_clock_obtain();
  return static_cast<int64_t>(gst_clock_get_time(clock) / 1000);
}

// profile_idc of the first SPS (H.264 7.3.2.1.1) in an Annex-B unit; 0 when there is none.
int sps_profile(std::span<const uint8_t> d) {
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 7) return d[i + 4];
  }
  return 0;
}

class EncodedVideoSourceImpl final : public EncodedVideoSource, public AttachableSource {
 public:
  EncodedVideoSourceImpl(uint32_t w, uint32_t h) : nominal_w_(w ? w : 1920), nominal_h_(h ? h : 1080), tsmap_(gst_now_us, wall_clock_us) {}
  ~EncodedVideoSourceImpl() override { detach(); }

  void push_frame(const EncodedUnit& unit) override {
    if (unit.codec != VideoCodec::kH264 || unit.data.empty()) return;  // only the published codec is sent
    const bool key = unit.kind == FrameKind::kKey;
    // A pending key-frame request is cleared only by a key unit; each delta unit pushed meanwhile
    // raises key_request_ again, so the pusher keeps being asked until it delivers one.
    if (want_key_.load()) {
      if (key) want_key_ = false;
      else key_request_ = true;
    }
    // Units without an SPS keep the last profile seen.
    if (const int p = sps_profile(unit.data)) profile_ = p;
    std::function<void(const std::string&, uint32_t, uint32_t)> notify;
    std::string cid;
    GstAppSrc* appsrc = nullptr;
    GstBuffer* gb = nullptr;
    {
      std::lock_guard lock(mu_);
      // Before attach or after detach the unit is dropped, though the key-frame and profile state
      // above have already been updated.
      if (!appsrc_) return;
      // The mapped time is used as microseconds of the pipeline clock: for example t = 5,000,000
      // µs and base_time_ = 2,000,000,000 ns give a PTS of 3,000,000,000 ns, i.e. three seconds of
      // running time; a time before the base time becomes 0.
      const int64_t t = tsmap_.map(unit.timestamp_us);
      gb = gst_buffer_new_memdup(unit.data.data(), unit.data.size());
      const int64_t pts = t * 1000 - static_cast<int64_t>(base_time_);
      GST_BUFFER_PTS(gb) = pts > 0 ? static_cast<GstClockTime>(pts) : 0;
      GST_BUFFER_DTS(gb) = GST_BUFFER_PTS(gb);
      if (!key) GST_BUFFER_FLAG_SET(gb, GST_BUFFER_FLAG_DELTA_UNIT);
      if (unit.width && unit.height && (unit.width != reported_w_ || unit.height != reported_h_)) {
        reported_w_ = unit.width;
        reported_h_ = unit.height;
        notify = on_size_;
        cid = cid_;
      }
      // A reference is taken under the lock so that a concurrent detach cannot release the element
      // while the buffer is pushed outside it; the push takes ownership of gb.
      appsrc = GST_APP_SRC(gst_object_ref(appsrc_));
    }
    gst_app_src_push_buffer(appsrc, gb);
    gst_object_unref(appsrc);
    // The callback runs on copies, outside mu_, so it may call back into this source without
    // deadlocking.
    if (notify) notify(cid, unit.width, unit.height);
  }

  // Exchange reads and clears in one step, so each request is handed to the pusher once.
  bool take_key_frame_request() override { return key_request_.exchange(false); }

  // Yields a target only once per set_target_bitrate call; nullopt when nothing changed since the
  // last take.
  std::optional<uint32_t> take_target_bitrate() override {
    std::lock_guard lock(mu_);
    auto v = target_;
    target_.reset();
    return v;
  }

  bool is_audio() const override { return false; }

  Result<AttachResult> attach(const PeerLink& link, const TrackPublishOptions& options) override {
    std::lock_guard lock(mu_);
    // The flag is never cleared, so a source cannot be attached again even after detach.
    if (attached_once_) return Error("the source is already published");
    if (options.video_codec != VideoCodec::kH264) return Error("a pre-encoded source is sent as H.264 only");
    attached_once_ = true;
    max_bitrate_ = options.video_encoding && options.video_encoding->max_bitrate ? options.video_encoding->max_bitrate
                                                                                  : kDefaultMaxBitrate;
    on_size_ = link.on_video_size;
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    if (!appsrc || !parse || !pay) return Error("GStreamer elements for H.264 could not be made");
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // Bounded by units only: appsrc's default byte limit (200 kB) is four 1080p units, so a sending
    // thread held up for 130 ms would drop a delta unit, and the receiver decodes nothing after it
    // until the next key frame.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps,
                 "max-buffers", static_cast<guint64>(60), "max-bytes", static_cast<guint64>(0), "leaky-type",
                 2 /* downstream */, "block", FALSE, nullptr);
    gst_caps_unref(caps);
    g_object_set(parse, "config-interval", -1, nullptr);
    // Stored atomically because request_key_frame compares against it without taking mu_.
    ssrc_ = link.new_ssrc();
    // SPS and PPS come with every IDR from the parser; the payloader's own insertion would put
    // them before every IDR slice, which splits a picture of several slices in two at the receiver.
    g_object_set(pay, "config-interval", 0, "aggregate-mode", 1 /* zero-latency */, "mtu", 1200u, "pt",
                 static_cast<guint>(kH264Payload), "ssrc", ssrc_.load(), nullptr);
    // Collects in mid_exts_ the extension elements whose "mid" set_mid fills in later and whose
    // references detach releases.
    add_payloader_extensions(pay, "", mid_exts_);
    gst_bin_add_many(GST_BIN(link.pipeline), appsrc, parse, pay, nullptr);
    if (!gst_element_link_many(appsrc, parse, pay, nullptr)) return Error("the H.264 elements could not be linked");

    // A key-frame request (PLI/FIR) arrives as an upstream force-key-unit event at the payloader.
    GstPad* pay_sink = gst_element_get_static_pad(pay, "sink");
    // The probe holds a raw this pointer; push_frame turns want_key_ into key_request_ at the next
    // delta unit.
    gst_pad_add_probe(pay_sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                      [](GstPad*, GstPadProbeInfo* info, gpointer self) -> GstPadProbeReturn {
                        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)))
                          static_cast<EncodedVideoSourceImpl*>(self)->want_key_ = true;
                        return GST_PAD_PROBE_OK;
                      },
                      this, nullptr);
    gst_object_unref(pay_sink);

    GstPadTemplate* templ = gst_element_get_pad_template(link.webrtcbin, "sink_%u");
    // Full RTP caps as codec preferences let the offer be made before the first unit arrives.
    GstCaps* prefs = rtp_caps("video", "H264", 90000, kH264Payload, {}, true, "packetization-mode=(string)1");
    gst_caps_set_simple(prefs, "ssrc", G_TYPE_UINT, ssrc_.load(), nullptr);
    GstPad* sink = gst_element_request_pad(link.webrtcbin, templ, nullptr, nullptr);
    if (!sink) {
      gst_caps_unref(prefs);
      return Error("webrtcbin refused a video pad");
    }
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_set(trans, "do-nack", TRUE, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      // The transceiver's object name serves as the track cid, reported in AttachResult and passed
      // to the size callback.
      cid_ = GST_OBJECT_NAME(trans);
      gst_object_unref(trans);
    }
    gst_caps_unref(prefs);
    GstPad* src = gst_element_get_static_pad(pay, "src");
    const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    if (!linked) {
      gst_object_unref(sink);
      return Error("the H.264 track could not be linked to webrtcbin");
    }
    // Read once the pad is linked; push_frame subtracts it to turn clock times into running times.
    base_time_ = gst_element_get_base_time(link.pipeline);
    // Downstream first, so no element starts pushing into one that is not yet running in the
    // already playing pipeline.
    for (GstElement* e : {pay, parse, appsrc}) gst_element_sync_state_with_parent(e);
    gst_bin_recalculate_latency(GST_BIN(link.pipeline));
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    // Starting from the nominal size means the first unit notifies only if its real size differs.
    reported_w_ = nominal_w_;
    reported_h_ = nominal_h_;

    AttachResult out;
    out.info.cid = cid_;
    out.info.mime_type = "video/H264";
    out.info.width = nominal_w_;
    out.info.height = nominal_h_;
    // A single layer whose bitrate is clamped to 32 bits: a maximum of 5,000,000,000 would be
    // reported as UINT32_MAX.
    out.info.layers.push_back({"", 2, nominal_w_, nominal_h_, static_cast<uint32_t>(std::min<uint64_t>(max_bitrate_, UINT32_MAX))});
    // The reference from the pad request passes to the caller with the result.
    out.sink_pad = sink;
    return out;
  }

  void set_mid(const std::string& mid) override {
    std::lock_guard lock(mu_);
    for (GstElement* e : mid_exts_) g_object_set(e, "mid", mid.c_str(), nullptr);
  }

  // Returns false for requests aimed at another SSRC, so the caller can offer them to other
  // sources.
  bool request_key_frame(uint32_t media_ssrc) override {
    if (media_ssrc != ssrc_.load()) return false;
    want_key_ = true;
    return true;
  }

  void set_target_bitrate(uint32_t bitrate) override {
    std::lock_guard lock(mu_);
    // Clamped to the published maximum: 5,000,000 against a maximum of 3,000,000 is stored as
    // 3,000,000.
    target_ = static_cast<uint32_t>(std::min<uint64_t>(bitrate, max_bitrate_));
  }

  uint64_t max_bitrate() const override { return max_bitrate_; }
  bool has_caps() const override { return true; }  // the codec preferences carry them

  std::string h264_profile_level_id() const override {
    // The server registers 42e0xx and 6400xx only; High decoders also take Main streams.
    return profile_.load() == 66 ? "42e01f" : "640032";
  }

  // Idempotent and also run by the destructor; it drops only this object's references, leaving the
  // elements in the pipeline, and attached_once_ stays set.
  void detach() override {
    std::lock_guard lock(mu_);
    if (appsrc_) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
    for (GstElement* e : mid_exts_) gst_object_unref(e);
    mid_exts_.clear();
  }

 private:
  const uint32_t nominal_w_, nominal_h_;
  std::mutex mu_;
  TimestampMap tsmap_;
  bool attached_once_ = false;
  GstElement* appsrc_ = nullptr;
  GstClockTime base_time_ = 0;
  std::vector<GstElement*> mid_exts_;
  std::string cid_;
  std::function<void(const std::string&, uint32_t, uint32_t)> on_size_;
  uint32_t reported_w_ = 0, reported_h_ = 0;
  uint64_t max_bitrate_ = kDefaultMaxBitrate;
  std::optional<uint32_t> target_;
  // The atomics are read and written without mu_, from the pushing thread and GStreamer's threads.
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<int> profile_{0};
  std::atomic<bool> want_key_{false};
  std::atomic<bool> key_request_{false};
};

}  // namespace

// A zero width or height falls back to 1920 or 1080.
std::shared_ptr<EncodedVideoSource> make_encoded_video_source(uint32_t width, uint32_t height) {
  return std::make_shared<EncodedVideoSourceImpl>(width, height);
}

}  // namespace qrvl::room::transport
