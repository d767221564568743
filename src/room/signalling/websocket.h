#pragma once
// A WebSocket client (plain TCP or TLS) for the signalling connection, and the plain HTTP GET that
// asks the server why an upgrade was refused. Every member must be called on the executor the
// socket was opened with (a strand); the socket is not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "base/error.h"
#include "room/signalling/url.h"

namespace qrvl::room::signalling {

struct HttpReply {
  int status = 0;
  std::string body;
};

// Why an open failed: `upgrade_status` is the HTTP status of a whole answer that declined the upgrade
// (not 101), else 0: the network, TLS or the time-out failed, or the answer was cut off or malformed.
struct OpenFailure {
  Error error;
  int upgrade_status = 0;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next binary or text message. Control frames (pings) are answered inside.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;
  // Queues one binary message; messages go out in order. Errors show up on read().
  virtual void send(std::string message) = 0;
  // Sends what is queued (bounded by `timeout`), then a close frame with code 1000.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds timeout) = 0;
  // Drops the connection at once; a pending read() ends with an error.
  virtual void abort() = 0;
};

// Opens `target` on the server with "Authorization: Bearer <token>". A wss connection checks the
// server certificate against the system's trust store and the host name (SNI is sent). `timeout`
// bounds the connection, TLS and the upgrade together.
boost::asio::awaitable<std::variant<std::shared_ptr<WebSocket>, OpenFailure>> open_websocket(
    boost::asio::any_io_executor executor, const ServerUrl& server, std::string target, std::string token,
    std::chrono::milliseconds timeout);

boost::asio::awaitable<Result<HttpReply>> http_get(boost::asio::any_io_executor executor, const ServerUrl& server,
                                                  std::string target, std::string token,
                                                  std::chrono::milliseconds timeout);

}  // namespace qrvl::room::signalling
