/*
 * Runs the far end of a WebRTC loopback: a pipeline holding one webrtcbin that takes a publisher's
 * SDP offer, sets it, and returns an answer synchronously by waiting on each promise in turn, with
 * ICE candidates passed both ways as JSON. Each incoming source pad is linked either to a fakesink
 * or to a decode bin parsed from the constructor's string and ending in an appsink, whose callback
 * stores decoded pictures (size and centre YUV) or 48 kHz mono samples. An optional RTCP hook
 * keeps the first and latest sender report per SSRC. The streaming callbacks and the test thread
 * share those records under one mutex, and the condition variable wakes the bounded waits.
 */
#pragma once
// The receiving end of the loopback tests: a plain webrtcbin that answers our publisher's offer,
// decodes what arrives and records it.

#define GST_USE_UNSTABLE_API
#include <gst/app/app.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "room/transport/sdp_munge.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport::loopback {

// One record per decoded picture, in the order decoded; the samples stay 0 if the frame could not
// be mapped.
struct Decoded {
  int width, height;
  int y, u, v;  // centre sample
};

// A plain webrtcbin that answers, decodes VP8 and records what it saw.
class Receiver {
 public:
  // An empty decode string drains media into a fakesink; a string containing "opus" selects the
  // audio path.
  explicit Receiver(std::string decode = "rtpvp8depay ! vp8dec") : decode_(std::move(decode)) {
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    turn_off_upnp(webrtc_);  // as our own peers: no router is asked for ports
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    // The lambdas capture nothing, so unary + makes them plain function pointers for G_CALLBACK;
    // the Receiver travels as the signal's user data.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       static_cast<Receiver*>(self)->on_pad(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer self) {
                       auto* r = static_cast<Receiver*>(self);
                       // Candidates arrive on webrtcbin's thread; the lock orders this read of
                       // on_candidate with the receiver's other shared state.
                       std::lock_guard lock(r->mu_);
                       if (r->on_candidate) r->on_candidate(candidate_init_json(cand, "0", mline));
                     }),
                     this);
    // Playing from the start, so the descriptions set in answer() take effect on a running
    // webrtcbin.
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
  }
  // Stopping the pipeline first ends the streaming callbacks before sink_'s reference and the
  // pipeline are released.
  ~Receiver() {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    if (sink_) gst_object_unref(sink_);
    gst_object_unref(pipe_);
  }

  // Returns an empty string if webrtcbin produced no answer.
  std::string answer(const std::string& offer) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &msg);
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* ans = nullptr;
    // The reply belongs to the promise, so the answer is copied out before the promise is dropped
    // and freed separately below.
    gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
    gst_promise_unref(p);
    if (!ans) return {};
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", ans, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(ans->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(ans);
    return out;
  }

  // Candidates with an empty candidate string are skipped; a missing m-line index counts as 0.
  void add_candidate(const std::string& json) {
    auto c = parse_candidate_init(json);
    if (c && !c->candidate.empty())
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", c->sdp_mline_index.value_or(0), c->candidate.c_str());
  }

  // Waits (bounded) until a decoded picture satisfies `pred`.
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool(const Decoded&)>& pred) {
    // The predicate runs over every picture recorded so far, on each wake-up from on_sample; false
    // means the timeout passed first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& d : decoded_)
        if (pred(d)) return true;
      return false;
    });
  }

  size_t count(const std::function<bool(const Decoded&)>& pred) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(decoded_.begin(), decoded_.end(), pred));
  }

  // Asks the sender for a key frame the way a decoder does (an upstream force-key-unit → RTCP PLI).
  bool request_key_frame() {
    // A reference is taken under the lock so the event is sent without holding mu_; false before
    // any decode bin has been linked.
    GstElement* sink = nullptr;
    {
      std::lock_guard lock(mu_);
      if (sink_) sink = GST_ELEMENT(gst_object_ref(sink_));
    }
    if (!sink) return false;
    const bool sent = gst_element_send_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(sink);
    return sent;
  }

  // Waits (bounded) until `n` mono samples at 48 kHz have been decoded; gives the newest `n`.
  std::vector<int16_t> wait_audio(std::chrono::milliseconds timeout, size_t n) {
    // Returns nothing when fewer than n samples arrived in time; for example 960 samples is 20 ms
    // at 48 kHz.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return audio_.size() >= n; });
    if (audio_.size() < n) return {};
    return {audio_.end() - static_cast<long>(n), audio_.end()};
  }

  // The first and the latest sender report (RFC 3550 6.4.1) of one sending SSRC.
  struct SenderClock {
    uint64_t ntp0 = 0, ntp1 = 0;  // 32.32 fixed point
    uint32_t rtp0 = 0, rtp1 = 0;
    int reports = 0;
    // NTP timestamps carry 2^32 units per second, so a difference of 2^33 is 2 s.
    double seconds() const { return static_cast<double>(ntp1 - ntp0) / 4294967296.0; }
    // The uint32_t difference stays right across an RTP timestamp wrap; for example 180000 ticks
    // over 2 s gives 90000. It is 0 until two reports with different NTP times have arrived.
    double rate() const { return seconds() > 0 ? static_cast<uint32_t>(rtp1 - rtp0) / seconds() : 0; }
  };

  // From now on, records the sender reports that arrive (call once the answer is set).
  bool watch_sender_reports() {
    // With max-bundle every stream shares the internal session 0 of webrtcbin's rtpbin; false if
    // either cannot be found.
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return false;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return false;
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* b, gpointer self) {
                       static_cast<Receiver*>(self)->on_rtcp(b);
                     }),
                     this);
    // The signal connection stays on the session after this reference is dropped.
    g_object_unref(session);
    return true;
  }

  // Returns a copy taken under the lock.
  std::map<uint32_t, SenderClock> sender_clocks() {
    std::lock_guard lock(mu_);
    return clocks_;
  }

  std::function<void(const std::string&)> on_candidate;

 private:
  // Walks every packet of a compound RTCP buffer and only reads sender reports.
  void on_rtcp(GstBuffer* b) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(b, GST_MAP_READ, &rtcp)) return;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more; more = gst_rtcp_packet_move_to_next(&packet)) {
      if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR) continue;
      guint32 ssrc = 0, rtptime = 0, packets = 0, octets = 0;
      guint64 ntp = 0;
      gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime, &packets, &octets);
      std::lock_guard lock(mu_);
      SenderClock& c = clocks_[ssrc];
      // The first report of an SSRC fixes the start point; every report, the first included, moves
      // the latest one.
      if (c.reports++ == 0) c.ntp0 = ntp, c.rtp0 = rtptime;
      c.ntp1 = ntp, c.rtp1 = rtptime;
      cv_.notify_all();
    }
    gst_rtcp_buffer_unmap(&rtcp);
  }

  void on_pad(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (decode_.empty()) {  // only the RTCP matters: drain the media
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      // Not async, so the late sink does not hold up a state change; not sync, so it never waits
      // on the clock.
      g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
      gst_bin_add(GST_BIN(pipe_), sink);
      gst_element_sync_state_with_parent(sink);
      GstPad* sp = gst_element_get_static_pad(sink, "sink");
      gst_pad_link(pad, sp);
      gst_object_unref(sp);
      return;
    }
    const bool audio = decode_.find("opus") != std::string::npos;
    const std::string desc =
        decode_ + (audio ? " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=48000"
                         : " ! videoconvert ! video/x-raw,format=I420") +
        " ! appsink name=out emit-signals=true sync=false";
    // TRUE ghosts the bin's unlinked pads, which gives it the "sink" pad linked below.
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, nullptr);
    gst_bin_add(GST_BIN(pipe_), bin);
    // gst_bin_get_by_name returns a reference; it is kept in sink_ and dropped in the destructor.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "out");
    g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* s, gpointer self) -> GstFlowReturn {
                       static_cast<Receiver*>(self)->on_sample(GST_APP_SINK(s));
                       return GST_FLOW_OK;
                     }),
                     this);
    {
      std::lock_guard lock(mu_);
      sink_ = sink;  // owned
    }
    // The bin joins the pipeline's state before the pad is linked.
    gst_element_sync_state_with_parent(bin);
    GstPad* sp = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sp);
    gst_object_unref(sp);
  }

  void on_sample(GstAppSink* sink) {
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return;
    if (decode_.find("opus") != std::string::npos) {
      GstMapInfo map;
      if (gst_buffer_map(gst_sample_get_buffer(s), &map, GST_MAP_READ)) {
        std::lock_guard lock(mu_);
        const auto* p = reinterpret_cast<const int16_t*>(map.data);
        // S16LE mono: two bytes per sample.
        audio_.insert(audio_.end(), p, p + map.size / 2);
        gst_buffer_unmap(gst_sample_get_buffer(s), &map);
        cv_.notify_all();
      }
      gst_sample_unref(s);
      return;
    }
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(s));
    GstVideoFrame frame;
    Decoded d{info.width, info.height, 0, 0, 0};
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
      // I420 chroma planes are half size both ways, so for 640x480 the luma sample is row 240,
      // column 320 and the chroma ones row 120, column 160.
      const int cx = info.width / 2, cy = info.height / 2;
      d.y = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0))[cy * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) + cx];
      d.u = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1))[cy / 2 * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) + cx / 2];
      d.v = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2))[cy / 2 * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2) + cx / 2];
      gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(s);
    std::lock_guard lock(mu_);
    decoded_.push_back(d);
    cv_.notify_all();
  }

  std::string decode_;
  GstElement* pipe_;
  GstElement* webrtc_;
  GstElement* sink_ = nullptr;
  // Guards decoded_, audio_, clocks_ and sink_, which streaming threads write while the test
  // thread reads.
  std::mutex mu_;
  // Notified on every picture, audio chunk and sender report.
  std::condition_variable cv_;
  std::vector<Decoded> decoded_;
  std::vector<int16_t> audio_;
  std::map<uint32_t, SenderClock> clocks_;
};

}  // namespace qrvl::room::transport::loopback
