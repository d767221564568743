// The WebSocket over TLS (wss://).

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "room/signalling/websocket_stream.h"

namespace qrvl::room::signalling {

// The TLS context is made per connection and handed to the impl as well as to the stream, so it
// lives as long as the stream that uses it.
asio::awaitable<OpenResult> open_tls(beast::tcp_stream stream, const ServerUrl& server, const std::string& target,
                                     const std::string& token, std::chrono::steady_clock::time_point deadline) {
  auto ctx = make_tls_context();
  auto impl = std::make_shared<WebSocketImpl<TlsStream>>(ctx, std::move(stream), *ctx);
  // This socket deadline bounds only the TLS handshake; the upgrade clears it and runs on its own
  // handshake timeout, so both steps share the one deadline.
  beast::get_lowest_layer(impl->stream()).expires_after(time_left(deadline));
  if (auto st = co_await tls_handshake(impl->stream().next_layer(), server); !st) {
    // No HTTP answer was read, so the status is 0.
    co_return OpenFailure{std::move(st).error(), 0};
  }
  if (auto failure = co_await impl->handshake(server, target, token, time_left(deadline))) co_return std::move(*failure);
  co_return std::shared_ptr<WebSocket>(impl);
}

}  // namespace qrvl::room::signalling
