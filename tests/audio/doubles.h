/*
 * FakeHost hands out FakeDevices. Each FakeDevice shares one FakeAudioState, stores the stream
 * callbacks there in build_input_stream and returns a FakeStream. Tests drive the callbacks
 * through deliver and fail_stream and read the flags that play and the destructors set. Callback
 * access goes through the state's mutex, because the test thread and the capture thread both touch
 * the callbacks.
 */
#pragma once
// Doubles for the audio tests: status-line capture, a recording room audio source, a room, and an
// audio library whose device and stream fail on demand.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/status_line.h"
#include "platform/audio_io/audio_io.h"
#include "room/room.h"

namespace qrvl::audio::testing {

class StatusCapture {
 public:
  // The previous sink is kept in old_ and put back by the destructor, so overlapping captures must
  // end in the reverse order they began.
  StatusCapture() {
    old_ = set_status_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~StatusCapture() { set_status_sink(old_); }
  // Returns a copy taken under the lock, so the test can inspect it while another thread may still
  // print.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits (bounded) until some line contains `part`.
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait and after each notification, so a line
    // printed before the call is also found. The result is false on timeout.
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  StatusSink old_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records every frame; fails the capture numbered `fail_at` (1-based) when set.
class RecordingAudioSource : public room::RoomAudioSource {
 public:
  boost::asio::awaitable<Status> capture_frame(room::AudioFrame frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    // The frame is stored before the check, so the failing frame is counted too. Comparing against
    // the size after push_back makes fail_at 1-based.
    if (fail_at && frames.size() == *fail_at) co_return Error("failed to capture frame");
    co_return Status{};
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  // Public so that tests can read frames directly; they must hold this lock while another thread
  // may capture.
  std::mutex mutex;
  std::vector<room::AudioFrame> frames;
  std::optional<size_t> fail_at;
};

class FakePublication : public room::TrackPublication {
 public:
  std::string sid() const override { return "TR_audio"; }
};

// One object serves as both the room and its local participant. The video source factories return
// null.
class FakeRoom : public room::Room, public room::LocalParticipant {
 public:
  LocalParticipant& local_participant() override { return *this; }
  std::shared_ptr<room::EncodedVideoSource> make_encoded_video_source(uint32_t, uint32_t) override { return nullptr; }
  std::shared_ptr<room::RawVideoSource> make_raw_video_source(uint32_t, uint32_t, bool) override { return nullptr; }
  std::shared_ptr<room::RoomAudioSource> make_audio_source(room::AudioSourceOptions options, uint32_t rate,
                                                           uint32_t channels, uint32_t queue_ms) override {
    // The arguments are recorded before the refuse check, so they are visible even when no source
    // is given.
    source_options = options;
    source_rate = rate;
    source_channels = channels;
    source_queue_ms = queue_ms;
    if (refuse_source) return nullptr;
    source = std::make_shared<RecordingAudioSource>();
    return source;
  }
  boost::asio::awaitable<Status> close() override { co_return Status{}; }
  boost::asio::awaitable<Result<std::shared_ptr<room::TrackPublication>>> publish_track(
      room::LocalTrack track, room::TrackPublishOptions options) override {
    // Every call is recorded, including those that then return publish_error.
    published.push_back({track.name, options});
    if (publish_error) co_return Error(*publish_error);
    co_return std::shared_ptr<room::TrackPublication>(std::make_shared<FakePublication>());
  }

  struct Published {
    std::string name;
    room::TrackPublishOptions options;
  };
  std::vector<Published> published;
  std::optional<std::string> publish_error;
  bool refuse_source = false;  // make_audio_source gives nothing, as for a format the room cannot send
  std::shared_ptr<RecordingAudioSource> source;
  std::optional<room::AudioSourceOptions> source_options;
  uint32_t source_rate = 0, source_channels = 0, source_queue_ms = 0;
};

// What the fake library saw and holds; shared between the test and the fake objects.
struct FakeAudioState {
  // Guards the callbacks and the error options; the three flags are atomics so tests can poll them
  // without the lock.
  std::mutex mutex;
  std::optional<Error> build_error;
  std::optional<Error> play_error;
  std::optional<audio_io::StreamConfig> built_config;
  audio_io::DataCallback on_data;
  audio_io::ErrorCallback on_error;
  std::atomic<bool> played{false};
  std::atomic<bool> stream_dropped{false};
  std::atomic<bool> device_released{false};

  // The library reports a stream error: the error callback once, then both callbacks dropped.
  void fail_stream(const Error& e) {
    std::lock_guard lock(mutex);
    if (on_error) on_error(e);
    // Clearing on_data releases whatever the data callback captured, such as the capture's sender.
    // A later deliver then does nothing.
    on_data = audio_io::DataCallback{};
    on_error = nullptr;
  }
  void deliver(std::span<const float> packet, int64_t captured_us) {
    std::lock_guard lock(mutex);
    // Only a non-empty float callback receives packets; any other alternative is skipped.
    if (auto* cb = std::get_if<audio_io::DataCallbackF32>(&on_data); cb && *cb) (*cb)(packet, captured_us);
  }
};

class FakeStream : public audio_io::InputStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeAudioState> s) : s_(std::move(s)) {}
  // Clears the callbacks under the lock before marking stream_dropped, so no callback can run
  // after the stream is gone.
  ~FakeStream() override {
    std::lock_guard lock(s_->mutex);
    s_->on_data = audio_io::DataCallback{};
    s_->on_error = nullptr;
    s_->stream_dropped = true;
  }
  // With play_error set, played stays false and that error is returned.
  Status play() override {
    std::lock_guard lock(s_->mutex);
    if (s_->play_error) return *s_->play_error;
    s_->played = true;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioState> s_;
};

class FakeDevice : public audio_io::Device {
 public:
  FakeDevice(std::shared_ptr<FakeAudioState> s, Result<audio_io::OutputConfig> config)
      : s_(std::move(s)), config_(std::move(config)) {}
  // Tests check this flag to confirm that run_audio_capture destroyed the device on every path.
  ~FakeDevice() override { s_->device_released = true; }
  Result<audio_io::OutputConfig> default_output_config() override { return config_; }
  Result<std::unique_ptr<audio_io::InputStream>> build_input_stream(const audio_io::StreamConfig& config,
                                                                    audio_io::DataCallback on_data,
                                                                    audio_io::ErrorCallback on_error) override {
    std::lock_guard lock(s_->mutex);
    // The requested config is recorded before build_error is checked, so a failed build still
    // shows what was asked.
    s_->built_config = config;
    if (s_->build_error) return *s_->build_error;  // the callbacks go with this frame
    s_->on_data = std::move(on_data);
    s_->on_error = std::move(on_error);
    return std::unique_ptr<audio_io::InputStream>(std::make_unique<FakeStream>(s_));
  }

 private:
  std::shared_ptr<FakeAudioState> s_;
  Result<audio_io::OutputConfig> config_;
};

class FakeHost : public audio_io::Host {
 public:
  std::unique_ptr<audio_io::Device> default_output_device() override {
    // Each call makes a new FakeDevice over the same state and config.
    if (!has_device) return nullptr;
    return std::make_unique<FakeDevice>(state, config);
  }
  bool has_device = true;
  Result<audio_io::OutputConfig> config = audio_io::OutputConfig{48000, 2, audio_io::SampleFormat::kF32};
  std::shared_ptr<FakeAudioState> state = std::make_shared<FakeAudioState>();
};

// Runs `body` on a thread and waits for it at most `timeout`; false (thread left running) when late.
inline bool run_bounded(std::function<void()> body, std::chrono::milliseconds timeout) {
  // The flag is held by shared_ptr so that a detached thread can still write it after run_bounded
  // has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body = std::move(body), done] {
    body();
    *done = true;
  });
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!*done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (*done) {
    t.join();
    return true;
  }
  // Detached rather than joined so a stuck body cannot hang the test. The thread keeps running and
  // may still use what body refers to.
  t.detach();
  return false;
}

}  // namespace qrvl::audio::testing
