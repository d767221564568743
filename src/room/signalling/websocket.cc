/*
 * Opens the signalling WebSocket. open_websocket connects TCP under the caller's timeout, then
 * finishes a plain or TLS open; both run against one deadline fixed before connecting.
 * handshake_failure_text words a failed handshake as the tail of a message that already names the
 * endpoint.
 */
#include "room/signalling/websocket.h"

#include "room/signalling/websocket_stream.h"

namespace qrvl::room::signalling {

std::string handshake_failure_text(const boost::system::error_code& ec) {
  // The checks run in order: time-out, then the server closing, then any error from Beast's HTTP
  // parser, then a refused upgrade, and last anything else.
  if (ec == beast::error::timeout) return " timed out";
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return " failed: connection closed by the server";
  }
  // Compares categories through a known HTTP parser code, so every parser error lands here, not
  // only header_limit.
  if (ec.category() == make_error_code(http::error::header_limit).category()) {  // beast's HTTP parser
    return " failed: the server's answer is not valid HTTP (" + ec.message() + ")";
  }
  if (ec == websocket::condition::handshake_failed) {
    return " failed: the server's answer is not a WebSocket upgrade (" + ec.message() + ")";
  }
  return " failed: " + ec.message();
}

asio::awaitable<OpenResult> open_plain(beast::tcp_stream stream, const ServerUrl& server, const std::string& target,
                                       const std::string& token, std::chrono::steady_clock::time_point deadline) {
  auto impl = std::make_shared<WebSocketImpl<beast::tcp_stream>>(nullptr, std::move(stream));
  // The open gets only the time left until the shared deadline, so TCP, TLS and the upgrade
  // together stay within one timeout.
  if (auto failure = co_await impl->handshake(server, target, token, time_left(deadline))) co_return std::move(*failure);
  co_return std::shared_ptr<WebSocket>(impl);
}

asio::awaitable<OpenResult> open_websocket(asio::any_io_executor ex, const ServerUrl& server, std::string target,
                                           std::string token, std::chrono::milliseconds timeout) {
  // One time-out for the connection, TLS and the upgrade together.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto tcp_stream = co_await connect_tcp(ex, server, timeout);
  // No answer ever came, so upgrade_status stays 0.
  if (!tcp_stream) co_return OpenFailure{std::move(tcp_stream).error(), 0};
  if (!server.tls) co_return co_await open_plain(std::move(tcp_stream.value()), server, target, token, deadline);
  co_return co_await open_tls(std::move(tcp_stream.value()), server, target, token, deadline);
}

}  // namespace qrvl::room::signalling
