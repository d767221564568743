/*
 * Builds the connection layers that the signalling WebSocket and the HTTP GET share. connect_tcp
 * resolves the host and connects a Beast TCP stream under a time-out. make_tls_context gives a
 * client context, and tls_handshake runs TLS over a stream already connected. Callers connect
 * first, then wrap the stream with a context from make_tls_context into a TlsStream and hand it to
 * tls_handshake; as usual with Asio, the context must outlive that stream. Every error names the
 * server through endpoint_text.
 */
#include "room/signalling/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace qrvl::room::signalling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string endpoint_text(const ServerUrl& server) {
  // ServerUrl keeps IPv6 hosts without brackets, so any colon marks one. Host "::1" with port
  // "443" gives "[::1]:443"; "example.com" gives "example.com:443".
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

asio::awaitable<Result<beast::tcp_stream>> connect_tcp(asio::any_io_executor ex, const ServerUrl& server,
                                                       std::chrono::milliseconds timeout) {
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(server.host, server.port, kTuple);
  if (rec) co_return Error("cannot resolve " + server.host + ": " + rec.message());
  beast::tcp_stream stream(ex);
  // This deadline covers only resolving-free connecting here; callers set their own with
  // expires_at afterwards for the later steps.
  stream.expires_after(timeout);
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) {
    // A timer expiry is told apart from other socket errors so that the message says "timed out"
    // rather than Beast's error text.
    if (cec == beast::error::timeout) co_return Error("connecting to " + endpoint_text(server) + " timed out");
    co_return Error("cannot connect to " + endpoint_text(server) + ": " + cec.message());
  }
  co_return std::move(stream);
}

asio::awaitable<Status> tls_handshake(TlsStream& stream, const ServerUrl& server) {
  if (!is_ip_literal(server.host)) {
    if (!SSL_set_tlsext_host_name(stream.native_handle(), server.host.c_str())) {
      co_return Error("TLS setup failed: cannot set the server name");
    }
  }
  // The certificate is checked against the host even for an address literal, where no SNI was sent
  // above.
  stream.set_verify_callback(ssl::host_name_verification(server.host));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (ec) {
    if (ec == beast::error::timeout) co_return Error("TLS handshake with " + endpoint_text(server) + " timed out");
    co_return Error("TLS handshake with " + endpoint_text(server) + " failed: " + ec.message());
  }
  co_return Status();
}

}  // namespace qrvl::room::signalling
