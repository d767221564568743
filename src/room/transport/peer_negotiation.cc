// Offer/answer and trickle on webrtcbin: its promises resolve on GStreamer's threads, and every
// result reaches the caller through Core::deliver.

#include "room/transport/peer_core.h"

namespace qrvl::room::transport::peer_detail {

// Returns the message of the reply's "error" field, "unknown error" when that field is present but
// yields no GError, and an empty string when there is no reply or no such field. Callers treat an
// empty result as success.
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

void apply_candidate(Core& core, const CandidateInit& c) {
  if (c.candidate.empty()) return;  // end of candidates
  unsigned mline = 0;
  if (c.sdp_mline_index) {
    mline = *c.sdp_mline_index;
  } else if (c.sdp_mid) {
    // remote_mids is written by set_remote under the same mutex. Callers must therefore not hold
    // core.mu here, since std::mutex is not recursive.
    std::lock_guard lock(core.mu);
    // No break: if a mid appeared twice, the last matching index would win.
    for (size_t i = 0; i < core.remote_mids.size(); ++i)
      if (core.remote_mids[i] == *c.sdp_mid) mline = static_cast<unsigned>(i);
  }
  g_signal_emit_by_name(core.webrtc, "add-ice-candidate", mline, c.candidate.c_str());
}

// Marks the remote description as set and applies every candidate held until now, in arrival
// order.
void flush_candidates(Core& core) {
  std::vector<CandidateInit> held;
  {
    std::lock_guard lock(core.mu);
    core.remote_set = true;
    // The held candidates are swapped out under the lock and applied after it is released, because
    // apply_candidate locks core.mu itself.
    held.swap(core.held_candidates);
  }
  for (const auto& c : held) apply_candidate(core, c);
}

// Parses `sdp` and applies it as the remote description of `type`. `then` receives the outcome. On
// a parse failure it is called synchronously on the caller's thread; otherwise it runs on a
// GStreamer thread when the promise resolves.
void set_remote(const CoreRef& core, std::string sdp, GstWebRTCSDPType type,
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
    // The mids are recorded before webrtcbin sees the description, so candidates that name only a
    // mid can be mapped to an m-line from now on.
    core->remote_mids = sdp_mids(sdp);
  }
  // The session description takes ownership of msg, so msg is not freed separately on this path.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
  GstPromise* p = promise_then(core, [then](Core& core, GstPromise* p) {
    const std::string why = error_text(gst_promise_get_reply(p));
    // A promise whose reply has no error field counts as accepted.
    if (!why.empty()) {
      then(core, Error("the server's SDP was refused: " + why));
      return;
    }
    then(core, Status{});
  });
  g_signal_emit_by_name(core->webrtc, "set-remote-description", desc, p);
  gst_webrtc_session_description_free(desc);
}

// Two chained promises: create-offer yields the offer, then set-local-description applies it. Only
// after that does the track walk read each transceiver's m-line and mid. Every outcome reaches
// `done` through core.deliver.
void make_offer(const CoreRef& core, std::function<void(Result<std::string>)> done) {
  GstPromise* p = promise_then(core, [done](Core& core, GstPromise* p) {
    const GstStructure* reply = gst_promise_get_reply(p);
    GstWebRTCSessionDescription* offer = nullptr;
    // gst_structure_get hands back a copy of the boxed description that this code owns, freed
    // after set-local-description is emitted.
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
      // local_mids comes from the unmunged offer. The m-line lookup in the next promise is done by
      // position in this list.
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
          // G_MAXUINT stands for "no index yet". If no mid matches either, the check below
          // replaces it with the track's position. Example: two local mids, no mid and no index on
          // the second track, so ti = 1 becomes its m-line.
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
          // m-lines above 64 get no munge entry, which bounds the resize below.
          if (index > 64) continue;
          // Entries between m-lines with tracks stay default-constructed, so munge_offer leaves
          // those sections as they are.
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
      // The sources are told their mids after core.mu is released, so each source takes only its
      // own lock.
      for (auto& [src, mid] : mids) src->set_mid(mid);
      // munge[i] applies to m-section i of the offer text. That text is what the caller receives,
      // not what webrtcbin holds as its local description.
      const std::string out = munge_offer(sdp, munge);
      core.deliver([&] { done(out); });
    });
    g_signal_emit_by_name(core.webrtc, "set-local-description", offer, p2);
    gst_webrtc_session_description_free(offer);
  });
  g_signal_emit_by_name(core->webrtc, "create-offer", nullptr, p);
}

// The remote offer is applied first. Only when that succeeds does create-answer run, followed by
// set-local-description on its result.
void make_answer(const CoreRef& core, std::string sdp, std::function<void(Result<std::string>)> done) {
  set_remote(core, std::move(sdp), GST_WEBRTC_SDP_TYPE_OFFER, [done](Core& core, Status st) {
    if (!st) {
      // The set_remote failure is passed through core.deliver so it reaches `done` the same way as
      // every other outcome.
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
        // Held remote candidates are applied only once both descriptions are set, just before the
        // answer text is delivered.
        flush_candidates(core);
        core.deliver([&] { done(sdp); });
      });
      g_signal_emit_by_name(core.webrtc, "set-local-description", answer, p2);
      gst_webrtc_session_description_free(answer);
    });
    g_signal_emit_by_name(core.webrtc, "create-answer", nullptr, p);
  });
}

}  // namespace qrvl::room::transport::peer_detail
