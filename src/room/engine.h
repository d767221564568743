#pragma once
// One signalling session with a LiveKit server and the PeerConnections it drives. Everything here
// runs on one strand of the client's executor; transport callbacks are posted onto it. The public
// coroutines must be awaited on that strand (the Room wrapper does the hop).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "room/room.h"
#include "room/transport/peer_connection.h"

namespace livekit {
class SignalResponse;
class SignalRequest;
}  // namespace livekit

namespace qrvl::room {

namespace signalling {
class WebSocket;
}

// A wait for one answer of the server, fulfilled from the reader loop or failed by a shutdown.
template <class T>
struct PendingReply {
  explicit PendingReply(const boost::asio::any_io_executor& ex) : timer(ex) {
    timer.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void set(Result<T> v) {
    if (value) return;
    value.emplace(std::move(v));
    timer.cancel();
  }
  std::optional<Result<T>> value;
  boost::asio::steady_timer timer;
};

class Publication final : public TrackPublication {
 public:
  Publication(std::string sid, std::string cid, TrackSource source, uint8_t publish_tag)
      : sid_(std::move(sid)), cid_(std::move(cid)), source_(source), publish_tag_(publish_tag) {}
  std::string sid() const override { return sid_; }
  const std::string& cid() const { return cid_; }
  TrackSource source() const { return source_; }
  uint8_t publish_tag() const { return publish_tag_; }

 private:
  std::string sid_, cid_;
  TrackSource source_;
  uint8_t publish_tag_;
};

// The keep-alive the join response asks for, bounded: a ping every 1 s to 1 h, and a time-out that
// leaves at least a second past one interval for the pong (3 intervals when the server names none),
// at most 3 h. Empty when the server wants no pings (an interval of 0 or less).
struct PingTimes {
  std::chrono::seconds interval;
  std::chrono::seconds timeout;
};
std::optional<PingTimes> ping_times(int64_t interval_s, int64_t timeout_s);

struct EngineTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds reply{10'000};   // track_published, the answer, the offer
  std::chrono::milliseconds close{2'000};
};

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// How transport callbacks hand work to the engine's strand. A peer's core, and with it the callbacks
// and the `done` of a call still pending, may outlive the engine and its executor on a GStreamer or
// the media thread; so they hold this box and weak references, never the strand or an asio object.
// The engine empties the box when it goes, and a late callback's work is dropped.
class StrandInbox {
 public:
  explicit StrandInbox(Strand strand) : strand_(std::move(strand)) {}
  template <class F>
  void post(F&& work) {
    std::lock_guard lock(mu_);
    if (strand_) boost::asio::post(*strand_, std::forward<F>(work));
  }
  void close() {
    std::lock_guard lock(mu_);
    strand_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<Strand> strand_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:

  explicit Engine(boost::asio::any_io_executor executor, EngineTimeouts timeouts = {});
  ~Engine();

  const Strand& strand() const { return strand_; }

  // All three give errors already scrubbed of the token.
  boost::asio::awaitable<Status> connect(std::string url, std::string token);
  boost::asio::awaitable<std::optional<Result<std::shared_ptr<TrackPublication>>>> publish(
      LocalTrack track, TrackPublishOptions options);
  boost::asio::awaitable<Status> close();

  // Leaves without waiting (the Room was dropped without close()).
  void close_detached();

 private:
  using PublishResult = std::optional<Result<std::shared_ptr<TrackPublication>>>;

  boost::asio::awaitable<Status> connect_inner(std::string url, std::string token);
  boost::asio::awaitable<PublishResult> publish_inner(LocalTrack track, TrackPublishOptions options);
  boost::asio::awaitable<Status> negotiate_publisher();
  boost::asio::awaitable<void> read_loop(std::shared_ptr<Engine> self);
  boost::asio::awaitable<void> ping_loop(std::shared_ptr<Engine> self);
  void handle(const livekit::SignalResponse& response);
  void handle_subscriber_offer(std::string sdp, uint32_t id);
  void send(const livekit::SignalRequest& request);
  void send_trickle(const std::string& candidate, bool subscriber);
  void on_local_candidate(bool subscriber, std::string candidate);
  void on_video_size(const std::string& cid, uint32_t width, uint32_t height);
  // The server or the network ended the session: the room is gone, the run goes on without it.
  void lose(std::string reason);
  void shut_down_media();
  void fail_pending(const std::string& reason);
  Status make_publisher();
  Error scrub(const Error& e) const;
  std::string not_connected_text() const;

  template <class T>
  boost::asio::awaitable<Result<T>> wait(std::shared_ptr<PendingReply<T>> pending, std::chrono::milliseconds timeout,
                                         std::string timeout_text);

  Strand strand_;
  std::shared_ptr<StrandInbox> inbox_;
  EngineTimeouts timeouts_;
  std::vector<std::string> secrets_;  // the token and every refreshed one
  std::string token_;                 // the newest token (what a resumed session would present)
  std::shared_ptr<signalling::WebSocket> ws_;
  bool connected_ = false;
  bool closed_ = false;
  std::optional<std::string> lost_reason_;

  std::vector<transport::IceServer> ice_servers_;
  std::optional<PingTimes> ping_;
  std::chrono::steady_clock::time_point last_pong_;
  int64_t rtt_ms_ = 0;
  boost::asio::steady_timer ping_timer_;

  std::unique_ptr<transport::PeerConnection> publisher_;
  std::unique_ptr<transport::PeerConnection> subscriber_;
  bool publisher_offer_sent_ = false;
  bool subscriber_answer_sent_ = false;
  std::vector<std::string> held_publisher_candidates_;   // local, until the offer is out
  std::vector<std::string> held_subscriber_candidates_;  // local, until the answer is out
  std::vector<std::string> early_remote_subscriber_candidates_;  // before the subscriber exists
  uint32_t offer_id_ = 0;
  bool publishing_ = false;  // one publication at a time

  std::map<std::string, std::shared_ptr<PendingReply<std::string>>> track_waits_;  // cid → sid
  std::shared_ptr<PendingReply<std::string>> answer_wait_;                          // publisher answer
  uint32_t answer_wait_id_ = 0;
  std::vector<std::shared_ptr<Publication>> publications_;
  std::vector<const void*> published_sources_;
};

}  // namespace qrvl::room
