// The plain HTTP GET that asks the server why an upgrade was refused.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "room/signalling/connection.h"
#include "room/signalling/websocket.h"

namespace qrvl::room::signalling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The body limit is 64 KiB. A longer body makes async_read fail, and the call reports "reading the
// answer ... failed" rather than cutting the text.
constexpr size_t kMaxHttpBody = 64 * 1024;

// A template, so one body serves both the plain tcp_stream and the TlsStream.
template <class Stream>
asio::awaitable<Result<HttpReply>> get_on(Stream& stream, const ServerUrl& server, const std::string& target,
                                          const std::string& token) {
  // The 11 is HTTP/1.1, which needs the Host header set below.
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
  // Any status, including an error status, comes back as a reply and not as an Error; the caller
  // reads the status and body.
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  co_return reply;
}

}  // namespace

asio::awaitable<Result<HttpReply>> http_get(asio::any_io_executor ex, const ServerUrl& server, std::string target,
                                            std::string token, std::chrono::milliseconds timeout) {
  // Fixed before connecting, so the time the connection takes counts against the whole request.
  const auto deadline = std::chrono::steady_clock::now() + timeout;  // the whole request, as for the upgrade
  auto tcp_stream = co_await connect_tcp(ex, server, timeout);
  if (!tcp_stream) co_return std::move(tcp_stream).error();
  // Replaces the connect time-out with the shared deadline. With a 5 s timeout and a 2 s connect,
  // 3 s remain for TLS, the write and the read.
  tcp_stream->expires_at(deadline);
  if (!server.tls) co_return co_await get_on(tcp_stream.value(), server, target, token);
  // The context lives in this coroutine frame until the last await below, so it outlives the TLS
  // stream.
  auto ctx = make_tls_context();
  TlsStream stream(std::move(tcp_stream.value()), *ctx);
  if (auto st = co_await tls_handshake(stream, server); !st) co_return std::move(st).error();
  co_return co_await get_on(stream, server, target, token);
}

}  // namespace qrvl::room::signalling
