#pragma once
// The WebSocket over a plain or a TLS stream. Internal to the signalling layer: each kind of stream is
// opened (and the template instantiated) in a file of its own, websocket.cc and websocket_tls.cc,
// which keeps each of them quick to compile.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "room/signalling/connection.h"
#include "room/signalling/websocket.h"

namespace qrvl::room::signalling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr size_t kMaxMessage = 4 * 1024 * 1024;

// How a handshake that read no complete answer ended, after "WebSocket handshake with host:port".
std::string handshake_failure_text(const boost::system::error_code& ec);

using OpenResult = std::variant<std::shared_ptr<WebSocket>, OpenFailure>;

// The upgrade over a connected stream; TLS first for the second. Both finish by `deadline`.
asio::awaitable<OpenResult> open_plain(beast::tcp_stream stream, const ServerUrl& server, const std::string& target,
                                       const std::string& token, std::chrono::steady_clock::time_point deadline);
asio::awaitable<OpenResult> open_tls(beast::tcp_stream stream, const ServerUrl& server, const std::string& target,
                                     const std::string& token, std::chrono::steady_clock::time_point deadline);

// What is left until `deadline`, at least 1 ms.
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  const auto rest =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(rest, std::chrono::milliseconds(1));
}

template <class Stream>
class WebSocketImpl final : public WebSocket, public std::enable_shared_from_this<WebSocketImpl<Stream>> {
 public:
  template <class... Args>
  WebSocketImpl(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  asio::awaitable<Result<std::string>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        std::string text = "connection closed by the server (code " + std::to_string(reason.code);
        if (!reason.reason.empty()) text += ", " + std::string(reason.reason.c_str());
        co_return Error(text + ")");
      }
      co_return Error("connection lost: " + ec.message());
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  void send(std::string message) override {
    if (failed_ || closing_) return;
    queue_.push_back(std::move(message));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> close(std::chrono::milliseconds timeout) override {
    if (closing_) co_return;
    closing_ = true;
    auto self = this->shared_from_this();
    auto guard = std::make_shared<asio::steady_timer>(ws_.get_executor());
    guard->expires_after(timeout);
    asio::co_spawn(
        ws_.get_executor(),
        [self, guard]() -> asio::awaitable<void> {
          auto [ec] = co_await guard->async_wait(kTuple);
          if (!ec) self->abort();
        },
        asio::detached);
    // Let queued messages (the leave) go out first; one write at a time.
    asio::steady_timer poll(ws_.get_executor());
    while (writing_ && !failed_) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(kTuple);
    }
    if (!failed_ && ws_.is_open()) {
      co_await ws_.async_close(websocket::close_code::normal, kTuple);
    }
    guard->cancel();
    abort();
  }

  websocket::stream<Stream>& stream() { return ws_; }

  // The upgrade request with the bearer token; on refusal the HTTP status is kept.
  asio::awaitable<std::optional<OpenFailure>> handshake(const ServerUrl& server, const std::string& target,
                                                        const std::string& token,
                                                        std::chrono::milliseconds timeout) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::user_agent, kUserAgent);
    }));
    ws_.read_message_max(kMaxMessage);
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, host_header(server), target, kTuple);
    if (!ec) co_return std::nullopt;
    // Beast hands the response over only once it has read it whole; until then `response` holds a
    // placeholder status (500) that no server sent. Only a declined upgrade carries a real one.
    if (ec == websocket::error::upgrade_declined) {
      const int status = response.result_int();
      co_return OpenFailure{Error("the server refused the upgrade with status " + std::to_string(status)), status};
    }
    co_return OpenFailure{Error("WebSocket handshake with " + endpoint_text(server) + handshake_failure_text(ec)), 0};
  }

  void abort() override {
    failed_ = true;
    queue_.clear();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static asio::awaitable<void> write_loop(std::shared_ptr<WebSocketImpl> self) {
    while (!self->queue_.empty() && !self->failed_) {
      self->ws_.binary(true);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(self->queue_.front()), kTuple);
      if (ec) {
        self->failed_ = true;
        self->queue_.clear();
        break;
      }
      self->queue_.pop_front();
    }
    self->writing_ = false;
  }

  std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream
  websocket::stream<Stream> ws_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool failed_ = false;
  bool closing_ = false;
};

}  // namespace qrvl::room::signalling
