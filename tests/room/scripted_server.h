#pragma once
// A misbehaving server on loopback for the room client's tests: each accepted connection runs a
// script (a coroutine on the server's own thread), and the server counts connections and keeps
// every request it read. Also the server side of the WebSocket upgrade and frames.

#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrvl::room::testing {

// RFC 6455 4.2.2: the Sec-WebSocket-Accept value for a client's key.
inline std::string websocket_accept(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < sizeof digest; i += 3) {
    uint32_t v = digest[i] << 16 | (i + 1 < sizeof digest ? digest[i + 1] << 8 : 0) |
                 (i + 2 < sizeof digest ? digest[i + 2] : 0);
    out += b64[(v >> 18) & 63];
    out += b64[(v >> 12) & 63];
    out += i + 1 < sizeof digest ? b64[(v >> 6) & 63] : '=';
    out += i + 2 < sizeof digest ? b64[v & 63] : '=';
  }
  return out;
}

// The 101 answer to an upgrade request (the whole request text, headers included).
inline std::string upgrade_answer(const std::string& request) {
  const auto at = request.find("Sec-WebSocket-Key: ");
  const std::string key =
      at == std::string::npos ? "" : request.substr(at + 19, request.find("\r\n", at) - at - 19);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
}

// One unmasked server frame (RFC 6455 5.2): 0x82 binary, 0x88 close.
inline std::string websocket_frame(unsigned char opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + payload;
}

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A SignalResponse whose refresh_token (field 16, a proto3 string) is not UTF-8: protobuf refuses
// to parse it, and logs that it did.
inline std::string invalid_utf8_signal() { return std::string("\x82\x01\x02\xff\xfe", 5); }

class ScriptedServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Runs for one connection; the socket is closed when it returns.
  using Script = std::function<boost::asio::awaitable<void>(ScriptedServer&, Socket&)>;

  // Connection n runs scripts[n], the last script once they run out.
  explicit ScriptedServer(std::vector<Script> scripts)
      : scripts_(std::move(scripts)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  int connections() const { return connections_.load(); }
  // Each request's text up to its blank line, in the order read.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Reads one request up to its blank line and keeps it.
  boost::asio::awaitable<std::string> read_request(Socket& s) {
    boost::asio::streambuf buf;
    auto [ec, n] = co_await boost::asio::async_read_until(s, buf, "\r\n\r\n", kTuple);
    if (ec) co_return std::string();
    std::string request(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    co_return request;
  }

  static boost::asio::awaitable<bool> write(Socket& s, const std::string& bytes) {
    auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  static boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
  }

  // Reads and drops everything until the client goes away.
  static boost::asio::awaitable<void> drain(Socket& s) {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      const int n = connections_++;
      const Script& script = scripts_[std::min<size_t>(n, scripts_.size() - 1)];
      boost::asio::co_spawn(
          io_,
          [this, &script, s = std::make_shared<Socket>(std::move(socket))]() -> boost::asio::awaitable<void> {
            co_await script(*this, *s);
            boost::system::error_code ignored;
            s->shutdown(Socket::shutdown_both, ignored);
            s->close(ignored);
          },
          boost::asio::detached);
    }
  }

  std::vector<Script> scripts_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace qrvl::room::testing
