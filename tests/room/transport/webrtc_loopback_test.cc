// Our publisher PeerConnection against a plain receiving webrtcbin in the same process, inside a
// private network namespace with its own veth pair, so nothing leaves the process's namespace.

#define GST_USE_UNSTABLE_API
#include <gst/app/app.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "loopback_receiver.h"
#include "platform/frames/frames.h"
#include "room/transport/peer_connection.h"
#include "room/transport/sdp_munge.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

using namespace std::chrono_literals;
using loopback::Decoded;
using loopback::Receiver;

// Set only when both unshare and the interface setup succeed; every networked test skips
// otherwise.
bool g_netns = false;

// A network namespace of our own with only loopback up, so ICE never leaves this process.
class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    // This needs privilege. On failure `g_netns` stays false and the process keeps its own
    // namespace. The call is made before any test starts, so threads and child processes started
    // later inherit the new namespace.
    if (unshare(CLONE_NEWNET) != 0) return;
    // libnice skips loopback: give the namespace a veth pair with private addresses of its own.
    g_netns = std::system(
                  "ip link set lo up && ip link add qrvl-a type veth peer name qrvl-b && "
                  "ip addr add 10.77.5.1/24 dev qrvl-a && ip addr add 10.77.5.2/24 dev qrvl-b && "
                  "ip link set qrvl-a up && ip link set qrvl-b up") == 0;
  }
};
// Registering at static initialisation makes SetUp run before the first test; gtest owns the
// environment.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);


std::shared_ptr<frames::I420Buffer> flat(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  // Strides are wider than the rows; for 320 wide, the Y stride is 336 and each chroma stride is
  // 168. The source therefore has to read by stride rather than assume packed rows.
  auto b = frames::I420Buffer::Create(w, h, w + 16, (w + 1) / 2 + 8, (w + 1) / 2 + 8);  // padded strides
  std::fill(b->y().begin(), b->y().end(), y);
  std::fill(b->u().begin(), b->u().end(), u);
  std::fill(b->v().begin(), b->v().end(), v);
  return b;
}

// Pushes frames at 30 fps from its own thread until stopped; the size and colour can change mid-run.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<RawVideoSource> src) : src_(std::move(src)) {
    // The thread starts in the constructor, and `thread_` is declared last, so every member it
    // reads is built before it runs.
    thread_ = std::thread([this] {
      uint64_t ts = 1'000;
      while (!stop_) {
        std::shared_ptr<frames::I420Buffer> b;
        {
          std::lock_guard lock(mu_);
          // The picture and the restart flag are read under the lock, so a `set()` takes effect
          // whole on the next frame, never halfway.
          b = flat(w_, h_, y_, u_, v_);
          if (restart_) {
            ts = 1'000;  // a capture restart: time begins again near 0
            restart_ = false;
          }
        }
        // The capture runs outside the lock, so `set()` never waits on the source.
        src_->capture_frame(b, ts);
        // 33,333 µs per frame is 30 fps of capture time; the sleep paces real time to match.
        ts += 33'333;
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~Feeder() {
    // The thread is joined before `src_` is released, so no capture runs on a destroyed feeder.
    stop_ = true;
    thread_.join();
  }
  void set(int w, int h, uint8_t y, uint8_t u, uint8_t v, bool restart = false) {
    std::lock_guard lock(mu_);
    // `restart` is one-shot: the thread clears it after resetting the timestamp.
    w_ = w, h_ = h, y_ = y, u_ = u, v_ = v, restart_ = restart;
  }

 private:
  std::shared_ptr<RawVideoSource> src_;
  std::mutex mu_;
  int w_ = 320, h_ = 240;
  uint8_t y_ = 120, u_ = 100, v_ = 150;
  bool restart_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Session {
  // `mu` guards `sizes` and `states`, which the connection's callbacks fill from other threads.
  explicit Session(std::string decode) : rx(std::move(decode)) {}
  std::unique_ptr<PeerConnection> pc;
  Receiver rx;
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::vector<PeerState> states;
  std::string offer;
};

// Negotiates `pc` with the receiver; returns the munged offer text.
void connect(Session& s) {
  std::promise<Result<std::string>> offer;
  s.pc->create_offer([&](Result<std::string> r) { offer.set_value(std::move(r)); });
  auto f = offer.get_future();
  // Each wait is bounded, so a callback that never comes fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  s.offer = r.value();
  const std::string answer = s.rx.answer(s.offer);
  // `answer` gives empty text when the receiver could not answer.
  ASSERT_FALSE(answer.empty());
  std::promise<Status> set;
  s.pc->set_remote_answer(answer, [&](Status st) { set.set_value(std::move(st)); });
  auto sf = set.get_future();
  ASSERT_EQ(sf.wait_for(10s), std::future_status::ready);
  auto st = sf.get();
  ASSERT_TRUE(st.ok()) << st.error().message();
}

std::unique_ptr<Session> make_session(std::string decode = "rtpvp8depay ! vp8dec") {
  auto s = std::make_unique<Session>(std::move(decode));
  Session* raw = s.get();
  // A raw pointer is safe because the Session owns both the connection and the receiver. `pc`
  // stays null until `make_peer_connection` succeeds and remains null if it fails, hence the
  // check.
  s->rx.on_candidate = [raw](const std::string& json) {
    if (raw->pc) (void)raw->pc->add_remote_candidate(json);
  };
  PeerCallbacks cbs;
  cbs.on_local_candidate = [raw](const std::string& json) { raw->rx.add_candidate(json); };
  cbs.on_state = [raw](PeerState st, const std::string&) {
    std::lock_guard lock(raw->mu);
    raw->states.push_back(st);
  };
  cbs.on_video_size = [raw](const std::string&, uint32_t w, uint32_t h) {
    std::lock_guard lock(raw->mu);
    raw->sizes.emplace_back(w, h);
  };
  // The publisher role sends tracks and makes offers; the subscriber test below shows the other
  // role doing neither.
  auto pc = make_peer_connection({PeerRole::kPublisher, {}}, cbs);
  EXPECT_TRUE(pc.ok());
  if (pc.ok()) s->pc = std::move(pc).value();
  return s;
}

TrackPublishOptions vp8_options(bool simulcast) {
  TrackPublishOptions o;
  o.video_codec = VideoCodec::kVp8;
  o.simulcast = simulcast;
  o.video_encoding = VideoEncoding{1'000'000, 30};
  o.source = TrackSource::kScreenShare;
  // These options make a screen-share track that keeps its resolution.
  o.degradation_preference = DegradationPreference::kMaintainResolution;
  return o;
}

TEST(WebrtcLoopback, Vp8DecodesAtTheRightSizeAndFollowsSizeChanges) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  auto s = make_session();
  ASSERT_TRUE(s->pc);
  auto src = make_raw_video_source(320, 240, true);
  auto info = s->pc->add_track(src, vp8_options(false));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->mime_type, "video/VP8");
  EXPECT_EQ(info->width, 320u);
  ASSERT_EQ(info->layers.size(), 1u);
  // A single layer is reported at quality 2 with the whole bitrate.
  EXPECT_EQ(info->layers[0].quality, 2u);
  EXPECT_EQ(info->layers[0].bitrate, 1'000'000u);

  Feeder feeder(src);
  ASSERT_NO_FATAL_FAILURE(connect(*s));
  // The msid pairs stream "qrvl-" plus the track's cid with the cid itself.
  EXPECT_NE(s->offer.find("a=msid:qrvl-" + info->cid + " " + info->cid + "\r\n"), std::string::npos) << s->offer;
  EXPECT_NE(s->offer.find("transport-wide-cc"), std::string::npos);
  EXPECT_NE(s->offer.find("nack"), std::string::npos);

  // Allows 6 levels per plane for VP8's loss on a flat colour.
  auto near = [](int a, int b) { return std::abs(a - b) <= 6; };
  EXPECT_TRUE(s->rx.wait_for(20s, [&](const Decoded& d) {
    return d.width == 320 && d.height == 240 && near(d.y, 120) && near(d.u, 100) && near(d.v, 150);
  })) << "no 320x240 picture of the pushed colour";

  // The size and colour change while the feeder runs, so the encoder must follow mid-stream.
  feeder.set(640, 360, 60, 200, 90);
  EXPECT_TRUE(s->rx.wait_for(10s, [&](const Decoded& d) {
    return d.width == 640 && d.height == 360 && near(d.y, 60) && near(d.u, 200) && near(d.v, 90);
  })) << "the size change did not reach the receiver";
  {
    std::lock_guard lock(s->mu);
    ASSERT_FALSE(s->sizes.empty());
    // The last size reported must be the new one.
    EXPECT_EQ(s->sizes.back(), std::make_pair(640u, 360u));
  }

  // A capture restart (timestamps near 0 again) keeps the picture moving.
  feeder.set(640, 360, 180, 60, 160, true);
  // Width and colour are checked, so a frozen earlier picture of the same size fails.
  EXPECT_TRUE(s->rx.wait_for(10s, [&](const Decoded& d) {
    return d.width == 640 && near(d.y, 180) && near(d.u, 60) && near(d.v, 160);
  })) << "the track froze after a timestamp restart";
  {
    std::lock_guard lock(s->mu);
    EXPECT_NE(std::find(s->states.begin(), s->states.end(), PeerState::kConnected), s->states.end());
  }
  s->pc->close();
  // A second close must not fail or crash.
  s->pc->close();  // idempotent
}

TEST(WebrtcLoopback, SimulcastOfferCarriesBothLayers) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  auto s = make_session();
  ASSERT_TRUE(s->pc);
  auto src = make_raw_video_source(640, 360, true);
  auto info = s->pc->add_track(src, vp8_options(true));
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_EQ(info->layers.size(), 2u);
  EXPECT_EQ(info->layers[0].rid, "q");
  EXPECT_EQ(info->layers[0].quality, 0u);
  // The low layer is half the source size in each dimension: 320×180 from 640×360.
  EXPECT_EQ(info->layers[0].width, 320u);
  EXPECT_EQ(info->layers[0].height, 180u);
  EXPECT_EQ(info->layers[1].rid, "f");
  EXPECT_EQ(info->layers[1].quality, 2u);
  EXPECT_EQ(info->layers[1].width, 640u);
  EXPECT_LT(info->layers[0].bitrate, info->layers[1].bitrate);

  Feeder feeder(src);
  // The feeder starts at 320×240, so it is set to the source's size before connecting.
  feeder.set(640, 360, 120, 100, 150);
  ASSERT_NO_FATAL_FAILURE(connect(*s));
  // The rids and the simulcast line must be adjacent and ordered low to high.
  EXPECT_NE(s->offer.find("a=rid:q send\r\na=rid:f send\r\na=simulcast:send q;f\r\n"), std::string::npos) << s->offer;
  EXPECT_NE(s->offer.find("rtp-stream-id"), std::string::npos);
  // The full layer decodes at full size.
  EXPECT_TRUE(s->rx.wait_for(20s, [&](const Decoded& d) { return d.width == 640 && d.height == 360; }))
      << s->offer;
  s->pc->close();
}

// A bandwidth estimate too small for the full layer pauses it while the low layer goes on; a
// larger one brings it back after a rest, climbing from a small rate.
TEST(WebrtcLoopback, AnEstimateBelowTheFullLayerPausesItAndTheLowLayerGoesOn) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  auto s = make_session();
  ASSERT_TRUE(s->pc);
  auto src = make_raw_video_source(640, 360, true);
  ASSERT_TRUE(s->pc->add_track(src, vp8_options(true)).ok());  // layers of 250 and 1000 kbit/s
  AttachableSource* sending = as_attachable(TrackSourceRef(src));
  ASSERT_TRUE(sending);
  // 250 kbit/s for the low layer plus 1000 kbit/s for the full one gives 1.25 Mbit/s.
  EXPECT_EQ(sending->max_bitrate(), 1'250'000u) << "the estimate is shared over both layers";
  Feeder feeder(src);
  feeder.set(640, 360, 120, 100, 150);
  ASSERT_NO_FATAL_FAILURE(connect(*s));
  // Decoded pictures tell the layers apart by width: 640 is the full layer and 320 the low one.
  auto full = [](const Decoded& d) { return d.width == 640; };
  auto low = [](const Decoded& d) { return d.width == 320; };
  ASSERT_TRUE(s->rx.wait_for(20s, full));
  ASSERT_TRUE(s->rx.wait_for(20s, low));
  // The connection's own estimate starts at the maximum (on this clean link it stays there and is
  // told only once, a second after connecting).
  std::this_thread::sleep_for(1500ms);

  sending->set_target_bitrate(300'000);  // the low layer's 250 and too little for the full one
  std::this_thread::sleep_for(500ms);    // what was on its way arrives
  // Counts are taken after the in-flight pictures have arrived, so only pictures sent after the
  // pause add to them.
  const size_t full_paused = s->rx.count(full), low_paused = s->rx.count(low);
  std::this_thread::sleep_for(1500ms);
  // One straggler is allowed. The low layer should add about 45 pictures at 30 fps in 1.5 s, so 20
  // leaves room.
  EXPECT_LE(s->rx.count(full), full_paused + 1) << "the full layer still sends";
  EXPECT_GE(s->rx.count(low), low_paused + 20) << "the low layer stopped too";

  // Told once a second, as the connection's estimator does.
  const size_t full_resumed = s->rx.count(full);
  // The estimate is repeated every tenth pass (about once a second) for up to 15 s, until ten more
  // full pictures arrive.
  for (int i = 0; i < 150 && s->rx.count(full) < full_resumed + 10; ++i) {
    if (i % 10 == 0) sending->set_target_bitrate(1'250'000);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(s->rx.count(full), full_resumed + 10) << "the full layer did not come back";
  s->pc->close();
}

// x264 in a live GStreamer pipeline, its Annex-B access units pushed into an EncodedVideoSource.
// A key frame every second, as the program's encoder sends them: it does not answer requests, and
// units pushed before the connection is up are lost, the first key frame among them.
class H264Feeder {
 public:
  H264Feeder(std::shared_ptr<EncodedVideoSource> src, int w, int h) : src_(std::move(src)) { start(w, h); }
  ~H264Feeder() { stop(); }
  // The restart replaces the pipeline, so the new size starts with a fresh encoder and its first
  // unit is a key frame.
  void restart(int w, int h) {
    stop();
    start(w, h);
  }
  // The counters are bumped on the appsink's streaming thread.
  std::atomic<int> keys{0}, deltas{0};

 private:
  void start(int w, int h) {
    w_ = w, h_ = h;
    // key-int-max=30 at 30 fps gives a key frame every second. alignment=au makes each sample one
    // whole access unit, and byte-stream keeps Annex-B start codes.
    const std::string desc = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=" + std::to_string(w) +
                             ",height=" + std::to_string(h) +
                             ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
                             "video/x-h264,stream-format=byte-stream,alignment=au,profile=main ! "
                             "appsink name=out emit-signals=true sync=false";
    pipe_ = gst_parse_launch(desc.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe_), "out");
    // The callback runs on the streaming thread. It reads `w_` and `h_`, which are set before the
    // pipeline plays.
    g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* s, gpointer self) -> GstFlowReturn {
                       auto* f = static_cast<H264Feeder*>(self);
                       GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(s));
                       GstBuffer* b = gst_sample_get_buffer(sample);
                       GstMapInfo map;
                       if (gst_buffer_map(b, &map, GST_MAP_READ)) {
                         EncodedUnit u;
                         // The span points into mapped memory, so `push_frame` is called before
                         // the unmap below.
                         u.data = std::span<const uint8_t>(map.data, map.size);
                         u.width = static_cast<uint32_t>(f->w_);
                         u.height = static_cast<uint32_t>(f->h_);
                         // PTS is in nanoseconds; divided by 1000 it gives microseconds.
                         u.timestamp_us = GST_BUFFER_PTS(b) / 1000;
                         // A buffer without the DELTA_UNIT flag counts as a key frame.
                         u.kind = GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT) ? FrameKind::kDelta : FrameKind::kKey;
                         (u.kind == FrameKind::kKey ? f->keys : f->deltas)++;
                         f->src_->push_frame(u);
                         gst_buffer_unmap(b, &map);
                       }
                       gst_sample_unref(sample);
                       return GST_FLOW_OK;
                     }),
                     this);
    gst_object_unref(sink);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
  }
  void stop() {
    // The null check makes `stop` harmless to repeat. Going to NULL stops the streaming thread
    // before the unref, so no callback runs afterwards.
    if (!pipe_) return;
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(pipe_);
    pipe_ = nullptr;
  }
  std::shared_ptr<EncodedVideoSource> src_;
  GstElement* pipe_ = nullptr;
  int w_ = 0, h_ = 0;
};

TEST(WebrtcLoopback, H264PassesThroughWithKeyFrameRequestsAndSizeChanges) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  auto s = make_session("rtph264depay ! avdec_h264");
  ASSERT_TRUE(s->pc);
  // The source is declared at 1920×1080 while the feeder sends 320×240 and later 480×272; the
  // track info reports the declared size.
  auto src = make_encoded_video_source(1920, 1080);
  TrackPublishOptions o;
  o.video_codec = VideoCodec::kH264;
  o.simulcast = false;
  o.video_encoding = VideoEncoding{2'000'000, 30};
  auto info = s->pc->add_track(src, o);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->mime_type, "video/H264");
  EXPECT_EQ(info->width, 1920u);
  // The offer can be made before any unit is pushed.
  ASSERT_NO_FATAL_FAILURE(connect(*s));
  EXPECT_NE(s->offer.find("profile-level-id=640032"), std::string::npos) << s->offer;
  EXPECT_NE(s->offer.find("packetization-mode=1"), std::string::npos) << s->offer;

  H264Feeder feeder(src, 320, 240);
  EXPECT_TRUE(s->rx.wait_for(20s, [](const Decoded& d) { return d.width == 320 && d.height == 240; }));
  (void)src->take_key_frame_request();  // the receiver may have asked on its own at the start
  // A second read straight after must find the flag already cleared.
  EXPECT_FALSE(src->take_key_frame_request()) << "read-and-clear";

  // The receiver asks for a key frame: the pusher learns of it on a delta unit, once.
  bool raised = false;
  // Asks every 25 passes (about half a second) and polls every 20 ms, for up to 2 s in all.
  for (int i = 0; i < 100 && !raised; ++i) {
    if (i % 25 == 0) s->rx.request_key_frame();
    std::this_thread::sleep_for(20ms);
    raised = src->take_key_frame_request();
  }
  EXPECT_TRUE(raised) << "no key-frame request reached the pusher";

  // Our own bandwidth estimate reaches the pusher, never above the published maximum, read and clear.
  std::optional<uint32_t> target;
  // Polls every 50 ms, up to 100 times, which is 5 s.
  for (int i = 0; i < 100 && !target; ++i) {
    std::this_thread::sleep_for(50ms);
    target = src->take_target_bitrate();
  }
  ASSERT_TRUE(target) << "no target bitrate within 5 s";
  EXPECT_LE(*target, 2'000'000u);
  EXPECT_GT(*target, 0u);

  feeder.restart(480, 272);
  EXPECT_TRUE(s->rx.wait_for(10s, [](const Decoded& d) { return d.width == 480 && d.height == 272; }));
  {
    std::lock_guard lock(s->mu);
    ASSERT_FALSE(s->sizes.empty());
    EXPECT_EQ(s->sizes.back(), std::make_pair(480u, 272u));
  }
  // Units of another codec are dropped without harm.
  EncodedUnit vp8;
  // Three bytes marked VP8, pushed to an H.264 source; the test only needs the call to return
  // before `close`.
  const uint8_t bytes[] = {1, 2, 3};
  vp8.data = bytes;
  vp8.codec = VideoCodec::kVp8;
  src->push_frame(vp8);
  s->pc->close();
}

// 10 ms frames of a tone, captured from a thread of its own as fast as the source lets them in,
// until destroyed.
class ToneFeeder {
 public:
  ToneFeeder(std::shared_ptr<RoomAudioSource> src, int rate, int channels, double hz) {
    // `src`, rate, channels and pitch are copied into the thread, so the coroutine never reads the
    // constructor's arguments.
    thread_ = std::thread([this, src, rate, channels, hz] {
      boost::asio::io_context io;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            uint64_t n = 0;
            while (!stop_) {
              AudioFrame f;
              f.sample_rate = rate;
              f.num_channels = channels;
              // 10 ms is rate/100 samples per channel; at 44100 Hz that is 441.
              f.samples_per_channel = rate / 100;
              for (int i = 0; i < rate / 100; ++i, ++n) {
                // `n` runs across frames, so the sine's phase carries on from frame to frame. The
                // amplitude of 8000 stays well under the int16 limit.
                const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate));
                // The samples are interleaved: each channel gets the same value in turn.
                f.data.insert(f.data.end(), static_cast<size_t>(channels), v);
              }
              auto st = co_await src->capture_frame(std::move(f));
              // A failed capture ends the coroutine, `io.run()` returns, and the thread waits for
              // the join.
              if (!st) co_return;
            }
          },
          boost::asio::detached);
      io.run();
    });
  }
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WebrtcLoopback, AToneThroughTheAudioSourceKeepsItsPitch) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  auto s = make_session("rtpopusdepay ! opusdec");
  ASSERT_TRUE(s->pc);
  auto made = make_audio_source({}, 44100, 2, 1000);  // not 48 kHz: resampled before Opus
  ASSERT_TRUE(made.ok());
  auto src = made.value();
  auto info = s->pc->add_track(src, TrackPublishOptions{});
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->is_audio);
  EXPECT_TRUE(info->stereo);

  ToneFeeder feeder(src, 44100, 2, 1000);
  ASSERT_NO_FATAL_FAILURE(connect(*s));
  EXPECT_NE(s->offer.find("opus/48000/2"), std::string::npos) << s->offer;
  // Skip the start; then count zero crossings over one second.
  auto first = s->rx.wait_audio(20s, 48000 * 2);
  EXPECT_FALSE(first.empty()) << "no sound decoded";
  auto samples = s->rx.wait_audio(5s, 48000);
  ASSERT_EQ(samples.size(), 48000u);
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  // A 1000 Hz sine crosses zero twice per cycle, so 48,000 samples at 48 kHz give about 2000
  // crossings, or 1000 once halved. Resampling treated as 48 kHz input would raise the pitch by
  // 48000/44100, to about 1088 Hz, well outside 5.
  EXPECT_NEAR(crossings / 2.0, 1000.0, 5.0);
  s->pc->close();
}

// The server's side of the subscriber connection: it offers data channels only.
TEST(WebrtcLoopback, SubscriberAnswersAndTheServersDataChannelsOpen) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* server = gst_element_factory_make("webrtcbin", nullptr);
  turn_off_upnp(server);
  // Max-bundle puts every section on one transport.
  g_object_set(server, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipe), server);
  gst_element_set_state(pipe, GST_STATE_PLAYING);

  std::mutex mu;
  std::unique_ptr<PeerConnection> pc;
  std::vector<PeerState> states;
  PeerCallbacks cbs;
  cbs.on_local_candidate = [&](const std::string& json) {
    auto c = parse_candidate_init(json);
    // Empty candidates are skipped, and a missing line index is treated as 0.
    if (c && !c->candidate.empty())
      g_signal_emit_by_name(server, "add-ice-candidate", c->sdp_mline_index.value_or(0), c->candidate.c_str());
  };
  cbs.on_state = [&](PeerState st, const std::string&) {
    std::lock_guard lock(mu);
    states.push_back(st);
  };
  auto made = make_peer_connection({PeerRole::kSubscriber, {}}, cbs);
  ASSERT_TRUE(made.ok());
  pc = std::move(made).value();
  // Server candidates may arrive before the offer is answered: they are held back.
  g_signal_connect(server, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer p) {
                     (void)static_cast<PeerConnection*>(p)->add_remote_candidate(candidate_init_json(cand, "0", mline));
                   }),
                   pc.get());

  GObject* reliable = nullptr;
  GObject* lossy = nullptr;
  // The lossy channel is unordered with no retransmits; the reliable one takes the defaults.
  GstStructure* lossy_opts = gst_structure_new("opts", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT, 0, nullptr);
  g_signal_emit_by_name(server, "create-data-channel", "_reliable", nullptr, &reliable);
  g_signal_emit_by_name(server, "create-data-channel", "_lossy", lossy_opts, &lossy);
  gst_structure_free(lossy_opts);
  ASSERT_TRUE(reliable && lossy);

  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(server, "create-offer", nullptr, p);
  ASSERT_EQ(gst_promise_wait(p), GST_PROMISE_RESULT_REPLIED);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(p);
  ASSERT_TRUE(offer);
  p = gst_promise_new();
  // The server's own offer becomes its local description before the subscriber answers, so the
  // answer can be applied afterwards.
  g_signal_emit_by_name(server, "set-local-description", offer, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gchar* offer_text = gst_sdp_message_as_text(offer->sdp);
  const std::string offer_sdp = offer_text;
  g_free(offer_text);
  gst_webrtc_session_description_free(offer);

  std::promise<Result<std::string>> answered;
  pc->answer_remote_offer(offer_sdp, [&](Result<std::string> r) { answered.set_value(std::move(r)); });
  auto af = answered.get_future();
  ASSERT_EQ(af.wait_for(10s), std::future_status::ready);
  auto answer = af.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_NE(answer.value().find("m=application"), std::string::npos) << answer.value();
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(answer.value().c_str(), &msg);
  // The session description takes ownership of `msg` and frees it along with itself.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  p = gst_promise_new();
  g_signal_emit_by_name(server, "set-remote-description", desc, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);

  auto open = [](GObject* ch) {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  };
  bool both = false;
  // Polls every 50 ms for up to 10 s.
  for (int i = 0; i < 200 && !both; ++i) {
    std::this_thread::sleep_for(50ms);
    both = open(reliable) && open(lossy);
  }
  EXPECT_TRUE(both) << "the server's data channels did not open";
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(states.begin(), states.end(), PeerState::kConnected), states.end());
  }
  // The subscriber connection neither sends tracks nor makes offers.
  EXPECT_FALSE(pc->add_track(make_raw_video_source(320, 240, true), vp8_options(false)).ok());
  pc->close();
  // The references returned by create-data-channel are released here.
  g_object_unref(reliable);
  g_object_unref(lossy);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
}

// Receivers line tracks up by their sender reports, and the server times its forwarding by them:
// RTP time must advance at the clock rate against NTP time on every stream, one track of each kind.
TEST(WebrtcLoopback, SenderReportsAdvanceAtTheClockRate) {
  if (!g_netns) GTEST_SKIP() << "needs a private network namespace (root)";
  auto s = make_session("");
  ASSERT_TRUE(s->pc);
  auto vp8 = make_raw_video_source(640, 360, true);
  ASSERT_TRUE(s->pc->add_track(vp8, vp8_options(true)).ok());
  auto h264 = make_encoded_video_source(1920, 1080);
  TrackPublishOptions ho;
  ho.video_codec = VideoCodec::kH264;
  ho.video_encoding = VideoEncoding{2'000'000, 30};
  ASSERT_TRUE(s->pc->add_track(h264, ho).ok());
  auto made = make_audio_source({}, 48000, 1, 1000);
  ASSERT_TRUE(made.ok());
  auto audio = made.value();
  ASSERT_TRUE(s->pc->add_track(audio, TrackPublishOptions{}).ok());

  Feeder feeder(vp8);
  H264Feeder h264_feeder(h264, 320, 240);
  ToneFeeder tone(audio, 48000, 1, 440);
  ASSERT_NO_FATAL_FAILURE(connect(*s));
  ASSERT_TRUE(s->rx.watch_sender_reports());

  // Two VP8 layers, H.264 and Opus, each with reports at least 4 s apart (1 % of that is 40 ms).
  std::map<uint32_t, Receiver::SenderClock> clocks;
  // Counts the streams whose reports span at least 4 s. The loop waits up to 20 s, in 200 ms
  // steps, for four such streams.
  auto spanned = [&] {
    int n = 0;
    for (const auto& [ssrc, c] : clocks) n += c.seconds() >= 4;
    return n;
  };
  for (int i = 0; i < 100 && spanned() < 4; ++i) {
    std::this_thread::sleep_for(200ms);
    clocks = s->rx.sender_clocks();
  }
  int video = 0, sound = 0;
  for (const auto& [ssrc, c] : clocks) {
    if (c.seconds() < 4) continue;
    SCOPED_TRACE(testing::Message() << "ssrc " << ssrc << ": " << c.reports << " reports over " << c.seconds()
                                    << " s, " << c.rate() << " Hz");
    // Each stream is classified by the nearer nominal rate; the midpoint between 48 kHz and 90 kHz
    // is 69 kHz.
    const bool is_audio = std::abs(c.rate() - 48000) < std::abs(c.rate() - 90000);
    (is_audio ? sound : video)++;
    // The tolerance is 1 % of the nominal rate: 480 Hz for audio and 900 Hz for video.
    EXPECT_NEAR(c.rate(), is_audio ? 48000 : 90000, is_audio ? 480 : 900);
  }
  // Two VP8 layers plus the H.264 track make three video streams.
  EXPECT_GE(video, 3) << "the VP8 layers and H.264 each send reports";
  EXPECT_GE(sound, 1) << "Opus sends reports";
  s->pc->close();
}

TEST(WebrtcLoopback, ForeignSourcesAndWrongCodecAreRefused) {
  // No namespace is needed here because nothing connects.
  auto pc = make_peer_connection({PeerRole::kPublisher, {}}, {});
  ASSERT_TRUE(pc.ok());
  // A RawVideoSource not made by `make_raw_video_source` is refused.
  struct Foreign : RawVideoSource {
    void capture_frame(std::shared_ptr<const frames::I420Buffer>, uint64_t) override {}
  };
  EXPECT_FALSE((*pc)->add_track(std::make_shared<Foreign>(), vp8_options(false)).ok());
  auto src = make_raw_video_source(320, 240, true);
  auto h264 = vp8_options(false);
  h264.video_codec = VideoCodec::kH264;
  // A raw VP8 source cannot be published as H.264.
  EXPECT_FALSE((*pc)->add_track(src, h264).ok());
  EXPECT_TRUE((*pc)->add_track(src, vp8_options(false)).ok());
  // The same source cannot be added twice.
  EXPECT_FALSE((*pc)->add_track(src, vp8_options(false)).ok());
  EXPECT_FALSE((*pc)->add_remote_candidate("not json").ok());
  (*pc)->close();
}

}  // namespace
}  // namespace qrvl::room::transport
