// A server that joins us and then falls silent: the client must notice from its pings, end the
// session and keep the run going. Also checks what the upgrade request carries.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "room/room.h"
#include "room/signalling/livekit_signal.pb.h"
#include "scripted_server.h"

namespace qrvl::room {
namespace {

namespace asio = boost::asio;

// Accepts one WebSocket client, sends a join with a 1 s ping interval and a 2 s timeout, then
// reads and drops everything without ever answering.
testing::ScriptedServer::Script silent_after_join() {
  return [](testing::ScriptedServer& server, testing::ScriptedServer::Socket& s) -> asio::awaitable<void> {
    const std::string request = co_await server.read_request(s);
    livekit::SignalResponse join;
    join.mutable_join()->mutable_participant()->set_identity("publisher");
    join.mutable_join()->set_ping_interval(1);
    join.mutable_join()->set_ping_timeout(2);
    co_await testing::ScriptedServer::write(
        s, testing::upgrade_answer(request) + testing::websocket_frame(0x82, join.SerializeAsString()));
    co_await testing::ScriptedServer::drain(s);
  };
}

TEST(PingTimeout, ASilentServerEndsTheSessionAndTheRunGoesOn) {
  testing::ScriptedServer server({silent_after_join()});
  asio::thread_pool pool(2);
  auto client = make_livekit_client(pool.get_executor());
  const std::string token = "header.only.token";

  struct Out {
    std::string connect, publish_late, close;
  };
  auto task = [&]() -> asio::awaitable<Out> {
    Out out;
    auto r = co_await client->connect("ws://127.0.0.1:" + std::to_string(server.port()), token, {});
    if (!r) {
      out.connect = r.error().message();
      co_return out;
    }
    auto room = r.value();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(3500));  // past the 2 s timeout plus one interval
    co_await timer.async_wait(asio::use_awaitable);
    auto source = room->make_raw_video_source(1920, 1080, true);
    TrackPublishOptions options;
    options.source = TrackSource::kScreenShare;
    auto p = co_await room->local_participant().publish_track(create_video_track("screen", source), options);
    out.publish_late = p ? "" : p.error().message();
    auto st = co_await room->close();
    out.close = st ? "" : st.error().message();
    co_return out;
  };
  std::promise<Out> promise;
  auto future = promise.get_future();
  asio::co_spawn(pool, task(), [&](std::exception_ptr, Out out) { promise.set_value(std::move(out)); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hung";
  const Out out = future.get();
  EXPECT_EQ(out.connect, "");
  EXPECT_EQ(out.publish_late, "engine: not connected to the room (the server stopped answering pings)");
  EXPECT_EQ(out.close, "");

  // The token travels in the Authorization header only; the query names us.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_EQ(req.rfind("GET /rtc?protocol=17&sdk=cpp&version=0.1.0&auto_subscribe=0&adaptive_stream=0 HTTP/1.1\r\n", 0),
            0u)
      << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer header.only.token\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("access_token"), std::string::npos) << req;
}

}  // namespace
}  // namespace qrvl::room
