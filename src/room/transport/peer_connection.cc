// PeerConnection on webrtcbin. webrtcbin emits signals and resolves promises on its own threads and
// libnice's; everything that might wait is handed to the media thread instead.

#include "room/transport/peer_connection.h"

#include "room/transport/media_thread.h"
#include "room/transport/peer_core.h"

namespace qrvl::room::transport {
namespace {

using namespace peer_detail;

constexpr unsigned kCapsPollMs = 20;
constexpr unsigned kCapsWaitMs = 10'000;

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
  // deliver runs the callback under cb_mu and skips it once closed, so capturing json by reference
  // is enough: the lambda runs before this function returns.
  core.deliver([&] {
    if (core.cbs.on_local_candidate) core.cbs.on_local_candidate(json);
  });
}

// Values outside the listed states fall through to kNew.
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

// Connected to both connection-state and ice-connection-state notifications; it ignores which one
// fired and re-reads both properties on the media thread.
void on_state_notify(GObject*, GParamSpec*, gpointer data) {
  // A strong reference taken here keeps Core alive for the posted task even if the signal's own
  // reference is released before the task runs.
  CoreRef core = core_of(data).shared_from_this();
  post_to_media_thread([core] {
    if (core->is_closed()) return;
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(core->webrtc, "connection-state", &s, "ice-connection-state", &ice, nullptr);
    PeerState st = map_state(s);
    std::string detail;
    // An ICE failure wins over the DTLS-level state, e.g. connection-state kConnecting with
    // ice-connection-state failed reports kFailed with "ICE failed".
    if (ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
      st = PeerState::kFailed;
      detail = "ICE failed";
    } else if (st == PeerState::kFailed) {
      detail = "DTLS failed";
    }
    // Both calls return early through Core flags when already done, so a repeated kConnected
    // report does not add a second feedback handler or estimator.
    if (st == PeerState::kConnected) {
      connect_feedback(core);
      if (core->role == PeerRole::kPublisher) start_estimator(core);
    }
    // report_state drops a repeat of the current state (kFailed excepted) and anything after
    // kFailed or kClosed.
    core->report_state(st, detail);
  });
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  // Sink pads are not linked here; only incoming media pads need a consumer.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  Core& core = core_of(data);
  // Media we never asked for: drain it.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  // async FALSE keeps the new sink from holding up the running pipeline's state; sync FALSE
  // renders buffers as they come instead of waiting on the clock.
  g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(core.pipeline), sink);
  // The sink joins a pipeline that is already playing, so it must be raised to its parent's state
  // before data flows into it.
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
  // Only error messages matter; every other bus message is ignored.
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    const std::string text = err ? err->message : "media pipeline error";
    if (err) g_error_free(err);
    core.report_state(PeerState::kFailed, text);
  }
  // The watch stays installed until close() destroys its source.
  return G_SOURCE_CONTINUE;
}

std::string stun_uri(const std::string& url) {
  // "stun:host:port" → "stun://host:port"
  const auto q = url.find('?');
  // Drops the five-character "stun:" prefix and any query, e.g. "stun:host:3478?x" gives body
  // "host:3478".
  std::string body = url.substr(5, q == std::string::npos ? std::string::npos : q - 5);
  return "stun://" + body;
}

std::string turn_uri(const std::string& url, const IceServer& s) {
  const bool tls = url.rfind("turns:", 0) == 0;
  // Whatever follows the scheme, query included, is kept, e.g. "turn:host:3478?transport=udp"
  // gives rest "host:3478?transport=udp".
  std::string rest = url.substr(tls ? 6 : 5);
  // Escaping with no reserved characters allowed turns ':' or '@' inside the credentials into %XX,
  // so they cannot split the user, password and host.
  gchar* user = g_uri_escape_string(s.username.c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(s.credential.c_str(), nullptr, FALSE);
  std::string out = std::string(tls ? "turns://" : "turn://") + user + ":" + pass + "@" + rest;
  g_free(user);
  g_free(pass);
  return out;
}

}  // namespace

void turn_off_upnp(GstElement* webrtcbin) {
  GObject* ice = nullptr;
  // g_object_get returns a reference for object properties, hence the unrefs below.
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return;
  // GstWebRTCNice's NiceAgent; "upnp" is read when candidates are gathered.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}

namespace {

class WebrtcPeer final : public PeerConnection {
 public:
  explicit WebrtcPeer(CoreRef core) : core_(std::move(core)) {}
  // Dropping the last owner stops media just as an explicit close() does; close() returns at once
  // if already closed.
  ~WebrtcPeer() override { close(); }

  Result<LocalTrackInfo> add_track(const TrackSourceRef& ref, const TrackPublishOptions& options) override {
    if (core_->is_closed()) return Error("the connection is closed");
    if (core_->role != PeerRole::kPublisher) return Error("tracks are sent on the publisher connection only");
    AttachableSource* src = as_attachable(ref);
    if (!src) return Error("the source was not made by this client");
    {
      std::lock_guard lock(core_->mu);
      // Publishing the same source twice is refused by comparing source pointers.
      for (const auto& t : core_->tracks)
        if (t.source == src) return Error("the source is already published");
    }
    PeerLink link;
    link.pipeline = core_->pipeline;
    link.webrtcbin = core_->webrtc;
    std::weak_ptr<Core> weak = core_;
    // Hands out a random SSRC that is non-zero and unique among those given by this connection;
    // once the Core is gone the random value is returned unchecked.
    link.new_ssrc = [weak] {
      auto c = weak.lock();
      uint32_t ssrc = g_random_int();
      if (!c) return ssrc;
      std::lock_guard lock(c->mu);
      while (ssrc == 0 || c->ssrcs.count(ssrc)) ssrc = g_random_int();
      c->ssrcs.insert(ssrc);
      return ssrc;
    };
    // Weak captures keep a source from holding the Core alive after the connection is dropped.
    link.on_video_size = [weak](const std::string& cid, uint32_t w, uint32_t h) {
      auto c = weak.lock();
      if (!c) return;
      c->deliver([&] {
        if (c->cbs.on_video_size) c->cbs.on_video_size(cid, w, h);
      });
    };
    // Called without holding mu: a source may call new_ssrc under its own lock, and new_ssrc locks
    // mu.
    auto attached = src->attach(link, options);
    if (!attached) return attached.error();
    Track t;
    t.ref = ref;
    t.source = src;
    t.attached = std::move(attached).value();
    // Without a stream name the cid is used, e.g. cid "abc" gives msid "qrvl-abc".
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
    // Polls on the media thread every 20 ms until all tracks have caps; with no tracks the first
    // poll finds them ready and makes the offer at once.
    every_ms_on_media_thread(kCapsPollMs, [core, done, waited]() mutable -> bool {
      if (core->is_closed()) return false;
      // A source takes its own lock in has_caps(), and holds it while it asks us for an SSRC: never
      // call it under core->mu. The references keep the sources alive past a concurrent close().
      std::vector<std::pair<TrackSourceRef, AttachableSource*>> sources;
      {
        std::lock_guard lock(core->mu);
        for (auto& t : core->tracks) sources.emplace_back(t.ref, t.source);
      }
      bool ready = true;
      for (auto& [ref, source] : sources) ready &= source->has_caps();
      // Each unready poll adds 20 ms, so the 500th unready poll brings waited to 10000 and falls
      // through to the error below.
      if (!ready && (*waited += kCapsPollMs) < kCapsWaitMs) return true;
      if (!ready) {
        // deliver keeps done from running after close().
        core->deliver([&] { done(Error("no media reached the connection within 10 s")); });
        return false;
      }
      make_offer(core, std::move(done));
      return false;
    });
  }

  void set_remote_answer(std::string sdp, std::function<void(Status)> done) override {
    // The remote answer is set first; held candidates are flushed only after it succeeded, and
    // done is reported afterwards.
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
    make_answer(core_, std::move(sdp), std::move(done));
  }

  Status add_remote_candidate(const std::string& json) override {
    auto c = parse_candidate_init(json);
    if (!c) return Error("bad ICE candidate");
    {
      std::lock_guard lock(core_->mu);
      // The remote_set check and the append share one lock, so a candidate cannot slip in between
      // the description being set and the held list being flushed.
      if (!core_->remote_set) {
        core_->held_candidates.push_back(*c);
        return {};
      }
    }
    // Applied outside mu because applying calls into webrtcbin, and mu is never held while calling
    // GStreamer signals.
    apply_candidate(*core_, *c);
    return {};
  }

  void close() override {
    PeerCallbacks released;  // the core may linger on GStreamer's threads; what the user gave us may not
    {
      std::lock_guard lock(core_->cb_mu);
      // cb_mu is the lock deliver holds while a user callback runs, so taking it waits for a
      // callback in progress; once closed is set no further callback runs.
      if (core_->closed) return;
      core_->closed = true;
      // The callbacks are moved out and destroyed when close() returns on this thread, not
      // whenever the Core is finally freed.
      released = std::move(core_->cbs);
      core_->cbs = {};
    }
    std::vector<Track> tracks;
    {
      std::lock_guard lock(core_->mu);
      // Tracks are taken out under mu but detached after it is released, keeping the lock order in
      // which a source's own lock comes before mu.
      tracks.swap(core_->tracks);
    }
    for (auto& t : tracks) {
      t.source->detach();
      if (t.attached.sink_pad) gst_object_unref(t.attached.sink_pad);
    }
    // The pipeline is stopped before the signal handlers are disconnected; each disconnection
    // frees the CoreRef that handler held.
    gst_element_set_state(core_->pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_ice_candidate), nullptr);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_state_notify), nullptr);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_pad_added), nullptr);
    g_signal_handlers_disconnect_matched(core_->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_data_channel), nullptr);
    // Destroying the source detaches the bus watch and frees its CoreRef through release_notify;
    // the unref drops the extra reference taken when it was made.
    if (bus_source_) {
      g_source_destroy(bus_source_);
      g_source_unref(bus_source_);
      bus_source_ = nullptr;
    }
    gst_object_unref(core_->pipeline);
  }

  void set_bus_source(GSource* s) { bus_source_ = s; }

 private:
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
  // A failure here returns before any signal, watch or peer object exists.
  if (!core->pipeline || !core->webrtc) return Error("webrtcbin could not be made");
  turn_off_upnp(core->webrtc);
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(core->pipeline), clock);
  gst_object_unref(clock);
  // Max-bundle puts every media section on one transport; latency is in milliseconds.
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 50u, nullptr);
  // Sender reports pair RTP time with the capture time of the last packet. Pairing it with the send
  // time needs the pipeline's configured latency, which never reaches a session whose sources join a
  // running pipeline: every report then extrapolates from an unknown time and runs at twice the rate.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(core->webrtc), "rtpbin")) {
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
    gst_object_unref(rtpbin);
  }
  // Only the first stun: URL is used; webrtcbin takes a single stun-server. Every turn: and turns:
  // URL is added, and other schemes are skipped.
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
  // Each connection gets its own heap CoreRef, which GLib frees when that handler is disconnected.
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
  // The watch is made here but attached on the media thread, so on_bus runs there in that thread's
  // default context.
  GSource* watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(watch, G_SOURCE_FUNC(on_bus), hold(core), release_notify);
  post_to_media_thread([watch] { g_source_attach(watch, g_main_context_get_thread_default()); });
  // The extra reference lets close() destroy the watch even if it is called before the posted
  // attach has run.
  g_source_ref(watch);
  peer->set_bus_source(watch);

  // On failure the peer is dropped, and its destructor's close() releases everything set up above.
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("the media pipeline could not start");
  return std::unique_ptr<PeerConnection>(std::move(peer));
}

}  // namespace qrvl::room::transport
