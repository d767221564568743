#pragma once
// What a PeerConnection needs from the sources it sends: each source builds its own sending elements
// inside the connection's pipeline, linked to one webrtcbin sink pad.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable; 1.22 is what we build on
#endif
#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "room/room.h"
#include "room/transport/peer_connection.h"

namespace qrvl::room::transport {

// RTP header extension ids this client uses on every sending payloader.
inline constexpr int kExtMid = 1;
inline constexpr int kExtRid = 2;
inline constexpr int kExtRepairedRid = 3;
inline constexpr int kExtTwcc = 4;
inline constexpr const char* kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kUriRid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kUriRepairedRid = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr const char* kUriTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The connection side of an attached source. Lives as long as the PeerConnection.
struct PeerLink {
  GstElement* pipeline = nullptr;  // borrowed
  GstElement* webrtcbin = nullptr;  // borrowed
  std::function<uint32_t()> new_ssrc;
  std::function<void(const std::string& cid, uint32_t w, uint32_t h)> on_video_size;
};

struct AttachResult {
  LocalTrackInfo info;
  GstPad* sink_pad = nullptr;  // webrtcbin's request pad (owned reference)
  std::vector<std::string> rids;
  std::string h264_profile_level_id;
};

class AttachableSource {
 public:
  virtual ~AttachableSource() = default;
  virtual bool is_audio() const = 0;
  // Builds the sending elements in link.pipeline and links them to a new webrtcbin sink pad.
  // Called on any thread, at most once per source.
  virtual Result<AttachResult> attach(const PeerLink& link, const TrackPublishOptions& options) = 0;
  // The transceiver got its mid (sets the mid header extension of every payloader).
  virtual void set_mid(const std::string& mid) = 0;
  // A PLI or FIR named `media_ssrc`; false when no layer of this source sends it.
  virtual bool request_key_frame(uint32_t media_ssrc) = 0;
  // The bandwidth estimate for this track in bit/s.
  virtual void set_target_bitrate(uint32_t bitrate) = 0;
  // Between estimates: the link is being overrun just now (a layer on trial gives up).
  virtual void on_link_overrun() {}
  // A report of a clean link that did not change the estimate (so set_target_bitrate was not called).
  virtual void on_clean_link() {}
  virtual uint64_t max_bitrate() const = 0;
  // The first data has reached webrtcbin's pad (its caps exist).
  virtual bool has_caps() const = 0;
  // The H.264 profile-level-id to announce; empty for other codecs.
  virtual std::string h264_profile_level_id() const { return {}; }
  // Stops sending; the elements are left in the pipeline for the pipeline to drop.
  virtual void detach() = 0;
};

AttachableSource* as_attachable(const TrackSourceRef& ref);

// Turns libnice's UPnP off in a webrtcbin that has not gathered yet. It is on by default: the agent
// searches the network for a router (SSDP multicast to 239.255.255.250:1900) and asks it to open
// inbound ports for every candidate, which a client behind a server has no use for.
void turn_off_upnp(GstElement* webrtcbin);

// The elements a source adds to a pipeline while it attaches, taken out again unless kept: an
// attach that fails part of the way leaves the pipeline as it found it.
class ElementScope {
 public:
  explicit ElementScope(GstElement* pipeline) : bin_(GST_BIN(pipeline)) {}
  ElementScope(const ElementScope&) = delete;
  ElementScope& operator=(const ElementScope&) = delete;
  // Unless kept: each element to the NULL state and out of the pipeline.
  ~ElementScope();

  // An element of `factory` added to the pipeline (borrowed: the pipeline holds it), or null
  // when GStreamer has no such factory.
  GstElement* make(const char* factory);
  // The elements made so far stay in the pipeline.
  void keep() { kept_ = true; }
  // In the order they were made.
  const std::vector<GstElement*>& elements() const { return elements_; }

 private:
  GstBin* bin_;
  std::vector<GstElement*> elements_;
  bool kept_ = false;
};

// Adds mid, stream-id (when `rid` is not empty) and TWCC (video only) extensions to a payloader.
void add_payloader_extensions(GstElement* payloader, const std::string& rid, std::vector<GstElement*>& mid_exts,
                              bool twcc = true);

// Builds the "application/x-rtp" caps announcing header extensions (and simulcast rids) for webrtcbin.
GstCaps* rtp_caps(const char* media, const char* encoding, int clock_rate, int payload,
                  const std::vector<std::string>& rids, bool twcc, const char* extra_fields);

}  // namespace qrvl::room::transport
