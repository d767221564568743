// Joins a LiveKit room and publishes the screen-share audio track "screen-audio" from a sine tone fed
// in 10 ms frames through the room client's audio source (set up as the program sets up system sound),
// for end-to-end tests.
//
// LK_URL, LK_TOKEN: the server and the access token (required).
// TONE_SECONDS: how long to publish (default 30; 0 runs until SIGINT/SIGTERM). TONE_HZ: the tone
// (default 1000). TONE_RATE: sample rate (default 48000). TONE_CHANNELS: channels (default 2).
// TONE_PACING: "clock" (default) hands over one frame every 10 ms after a 100 ms lead, as a capture
// device does; "queue" hands over frames as fast as the source takes them, so the source's queue paces.
// TONE_PAUSE_MS: after 5 s of tone, hand over nothing for this long once (a stalled device).
// Lines on stderr: "connected", "published <sid>", "pause", "ahead <ms>" (sound handed over beyond the time
// elapsed, at the end), "closed"; errors as "Error: …", exit 1.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numbers>
#include <string>

#include "base/error.h"
#include "publisher_main.h"
#include "room/room.h"

namespace asio = boost::asio;
using namespace qrvl;

namespace {

using qrvl::testing::g_stop;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

asio::awaitable<int> run(asio::any_io_executor ex) {
  const char* url = std::getenv("LK_URL");
  const char* token = std::getenv("LK_TOKEN");
  if (!url || !token) {
    std::fprintf(stderr, "Error: LK_URL and LK_TOKEN must be set\n");
    co_return 1;
  }
  const int seconds = env_int("TONE_SECONDS", 30);
  const double hz = env_int("TONE_HZ", 1000);
  const int rate = env_int("TONE_RATE", 48000);
  const int channels = env_int("TONE_CHANNELS", 2);
  const int pause_ms = std::max(0, env_int("TONE_PAUSE_MS", 0));
  const std::string pacing = std::getenv("TONE_PACING") ? std::getenv("TONE_PACING") : "clock";
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8 || (pacing != "clock" && pacing != "queue")) {
    std::fprintf(stderr, "Error: TONE_RATE, TONE_CHANNELS or TONE_PACING out of range\n");
    co_return 1;
  }

  auto client = room::make_livekit_client(ex);
  auto connected = co_await client->connect(url, token, {});
  if (!connected) {
    std::fputs(format_error_report(connected.error().wrap("connect failed")).c_str(), stderr);
    co_return 1;
  }
  auto the_room = connected.value();
  std::fprintf(stderr, "connected\n");

  auto source = the_room->make_audio_source({.echo_cancellation = false, .noise_suppression = false,
                                             .auto_gain_control = false},
                                            static_cast<uint32_t>(rate), static_cast<uint32_t>(channels), 1000);
  if (!source) {
    std::fprintf(stderr, "Error: the audio source could not be made\n");
    co_return 1;
  }
  room::TrackPublishOptions options;
  options.source = room::TrackSource::kScreenShareAudio;
  auto published =
      co_await the_room->local_participant().publish_track(room::create_audio_track("screen-audio", source), options);
  if (!published) {
    std::fputs(format_error_report(published.error().wrap("publish failed")).c_str(), stderr);
    co_return 1;
  }
  std::fprintf(stderr, "published %s\n", published.value()->sid().c_str());

  const uint32_t per_channel = static_cast<uint32_t>(rate / 100);
  const double step = 2 * std::numbers::pi * hz / rate;
  uint64_t n = 0;  // samples per channel handed over so far
  int rc = 0;
  asio::steady_timer timer(ex);
  const auto start = std::chrono::steady_clock::now();
  const auto lead = std::chrono::milliseconds(100);
  while (!g_stop.load()) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (seconds > 0 && elapsed >= std::chrono::seconds(seconds)) break;
    room::AudioFrame frame;
    frame.sample_rate = static_cast<uint32_t>(rate);
    frame.num_channels = static_cast<uint32_t>(channels);
    frame.samples_per_channel = per_channel;
    frame.data.resize(size_t{per_channel} * channels);
    for (uint32_t i = 0; i < per_channel; ++i) {
      // The phase from the running count keeps the tone continuous across frames.
      const auto s = static_cast<int16_t>(std::lround(16384 * std::sin(step * static_cast<double>((n + i) % rate))));
      std::fill_n(frame.data.begin() + size_t{i} * channels, channels, s);
    }
    auto status = co_await source->capture_frame(std::move(frame));
    if (!status) {
      std::fputs(format_error_report(status.error().wrap("capture failed")).c_str(), stderr);
      rc = 1;
      break;
    }
    n += per_channel;
    if (pause_ms > 0 && n >= 5 * static_cast<uint64_t>(rate) && n < 5 * static_cast<uint64_t>(rate) + per_channel) {
      std::fprintf(stderr, "pause\n");
      timer.expires_after(std::chrono::milliseconds(pause_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (pacing == "clock") {
      const auto due = start + std::chrono::microseconds(n * 1'000'000 / rate) - lead;
      if (due > std::chrono::steady_clock::now()) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "ahead %lld\n", static_cast<long long>(n * 1000 / rate) - static_cast<long long>(elapsed_ms));
  ignore_result(co_await the_room->close());
  std::fprintf(stderr, "closed\n");
  co_return rc;
}

}  // namespace

int main() { return qrvl::testing::run_publisher(run); }
