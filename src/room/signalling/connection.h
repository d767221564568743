#pragma once
// What the WebSocket and the plain HTTP request share: the TCP connection, TLS over it, and how an
// endpoint is named in errors. Internal to the signalling layer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "room/signalling/url.h"

namespace qrvl::room::signalling {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr const char* kUserAgent = "quorval-screenshare";

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// "host:port", with brackets around an IPv6 address.
std::string endpoint_text(const ServerUrl& server);

// TLS 1.2 or later, checked against the system's trust store.
std::shared_ptr<boost::asio::ssl::context> make_tls_context();

// Resolves and connects within `timeout`.
boost::asio::awaitable<Result<boost::beast::tcp_stream>> connect_tcp(boost::asio::any_io_executor executor,
                                                                     const ServerUrl& server,
                                                                     std::chrono::milliseconds timeout);

// TLS with certificate and host-name checks; SNI for names (never for address literals). The time-out
// is the one set on the lowest layer.
boost::asio::awaitable<Status> tls_handshake(TlsStream& stream, const ServerUrl& server);

}  // namespace qrvl::room::signalling
