#include "room/signalling/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <deque>
#include <optional>

namespace qrvl::room::signalling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxMessage = 4 * 1024 * 1024;
constexpr size_t kMaxHttpBody = 64 * 1024;
constexpr const char* kUserAgent = "quorval-screenshare";

std::string endpoint_text(const ServerUrl& server) {
  const bool v6 = server.host.find(':') != std::string::npos;
  return (v6 ? "[" + server.host + "]" : server.host) + ":" + server.port;
}

std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<Result<beast::tcp_stream>> connect_tcp(asio::any_io_executor ex, const ServerUrl& server,
                                                       std::chrono::milliseconds timeout) {
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(server.host, server.port, kTuple);
  if (rec) co_return Error("cannot resolve " + server.host + ": " + rec.message());
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) {
    if (cec == beast::error::timeout) co_return Error("connecting to " + endpoint_text(server) + " timed out");
    co_return Error("cannot connect to " + endpoint_text(server) + ": " + cec.message());
  }
  co_return std::move(stream);
}

// TLS with certificate and host-name checks; SNI for names (never for address literals).
template <class SslStream>
asio::awaitable<Status> tls_handshake(SslStream& stream, const ServerUrl& server) {
  if (!is_ip_literal(server.host)) {
    if (!SSL_set_tlsext_host_name(stream.native_handle(), server.host.c_str())) {
      co_return Error("TLS setup failed: cannot set the server name");
    }
  }
  stream.set_verify_callback(ssl::host_name_verification(server.host));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    if (ec == beast::error::timeout) co_return Error("TLS handshake with " + endpoint_text(server) + " timed out");
    co_return Error("TLS handshake with " + endpoint_text(server) + " failed: " + ec.message());
  }
  co_return Status();
}

// How a handshake that read no complete answer ended, after "WebSocket handshake with host:port".
std::string handshake_failure_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return " timed out";
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return " failed: connection closed by the server";
  }
  if (ec.category() == make_error_code(http::error::header_limit).category()) {  // beast's HTTP parser
    return " failed: the server's answer is not valid HTTP (" + ec.message() + ")";
  }
  if (ec == websocket::condition::handshake_failed) {
    return " failed: the server's answer is not a WebSocket upgrade (" + ec.message() + ")";
  }
  return " failed: " + ec.message();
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

template <class Stream>
asio::awaitable<Result<HttpReply>> get_on(Stream& stream, const ServerUrl& server, const std::string& target,
                                          const std::string& token) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header(server));
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::authorization, "Bearer " + token);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return Error("request to " + endpoint_text(server) + " failed: " + wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxHttpBody);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return Error("reading the answer of " + endpoint_text(server) + " failed: " + rec.message());
  HttpReply reply;
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  co_return reply;
}

}  // namespace

asio::awaitable<std::variant<std::shared_ptr<WebSocket>, OpenFailure>> open_websocket(
    asio::any_io_executor ex, const ServerUrl& server, std::string target, std::string token,
    std::chrono::milliseconds timeout) {
  // One time-out for the connection, TLS and the upgrade together.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [deadline] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  };
  auto tcp_stream = co_await connect_tcp(ex, server, timeout);
  if (!tcp_stream) co_return OpenFailure{std::move(tcp_stream).error(), 0};
  if (!server.tls) {
    auto impl = std::make_shared<WebSocketImpl<beast::tcp_stream>>(nullptr, std::move(tcp_stream.value()));
    if (auto failure = co_await impl->handshake(server, target, token, left())) co_return std::move(*failure);
    co_return std::shared_ptr<WebSocket>(impl);
  }
  auto ctx = make_tls_context();
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto impl = std::make_shared<WebSocketImpl<TlsStream>>(ctx, std::move(tcp_stream.value()), *ctx);
  beast::get_lowest_layer(impl->stream()).expires_after(left());
  if (auto st = co_await tls_handshake(impl->stream().next_layer(), server); !st) {
    co_return OpenFailure{std::move(st).error(), 0};
  }
  if (auto failure = co_await impl->handshake(server, target, token, left())) co_return std::move(*failure);
  co_return std::shared_ptr<WebSocket>(impl);
}

asio::awaitable<Result<HttpReply>> http_get(asio::any_io_executor ex, const ServerUrl& server, std::string target,
                                            std::string token, std::chrono::milliseconds timeout) {
  auto tcp_stream = co_await connect_tcp(ex, server, timeout);
  if (!tcp_stream) co_return std::move(tcp_stream).error();
  tcp_stream->expires_after(timeout);
  if (!server.tls) co_return co_await get_on(tcp_stream.value(), server, target, token);
  auto ctx = make_tls_context();
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream.value()), *ctx);
  if (auto st = co_await tls_handshake(stream, server); !st) co_return std::move(st).error();
  co_return co_await get_on(stream, server, target, token);
}

}  // namespace qrvl::room::signalling
