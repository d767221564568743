// Joining servers that misbehave: each failure says what happened, within one time-out and without
// a second request unless the server really refused; nothing the server wrote reaches the terminal
// raw; the keep-alive a server asks for is bounded.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <future>

#include "base/error.h"
#include "room/engine.h"
#include "room/signalling/livekit_signal.pb.h"
#include "scripted_server.h"

namespace qrvl::room {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedServer;
using Socket = ScriptedServer::Socket;
using Script = ScriptedServer::Script;

// Used for all three EngineTimeouts fields, so every case that expects "timed out" ends after
// about 1 s, far inside the 30 s guard in run_engine.
constexpr auto kTimeout = 1000ms;
// A fixed, searchable token, so the escaping test can check that the exact text never appears in
// what is printed.
constexpr const char* kToken = "header.payload.signature";

// Holds both steps as text so a case compares one string per step; an empty string means that step
// succeeded.
struct Outcome {
  std::string connect;  // "" when joined
  std::string publish;  // after the join: what a publication gets
};

// Joins `url` with a 1 s time-out on a fresh engine; with `publish_after` set and the join done,
// waits that long and publishes a track, then closes.
Outcome run_engine(const std::string& url, std::optional<std::chrono::milliseconds> publish_after = {}) {
  // Each run gets its own pool and engine, so no connection or session state carries over from one
  // case to the next.
  asio::thread_pool pool(2);
  auto engine = std::make_shared<Engine>(pool.get_executor(), EngineTimeouts{kTimeout, kTimeout, kTimeout});
  auto task = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    Status st = co_await engine->connect(url, kToken);
    if (!st) {
      out.connect = st.error().message();
      // The causes are joined with " / " so one comparison checks the whole chain: for example,
      // message "a" with causes "b" and "c" gives "a / b / c".
      for (const auto& c : st.error().causes()) out.connect += " / " + c;
      co_return out;
    }
    if (publish_after) {
      // The timer runs on the coroutine's own executor, so the publish starts only after the join
      // has been up for `publish_after`.
      asio::steady_timer timer(co_await asio::this_coro::executor, *publish_after);
      co_await timer.async_wait(asio::use_awaitable);
      auto source = transport::make_raw_video_source(640, 360, true);
      TrackPublishOptions options;
      options.source = TrackSource::kScreenShare;
      auto p = co_await engine->publish(create_video_track("screen", source), options);
      out.publish = *p ? "" : p->error().message();
    }
    // The close result is ignored: the outcome is already decided, and close only releases the
    // session.
    ignore_result(co_await engine->close());
    co_return out;
  };
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  // Spawned on the engine's strand so connect, publish and close are serialised with the engine's
  // own handlers; the completion hands the Outcome to the promise and does not look at the
  // exception pointer.
  asio::co_spawn(engine->strand(), task(), [&](std::exception_ptr, Outcome out) { promise.set_value(std::move(out)); });
  // The 30 s bound reports "hung" in place of a silent wait.
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << "hung";
  Outcome out = future.get();
  // The engine is dropped before the pool is joined, so the join waits only for work that is still
  // queued.
  engine.reset();
  pool.join();
  return out;
}

// ---- scripts ------------------------------------------------------------------------------------

// Reads the request, writes `bytes`, then waits for the client to leave, or hangs up at once.
Script answer(std::string bytes, bool hang_up = false) {
  // Captures by value because the Script is stored and run later, once per connection the server
  // accepts.
  return [bytes, hang_up](ScriptedServer& server, Socket& s) -> asio::awaitable<void> {
    co_await server.read_request(s);
    co_await ScriptedServer::write(s, bytes);
    // Without hang_up, the drain keeps the socket open, so the client sees only the bytes written
    // and must decide on its own; with it, the connection ends right after the write.
    if (!hang_up) co_await ScriptedServer::drain(s);
  };
}

// The reason phrase is fixed, so only the status number carries meaning; Content-Length is exact,
// so http_answer(401, "") ends with "Content-Length: 0" and an empty body.
std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The upgrade accepted, then `frames` sent as they are, then silence.
Script upgrade_then(std::string frames) {
  return [frames](ScriptedServer& server, Socket& s) -> asio::awaitable<void> {
    const std::string request = co_await server.read_request(s);
    // The upgrade answer is derived from the client's own request, and the frames go in the same
    // write so they follow the headers at once.
    co_await ScriptedServer::write(s, testing::upgrade_answer(request) + frames);
    co_await ScriptedServer::drain(s);
  };
}

// The upgrade accepted, then a close frame; the connection ends once the client has answered it
// (RFC 6455 7.1.1: the server closes the TCP connection first).
Script upgrade_then_close(uint16_t code, std::string reason) {
  return [code, reason](ScriptedServer& server, Socket& s) -> asio::awaitable<void> {
    const std::string request = co_await server.read_request(s);
    // The close payload is the code as two big-endian bytes followed by the reason; 1008 gives
    // bytes 0x03 and 0xF0, then "go away".
    const std::string payload = std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
    // 0x88 is a final frame with the close opcode.
    co_await ScriptedServer::write(s, testing::upgrade_answer(request) + testing::websocket_frame(0x88, payload));
    char reply[64];
    // Returns after the client's first reply of up to 64 bytes, which ends the connection only
    // after the client has answered the close.
    co_await s.async_read_some(asio::buffer(reply), testing::kTuple);
  };
}

// One binary frame (0x82) carrying a join for identity "publisher" with the given ping values
// copied unchecked into the join's fields.
std::string join_frame(int32_t ping_interval, int32_t ping_timeout) {
  livekit::SignalResponse join;
  join.mutable_join()->mutable_participant()->set_identity("publisher");
  join.mutable_join()->set_ping_interval(ping_interval);
  join.mutable_join()->set_ping_timeout(ping_timeout);
  return testing::websocket_frame(0x82, join.SerializeAsString());
}

// Takes the request and then says nothing, so the client can only end by its handshake time-out.
const Script kNeverAnswers = [](ScriptedServer& server, Socket& s) -> asio::awaitable<void> {
  co_await server.read_request(s);
  co_await ScriptedServer::drain(s);
};

// Returns without reading, so the connection ends before the request gets any answer.
const Script kClosesAtOnce = [](ScriptedServer&, Socket&) -> asio::awaitable<void> { co_return; };

// Sends a 101 status line and then numbered headers with no end; each line is 55 bytes for i below
// 10 ("X-Padding-0: ", 40 'a's, CRLF). A gap of 0 floods the client until its header limit trips,
// while 50 ms sends only about 20 lines in the 1 s time-out, so the time-out wins. A failed write
// means the client left and ends the loop.
Script endless_headers(std::chrono::milliseconds gap) {
  return [gap](ScriptedServer& server, Socket& s) -> asio::awaitable<void> {
    co_await server.read_request(s);
    if (!co_await ScriptedServer::write(s, "HTTP/1.1 101 Switching Protocols\r\n")) co_return;
    for (int i = 0;; ++i) {
      if (!co_await ScriptedServer::write(s, "X-Padding-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n"))
        co_return;
      if (gap.count() > 0) co_await ScriptedServer::sleep(gap);
    }
  };
}

// ---- cases --------------------------------------------------------------------------------------

TEST(ConnectFailure, SaysWhatHappenedWithinOneTimeOut) {
  // `scripts` are used in order, one per accepted connection; `connections` is 2 only where a
  // refusal should lead to a second, validation request.
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::string error;  // "{}" stands for host:port
    int connections;
  };
  // There is no blank line after these headers, so the answer stops in the middle of its header
  // block.
  const std::string two_headers = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
  // In the cut-off refusal, the headers of http_answer(401, "invalid token") take 90 bytes, so
  // substr(0, 95) keeps 5 of the 13 body bytes and the client must report the closed connection,
  // not the refusal. The refusals with an empty body each get a second connection; the status line
  // is reported from the first answer, and the reason comes from the validation answer only when
  // that answer is itself a refusal with a body, such as "invalid token\n" shown as "invalid
  // token".
  const Case cases[] = {
      {"accepts and never answers", {kNeverAnswers}, "engine: WebSocket handshake with {} timed out", 1},
      {"closes at once", {kClosesAtOnce}, "engine: WebSocket handshake with {} failed: connection closed by the server",
       1},
      {"endless headers", {endless_headers(0ms)},
       "engine: WebSocket handshake with {} failed: the server's answer is not valid HTTP (header limit exceeded)", 1},
      {"headers trickling in forever", {endless_headers(50ms)}, "engine: WebSocket handshake with {} timed out", 1},
      {"answer cut off", {answer(two_headers, true)},
       "engine: WebSocket handshake with {} failed: connection closed by the server", 1},
      {"refusal cut off in its body", {answer(http_answer(401, "invalid token").substr(0, 95), true)},
       "engine: WebSocket handshake with {} failed: connection closed by the server", 1},
      {"101 with a wrong accept key",
       {answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")},
       "engine: WebSocket handshake with {} failed: the server's answer is not a WebSocket upgrade "
       "(The WebSocket handshake Sec-WebSocket-Accept field is invalid)",
       1},
      {"a real refusal asks why", {answer(http_answer(401, "")), answer(http_answer(401, "invalid token\n"))},
       "request error: 401 - invalid token", 2},
      {"a refusal the validation does not explain", {answer(http_answer(403, "")), answer(http_answer(200, "ok"))},
       "request error: 403 - the server refused the upgrade with status 403", 2},
      {"a refusal whose validation never answers", {answer(http_answer(503, "")), kNeverAnswers},
       "request error: 503 - the server refused the upgrade with status 503", 2},
      {"closed after the upgrade", {upgrade_then_close(1008, "go away")},
       "engine: connection closed by the server (code 1008, go away)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so the connection and request counts belong to this case alone.
    ScriptedServer server(c.scripts);
    const Outcome out = run_engine(server.url());
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, "127.0.0.1:" + std::to_string(server.port()));
    }
    EXPECT_EQ(out.connect, expected);
    // Checks that no second request was made unless the server truly refused.
    EXPECT_EQ(server.connections(), c.connections);
    const auto requests = server.requests();
    // Guarded by the size as well, so a missing request shows up through the count check above
    // rather than through an index past the end.
    if (c.connections == 2 && requests.size() == 2) {
      EXPECT_EQ(requests[1].rfind("GET /rtc/validate?", 0), 0u) << requests[1];
    }
  }
}

// What a server writes, as the program prints it: the "Error: " report over the room client's error.
TEST(ConnectFailure, ServerTextIsPrintedEscaped) {
  // Only the first connection varies; the second always refuses with 401 and carries `body`, which
  // is where the server's text under test comes from.
  struct Case {
    const char* name;
    Script script;  // for the first connection; the validation request gets `body` with a 401
    std::string body;
    std::string printed;
  };
  // The frame that format_error_report draws around the wrapped error, with the wrap text from
  // below as its first line.
  const std::string head = "Error: подключение к LiveKit не удалось\n\nCaused by:\n    ";
  // A 401 with an empty body makes the client ask the validation request why, and that request
  // gets the case's body.
  const Script refuse = answer(http_answer(401, ""));
  const Case cases[] = {
      {"terminal title and clear", refuse, "\x1b]0;TITLE\x07\x1b[2J",
       head + "request error: 401 - \\u{1b}]0;TITLE\\u{7}\\u{1b}[2J\n"},
      {"lines that look like ours", refuse, "bad\r\n[quorval-screenshare] остановлено\nmore",
       head + "request error: 401 - bad\\r\\n[quorval-screenshare] остановлено\\nmore\n"},
      {"C1 controls and DEL", refuse, "a\xc2\x9b" "2Jb\x7f", head + "request error: 401 - a\\u{9b}2Jb\\u{7f}\n"},
      {"bytes that are not UTF-8", refuse, "x\xff\xfey", head + "request error: 401 - x\\xFF\\xFEy\n"},
      {"readable text stays", refuse, "неверный ключ: token expired",
       head + "request error: 401 - неверный ключ: token expired\n"},
      {"the token is hidden", refuse, std::string("token ") + kToken + " is not valid",
       head + "request error: 401 - token [redacted] is not valid\n"},
      {"a token across the 1000-byte cut is hidden too", refuse, std::string(995, 'x') + kToken,
       head + "request error: 401 - " + std::string(995, 'x') + "[reda…\n"},
      {"a close reason", upgrade_then_close(1008, "\x1b[31mred"), "",
       head + "engine: connection closed by the server (code 1008, \\u{1b}[31mred)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the close-reason case the second script is never used, since the server closes after the
    // upgrade rather than refusing it.
    ScriptedServer server({c.script, answer(http_answer(401, c.body))});
    const Outcome out = run_engine(server.url());
    // run_engine flattened the causes; the room client's error has none of its own here.
    EXPECT_EQ(format_error_report(Error(out.connect).wrap("подключение к LiveKit не удалось")), c.printed);
  }
}

TEST(PingTimes, ServerValuesAreBounded) {
  // A nullopt in `expected` means no keep-alive at all; otherwise it is the interval and time-out
  // counts that ping_times should return.
  struct Case {
    int64_t interval, timeout;
    std::optional<std::pair<int64_t, int64_t>> expected;
  };
  // The cases pin down the rules: an interval of 0 or less gives no keep-alive; the interval is
  // capped at 3600; a time-out of 0 or less becomes three intervals (1 gives 3, 10 gives 30); a
  // time-out no greater than the interval becomes interval+1 (5 or 10 against 10 gives 11); and
  // the time-out is capped at 10800, so INT32_MAX with 1 gives 3601.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {-5, 20, std::nullopt},
      {INT32_MIN, INT32_MIN, std::nullopt},
      {10, 20, std::pair{10, 20}},
      {1, 0, std::pair{1, 3}},
      {10, -1, std::pair{10, 30}},
      {10, 5, std::pair{10, 11}},
      {10, 10, std::pair{10, 11}},
      {1'000'000'000, 0, std::pair{3600, 10800}},
      {INT32_MAX, INT32_MAX, std::pair{3600, 10800}},
      {INT32_MAX, 1, std::pair{3600, 3601}},
      {1, INT32_MAX, std::pair{1, 10800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + " / " + std::to_string(c.timeout));
    const auto t = ping_times(c.interval, c.timeout);
    // An ASSERT, so a case where presence differs never goes on to read the empty side.
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (!t) continue;
    EXPECT_EQ(t->interval.count(), c.expected->first);
    EXPECT_EQ(t->timeout.count(), c.expected->second);
  }
}

// A join asking for a ping every 10^9 s with no time-out: the session stays up (it used to be
// dropped at once for "the server stopped answering pings"); the silent server then never
// confirms the track.
TEST(PingTimes, AnExtremeJoinKeepsTheSession) {
  // A single connection: the upgrade, a join asking for a ping interval of 10^9 with time-out 0,
  // and then silence.
  ScriptedServer server({upgrade_then(join_frame(1'000'000'000, 0))});
  // Waits 1.5 s, past one whole time-out, so a session ended by the keep-alive would already be
  // gone when the publish starts.
  const Outcome out = run_engine(server.url(), 1500ms);
  EXPECT_EQ(out.connect, "");
  // The silent server never answers the publication, so the engine's own confirmation time-out is
  // what gets reported.
  EXPECT_EQ(out.publish, "engine: the server did not confirm the track in time");
}

}  // namespace
}  // namespace qrvl::room
