// Joins a LiveKit room and publishes the VP8 screen-share track "screen" from a synthetic I420
// pattern through the room client's raw-frame source, for end-to-end tests.
//
// LK_URL, LK_TOKEN: the server and the access token (required).
// PATTERN_SECONDS: how long to publish (default 30; 0 runs until SIGINT/SIGTERM).
// PATTERN_SIZE: WxH of the pictures (default 1280x720). PATTERN_SIZE2: a second size, used from half
// of PATTERN_SECONDS on. PATTERN_FPS: frame rate (default 30). PATTERN_SIMULCAST: "0" turns it off.
//
// The picture: four quadrants red, green, blue, white (BT.709 limited range) in that order from the
// top left, clockwise; the colours move one quadrant on clockwise every second.
// Lines on stderr: "connected", "published <sid>", "size <w>x<h>", "closed"; errors as "Error: …", exit 1.

#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/error.h"
#include "platform/frames/frames.h"
#include "publisher_main.h"
#include "room/room.h"

namespace asio = boost::asio;
using namespace qrvl;

namespace {

using qrvl::testing::g_stop;

struct Yuv {
  uint8_t y, u, v;
};
// red, green, blue, white in BT.709 limited range.
constexpr Yuv kColours[4] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {235, 128, 128}};

bool parse_size(const char* text, int& w, int& h) {
  if (!text) return false;
  return std::sscanf(text, "%dx%d", &w, &h) == 2 && w >= 2 && h >= 2 && w % 2 == 0 && h % 2 == 0;
}

std::shared_ptr<frames::I420Buffer> make_picture(int w, int h, int step) {
  auto buf = frames::I420Buffer::Create(w, h, w, w / 2, w / 2);
  // Quadrant order clockwise from the top left: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
  auto colour_of = [step](int qx, int qy) {
    const int position = qy == 0 ? qx : 3 - qx;
    return kColours[((position - step) % 4 + 4) % 4];
  };
  auto y = buf->y();
  auto u = buf->u();
  auto v = buf->v();
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) y[row * w + col] = colour_of(col >= w / 2, row >= h / 2).y;
  }
  for (int row = 0; row < h / 2; ++row) {
    for (int col = 0; col < w / 2; ++col) {
      const Yuv c = colour_of(col >= w / 4, row >= h / 4);
      u[row * (w / 2) + col] = c.u;
      v[row * (w / 2) + col] = c.v;
    }
  }
  return buf;
}

asio::awaitable<int> run(asio::any_io_executor ex) {
  const char* url = std::getenv("LK_URL");
  const char* token = std::getenv("LK_TOKEN");
  if (!url || !token) {
    std::fprintf(stderr, "Error: LK_URL and LK_TOKEN must be set\n");
    co_return 1;
  }
  int w = 1280, h = 720, w2 = 0, h2 = 0;
  parse_size(std::getenv("PATTERN_SIZE"), w, h);
  const bool resize = parse_size(std::getenv("PATTERN_SIZE2"), w2, h2);
  const int seconds = std::getenv("PATTERN_SECONDS") ? std::atoi(std::getenv("PATTERN_SECONDS")) : 30;
  const int fps = std::getenv("PATTERN_FPS") ? std::max(1, std::atoi(std::getenv("PATTERN_FPS"))) : 30;
  const bool simulcast = !(std::getenv("PATTERN_SIMULCAST") && std::string(std::getenv("PATTERN_SIMULCAST")) == "0");

  auto client = room::make_livekit_client(ex);
  auto connected = co_await client->connect(url, token, {});
  if (!connected) {
    std::fputs(format_error_report(connected.error().wrap("connect failed")).c_str(), stderr);
    co_return 1;
  }
  auto the_room = connected.value();
  std::fprintf(stderr, "connected\n");

  auto source = the_room->make_raw_video_source(1920, 1080, true);
  room::TrackPublishOptions options;
  options.video_encoding = room::VideoEncoding{2'500'000, static_cast<double>(fps)};
  options.video_codec = room::VideoCodec::kVp8;
  options.simulcast = simulcast;
  options.source = room::TrackSource::kScreenShare;
  options.degradation_preference = room::DegradationPreference::kMaintainResolution;
  auto published =
      co_await the_room->local_participant().publish_track(room::create_video_track("screen", source), options);
  if (!published) {
    std::fputs(format_error_report(published.error().wrap("publish failed")).c_str(), stderr);
    co_return 1;
  }
  std::fprintf(stderr, "published %s\n", published.value()->sid().c_str());

  asio::steady_timer timer(ex);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  int cur_w = 0;
  for (int64_t n = 0; !g_stop.load(); ++n) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (seconds > 0 && elapsed >= std::chrono::seconds(seconds)) break;
    const bool second_half = resize && seconds > 0 && elapsed >= std::chrono::milliseconds(seconds * 500);
    const int fw = second_half ? w2 : w, fh = second_half ? h2 : h;
    if (fw != cur_w) {
      cur_w = fw;
      std::fprintf(stderr, "size %dx%d\n", fw, fh);
    }
    const int step = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    source->capture_frame(make_picture(fw, fh, step), 0);
    next += std::chrono::microseconds(1'000'000 / fps);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ignore_result(co_await the_room->close());
  std::fprintf(stderr, "closed\n");
  co_return 0;
}

}  // namespace

int main() { return qrvl::testing::run_publisher(run); }
