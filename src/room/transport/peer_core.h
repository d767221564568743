#pragma once
// The inside of a webrtcbin PeerConnection, shared by its parts: the state that the connection object
// and GStreamer's callbacks hold together, negotiation, and the link-quality feedback to the sources.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable; 1.22 is what we build on
#endif
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/tsan.h"
#include "room/transport/peer_connection.h"
#include "room/transport/rtx_repair.h"
#include "room/transport/sdp_munge.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport::peer_detail {

struct Track {
  TrackSourceRef ref;  // keeps the source alive while the connection sends it
  AttachableSource* source = nullptr;
  AttachResult attached;
  std::string stream;
};

// Shared between the connection object and GStreamer's callbacks.
struct Core : std::enable_shared_from_this<Core> {
  PeerRole role = PeerRole::kPublisher;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  std::mutex cb_mu;  // held while a user callback runs; close() takes it to fence them off
  bool closed = false;
  PeerCallbacks cbs;

  // Guards the fields below; never held while calling into GStreamer signals. Lock order: a source's
  // own mutex before `mu` (sources ask new_ssrc for an SSRC under theirs), so code holding `mu` calls
  // no source method that locks (has_caps, set_mid, request_key_frame, set_target_bitrate, detach).
  std::mutex mu;
  std::vector<Track> tracks;
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  bool remote_set = false;
  std::vector<CandidateInit> held_candidates;
  std::set<uint32_t> ssrcs;
  bool feedback_connected = false;
  bool estimator_running = false;
  std::shared_ptr<RtxBudget> rtx_budget = std::make_shared<RtxBudget>();  // set by the estimator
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

// A heap-held strong reference for C callbacks, dropped by GLib's destroy notify. GObject hands it to
// other threads behind locks TSan cannot see, hence the marks.
using CoreRef = std::shared_ptr<Core>;
inline gpointer hold(const CoreRef& c) {
  auto* ref = new CoreRef(c);
  tsan_handed_over(ref);
  return ref;
}
inline void release(gpointer p, GClosure* = nullptr) {
  tsan_taken_over(p);
  delete static_cast<CoreRef*>(p);
}
inline void release_notify(gpointer p) { release(p); }
inline Core& core_of(gpointer p) {
  tsan_taken_over(p);
  return **static_cast<CoreRef*>(p);
}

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

// Empty when the promise carries no error (a successful set-description replies with nothing).
std::string error_text(const GstStructure* reply);

// Negotiation (peer_negotiation.cc). Candidates wait until the remote description is set.
void apply_candidate(Core& core, const CandidateInit& c);
void flush_candidates(Core& core);
void set_remote(const CoreRef& core, std::string sdp, GstWebRTCSDPType type, std::function<void(Core&, Status)> then);
void make_offer(const CoreRef& core, std::function<void(Result<std::string>)> done);
void make_answer(const CoreRef& core, std::string sdp, std::function<void(Result<std::string>)> done);

// Link quality (peer_link_quality.cc): key-frame requests to the sources, and the bandwidth estimate.
void connect_feedback(const CoreRef& core);
void start_estimator(const CoreRef& core);

}  // namespace qrvl::room::transport::peer_detail
