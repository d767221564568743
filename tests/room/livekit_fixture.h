/*
 * Starts a livekit-server child process on loopback with freshly chosen ports, waits until its
 * HTTP port answers, and kills it when the object is destroyed. mint_token builds the HS256-signed
 * JWTs that this server accepts, because the key pair "devkey: secret" written into the server
 * config matches TokenGrant's defaults. http_request is a minimal blocking HTTP/1.1 client. It
 * serves both as the readiness probe and as the transport for the room service call in
 * list_participants. spawn_shell and stop_process manage other child processes started by the
 * tests.
 */
#pragma once
// A real LiveKit server on loopback for the room client's tests, and HS256 access tokens for it.
// Header-only: shared by the test program and publish_pattern.

#include <openssl/hmac.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// posix_spawn needs an explicit environment, so the test program's own environment is passed on to
// every child.
extern char** environ;

namespace qrvl::room::testing {

// Unpadded base64url, as JWT segments require: each 3-byte group becomes 4 characters, a trailing
// single byte becomes 2 and a trailing pair becomes 3, so 4 input bytes give 4 + 2 = 6 characters.
inline std::string base64url(const unsigned char* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // The characters that standard base64 would pad with '=' are left out instead.
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}
inline std::string base64url(const std::string& s) {
  return base64url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct TokenGrant {
  std::string identity = "publisher";
  std::string room = "r1";
  bool can_subscribe = true;
  bool room_admin = false;
  bool can_publish = true;
  std::string publish_sources;  // JSON array text, e.g. R"(["camera"])"; empty: all
  std::string key = "devkey";
  std::string secret = "secret";
  int ttl_s = 600;
};

// A LiveKit access token: JWT signed with HMAC-SHA256.
inline std::string mint_token(const TokenGrant& g) {
  // nbf lies ten seconds in the past, so the token is still accepted by a server whose clock runs
  // up to ten seconds behind.
  const long now = static_cast<long>(std::time(nullptr));
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The JSON is built by plain concatenation, so room, identity and key must not contain quotes or
  // backslashes.
  std::string video = R"({"roomJoin":true,"room":")" + g.room + R"(","canPublish":)" + (g.can_publish ? "true" : "false") +
                      R"(,"canSubscribe":)" + (g.can_subscribe ? "true" : "false");
  // Inserted verbatim, so publish_sources must already be valid JSON.
  if (!g.publish_sources.empty()) video += R"(,"canPublishSources":)" + g.publish_sources;
  if (g.room_admin) video += R"(,"roomAdmin":true,"roomList":true)";
  video += "}";
  const std::string claims = R"({"iss":")" + g.key + R"(","sub":")" + g.identity + R"(","name":")" + g.identity +
                             R"(","nbf":)" + std::to_string(now - 10) + R"(,"exp":)" +
                             std::to_string(now + g.ttl_s) + R"(,"video":)" + video + "}";
  // The MAC covers the ASCII text "base64url(header).base64url(claims)", and its encoding forms
  // the token's third segment.
  const std::string signing_input = base64url(header) + "." + base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), g.secret.data(), static_cast<int>(g.secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
  return signing_input + "." + base64url(mac, mac_len);
}

inline uint16_t free_port(bool udp = false) {
  boost::asio::io_context io;
  if (udp) {
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
  }
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool port_open(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A blocking HTTP/1.1 request on loopback; the status and body, or nothing when the server is not there.
inline std::optional<std::pair<int, std::string>> http_request(uint16_t port, const std::string& method,
                                                               const std::string& target, const std::string& token,
                                                               const std::string& body = "") {
  // Any thrown error, from a refused connect to std::stoi failing on a malformed status line,
  // becomes nullopt.
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(s, boost::asio::buffer(req));
    std::string reply;
    boost::system::error_code ec;
    char buf[4096];
    // Reads until read_some reports an error such as end of file; the bytes of that last call are
    // appended before the loop stops.
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec) break;
    }
    // Twelve bytes cover "HTTP/1.1 200", whose status digits sit at offsets 9 to 11.
    if (reply.size() < 12) return std::nullopt;
    const int status = std::stoi(reply.substr(9, 3));
    const auto body_start = reply.find("\r\n\r\n");
    return std::make_pair(status, body_start == std::string::npos ? "" : reply.substr(body_start + 4));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// livekit-server on 127.0.0.1 with free ports; stopped by the destructor.
class LiveKitServer {
 public:
  LiveKitServer() {
    port_ = free_port();
    const uint16_t rtc_tcp = free_port();
    const uint16_t rtc_udp = free_port(true);
    // The HTTP port, the RTC TCP port and the RTC UDP port each come from a separate free_port
    // call.
    config_ = "port: " + std::to_string(port_) +
              "\nrtc:\n  tcp_port: " + std::to_string(rtc_tcp) + "\n  udp_port: " + std::to_string(rtc_udp) +
              "\n  use_external_ip: false\n  node_ip: 127.0.0.1\n" +
              // A STUN server that does not exist: with none named, the server hands out public ones.
              "  stun_servers: [\"127.0.0.1:3478\"]\n" +
              "keys:\n  devkey: secret\nlogging:\n  level: warn\n";
    // The pid and port in the name keep parallel test programs and several servers in one program
    // from sharing a log.
    log_path_ = "/tmp/qrvl-livekit-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".log";
    std::vector<std::string> args = {"livekit-server", "--bind", "127.0.0.1", "--config-body", config_};
    std::vector<char*> argv;
    // argv points into the strings in args, so args must stay alive until posix_spawnp returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to the log file, and the next action points its stderr at the same
    // file.
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // If the spawn fails, pid_ stays at -1, so the wait loop is skipped and ready_ stays false.
    if (posix_spawnp(&pid_, "livekit-server", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once the HTTP port answers (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 50 ms for up to 15 s; any HTTP reply at all, whatever its status, counts as
    // ready.
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (http_request(port_, "GET", "/", "")) {
        ready_ = true;
        break;
      }
      int status = 0;
      // If the child has already exited, it has been reaped here, and pid_ = -1 keeps kill_now
      // from signalling a stale pid.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LiveKitServer() {
    kill_now();  // a graceful stop drains for seconds; nothing here needs it
    if (ready_) unlink(log_path_.c_str());  // kept only when the server never came up
  }
  // Gone at once, as on a crash or a lost network: no leave, no close frame.
  void kill_now() {
    // Repeated calls and a server that never started are no-ops.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Waiting reaps the child, so no zombie is left behind and the pid is not reused while still
    // held here.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // SIGTERM, then SIGKILL after 5 s.
  static void stop_process(pid_t pid_) {
    // The parameter shadows the member, so this works on any pid, such as one returned by
    // spawn_shell; it returns as soon as SIGTERM takes effect.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Runs a command line through /bin/sh in the background; its pid.
  static pid_t spawn_shell(const std::string& command) {
    // Copied because argv needs mutable char pointers; the function returns -1 when the spawn
    // fails.
    std::string c = command;
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, c.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // The signalling WebSocket uses the same port as the HTTP API.
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const std::string& log_path() const { return log_path_; }

  // The room service's participant list (JSON text), or nothing.
  std::optional<std::string> list_participants(const std::string& room) const {
    // A room-admin token for that room, which the ListParticipants call requires.
    TokenGrant admin;
    admin.identity = "admin";
    admin.room = room;
    admin.room_admin = true;
    auto reply = http_request(port_, "POST", "/twirp/livekit.RoomService/ListParticipants", mint_token(admin),
                              R"({"room":")" + room + R"("})");
    // Any non-200 reply, or no reply at all, yields nullopt; otherwise the raw response body is
    // returned.
    if (!reply || reply->first != 200) return std::nullopt;
    return reply->second;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string config_;
  std::string log_path_;
};

}  // namespace qrvl::room::testing
