// PeerConnection on webrtcbin. webrtcbin emits signals and resolves promises on its own threads and
// libnice's; everything that might wait is handed to the media thread instead.

#include "room/transport/peer_connection.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable; 1.22 is what we build on
#endif
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <mutex>
#include <set>

#include "room/transport/bandwidth_estimator.h"
#include "room/transport/media_thread.h"
#include "room/transport/sdp_munge.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

constexpr unsigned kCapsPollMs = 20;
constexpr unsigned kCapsWaitMs = 10'000;

struct Track {
  TrackSourceRef ref;  // keeps the source alive while the connection sends it
  AttachableSource* source = nullptr;
  AttachResult attached;
  std::string stream;
};

// Empty when the promise carries no error (a successful set-description replies with nothing).
std::string error_text(const GstStructure* reply) {
  if (!reply) return {};
  GError* err = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
  }
  return {};
}

// Shared between the connection object and GStreamer's callbacks.
struct Core : std::enable_shared_from_this<Core> {
  PeerRole role = PeerRole::kPublisher;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  std::mutex cb_mu;  // held while a user callback runs; close() takes it to fence them off
  bool closed = false;
  PeerCallbacks cbs;

  std::mutex mu;  // guards the fields below (never held while calling into GStreamer signals)
  std::vector<Track> tracks;
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  bool remote_set = false;
  std::vector<CandidateInit> held_candidates;
  std::set<uint32_t> ssrcs;
  bool feedback_connected = false;
  bool estimator_running = false;
  PeerState last_state = PeerState::kNew;

  template <class F>
  void deliver(F&& f) {
    std::lock_guard lock(cb_mu);
    if (!closed) f();
  }

  bool is_closed() {
    std::lock_guard lock(cb_mu);
    return closed;
  }

  void report_state(PeerState s, const std::string& detail) {
    {
      std::lock_guard lock(mu);
      if (s == last_state && s != PeerState::kFailed) return;
      if (last_state == PeerState::kFailed || last_state == PeerState::kClosed) return;
      last_state = s;
    }
    deliver([&] {
      if (cbs.on_state) cbs.on_state(s, detail);
    });
  }
};

// A heap-held strong reference for C callbacks, dropped by GLib's destroy notify.
using CoreRef = std::shared_ptr<Core>;
gpointer hold(const CoreRef& c) { return new CoreRef(c); }
void release(gpointer p, GClosure* = nullptr) { delete static_cast<CoreRef*>(p); }
void release_notify(gpointer p) { delete static_cast<CoreRef*>(p); }
Core& core_of(gpointer p) { return **static_cast<CoreRef*>(p); }

template <class F>
GstPromise* promise_then(const CoreRef& core, F&& fn) {
  struct Ctx {
    CoreRef core;
    std::function<void(Core&, GstPromise*)> fn;
  };
  auto* ctx = new Ctx{core, std::forward<F>(fn)};
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto* c = static_cast<Ctx*>(d);
        c->fn(*c->core, p);
        gst_promise_unref(p);
      },
      ctx, [](gpointer d) { delete static_cast<Ctx*>(d); });
}

void apply_candidate(Core& core, const CandidateInit& c) {
  if (c.candidate.empty()) return;  // end of candidates
  unsigned mline = 0;
  if (c.sdp_mline_index) {
    mline = *c.sdp_mline_index;
  } else if (c.sdp_mid) {
    std::lock_guard lock(core.mu);
    for (size_t i = 0; i < core.remote_mids.size(); ++i)
      if (core.remote_mids[i] == *c.sdp_mid) mline = static_cast<unsigned>(i);
  }
  g_signal_emit_by_name(core.webrtc, "add-ice-candidate", mline, c.candidate.c_str());
}

void flush_candidates(Core& core) {
  std::vector<CandidateInit> held;
  {
    std::lock_guard lock(core.mu);
    core.remote_set = true;
    held.swap(core.held_candidates);
  }
  for (const auto& c : held) apply_candidate(core, c);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  Core& core = core_of(data);
  const std::string cand = candidate ? candidate : "";
  if (cand.find(".local ") != std::string::npos) return;  // mDNS: the server drops them
  std::string mid;
  {
    std::lock_guard lock(core.mu);
    if (mline < core.local_mids.size()) mid = core.local_mids[mline];
  }
  const std::string json = candidate_init_json(cand, mid.empty() ? std::to_string(mline) : mid, mline);
  core.deliver([&] {
    if (core.cbs.on_local_candidate) core.cbs.on_local_candidate(json);
  });
}

PeerState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::kClosed;
  }
  return PeerState::kNew;
}

void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci, gpointer data) {
  if (type != GST_RTCP_TYPE_PSFB) return;
  std::vector<uint32_t> targets;
  if (fbtype == GST_RTCP_PSFB_TYPE_PLI) {
    targets.push_back(media_ssrc);
  } else if (fbtype == GST_RTCP_PSFB_TYPE_FIR && fci) {
    // RFC 5104 4.3.1: entries of SSRC (32 bits), sequence number (8) and 24 reserved bits.
    GstMapInfo map;
    if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
      for (gsize i = 0; i + 8 <= map.size; i += 8) targets.push_back(GST_READ_UINT32_BE(map.data + i));
      gst_buffer_unmap(fci, &map);
    }
  } else {
    return;
  }
  CoreRef core = core_of(data).shared_from_this();
  post_to_media_thread([core, targets] {
    if (core->is_closed()) return;
    std::vector<AttachableSource*> sources;
    {
      std::lock_guard lock(core->mu);
      for (auto& t : core->tracks) sources.push_back(t.source);
    }
    for (uint32_t ssrc : targets)
      for (auto* s : sources)
        if (s->request_key_frame(ssrc)) break;
  });
}

void connect_feedback(const CoreRef& core) {
  {
    std::lock_guard lock(core->mu);
    if (core->feedback_connected) return;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return;
  g_signal_connect_data(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), hold(core), release,
                        GConnectFlags(0));
  g_object_unref(session);
  std::lock_guard lock(core->mu);
  core->feedback_connected = true;
}

void start_estimator(const CoreRef& core);

void on_state_notify(GObject*, GParamSpec*, gpointer data) {
  CoreRef core = core_of(data).shared_from_this();
  post_to_media_thread([core] {
    if (core->is_closed()) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(core->webrtc, "connection-state", &s, "ice-connection-state", &ice, nullptr);
    PeerState st = map_state(s);
    std::string detail;
    if (ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
      st = PeerState::kFailed;
      detail = "ICE failed";
    } else if (st == PeerState::kFailed) {
      detail = "DTLS failed";
    }
    if (st == PeerState::kConnected) {
      connect_feedback(core);
      if (core->role == PeerRole::kPublisher) start_estimator(core);
    }
    core->report_state(st, detail);
  });
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  Core& core = core_of(data);
  // Media we never asked for: drain it.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(core.pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sp = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sp);
  gst_object_unref(sp);
}

void on_data_channel(GstElement*, GObject* channel, gpointer data) {
  // The server's channels only need to open; keep them alive with the connection.
  Core& core = core_of(data);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  (void)core;
  g_free(label);
}

gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
  Core& core = core_of(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    const std::string text = err ? err->message : "media pipeline error";
    if (err) g_error_free(err);
    core.report_state(PeerState::kFailed, text);
  }
  return G_SOURCE_CONTINUE;
}

std::string stun_uri(const std::string& url) {
  // "stun:host:port" → "stun://host:port"
  const auto q = url.find('?');
  std::string body = url.substr(5, q == std::string::npos ? std::string::npos : q - 5);
  return "stun://" + body;
}

std::string turn_uri(const std::string& url, const IceServer& s) {
  const bool tls = url.rfind("turns:", 0) == 0;
  std::string rest = url.substr(tls ? 6 : 5);
  gchar* user = g_uri_escape_string(s.username.c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(s.credential.c_str(), nullptr, FALSE);
  std::string out = std::string(tls ? "turns://" : "turn://") + user + ":" + pass + "@" + rest;
  g_free(user);
  g_free(pass);
  return out;
}

// The worst receiver-report loss (RFC 3550 6.4.1 fraction lost) over the streams we send, in percent.
double receiver_report_loss_pct(GObject* session) {
  GstStructure* stats = nullptr;
  g_object_get(session, "stats", &stats, nullptr);
  if (!stats) return 0;
  double worst = 0;
  const GValue* list = gst_structure_get_value(stats, "source-stats");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // rtpsession still hands out a GValueArray
  if (list && G_VALUE_HOLDS(list, g_value_array_get_type())) {
    auto* arr = static_cast<GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; arr && i < arr->n_values; ++i) {
      const GstStructure* src = gst_value_get_structure(g_value_array_get_nth(arr, i));
      gboolean internal = FALSE, have_rb = FALSE;
      guint fraction = 0;
      gst_structure_get_boolean(src, "internal", &internal);
      gst_structure_get_boolean(src, "have-rb", &have_rb);
      if (internal && have_rb && gst_structure_get_uint(src, "rb-fractionlost", &fraction))
        worst = std::max(worst, fraction * 100.0 / 256.0);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_free(stats);
  return worst;
}

// Once a second: TWCC statistics and receiver reports → one target for all video, shared by the
// tracks in proportion to their published maximum.
void start_estimator(const CoreRef& core) {
  {
    std::lock_guard lock(core->mu);
    if (core->estimator_running) return;
    core->estimator_running = true;
  }
  auto estimator = std::make_shared<BandwidthEstimator>(0);
  auto last = std::make_shared<uint64_t>(0);
  every_ms_on_media_thread(1000, [core, estimator, last]() -> bool {
    if (core->is_closed()) return false;
    std::vector<AttachableSource*> video;
    uint64_t max = 0;
    {
      std::lock_guard lock(core->mu);
      for (auto& t : core->tracks)
        if (!t.source->is_audio() && t.source->max_bitrate() > 0) {
          video.push_back(t.source);
          max += t.source->max_bitrate();
        }
    }
    if (video.empty()) return true;
    if (estimator->target() == 0) *estimator = BandwidthEstimator(max);
    estimator->set_max(max);
    LinkReport report;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin");
    if (!rtpbin) return true;
    GstElement* session_el = nullptr;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", 0u, &session_el);
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (session_el) {
      GstStructure* twcc = nullptr;
      g_object_get(session_el, "twcc-stats", &twcc, nullptr);
      if (twcc) {
        gint64 dod = 0;
        guint sent = 0, recv = 0;
        gst_structure_get_double(twcc, "packet-loss-pct", &report.loss_pct);
        if (gst_structure_get_int64(twcc, "avg-delta-of-delta", &dod)) report.delay_gradient_ms = dod / 1e6;
        if (gst_structure_get_uint(twcc, "bitrate-sent", &sent)) report.sent_bps = sent;
        if (gst_structure_get_uint(twcc, "bitrate-recv", &recv)) report.received_bps = recv;
        gst_structure_free(twcc);
      }
      gst_object_unref(session_el);
    }
    if (session) {
      report.loss_pct = std::max(report.loss_pct, receiver_report_loss_pct(session));
      g_object_unref(session);
    }
    const uint64_t target = estimator->update(report);
    // Only changes worth telling the encoders about (2 %), and the first one.
    if (*last == 0 || target > *last * 102 / 100 || target < *last * 98 / 100 || (target == max && *last != max)) {
      *last = target;
      for (auto* v : video)
        v->set_target_bitrate(static_cast<uint32_t>(
            std::min<uint64_t>(UINT32_MAX, target * v->max_bitrate() / std::max<uint64_t>(max, 1))));
    }
    return true;
  });
}

class WebrtcPeer final : public PeerConnection {
 public:
  explicit WebrtcPeer(CoreRef core) : core_(std::move(core)) {}
  ~WebrtcPeer() override { close(); }

  Result<LocalTrackInfo> add_track(const TrackSourceRef& ref, const TrackPublishOptions& options) override {
    if (core_->is_closed()) return Error("the connection is closed");
    if (core_->role != PeerRole::kPublisher) return Error("tracks are sent on the publisher connection only");
    AttachableSource* src = as_attachable(ref);
    if (!src) return Error("the source was not made by this client");
    {
      std::lock_guard lock(core_->mu);
      for (const auto& t : core_->tracks)
        if (t.source == src) return Error("the source is already published");
    }
    PeerLink link;
    link.pipeline = core_->pipeline;
    link.webrtcbin = core_->webrtc;
    std::weak_ptr<Core> weak = core_;
    link.new_ssrc = [weak] {
      auto c = weak.lock();
      uint32_t ssrc = g_random_int();
      if (!c) return ssrc;
      std::lock_guard lock(c->mu);
      while (ssrc == 0 || c->ssrcs.count(ssrc)) ssrc = g_random_int();
      c->ssrcs.insert(ssrc);
      return ssrc;
    };
    link.on_video_size = [weak](const std::string& cid, uint32_t w, uint32_t h) {
      auto c = weak.lock();
      if (!c) return;
      c->deliver([&] {
        if (c->cbs.on_video_size) c->cbs.on_video_size(cid, w, h);
      });
    };
    auto attached = src->attach(link, options);
    if (!attached) return attached.error();
    Track t;
    t.ref = ref;
    t.source = src;
    t.attached = std::move(attached).value();
    t.stream = options.stream.empty() ? "qrvl-" + t.attached.info.cid : options.stream;
    g_object_set(t.attached.sink_pad, "msid", t.stream.c_str(), nullptr);
    LocalTrackInfo info = t.attached.info;
    std::lock_guard lock(core_->mu);
    core_->tracks.push_back(std::move(t));
    return info;
  }

  void create_offer(std::function<void(Result<std::string>)> done) override {
    if (core_->role != PeerRole::kPublisher) {
      done(Error("only the publisher connection makes offers"));
      return;
    }
    CoreRef core = core_;
    auto waited = std::make_shared<unsigned>(0);
    every_ms_on_media_thread(kCapsPollMs, [core, done, waited]() mutable -> bool {
      if (core->is_closed()) return false;
      bool ready = true;
      {
        std::lock_guard lock(core->mu);
        for (auto& t : core->tracks) ready &= t.source->has_caps();
      }
      if (!ready && (*waited += kCapsPollMs) < kCapsWaitMs) return true;
      if (!ready) {
        core->deliver([&] { done(Error("no media reached the connection within 10 s")); });
        return false;
      }
      make_offer(core, std::move(done));
      return false;
    });
  }

  void set_remote_answer(std::string sdp, std::function<void(Status)> done) override {
    set_remote(core_, std::move(sdp), GST_WEBRTC_SDP_TYPE_ANSWER, [done](Core& core, Status st) {
      if (st) flush_candidates(core);
      core.deliver([&] { done(std::move(st)); });
    });
  }

  void answer_remote_offer(std::string sdp, std::function<void(Result<std::string>)> done) override {
    if (core_->role != PeerRole::kSubscriber) {
      done(Error("only the subscriber connection answers offers"));
      return;
    }
    set_remote(core_, std::move(sdp), GST_WEBRTC_SDP_TYPE_OFFER, [done](Core& core, Status st) {
      if (!st) {
        core.deliver([&] { done(std::move(st).error()); });
        return;
      }
      CoreRef c = core.shared_from_this();
      GstPromise* p = promise_then(c, [done](Core& core, GstPromise* p) {
        const GstStructure* reply = gst_promise_get_reply(p);
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (!answer) {
          const std::string why = error_text(reply);
          core.deliver([&] { done(Error("creating the answer failed: " + why)); });
          return;
        }
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        std::string sdp = text ? text : "";
        g_free(text);
        {
          std::lock_guard lock(core.mu);
          core.local_mids = sdp_mids(sdp);
        }
        GstPromise* p2 = promise_then(core.shared_from_this(), [done, sdp](Core& core, GstPromise* p) {
          const std::string why = error_text(gst_promise_get_reply(p));
          if (!why.empty()) {
            core.deliver([&] { done(Error("setting the answer failed: " + why)); });
            return;
          }
          flush_candidates(core);
          core.deliver([&] { done(sdp); });
        });
        g_signal_emit_by_name(core.webrtc, "set-local-description", answer, p2);
        gst_webrtc_session_description_free(answer);
      });
      g_signal_emit_by_name(core.webrtc, "create-answer", nullptr, p);
    });
  }

  Status add_remote_candidate(const std::string& json) override {
    auto c = parse_candidate_init(json);
    if (!c) return Error("bad ICE candidate");
    {
      std::lock_guard lock(core_->mu);
      if (!core_->remote_set) {
        core_->held_candidates.push_back(*c);
        return {};
      }
    }
    apply_candidate(*core_, *c);
    return {};
  }

  void close() override {
    {
      std::lock_guard lock(core_->cb_mu);
      if (core_->closed) return;
      core_->closed = true;
    }
    std::vector<Track> tracks;
    {
      std::lock_guard lock(core_->mu);
      tracks.swap(core_->tracks);
    }
    for (auto& t : tracks) {
      t.source->detach();
      if (t.attached.sink_pad) gst_object_unref(t.attached.sink_pad);
    }
    gst_element_set_state(core_->pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_ice_candidate), nullptr);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_state_notify), nullptr);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_pad_added), nullptr);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_data_channel), nullptr);
    if (bus_source_) {
      g_source_destroy(bus_source_);
      g_source_unref(bus_source_);
      bus_source_ = nullptr;
    }
    gst_object_unref(core_->pipeline);
  }

  void set_bus_source(GSource* s) { bus_source_ = s; }

 private:
  static void set_remote(const CoreRef& core, std::string sdp, GstWebRTCSDPType type,
                         std::function<void(Core&, Status)> then) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      then(*core, Error("the server's SDP could not be parsed"));
      return;
    }
    {
      std::lock_guard lock(core->mu);
      core->remote_mids = sdp_mids(sdp);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    GstPromise* p = promise_then(core, [then](Core& core, GstPromise* p) {
      const std::string why = error_text(gst_promise_get_reply(p));
      if (!why.empty()) {
        then(core, Error("the server's SDP was refused: " + why));
        return;
      }
      then(core, Status{});
    });
    g_signal_emit_by_name(core->webrtc, "set-remote-description", desc, p);
    gst_webrtc_session_description_free(desc);
  }

  static void make_offer(const CoreRef& core, std::function<void(Result<std::string>)> done) {
    GstPromise* p = promise_then(core, [done](Core& core, GstPromise* p) {
      const GstStructure* reply = gst_promise_get_reply(p);
      GstWebRTCSessionDescription* offer = nullptr;
      if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
      if (!offer) {
        const std::string why = error_text(reply);
        core.deliver([&] { done(Error("creating the offer failed: " + why)); });
        return;
      }
      gchar* text = gst_sdp_message_as_text(offer->sdp);
      std::string sdp = text ? text : "";
      g_free(text);
      {
        std::lock_guard lock(core.mu);
        core.local_mids = sdp_mids(sdp);
      }
      GstPromise* p2 = promise_then(core.shared_from_this(), [done, sdp](Core& core, GstPromise* p) {
        const std::string why = error_text(gst_promise_get_reply(p));
        if (!why.empty()) {
          core.deliver([&] { done(Error("setting the offer failed: " + why)); });
          return;
        }
        std::vector<MediaMunge> munge;
        std::vector<std::pair<AttachableSource*, std::string>> mids;
        {
          std::lock_guard lock(core.mu);
          for (size_t ti = 0; ti < core.tracks.size(); ++ti) {
            auto& t = core.tracks[ti];
            GstWebRTCRTPTransceiver* trans = nullptr;
            g_object_get(t.attached.sink_pad, "transceiver", &trans, nullptr);
            if (!trans) continue;
            guint index = G_MAXUINT;
            gchar* mid = nullptr;
            g_object_get(trans, "mlineindex", &index, "mid", &mid, nullptr);
            gst_object_unref(trans);
            // The m-line: by mid in the offer, else the transceiver's index, else the order of adding.
            if (mid) {
              for (size_t i = 0; i < core.local_mids.size(); ++i)
                if (core.local_mids[i] == mid) index = static_cast<guint>(i);
            }
            if (index >= core.local_mids.size()) index = static_cast<guint>(ti);
            if (index > 64) continue;
            if (munge.size() <= index) munge.resize(index + 1);
            munge[index].msid_stream = t.stream;
            munge[index].msid_track = t.attached.info.cid;
            munge[index].rids = t.attached.rids;
            munge[index].h264_profile_level_id = t.source->h264_profile_level_id();
            // webrtcbin names the mid only once negotiation ends; the offer already carries it.
            if (mid) mids.emplace_back(t.source, mid);
            else if (index < core.local_mids.size()) mids.emplace_back(t.source, core.local_mids[index]);
            g_free(mid);
          }
        }
        for (auto& [src, mid] : mids) src->set_mid(mid);
        const std::string out = munge_offer(sdp, munge);
        core.deliver([&] { done(out); });
      });
      g_signal_emit_by_name(core.webrtc, "set-local-description", offer, p2);
      gst_webrtc_session_description_free(offer);
    });
    g_signal_emit_by_name(core->webrtc, "create-offer", nullptr, p);
  }

  CoreRef core_;
  GSource* bus_source_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<PeerConnection>> make_peer_connection(PeerConnectionConfig config, PeerCallbacks callbacks) {
  if (auto st = ensure_media_runtime(); !st) return st.error();
  auto core = std::make_shared<Core>();
  core->role = config.role;
  core->cbs = std::move(callbacks);
  core->pipeline = gst_pipeline_new(config.role == PeerRole::kPublisher ? "room-publisher" : "room-subscriber");
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) return Error("webrtcbin could not be made");
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(core->pipeline), clock);
  gst_object_unref(clock);
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 50u, nullptr);
  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.rfind("stun:", 0) == 0 && !have_stun) {
        g_object_set(core->webrtc, "stun-server", stun_uri(url).c_str(), nullptr);
        have_stun = true;
      } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(core->webrtc, "add-turn-server", turn_uri(url, server).c_str(), &ok);
      }
    }
  }
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  g_signal_connect_data(core->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), hold(core), release,
                        GConnectFlags(0));
  g_signal_connect_data(core->webrtc, "notify::connection-state", G_CALLBACK(on_state_notify), hold(core), release,
                        GConnectFlags(0));
  g_signal_connect_data(core->webrtc, "notify::ice-connection-state", G_CALLBACK(on_state_notify), hold(core),
                        release, GConnectFlags(0));
  g_signal_connect_data(core->webrtc, "pad-added", G_CALLBACK(on_pad_added), hold(core), release, GConnectFlags(0));
  g_signal_connect_data(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), hold(core), release,
                        GConnectFlags(0));

  auto peer = std::make_unique<WebrtcPeer>(core);
  GstBus* bus = gst_element_get_bus(core->pipeline);
  GSource* watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(watch, G_SOURCE_FUNC(on_bus), hold(core), release_notify);
  post_to_media_thread([watch] { g_source_attach(watch, g_main_context_get_thread_default()); });
  g_source_ref(watch);
  peer->set_bus_source(watch);

  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("the media pipeline could not start");
  return std::unique_ptr<PeerConnection>(std::move(peer));
}

}  // namespace qrvl::room::transport
