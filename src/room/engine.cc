/*
 * Runs one signalling session on a strand. connect opens the websocket and reads until the join
 * response arrives. It then records ICE servers and ping times and spawns the read and ping loops,
 * which keep the engine alive through a shared pointer. handle dispatches each server message and
 * fills the PendingReply entries that publish_inner and negotiate_publisher await with timeouts.
 * Transport callbacks come back only through inbox_ and weak references. lose and close both
 * cancel the ping timer, fail every pending wait, end the websocket and close the peer
 * connections, and once closed_ or lost_reason_ is set, sending and callback work stop.
 */
#include "room/engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "room/signalling/livekit_signal.pb.h"
#include "room/signalling/scrub.h"
#include "room/signalling/url.h"
#include "room/signalling/websocket.h"

namespace qrvl::room {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Errors come back in a tuple instead of being thrown, so a timer cancelled by set() or by a
// shutdown resumes the coroutine normally with operation_aborted.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// kUnknown, and any value not listed, falls through to UNKNOWN.
livekit::TrackSource to_proto(TrackSource s) {
  switch (s) {
    case TrackSource::kCamera: return livekit::CAMERA;
    case TrackSource::kMicrophone: return livekit::MICROPHONE;
    case TrackSource::kScreenShare: return livekit::SCREEN_SHARE;
    case TrackSource::kScreenShareAudio: return livekit::SCREEN_SHARE_AUDIO;
    case TrackSource::kUnknown: break;
  }
  return livekit::UNKNOWN;
}

// The address held by whichever pointer the variant contains serves as the source's identity, so
// publishing the same source object twice can be detected.
const void* source_identity(const TrackSourceRef& ref) {
  return std::visit([](const auto& p) -> const void* { return p.get(); }, ref);
}

bool source_is_null(const TrackSourceRef& ref) { return source_identity(ref) == nullptr; }

// Wall-clock milliseconds. Pings carry this value and the pong echoes it back, which gives the
// round trip.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only trailing newlines, carriage returns and spaces are stripped. Leading whitespace is kept.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// An enum value's name, or its number when this client does not know the value.
std::string enum_text(const std::string& name, int value) { return name.empty() ? std::to_string(value) : name; }

std::string disconnect_reason(const livekit::LeaveRequest& leave) {
  return enum_text(livekit::DisconnectReason_Name(leave.reason()), leave.reason());
}

}  // namespace

// Worked examples: an interval of 0 gives nullopt. An interval of 5 with no timeout gives timeout
// 15, clamped to [6, 10800], so it stays 15. An interval of 10 with timeout 5 is raised to 11. An
// interval of 7200 is capped at 3600, and the default timeout becomes 10800.
std::optional<PingTimes> ping_times(int64_t interval_s, int64_t timeout_s) {
  constexpr int64_t kMaxInterval = 3600, kMaxTimeout = 3 * kMaxInterval;
  if (interval_s <= 0) return std::nullopt;
  const int64_t interval = std::min(interval_s, kMaxInterval);
  int64_t timeout = timeout_s > 0 ? timeout_s : 3 * interval;
  // std::clamp needs lo <= hi. This holds because interval is at most 3600, so interval + 1 is at
  // most 3601, below 10800.
  timeout = std::clamp(timeout, interval + 1, kMaxTimeout);
  return PingTimes{std::chrono::seconds(interval), std::chrono::seconds(timeout)};
}

// The inbox shares the strand so transport threads can post onto it. The ping timer is bound to
// the same strand.
Engine::Engine(asio::any_io_executor executor, EngineTimeouts timeouts)
    : strand_(asio::make_strand(std::move(executor))), inbox_(std::make_shared<StrandInbox>(strand_)),
      timeouts_(timeouts), ping_timer_(strand_) {}

Engine::~Engine() {
  // The inbox is closed first, so a callback arriving from another thread during or after teardown
  // is dropped instead of posted to a strand whose engine is gone.
  inbox_->close();
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
}

// Removes every token and ICE credential collected so far from the error text.
Error Engine::scrub(const Error& e) const { return signalling::scrub_error(e, secrets_); }

std::string Engine::not_connected_text() const {
  return "engine: not connected to the room (" + lost_reason_.value_or("not joined") + ")";
}

template <class T>
asio::awaitable<Result<T>> Engine::wait(std::shared_ptr<PendingReply<T>> pending, std::chrono::milliseconds timeout,
                                        std::string timeout_text) {
  // If the reply already arrived, the timer is never armed. Otherwise the timer, created at
  // time_point::max, is given the real deadline, and set() cancels it to wake this wait early.
  if (!pending->value) {
    pending->timer.expires_after(timeout);
    co_await pending->timer.async_wait(kTuple);
  }
  // The outcome depends only on whether a value was set, not on the timer's error code. A reply
  // set just as the timer fires still counts.
  if (!pending->value) co_return Error(std::move(timeout_text));
  co_return std::move(*pending->value);
}

// ---- connect -------------------------------------------------------------------------------

asio::awaitable<Status> Engine::connect(std::string url, std::string token) {
  // The token is recorded as a secret before any step, so even the first failure is scrubbed.
  secrets_.push_back(token);
  token_ = token;
  Status st = co_await connect_inner(std::move(url), std::move(token));
  if (!st) {
    // Later calls then report "the join failed" through not_connected_text. Any websocket already
    // opened is aborted.
    lost_reason_ = "the join failed";
    if (ws_) ws_->abort();
    co_return scrub(st.error());
  }
  co_return Status();
}

asio::awaitable<Status> Engine::connect_inner(std::string url, std::string token) {
  auto server = signalling::parse_server_url(url);
  if (!server) co_return Error("engine: " + server.error().message());
  if (auto st = signalling::check_access_token(token); !st) co_return Error("engine: " + st.error().message());

  auto opened = co_await signalling::open_websocket(strand_, *server, signalling::join_target(*server, "rtc"), token,
                                                    timeouts_.connect);
  if (auto* failure = std::get_if<signalling::OpenFailure>(&opened)) {
    // A nonzero upgrade_status means the server answered the upgrade with an HTTP status, so it is
    // worth asking the validate endpoint.
    if (failure->upgrade_status != 0) {
      // The upgrade says only "refused"; the validate endpoint says why.
      auto reply = co_await signalling::http_get(strand_, *server, signalling::join_target(*server, "rtc/validate"),
                                                 token, timeouts_.connect);
      // The validate body is used only when that request succeeds with a non-200 status. Otherwise
      // the error falls back to the upgrade status.
      if (reply && reply->status != 200) {
        // Secrets out before the cut: a token cut in two is no longer found whole.
        std::string body = signalling::scrub_secrets(trim(reply->body), secrets_);
        if (body.empty()) body = "(no reason given)";
        if (body.size() > 1000) {
          size_t cut = 1000;
          while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 only
          body = body.substr(0, cut) + "…";
        }
        co_return Error("request error: " + std::to_string(reply->status) + " - " + body);
      }
      co_return Error("request error: " + std::to_string(failure->upgrade_status) + " - " +
                      failure->error.message());
    }
    co_return Error("engine: " + failure->error.message());
  }
  // The socket is stored now so that connect can abort it if the join fails.
  ws_ = std::get<std::shared_ptr<signalling::WebSocket>>(std::move(opened));

  // The first message is the join (or a leave when the server refuses us).
  auto guard = std::make_shared<asio::steady_timer>(strand_);
  guard->expires_after(timeouts_.connect);
  auto timed_out = std::make_shared<bool>(false);
  asio::co_spawn(
      strand_,
      [guard, timed_out, ws = ws_]() -> asio::awaitable<void> {
        auto [ec] = co_await guard->async_wait(kTuple);
        // Only a real expiry aborts the socket. The cancel() calls below end the wait with
        // operation_aborted.
        if (!ec) {
          *timed_out = true;
          ws->abort();
        }
      },
      asio::detached);
  std::optional<livekit::JoinResponse> join;
  while (!join) {
    auto message = co_await ws_->read();
    if (!message) {
      guard->cancel();
      if (*timed_out) co_return Error("engine: the server sent no join response in time");
      co_return Error("engine: " + message.error().message());
    }
    livekit::SignalResponse response;
    if (!response.ParseFromString(*message)) continue;  // a text frame or garbage: not ours
    if (response.has_join()) {
      join = response.join();
    } else if (response.has_leave()) {
      guard->cancel();
      co_return Error("room failure: the server refused the join (" + disconnect_reason(response.leave()) +
                      ")");
    } else if (response.has_refresh_token()) {
      // A refresh that arrives before the join is also recorded as a secret.
      secrets_.push_back(response.refresh_token());
      token_ = response.refresh_token();
    }
  }
  guard->cancel();

  for (const auto& s : join->ice_servers()) {
    transport::IceServer ice;
    ice.urls.assign(s.urls().begin(), s.urls().end());
    ice.username = s.username();
    ice.credential = s.credential();
    // Credentials can appear in later errors, so they join the secrets.
    if (!ice.credential.empty()) secrets_.push_back(ice.credential);
    ice_servers_.push_back(std::move(ice));
  }
  ping_ = ping_times(join->ping_interval(), join->ping_timeout());
  // Pong timing is measured from the join, so the first timeout check has a baseline.
  last_pong_ = std::chrono::steady_clock::now();
  connected_ = true;

  // Each loop holds the engine alive until it exits.
  auto self = shared_from_this();
  asio::co_spawn(strand_, read_loop(self), asio::detached);
  if (ping_) asio::co_spawn(strand_, ping_loop(self), asio::detached);
  co_return Status();
}

// ---- the reader and the keep-alive ------------------------------------------------------------

asio::awaitable<void> Engine::read_loop([[maybe_unused]] std::shared_ptr<Engine> self) {
  // The flags are checked again after every read because close or lose can happen while the read
  // is suspended. The message that arrives then is discarded.
  while (!closed_ && !lost_reason_) {
    auto message = co_await ws_->read();
    if (closed_ || lost_reason_) break;
    if (!message) {
      lose("signalling connection lost: " + message.error().message());
      break;
    }
    livekit::SignalResponse response;
    // Frames that do not parse are skipped.
    if (!response.ParseFromString(*message)) continue;
    handle(response);
  }
}

asio::awaitable<void> Engine::ping_loop([[maybe_unused]] std::shared_ptr<Engine> self) {
  // With interval 5 s, timeout 15 s and no pong, the check first fails on the round after 15 s
  // have passed, at about 20 s. lose or close cancels ping_timer_, and the loop condition then
  // ends it.
  const auto [interval, timeout] = *ping_;
  while (!closed_ && !lost_reason_) {
    if (std::chrono::steady_clock::now() - last_pong_ > timeout) {
      lose("the server stopped answering pings");
      break;
    }
    livekit::SignalRequest request;
    request.mutable_ping_req()->set_timestamp(now_ms());
    request.mutable_ping_req()->set_rtt(rtt_ms_);
    send(request);
    ping_timer_.expires_after(interval);
    co_await ping_timer_.async_wait(kTuple);
  }
}

void Engine::send(const livekit::SignalRequest& request) {
  // Requests are dropped silently when there is no socket or the session is lost. Callers get no
  // error.
  if (!ws_ || lost_reason_) return;
  ws_->send(request.SerializeAsString());
}

void Engine::handle(const livekit::SignalResponse& response) {
  using R = livekit::SignalResponse;
  switch (response.message_case()) {
    case R::kAnswer:
      // Servers before offer ids answer with id 0.
      if (answer_wait_ && (response.answer().id() == answer_wait_id_ || response.answer().id() == 0)) {
        // set() ignores any answer after the first.
        answer_wait_->set(response.answer().sdp());
      }
      break;
    case R::kOffer:
      handle_subscriber_offer(response.offer().sdp(), response.offer().id());
      break;
    case R::kTrickle: {
      const auto& t = response.trickle();
      // Subscriber candidates that arrive before the subscriber exists are buffered for
      // handle_subscriber_offer. Publisher candidates with no publisher are dropped.
      if (t.target() == livekit::SUBSCRIBER) {
        if (subscriber_) {
          ignore_result(subscriber_->add_remote_candidate(t.candidateinit()));
        } else {
          early_remote_subscriber_candidates_.push_back(t.candidateinit());
        }
      } else if (publisher_) {
        ignore_result(publisher_->add_remote_candidate(t.candidateinit()));
      }
      break;
    }
    case R::kTrackPublished: {
      // The reply is matched to the waiting publish by the cid sent in add_track.
      auto it = track_waits_.find(response.track_published().cid());
      if (it != track_waits_.end()) it->second->set(response.track_published().track().sid());
      break;
    }
    case R::kRequestResponse: {
      const auto& rr = response.request_response();
      if (rr.reason() == livekit::RequestResponse::OK) break;
      const std::string reason = enum_text(livekit::RequestResponse_Reason_Name(rr.reason()), rr.reason());
      Error refusal("request error: " + reason + " - " +
                    (rr.message().empty() ? std::string("the server refused the request") : rr.message()));
      // A refusal naming add_track resolves only that cid's wait. Trickle and video-size refusals
      // are ignored.
      if (rr.has_add_track()) {
        auto it = track_waits_.find(rr.add_track().cid());
        if (it != track_waits_.end()) it->second->set(refusal);
      } else if (!rr.has_trickle() && !rr.has_update_video_track()) {
        // A refusal naming no request: it can only be about a track being added.
        for (auto& [cid, wait] : track_waits_) wait->set(refusal);
      }
      break;
    }
    case R::kLeave:
      lose("the server ended the session (" + disconnect_reason(response.leave()) + ")");
      break;
    case R::kRefreshToken:
      secrets_.push_back(response.refresh_token());
      token_ = response.refresh_token();
      break;
    case R::kPongResp: {
      last_pong_ = std::chrono::steady_clock::now();
      const int64_t sent = response.pong_resp().last_ping_timestamp();
      // A timestamp of 0 means the server echoed none. The result is floored at 0 in case the wall
      // clock stepped back.
      if (sent > 0) rtt_ms_ = std::max<int64_t>(0, now_ms() - sent);
      break;
    }
    case R::kPong:
      // This pong carries no timestamp, so it only refreshes the liveness clock.
      last_pong_ = std::chrono::steady_clock::now();
      break;
    default:
      break;  // room events: drained, none acted on
  }
}

// ---- trickle ----------------------------------------------------------------------------------

void Engine::send_trickle(const std::string& candidate, bool subscriber) {
  // target tells the server which of its two connections the candidate belongs to.
  livekit::SignalRequest request;
  auto* t = request.mutable_trickle();
  t->set_candidateinit(candidate);
  t->set_target(subscriber ? livekit::SUBSCRIBER : livekit::PUBLISHER);
  send(request);
}

void Engine::on_local_candidate(bool subscriber, std::string candidate) {
  if (closed_ || lost_reason_) return;
  // Candidates gathered before this side's description is sent are held and flushed right after
  // it, so the server always gets the description first.
  if (subscriber) {
    if (subscriber_answer_sent_) {
      send_trickle(candidate, true);
    } else {
      held_subscriber_candidates_.push_back(std::move(candidate));
    }
  } else {
    if (publisher_offer_sent_) {
      send_trickle(candidate, false);
    } else {
      held_publisher_candidates_.push_back(std::move(candidate));
    }
  }
}

void Engine::on_video_size(const std::string& cid, uint32_t width, uint32_t height) {
  if (closed_ || lost_reason_) return;
  // Every publication with this cid gets an update that carries its server sid.
  for (const auto& p : publications_) {
    if (p->cid() != cid) continue;
    livekit::SignalRequest request;
    auto* u = request.mutable_update_video_track();
    u->set_track_sid(p->sid());
    u->set_width(width);
    u->set_height(height);
    send(request);
  }
}

// ---- the subscriber PeerConnection --------------------------------------------------------------

void Engine::handle_subscriber_offer(std::string sdp, uint32_t id) {
  // The subscriber is created on the first offer only. Its callbacks reach the engine through the
  // inbox and a weak reference, so a callback after the engine is gone does nothing.
  if (!subscriber_) {
    std::weak_ptr<Engine> weak = weak_from_this();
    transport::PeerCallbacks callbacks;
    callbacks.on_local_candidate = [weak, inbox = inbox_](const std::string& candidate) {
      inbox->post([weak, candidate] {
        if (auto e = weak.lock()) e->on_local_candidate(true, candidate);
      });
    };
    callbacks.on_state = [](transport::PeerState, const std::string&) {};
    callbacks.on_video_size = [](const std::string&, uint32_t, uint32_t) {};
    auto pc = transport::make_peer_connection({transport::PeerRole::kSubscriber, ice_servers_}, std::move(callbacks));
    if (!pc) return;  // the server removes a participant whose primary connection never comes up
    subscriber_ = std::move(pc).value();
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  // The answer is sent from the strand. It is skipped if the engine is gone, closed or lost, or if
  // answering failed. The answer echoes the offer id, and sending it releases the held local
  // candidates.
  subscriber_->answer_remote_offer(std::move(sdp), [weak, inbox = inbox_, id](Result<std::string> answer) {
    inbox->post([weak, id, answer = std::move(answer)] {
      auto e = weak.lock();
      if (!e || e->closed_ || e->lost_reason_ || !answer) return;
      livekit::SignalRequest request;
      request.mutable_answer()->set_type("answer");
      request.mutable_answer()->set_sdp(answer.value());
      request.mutable_answer()->set_id(id);
      e->send(request);
      e->subscriber_answer_sent_ = true;
      for (auto& c : e->held_subscriber_candidates_) e->send_trickle(c, true);
      e->held_subscriber_candidates_.clear();
    });
  });
  // Buffered remote candidates are added only after the offer has been handed to the subscriber.
  for (auto& c : early_remote_subscriber_candidates_) ignore_result(subscriber_->add_remote_candidate(c));
  early_remote_subscriber_candidates_.clear();
}

// ---- publishing -------------------------------------------------------------------------------

Status Engine::make_publisher() {
  // The publisher is created lazily, once. After a failure publisher_ stays null, so the next
  // publish tries again.
  if (publisher_) return Status();
  std::weak_ptr<Engine> weak = weak_from_this();
  transport::PeerCallbacks callbacks;
  callbacks.on_local_candidate = [weak, inbox = inbox_](const std::string& candidate) {
    inbox->post([weak, candidate] {
      if (auto e = weak.lock()) e->on_local_candidate(false, candidate);
    });
  };
  callbacks.on_state = [](transport::PeerState, const std::string&) {};
  // Video size changes are forwarded so the server can be told the new dimensions of the matching
  // track.
  callbacks.on_video_size = [weak, inbox = inbox_](const std::string& cid, uint32_t w, uint32_t h) {
    inbox->post([weak, cid, w, h] {
      if (auto e = weak.lock()) e->on_video_size(cid, w, h);
    });
  };
  auto pc = transport::make_peer_connection({transport::PeerRole::kPublisher, ice_servers_}, std::move(callbacks));
  if (!pc) return Error("rtc: " + pc.error().message());
  publisher_ = std::move(pc).value();
  return Status();
}

asio::awaitable<Engine::PublishResult> Engine::publish(LocalTrack track, TrackPublishOptions options) {
  // One publication at a time: the second waits for the first to finish.
  asio::steady_timer poll(strand_);
  // Publications are serialised by polling the flag every 10 ms on the strand. Errors are scrubbed
  // of secrets on the way out.
  while (publishing_) {
    poll.expires_after(10ms);
    co_await poll.async_wait(kTuple);
  }
  publishing_ = true;
  PublishResult result = co_await publish_inner(std::move(track), std::move(options));
  publishing_ = false;
  if (!result->ok()) co_return PublishResult(scrub(result->error()));
  co_return result;
}

asio::awaitable<Engine::PublishResult> Engine::publish_inner(LocalTrack track, TrackPublishOptions options) {
  if (closed_) co_return PublishResult(Error("already closed"));
  if (!connected_ || lost_reason_) co_return PublishResult(Error(not_connected_text()));
  if (source_is_null(track.source)) co_return PublishResult(Error("engine: the track has no source"));

  const void* identity = source_identity(track.source);
  for (const auto& p : publications_) {
    // Two duplicate checks apply: a publication with the same known source kind, and a source
    // object already added. kUnknown never counts as a duplicate kind.
    if ((options.source != TrackSource::kUnknown && p->source() == options.source)) {
      co_return PublishResult(Error("this track or a track of the same source is already published"));
    }
  }
  for (const void* s : published_sources_) {
    if (s == identity) co_return PublishResult(Error("this track or a track of the same source is already published"));
  }

  if (Status st = make_publisher(); !st) co_return PublishResult(st.error());
  auto info = publisher_->add_track(track.source, options);
  if (!info) co_return PublishResult(Error("rtc: " + info.error().message()));
  // The source is recorded once the transport accepts the track, before the server confirms it.
  published_sources_.push_back(identity);

  livekit::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(info->cid);
  add->set_name(track.name);
  add->set_source(to_proto(options.source));
  add->set_stream(options.stream);
  if (info->is_audio) {
    add->set_type(livekit::AUDIO);
    add->set_disable_red(true);  // we offer plain opus
    if (info->stereo) add->add_audio_features(livekit::TF_STEREO);
  } else {
    add->set_type(livekit::VIDEO);
    add->set_width(info->width);
    add->set_height(info->height);
    for (const auto& l : info->layers) {
      auto* layer = add->add_layers();
      layer->set_quality(static_cast<livekit::VideoQuality>(l.quality));
      layer->set_width(l.width);
      layer->set_height(l.height);
      layer->set_bitrate(l.bitrate);
      layer->set_rid(l.rid);
    }
    auto* codec = add->add_simulcast_codecs();
    const std::string mime = info->mime_type;
    // The codec name is the lowercased part after the slash, so "video/VP8" becomes "vp8". A value
    // without a slash is used whole.
    const auto slash = mime.find('/');
    std::string name = slash == std::string::npos ? mime : mime.substr(slash + 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    codec->set_codec(name);
    codec->set_cid(info->cid);
  }

  auto published = std::make_shared<PendingReply<std::string>>(strand_);
  // The wait is registered before sending, so the confirmation always finds it. It is erased after
  // the wait, whatever the outcome.
  track_waits_[info->cid] = published;
  send(request);
  auto sid = co_await wait(published, timeouts_.reply, "engine: the server did not confirm the track in time");
  track_waits_.erase(info->cid);
  // A close during the wait wins over any sid that arrived.
  if (closed_) co_return PublishResult(Error("already closed"));
  if (!sid) co_return PublishResult(sid.error());

  auto publication = std::make_shared<Publication>(sid.value(), info->cid, options.source, options.publish_tag);
  publications_.push_back(publication);

  if (Status st = co_await negotiate_publisher(); !st) co_return PublishResult(st.error());
  co_return PublishResult(std::shared_ptr<TrackPublication>(publication));
}

// Negotiation runs three waits in turn: the local offer, the server's answer and the applied
// answer. Each callback holds only a weak reference to its PendingReply, so a callback that
// arrives after its wait timed out and was freed does nothing.
asio::awaitable<Status> Engine::negotiate_publisher() {
  auto offer = std::make_shared<PendingReply<std::string>>(strand_);
  publisher_->create_offer([weak = std::weak_ptr(offer), inbox = inbox_](Result<std::string> sdp) {
    inbox->post([weak, sdp = std::move(sdp)]() mutable {
      if (auto offer = weak.lock()) offer->set(std::move(sdp));
    });
  });
  auto sdp = co_await wait(offer, timeouts_.reply, "rtc: creating the offer timed out");
  // The "rtc: " prefix is added only when it is missing. The timeout text keeps its prefix, and a
  // transport error "x" becomes "rtc: x".
  if (!sdp) co_return Error(sdp.error().message().starts_with("rtc: ") ? sdp.error().message()
                                                                      : "rtc: " + sdp.error().message());
  if (closed_) co_return Error("already closed");
  if (lost_reason_) co_return Error(not_connected_text());

  livekit::SignalRequest request;
  // Offer ids increase with each negotiation. handle accepts an answer carrying this id, or 0.
  answer_wait_id_ = ++offer_id_;
  answer_wait_ = std::make_shared<PendingReply<std::string>>(strand_);
  auto answer_wait = answer_wait_;
  request.mutable_offer()->set_type("offer");
  request.mutable_offer()->set_sdp(sdp.value());
  request.mutable_offer()->set_id(answer_wait_id_);
  send(request);
  // From now on, publisher candidates go out directly, and any held ones follow the offer.
  publisher_offer_sent_ = true;
  for (auto& c : held_publisher_candidates_) send_trickle(c, false);
  held_publisher_candidates_.clear();

  auto answer = co_await wait(answer_wait, timeouts_.reply, "engine: the server did not answer the offer in time");
  // The answer wait is cleared only if it is still this negotiation's, because a later offer may
  // have replaced it.
  if (answer_wait_ == answer_wait) answer_wait_.reset();
  if (!answer) co_return answer.error();
  if (closed_) co_return Error("already closed");

  auto applied = std::make_shared<PendingReply<std::monostate>>(strand_);
  publisher_->set_remote_answer(answer.value(), [weak = std::weak_ptr(applied), inbox = inbox_](Status st) {
    inbox->post([weak, st = std::move(st)]() mutable {
      auto applied = weak.lock();
      if (!applied) return;
      if (st) {
        applied->set(std::monostate{});
      } else {
        applied->set(std::move(st).error());
      }
    });
  });
  auto done = co_await wait(applied, timeouts_.reply, "rtc: applying the answer timed out");
  if (!done) {
    co_return Error(done.error().message().starts_with("rtc: ") ? done.error().message()
                                                                : "rtc: " + done.error().message());
  }
  co_return Status();
}

// ---- the end ----------------------------------------------------------------------------------

void Engine::fail_pending(const std::string& reason) {
  // Every waiter wakes at once, because set() cancels each timer. Replies that were already
  // fulfilled keep their value.
  for (auto& [cid, wait] : track_waits_) wait->set(Error(reason));
  if (answer_wait_) answer_wait_->set(Error(reason));
}

void Engine::shut_down_media() {
  // Never runs inside a transport callback: those only post onto the strand.
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
}

void Engine::lose(std::string reason) {
  // Only the first cause is kept. Setting lost_reason_ first stops send and the callbacks. The
  // pending waits fail with the reason, and aborting the socket wakes the read loop.
  if (closed_ || lost_reason_) return;
  lost_reason_ = std::move(reason);
  ping_timer_.cancel();
  fail_pending(not_connected_text());
  if (ws_) ws_->abort();
  shut_down_media();
}

asio::awaitable<Status> Engine::close() {
  // A second call returns an error. The leave request is sent only on a healthy session; otherwise
  // the socket is aborted.
  if (closed_) co_return Error("already closed");
  closed_ = true;
  ping_timer_.cancel();
  fail_pending("already closed");
  if (ws_ && connected_ && !lost_reason_) {
    livekit::SignalRequest request;
    request.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
    request.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
    ws_->send(request.SerializeAsString());
    // The socket close waits at most timeouts_.close.
    co_await ws_->close(timeouts_.close);
  } else if (ws_) {
    ws_->abort();
  }
  shut_down_media();
  co_return Status();
}

void Engine::close_detached() {
  asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        // closed_ is checked again on the strand, because close may have run between the spawn and
        // this point. self keeps the engine alive until close finishes.
        if (!self->closed_) ignore_result(co_await self->close());
      },
      asio::detached);
}

}  // namespace qrvl::room
