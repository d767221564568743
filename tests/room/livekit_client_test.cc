// The room client against a real livekit-server on loopback (signalling; media is not expected to
// flow on loopback). Each test starts its own server. The whole program runs in a network namespace
// of its own (root only).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "livekit_fixture.h"
#include "platform/frames/frames.h"
#include "private_network.h"
#include "room/room.h"
#include "room/signalling/livekit_signal.pb.h"
#include "room/signalling/websocket.h"

namespace qrvl::room {
namespace {

namespace asio = boost::asio;
using testing::LiveKitServer;
using testing::mint_token;
using testing::TokenGrant;

// Runs `task` on the pool and waits for it, at most 30 s (a hang fails the test, never blocks it).
template <class T>
std::optional<T> run(asio::thread_pool& pool, asio::awaitable<T> task) {
  // The promise is shared with the completion handler, which can still run after this function
  // returns on a time-out.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // An exception from the task is stored in the promise, so future.get() rethrows it on the test
  // thread.
  asio::co_spawn(pool, std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  // A time-out returns nullopt, and the task is left running on the pool.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// run's completion handler needs a T even when the coroutine throws; Box can start out empty,
// which the bare Result may not allow.
struct Box {
  std::optional<Result<std::shared_ptr<Room>>> room;
};

std::optional<Result<std::shared_ptr<Room>>> connect(asio::thread_pool& pool, RoomClient& client, std::string url,
                                                     std::string token) {
  // A lambda without captures, called at once, so the client, url and token become parameters held
  // in the coroutine frame rather than references into this call.
  auto box = run(pool, [](RoomClient& c, std::string u, std::string t) -> asio::awaitable<Box> {
    Box b;
    b.room.emplace(co_await c.connect(u, t, {}));
    co_return b;
  }(client, std::move(url), std::move(token)));
  // nullopt here means the connect hung, not that it failed.
  if (!box) return std::nullopt;
  return std::move(box->room);
}

// Reports an empty server-side sid as a failure ("empty sid"), not as success.
std::optional<std::string> publish(asio::thread_pool& pool, Room& room, LocalTrack track, TrackPublishOptions o) {
  // "" on success, else the error text.
  return run(pool, [](Room& r, LocalTrack t, TrackPublishOptions opts) -> asio::awaitable<std::string> {
    auto p = co_await r.local_participant().publish_track(std::move(t), opts);
    if (!p) co_return p.error().message();
    co_return p.value()->sid().empty() ? std::string("empty sid") : std::string();
  }(room, std::move(track), std::move(o)));
}

std::optional<std::string> close(asio::thread_pool& pool, Room& room) {
  return run(pool, [](Room& r) -> asio::awaitable<std::string> {
    auto st = co_await r.close();
    co_return st ? std::string() : st.error().message();
  }(room));
}

// Simulcast is on, so the server lists "q" and "f" layers for the track; JoinsPublishesAndLeaves
// looks for both.
TrackPublishOptions screen_options() {
  TrackPublishOptions o;
  o.video_encoding = VideoEncoding{2'500'000, 30};
  o.video_codec = VideoCodec::kVp8;
  o.simulcast = true;
  o.source = TrackSource::kScreenShare;
  o.degradation_preference = DegradationPreference::kMaintainResolution;
  return o;
}

// Polls the room service until `pred` holds on the participant list (at most 10 s).
bool eventually(const LiveKitServer& server, const std::string& room, auto pred) {
  // 100 polls 100 ms apart give at most 10 s; a failed list counts as "not yet".
  for (int i = 0; i < 100; ++i) {
    auto list = server.list_participants(room);
    if (list && pred(*list)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Set once by the global environment before any test runs; every LiveKitClientTest skips while it
// is false.
bool g_private_network = false;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { g_private_network = testing::enter_private_network(); }
};
// Registered during static initialisation; gtest owns the environment and runs its SetUp once,
// before the first test.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class LiveKitClientTest : public ::testing::Test {
 protected:
  // Skips rather than fails when the namespace or the server is unavailable.
  void SetUp() override {
    if (!g_private_network) GTEST_SKIP() << "needs a private network namespace (root)";
    if (!server_.ready()) GTEST_SKIP() << "livekit-server could not be started (see " << server_.log_path() << ")";
  }
  LiveKitServer server_;
  asio::thread_pool pool_{4};
  // Declared after pool_, so the pool exists when the client takes its executor, and the client is
  // destroyed before the pool.
  std::unique_ptr<RoomClient> client_ = make_livekit_client(pool_.get_executor());
};

TEST_F(LiveKitClientTest, RefusedJoinsGiveTheServersReasonWithoutTheToken) {
  TokenGrant wrong_secret;
  wrong_secret.secret = "not-the-secret";
  TokenGrant wrong_key;
  wrong_key.key = "nokey";
  struct Case {
    std::string name, url, token, prefix;
  };
  // The last two cases fail before any HTTP answer, so their text starts with "engine: "; the
  // third puts a secret in the URL's query, which must not show up either.
  const Case cases[] = {
      {"bad signature", server_.ws_url(), mint_token(wrong_secret), "request error: 401 - "},
      {"unknown key", server_.ws_url(), mint_token(wrong_key), "request error: 401 - "},
      {"garbage token, token in the url", server_.ws_url() + "/?access_token=url-secret-123", "garbage-secret-456",
       "request error: 401 - "},
      {"nobody listening", "ws://127.0.0.1:" + std::to_string(testing::free_port()), mint_token({}), "engine: "},
      {"bad url", "127.0.0.1", mint_token({}), "engine: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(pool_, *client_, c.url, c.token);
    ASSERT_TRUE(r.has_value()) << "connect hung";
    ASSERT_FALSE(r->ok());
    const std::string text = r->error().message();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // More than the prefix is required, so an empty reason after "401 - " fails.
    EXPECT_GT(text.size(), c.prefix.size()) << text;
    EXPECT_EQ(text.find(c.token), std::string::npos) << text;
    EXPECT_EQ(text.find("url-secret-123"), std::string::npos) << text;
  }
}

// Every ICE server the join names is the test's own: livekit-server falls back to public STUN
// servers when its configuration names none, and the client would then ask them.
TEST_F(LiveKitClientTest, TheJoinNamesNoIceServerBeyondTheTest) {
  // Opens the signalling socket directly, without the room client, to read the server's first
  // message as it was sent.
  auto target = signalling::parse_server_url(server_.ws_url());
  ASSERT_TRUE(target.ok());
  auto first = run(pool_, [](signalling::ServerUrl server, std::string token) -> asio::awaitable<std::string> {
    auto opened = co_await signalling::open_websocket(co_await asio::this_coro::executor, server,
                                                      signalling::join_target(server, "rtc"), token,
                                                      std::chrono::seconds(10));
    // Anything but an open socket yields "", which the parse below accepts but has_join() then
    // rejects.
    auto* ws = std::get_if<std::shared_ptr<signalling::WebSocket>>(&opened);
    if (!ws) co_return std::string();
    auto message = co_await (*ws)->read();
    (*ws)->abort();
    co_return message ? *message : std::string();
  }(*target, mint_token({})));
  ASSERT_TRUE(first.has_value()) << "join hung";
  livekit::SignalResponse response;
  ASSERT_TRUE(response.ParseFromString(*first));
  ASSERT_TRUE(response.has_join());
  for (const auto& ice : response.join().ice_servers()) {
    for (const auto& url : ice.urls()) {
      const std::string host = url.substr(url.find(':') + 1, url.rfind(':') - url.find(':') - 1);
      EXPECT_EQ(host, "127.0.0.1") << url;
    }
  }
}

TEST_F(LiveKitClientTest, JoinsPublishesAndLeaves) {
  auto r = connect(pool_, *client_, server_.ws_url(), mint_token({}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message();
  auto room = r->value();
  EXPECT_TRUE(eventually(server_, "r1", [](const std::string& l) { return l.find("\"publisher\"") != std::string::npos; }));

  auto source = room->make_raw_video_source(1920, 1080, true);
  ASSERT_TRUE(source);
  // The server lists the track once its media arrives: keep pictures coming.
  std::atomic<bool> pumping{true};
  // Sends one 640x360 I420 frame (Y stride 640, U and V stride 320) about every 33 ms, close to 30
  // frames a second.
  std::thread pump([&] {
    auto picture = frames::I420Buffer::Create(640, 360, 640, 320, 320);
    while (pumping) {
      source->capture_frame(picture, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  // Stops and joins the pump on every exit, including an ASSERT's early return; a std::thread
  // destroyed while still joinable would end the program.
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      t.join();
    }
  } join_pump{pumping, pump};
  auto first = publish(pool_, *room, create_video_track("screen", source), screen_options());
  ASSERT_TRUE(first.has_value()) << "publish hung";
  EXPECT_EQ(*first, "");
  EXPECT_TRUE(eventually(server_, "r1", [](const std::string& l) {
    return l.find("\"screen\"") != std::string::npos && l.find("SCREEN_SHARE") != std::string::npos &&
           l.find("video/VP8") != std::string::npos && l.find("\"rid\":\"q\"") != std::string::npos &&
           l.find("\"rid\":\"f\"") != std::string::npos;
  })) << server_.list_participants("r1").value_or("no list");

  // The audio track renegotiates the publisher connection.
  auto audio = room->make_audio_source({}, 48000, 2, 1000);
  ASSERT_TRUE(audio);
  // The flag is shared with the detached coroutine, which can outlive this scope.
  auto sounding = std::make_shared<std::atomic<bool>>(true);
  asio::co_spawn(
      pool_,
      [](std::shared_ptr<RoomAudioSource> a, std::shared_ptr<std::atomic<bool>> on) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // 960 samples over 2 channels are 480 per channel, which is 10 ms at 48000 Hz and matches
        // the 10 ms timer.
        AudioFrame f{std::vector<int16_t>(960, 0), 48000, 2, 480};
        while (*on) {
          ignore_result(co_await a->capture_frame(f));
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
      }(audio, sounding),
      asio::detached);
  TrackPublishOptions audio_options;
  audio_options.source = TrackSource::kScreenShareAudio;
  auto sound = publish(pool_, *room, create_audio_track("screen-audio", audio), audio_options);
  ASSERT_TRUE(sound.has_value()) << "publish hung";
  EXPECT_EQ(*sound, "");
  EXPECT_TRUE(eventually(server_, "r1", [](const std::string& l) {
    return l.find("\"screen-audio\"") != std::string::npos && l.find("SCREEN_SHARE_AUDIO") != std::string::npos &&
           l.find("audio/opus") != std::string::npos && l.find("TF_STEREO") != std::string::npos;
  })) << server_.list_participants("r1").value_or("no list");
  *sounding = false;

  // A second track of the same source kind is refused by the client itself.
  auto other = room->make_raw_video_source(1920, 1080, true);
  // Another screen-share video source, refused before anything is sent to the server.
  auto second = publish(pool_, *room, create_video_track("screen", other), screen_options());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "this track or a track of the same source is already published");

  auto closed = close(pool_, *room);
  ASSERT_TRUE(closed.has_value()) << "close hung";
  EXPECT_EQ(*closed, "");
  // After close, the participant must leave the server's list.
  EXPECT_TRUE(eventually(server_, "r1", [](const std::string& l) { return l.find("\"publisher\"") == std::string::npos; }));

  // Both a second close and a later publish must report "already closed" instead of acting.
  auto again = close(pool_, *room);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "already closed");
  auto after = publish(pool_, *room, create_video_track("screen", other), screen_options());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, "already closed");
}

TEST_F(LiveKitClientTest, DroppingTheRoomWithoutCloseStillLeaves) {
  auto r = connect(pool_, *client_, server_.ws_url(), mint_token({}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message();
  ASSERT_TRUE(eventually(server_, "r1", [](const std::string& l) { return l.find("\"publisher\"") != std::string::npos; }));
  // Drops the only Result holding the room without calling close, so the participant must leave
  // when the room is destroyed.
  r.reset();
  EXPECT_TRUE(eventually(server_, "r1", [](const std::string& l) { return l.find("\"publisher\"") == std::string::npos; }));
}

TEST_F(LiveKitClientTest, ARoomTheServerEndsLeavesTheRunGoingWithoutIt) {
  auto r = connect(pool_, *client_, server_.ws_url(), mint_token({}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message();
  auto room = r->value();

  // The same identity joining again evicts the first session (the server sends it a leave).
  auto r2 = connect(pool_, *client_, server_.ws_url(), mint_token({}));
  ASSERT_TRUE(r2.has_value());
  ASSERT_TRUE(r2->ok()) << r2->error().message();

  // The leave reaches the first session within moments.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto source = room->make_raw_video_source(1920, 1080, true);
  auto text = publish(pool_, *room, create_video_track("screen", source), screen_options());
  ASSERT_TRUE(text.has_value()) << "publish hung";
  // The evicted session refuses the publish locally, with "engine: not connected".
  EXPECT_EQ(text->rfind("engine: not connected", 0), 0u) << *text;
  auto closed = close(pool_, *room);
  ASSERT_TRUE(closed.has_value()) << "close hung";
  EXPECT_EQ(*closed, "");
  // The second room is closed as well; only a hang is checked here.
  auto closed2 = close(pool_, *r2->value());
  ASSERT_TRUE(closed2.has_value());
}

TEST_F(LiveKitClientTest, ARefusedTrackFailsAtOnceWithTheServersReason) {
  struct Case {
    std::string name;
    TokenGrant grant;
  };
  TokenGrant camera_only;
  // A JSON list that allows the camera only, so a screen share is refused.
  camera_only.publish_sources = R"(["camera"])";
  TokenGrant no_publish;
  no_publish.can_publish = false;
  const Case cases[] = {{"screen share not among the allowed sources", camera_only},
                        {"no publishing at all", no_publish}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(pool_, *client_, server_.ws_url(), mint_token(c.grant));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().message();
    auto room = r->value();
    auto source = room->make_raw_video_source(1920, 1080, true);
    // The publish is timed, so a refusal that only shows up after waiting for track_published
    // fails the case.
    const auto start = std::chrono::steady_clock::now();
    auto text = publish(pool_, *room, create_video_track("screen", source), screen_options());
    ASSERT_TRUE(text.has_value()) << "publish hung";
    EXPECT_EQ(text->rfind("request error: NOT_ALLOWED - ", 0), 0u) << *text;
    // Well before the 10 s wait for track_published would run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Closed in every case, so the same identity has left before the next join.
    ASSERT_TRUE(close(pool_, *room).has_value());
  }
}

TEST_F(LiveKitClientTest, LosingTheServerLeavesTheRunGoingWithoutIt) {
  auto r = connect(pool_, *client_, server_.ws_url(), mint_token({}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().message();
  auto room = r->value();
  // Killed abruptly; the 500 ms pause gives the client time to notice the lost connection before
  // the publish.
  server_.kill_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto source = room->make_raw_video_source(1920, 1080, true);
  source->capture_frame(frames::I420Buffer::Create(64, 64, 64, 32, 32), 0);  // still takes frames
  auto text = publish(pool_, *room, create_video_track("screen", source), screen_options());
  ASSERT_TRUE(text.has_value()) << "publish hung";
  EXPECT_EQ(text->rfind("engine: not connected", 0), 0u) << *text;
  auto closed = close(pool_, *room);
  ASSERT_TRUE(closed.has_value()) << "close hung";
  EXPECT_EQ(*closed, "");
}

// wss: the certificate chain and the host name are checked (a server of our own on loopback).
TEST(LiveKitClientTls, ChecksTheCertificateAndTheHostName) {
  // mkdtemp replaces the XXXXXX in place with a directory name that is not in use.
  char dir_template[] = "/tmp/qrvl-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=qrvl-test -addext "
                                "subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                                "/cert.pem >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  const uint16_t port = testing::free_port();
  // exec makes the returned pid that of openssl itself, so stop_process ends the server rather
  // than a shell.
  const pid_t server = LiveKitServer::spawn_shell("exec openssl s_server -quiet -www -accept 127.0.0.1:" +
                                                  std::to_string(port) + " -cert " + dir + "/cert.pem -key " + dir +
                                                  "/key.pem >/dev/null 2>&1");
  ASSERT_GT(server, 0);
  // Waits up to 100 times 50 ms, that is 5 s, for the port to open.
  for (int i = 0; i < 100 && !testing::port_open(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  asio::thread_pool pool(2);
  auto client = make_livekit_client(pool.get_executor());
  const std::string token = mint_token({});
  const std::string at_ip = "wss://127.0.0.1:" + std::to_string(port);
  const std::string at_name = "wss://localhost:" + std::to_string(port);

  // Not in the trust store.
  auto untrusted = connect(pool, *client, at_ip, token);
  ASSERT_TRUE(untrusted.has_value());
  ASSERT_FALSE(untrusted->ok());
  EXPECT_NE(untrusted->error().message().find("certificate verify failed"), std::string::npos)
      << untrusted->error().message();

  // Trusted (OpenSSL reads SSL_CERT_FILE as the store): the address matches, the name does not.
  setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
  auto trusted = connect(pool, *client, at_ip, token);
  auto wrong_name = connect(pool, *client, at_name, token);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.has_value());
  // TLS now succeeds at the address, so the connect fails for some other reason, which must not be
  // a verification error and must not contain the token.
  ASSERT_FALSE(trusted->ok());  // the TLS server is no LiveKit server
  EXPECT_EQ(trusted->error().message().find("certificate verify failed"), std::string::npos)
      << trusted->error().message();
  EXPECT_EQ(trusted->error().message().find(token), std::string::npos);
  ASSERT_TRUE(wrong_name.has_value());
  ASSERT_FALSE(wrong_name->ok());
  // The trusted certificate does not name "localhost", so verification fails on the host name.
  EXPECT_NE(wrong_name->error().message().find("certificate verify failed"), std::string::npos)
      << wrong_name->error().message();

  LiveKitServer::stop_process(server);
  // The result is ignored; the directory only held the test's certificate and key.
  [[maybe_unused]] int rc = std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qrvl::room
