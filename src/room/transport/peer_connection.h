#pragma once
// The media transport of the room client: one GStreamer webrtcbin per PeerConnection (ICE, DTLS-SRTP,
// RTP/RTCP, NACK/RTX, TWCC), and the sources that feed it. The signalling layer drives it; nothing here
// speaks to the server.
//
// Threads: every callback below may run on a GStreamer or libnice thread (or on the client's media
// thread "room-media"). Callbacks must return quickly and must never block, wait for a PeerConnection
// call to finish, or destroy the PeerConnection: hand the work to your own executor. PeerConnection
// methods themselves are thread-safe and never block on the network; the asynchronous ones report
// through their `done` callback (same thread rules) at most once: never after close().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "room/room.h"

namespace qrvl::room::transport {

enum class PeerRole { kPublisher, kSubscriber };

// One entry of JoinResponse.ice_servers.
struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:…"
  std::string username;
  std::string credential;
};

struct PeerConnectionConfig {
  PeerRole role = PeerRole::kPublisher;
  std::vector<IceServer> ice_servers;  // unreachable servers are tolerated
};

// webrtcbin's connection state; kFailed and kClosed are final.
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

struct PeerCallbacks {
  // A local ICE candidate as the JSON candidateInit of TrickleRequest:
  // {"candidate":"candidate:…","sdpMid":"0","sdpMLineIndex":0}. mDNS (.local) candidates are never given.
  std::function<void(const std::string& candidate_init_json)> on_local_candidate;
  // Connection state changes; `detail` says why for kFailed (e.g. "ICE failed", "DTLS failed",
  // "data channel _reliable closed").
  std::function<void(PeerState state, const std::string& detail)> on_state;
  // The picture size of a published video track changed (send update_video_track for its sid).
  std::function<void(const std::string& cid, uint32_t width, uint32_t height)> on_video_size;
};

// One VideoLayer of AddTrackRequest.
struct VideoLayerInfo {
  std::string rid;        // "q", "h", "f"; empty without simulcast
  uint32_t quality = 2;   // VideoQuality: LOW=0, MEDIUM=1, HIGH=2
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate = 0;   // bit/s
};

// What AddTrackRequest needs for a track added to a publisher PeerConnection.
struct LocalTrackInfo {
  std::string cid;  // AddTrackRequest.cid; the media-level a=msid of the offer carries it
  bool is_audio = false;
  std::string mime_type;  // "video/VP8", "video/H264", "audio/opus"
  uint32_t width = 0;     // video: the source's nominal size
  uint32_t height = 0;
  std::vector<VideoLayerInfo> layers;  // video: low → high; one HIGH layer without simulcast
  bool stereo = false;                 // audio: two channels sent
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Publisher only. `source` must come from the factories below (make_raw_video_source & co.);
  // a foreign implementation gives an error. Video options used: video_codec (the source's kind
  // decides: raw → VP8, encoded → H.264; a mismatch is an error), simulcast (raw only), video_encoding
  // (max bitrate and frame rate), degradation_preference. A source can be added only once.
  // The track starts sending once negotiated; call create_offer afterwards.
  virtual Result<LocalTrackInfo> add_track(const TrackSourceRef& source, const TrackPublishOptions& options) = 0;

  // Publisher: an offer covering every added track, set as the local description. `done` gets the
  // SDP text to send to the server (munged: media-level a=msid with the track's cid, registered H.264
  // profile-level-id, simulcast lines). Waits until every added track's pipeline has caps.
  virtual void create_offer(std::function<void(Result<std::string> sdp)> done) = 0;
  // Publisher: the server's answer to the last offer.
  virtual void set_remote_answer(std::string sdp, std::function<void(Status)> done) = 0;

  // Subscriber: answers the server's offer (its data channels are accepted); `done` gets the answer
  // SDP to send. Media sections in the offer are refused (inactive).
  virtual void answer_remote_offer(std::string sdp, std::function<void(Result<std::string> sdp)> done) = 0;

  // A candidate from TrickleRequest.candidateInit (JSON). Candidates that arrive before the remote
  // description are held back and applied after it. Bad JSON is ignored (returned as an error).
  virtual Status add_remote_candidate(const std::string& candidate_init_json) = 0;

  // Stops media and ICE; no callback runs after close() returns, and the PeerCallbacks are released
  // before it returns. Idempotent. Must not be called from inside a callback. A `done` that never ran
  // may be released later on any thread: it must hold nothing that needs its executor alive.
  virtual void close() = 0;
};

// Starts GStreamer and the client's media thread on first use.
Result<std::unique_ptr<PeerConnection>> make_peer_connection(PeerConnectionConfig config, PeerCallbacks callbacks);

// Sources made by the transport (Room::make_*_source returns these). A source accepts input before it
// is added to a track: the raw source keeps only the newest picture, the encoded source drops units,
// the audio source plays into nothing until published. Each source can be published once.
std::shared_ptr<RawVideoSource> make_raw_video_source(uint32_t width, uint32_t height, bool is_screencast);
std::shared_ptr<EncodedVideoSource> make_encoded_video_source(uint32_t width, uint32_t height);
// Error when the rate is below 100 Hz, the channel count outside 1–8 or the queue not a positive
// multiple of 10 ms. The source plays out every 10 ms on its own thread "room-audio".
Result<std::shared_ptr<RoomAudioSource>> make_audio_source(AudioSourceOptions options, uint32_t sample_rate,
                                                           uint32_t num_channels, uint32_t queue_size_ms);

}  // namespace qrvl::room::transport
