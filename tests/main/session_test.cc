/*
 * Drives run_session end to end against fakes. FakeClient connects into a FakeRoom, and lambdas
 * stand in for the encoder, screen capture, system audio and the stop wait. All of them, and the
 * status sink, append to one locked Log. Each Row sets the environment, the faults and how the
 * fake encoder reports readiness, and run_row compares the whole log and the formatted error
 * report with the row. The capture lambda sets capture_started, and the audio and stop-wait
 * lambdas spin on that flag, so the log comes out in a single order even though capture runs on
 * the blocking pool.
 */
#include <gtest/gtest.h>

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/status_line.h"
#include "main/session.h"
#include "test_support.h"

namespace qrvl::session {
namespace {

using namespace std::chrono_literals;
using testing_support::bounded;
using testing_support::make_runtime;

// Everything the session does, in the order it happened.
class Log {
 public:
  // Locked because the capture lambda writes from a pool thread while the session coroutine and
  // the status sink write from others.
  void add(std::string s) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the comparison never reads while a late writer
  // appends.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Drops every frame; only the source kind matters, and the room logs it when the source is made.
struct FakeRaw final : room::RawVideoSource {
  void capture_frame(std::shared_ptr<const frames::I420Buffer>, uint64_t) override {}
};
// Never asks for a key frame or a new bitrate, so the session sees no encoder feedback.
struct FakeEncoded final : room::EncodedVideoSource {
  void push_frame(const room::EncodedUnit&) override {}
  bool take_key_frame_request() override { return false; }
  std::optional<uint32_t> take_target_bitrate() override { return std::nullopt; }
};

// Held by reference in FakeClient and FakeRoom, so the Row it comes from must outlive the run.
struct Faults {
  bool connect_fails = false;
  bool publish_fails = false;
};

// Expects video_encoding to hold a value. Booleans print as 1 or 0, which is the form used in
// kHwPublish and kSwPublish.
std::string describe(const room::TrackPublishOptions& o) {
  std::ostringstream s;
  s << "bitrate=" << o.video_encoding->max_bitrate << " fps=" << o.video_encoding->max_framerate
    << " codec=" << (o.video_codec == room::VideoCodec::kH264 ? "h264" : "vp8") << " simulcast=" << o.simulcast
    << " tag=" << int(o.publish_tag)
    << " screenshare=" << (o.source == room::TrackSource::kScreenShare)
    << " keep_resolution="
    << (o.degradation_preference == room::DegradationPreference::kMaintainResolution);
  return s.str();
}

// Serves as both the room and its local participant, so local_participant hands back this same
// object.
class FakeRoom final : public room::Room, public room::LocalParticipant {
 public:
  FakeRoom(Log& log, const Faults& f) : log_(log), faults_(f) {}
  room::LocalParticipant& local_participant() override { return *this; }
  std::shared_ptr<room::EncodedVideoSource> make_encoded_video_source(uint32_t w, uint32_t h) override {
    log_.add("encoded source " + std::to_string(w) + "x" + std::to_string(h));
    return std::make_shared<FakeEncoded>();
  }
  std::shared_ptr<room::RawVideoSource> make_raw_video_source(uint32_t w, uint32_t h, bool screencast) override {
    log_.add("raw source " + std::to_string(w) + "x" + std::to_string(h) + (screencast ? " screencast" : ""));
    return std::make_shared<FakeRaw>();
  }
  std::shared_ptr<room::RoomAudioSource> make_audio_source(room::AudioSourceOptions, uint32_t, uint32_t,
                                                           uint32_t) override {
    return nullptr;
  }
  boost::asio::awaitable<Result<std::shared_ptr<room::TrackPublication>>> publish_track(
      room::LocalTrack track, room::TrackPublishOptions options) override {
    // Tells the two paths apart by the variant alternative the track carries: a raw source means
    // software, anything else is logged as encoded.
    const char* kind = std::holds_alternative<std::shared_ptr<room::RawVideoSource>>(track.source) ? "raw" : "encoded";
    log_.add("publish " + track.name + " " + kind + " " + describe(options));
    // The session wraps this error, so its message and cause become causes 0 and 1 under
    // "публикация видео не удалась".
    if (faults_.publish_fails) co_return Error("rtc: no transport", {"ice failed"});
    // Success yields a null publication pointer; the rows show the session goes on to capture
    // regardless.
    co_return std::shared_ptr<room::TrackPublication>();
  }
  boost::asio::awaitable<Status> close() override {
    log_.add("close");
    co_return Error("already closed");  // ignored by the session
  }

 private:
  Log& log_;
  const Faults& faults_;
};

// Each successful connect builds a fresh FakeRoom that shares this log and these faults.
class FakeClient final : public room::RoomClient {
 public:
  FakeClient(Log& log, const Faults& f) : log_(log), faults_(f) {}
  boost::asio::awaitable<Result<std::shared_ptr<room::Room>>> connect(std::string url, std::string token,
                                                                       room::RoomOptions) override {
    log_.add("connect " + url + " " + token);
    // The message and cause of this error become causes 0 and 1 of the "подключение к LiveKit не
    // удалось" report.
    if (faults_.connect_fails) co_return Error("engine: signal failure", {"connection refused"});
    co_return std::shared_ptr<room::Room>(std::make_shared<FakeRoom>(log_, faults_));
  }

 private:
  Log& log_;
  const Faults& faults_;
};

// How the fake encoder answers on its readiness channel. kTrue and kFalse send at once, and
// kClosed drops the sender without sending. kLate sends true after 600 ms, and kNever holds the
// sender for 600 ms and then drops it; both delays are past the 200 ms timeout.
enum class Readiness { kTrue, kFalse, kLate, kClosed, kNever };

// Rows use designated initializers, so a field left out keeps its default: no faults, a ready
// encoder, and audio that works.
struct Row {
  const char* name;
  std::map<std::string, std::string> env;
  Faults faults;
  Readiness readiness = Readiness::kTrue;
  bool audio_fails = false;
  std::vector<std::string> expected;  // the whole log
  std::string report;                 // empty: success
};

// Every row needs these two variables except the configuration-error row, which leaves LK_URL out.
const std::map<std::string, std::string> kBase = {{"LK_URL", "ws://u"}, {"LK_TOKEN", "t"}};

// A key in extra replaces the base value rather than adding a second entry.
std::map<std::string, std::string> env_with(std::map<std::string, std::string> extra) {
  auto e = kBase;
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

const std::string kConnected = "status: [quorval-screenshare] подключено к комнате";
const std::string kSoftware = "status: [quorval-screenshare] аппаратного кодировщика нет, софтверный VP8";
const std::string kPublished = "status: [quorval-screenshare] видео опубликовано";
const std::string kStopped = "status: [quorval-screenshare] остановлено";
// The default settings give height 0, hence 9 Mbit/s at 30 fps.
const std::string kSwPublish =
    "publish screen raw bitrate=9000000 fps=30 codec=vp8 simulcast=1 tag=0 screenshare=1 keep_resolution=1";
const std::string kHwPublish =
    "publish screen encoded bitrate=9000000 fps=30 codec=h264 simulcast=0 tag=6 screenshare=1 keep_resolution=1";
// Target 0 comes from QRVL_HEIGHT being unset; the raw sink marks the software path.
const std::string kSwCapture = "capture kind=screen id=0 fps=30 target=0 sink=raw";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The end of every successful run. The wait returns first, then capture sees its stop flag, the
// room is closed, and the last status line is printed.
const std::vector<std::string> kTail = {"wait_for_stop max=1080", "capture ended stop=1", "close", kStopped};

void run_row(const Row& row) {
  Log log;
  auto rt = make_runtime();
  MapEnv environment(row.env);
  FakeClient client(log, row.faults);
  // Set once the capture lambda runs. The audio and stop-wait lambdas wait on it so that their log
  // lines follow the capture line.
  std::atomic<bool> capture_started{false};
  // Keeps the encoder's stop flag so that a failed run can be checked for leaving it unset.
  StopFlag encoder_stop;
  // Only the kLate and kNever cases start it. It is joined after the session, because it owns the
  // channel's sender.
  std::thread late_sender;

  SessionDeps d;
  d.environment = &environment;
  d.room_client = &client;
  d.blocking_pool = &rt->blocking_pool();
  // Shorter than the 600 ms used by kLate and kNever, so both cases end up on the software path.
  d.encoder_ready_timeout = 200ms;
  d.start_encoder = [&](std::shared_ptr<room::EncodedVideoSource> src, uint32_t fps, uint32_t bitrate,
                        StopFlag stop) {
    log.add("start_encoder fps=" + std::to_string(fps) + " bitrate=" + std::to_string(bitrate) +
            (src ? " with source" : ""));
    encoder_stop = stop;
    // A one-slot channel. In the kTrue, kFalse and kClosed cases the sender is destroyed when this
    // lambda returns; only a value already sent survives.
    auto [tx, rx] = runtime::BoundedChannel1<bool>::make();
    switch (row.readiness) {
      case Readiness::kTrue: tx.try_send(true); break;
      case Readiness::kFalse: tx.try_send(false); break;
      case Readiness::kClosed: break;  // the sender goes without a report
      case Readiness::kLate:
        late_sender = std::thread([tx = std::move(tx)]() mutable {
          std::this_thread::sleep_for(600ms);
          tx.try_send(true);
        });
        break;
      case Readiness::kNever:
        late_sender = std::thread([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(600ms); });
        break;
    }
    // The session keeps the receiver to learn readiness. The frame slot becomes the capture sink
    // on the hardware path ("sink=slot").
    return encoder::EncoderHandle{std::make_shared<encoder::FrameSlot>(), std::move(rx)};
  };
  d.run_capture = [&](video::VideoSink sink, std::string kind, uint32_t id, TargetHeight target, uint32_t fps,
                      StopFlag stop) {
    log.add("capture kind=" + kind + " id=" + std::to_string(id) + " fps=" + std::to_string(fps) +
            " target=" + std::to_string(target->load()) +
            (std::holds_alternative<encoder::FrameSlotPtr>(sink) ? " sink=slot" : " sink=raw"));
    capture_started = true;
    // Polls for up to about 5 s, so a session that never sets stop still lets the run finish and
    // fail on the log.
    for (int i = 0; i < 5000 && !is_set(stop); ++i) std::this_thread::sleep_for(1ms);
    log.add(std::string("capture ended stop=") + (is_set(stop) ? "1" : "0"));
    throw std::runtime_error("capture failed");  // its outcome is ignored
  };
  d.start_system_audio = [&](room::Room&, StopFlag) -> boost::asio::awaitable<Status> {
    // Waiting for capture keeps "start_system_audio" after the capture line in every run.
    for (int i = 0; i < 5000 && !capture_started; ++i) std::this_thread::sleep_for(1ms);
    log.add("start_system_audio");
    // The rows show this error turning into one status line with only its top message, while the
    // run goes on.
    if (row.audio_fails) co_return Error("нет устройства вывода", {"inner"});
    co_return Status{};
  };
  // max_height arrives here from QRVL_MAX_HEIGHT, which defaults to 1080 as kTail shows.
  d.wait_for_stop = [&](TargetHeight, uint32_t max_height) -> boost::asio::awaitable<void> {
    // The capture task starts on the pool; let it get going so the log has one order.
    for (int i = 0; i < 5000 && !capture_started; ++i) std::this_thread::sleep_for(1ms);
    log.add("wait_for_stop max=" + std::to_string(max_height));
    co_return;
  };

  // Strips one trailing newline so that each status line compares as a plain string. The previous
  // sink is restored after the run.
  auto old = set_status_sink([&](std::string_view whole) {
    std::string l(whole);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    log.add("status: " + l);
  });
  Status outcome;
  // bounded ends the whole test program if the session hangs for 20 s, rather than stalling the
  // suite.
  bounded([&] { outcome = rt->block_on(run_session(std::move(d))); });
  set_status_sink(std::move(old));
  // Join before Log and the channel go out of scope; this can wait out the rest of the 600 ms
  // sleep.
  if (late_sender.joinable()) late_sender.join();

  EXPECT_EQ(log.lines(), row.expected);
  // An empty report means the row expects success, and the error is printed only if it did not
  // succeed.
  if (row.report.empty()) {
    EXPECT_TRUE(outcome.ok()) << format_error_report(outcome.error());
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(format_error_report(outcome.error()), row.report);
  }
  // Checked only when the encoder was started and the run failed.
  if (encoder_stop && !row.report.empty()) {
    EXPECT_FALSE(is_set(encoder_stop)) << "a failed run never sets StopFlag";
  }
}

TEST(RunSession, OrderAndFailures) {
  const std::vector<std::string> connect = {"connect ws://u t", kConnected};
  const std::vector<std::string> hw_start = {"encoded source 1920x1080", "start_encoder fps=30 bitrate=9000000 with source"};
  const std::vector<std::string> sw = {kSoftware, "raw source 1920x1080 screencast", kSwPublish, kPublished};
  // Only an exact "1" in QRVL_SW forces software: with "1 " the hardware encoder is tried and
  // falls back when it reports false. The settings row shows QRVL_FPS 0 publishing fps 1 while
  // capture still gets 0, a height of 720 giving 5 Mbit/s, and the cap of 900 reaching
  // wait_for_stop. Failed rows show the log stopping right where the failure happened.
  const Row rows[] = {
      {.name = "hardware encoder ready",
       .env = kBase,
       .expected = concat({connect, hw_start,
                           {kHwPublish, kPublished, "capture kind=screen id=0 fps=30 target=0 sink=slot"}, kTail})},
      {.name = "forced software path",
       .env = env_with({{"QRVL_SW", "1"}}),
       .expected = concat({connect, sw, {kSwCapture}, kTail})},
      {.name = "QRVL_SW other than 1 does not force",
       .env = env_with({{"QRVL_SW", "1 "}}),
       .readiness = Readiness::kFalse,
       .expected = concat({connect, hw_start, sw, {kSwCapture}, kTail})},
      {.name = "encoder not ready",
       .env = kBase,
       .readiness = Readiness::kFalse,
       .expected = concat({connect, hw_start, sw, {kSwCapture}, kTail})},
      {.name = "encoder ready too late",
       .env = kBase,
       .readiness = Readiness::kLate,
       .expected = concat({connect, hw_start, sw, {kSwCapture}, kTail})},
      {.name = "encoder never reports",
       .env = kBase,
       .readiness = Readiness::kNever,
       .expected = concat({connect, hw_start, sw, {kSwCapture}, kTail})},
      {.name = "encoder thread ended without a report",
       .env = kBase,
       .readiness = Readiness::kClosed,
       .expected = concat({connect, hw_start, sw, {kSwCapture}, kTail})},
      {.name = "settings reach the encoder, the track and capture",
       .env = env_with({{"QRVL_SW", "1"}, {"QRVL_KIND", "window"}, {"QRVL_ID", "77"}, {"QRVL_HEIGHT", "720"},
                        {"QRVL_FPS", "0"}, {"QRVL_MAX_HEIGHT", "900"}}),
       .expected = concat({connect,
                           {kSoftware, "raw source 1920x1080 screencast",
                            "publish screen raw bitrate=5000000 fps=1 codec=vp8 simulcast=1 tag=0 screenshare=1 "
                            "keep_resolution=1",
                            kPublished, "capture kind=window id=77 fps=0 target=720 sink=raw",
                            "wait_for_stop max=900", "capture ended stop=1", "close", kStopped}})},
      {.name = "audio published",
       .env = env_with({{"QRVL_SW", "1"}, {"QRVL_AUDIO", "1"}}),
       .expected = concat({connect, sw, {kSwCapture, "start_system_audio",
                                         "status: [quorval-screenshare] системный звук опубликован"},
                           kTail})},
      {.name = "audio failure is one line and the run goes on",
       .env = env_with({{"QRVL_SW", "1"}, {"QRVL_AUDIO", "1"}}),
       .audio_fails = true,
       .expected = concat({connect, sw, {kSwCapture, "start_system_audio",
                                         "status: [quorval-screenshare] звук выключен: нет устройства вывода"},
                           kTail})},
      {.name = "configuration error: nothing is connected",
       .env = {{"LK_TOKEN", "t"}},
       .expected = {},
       .report = "Error: LK_URL не задан\n\nCaused by:\n    environment variable not found\n"},
      {.name = "connection fails",
       .env = kBase,
       .faults = {.connect_fails = true},
       .expected = {"connect ws://u t"},
       .report = "Error: подключение к LiveKit не удалось\n\nCaused by:\n    0: engine: signal failure\n"
                 "    1: connection refused\n"},
      {.name = "publication fails on the hardware path: no close, no capture",
       .env = kBase,
       .faults = {.publish_fails = true},
       .expected = concat({connect, hw_start, {kHwPublish}}),
       .report = "Error: публикация видео не удалась\n\nCaused by:\n    0: rtc: no transport\n    1: ice failed\n"},
      {.name = "publication fails on the software path",
       .env = env_with({{"QRVL_SW", "1"}}),
       .faults = {.publish_fails = true},
       .expected = concat({connect, {kSoftware, "raw source 1920x1080 screencast", kSwPublish}}),
       .report = "Error: публикация видео не удалась\n\nCaused by:\n    0: rtc: no transport\n    1: ice failed\n"},
  };
  // Each row gets its own runtime, fakes and log inside run_row, so rows cannot affect one
  // another.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run_row(row);
  }
}

}  // namespace
}  // namespace qrvl::session
