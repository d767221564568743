// Joins a LiveKit room and publishes the H.264 screen-share track "screen" from a synthetic picture
// encoded here with x264 and pushed pre-encoded (Annex B) through the room client's encoded source,
// with the options of the program's hardware path, for end-to-end tests.
//
// LK_URL, LK_TOKEN: the server and the access token (required).
// ENCODED_SECONDS: how long to publish (default 30; 0 runs until SIGINT/SIGTERM).
// ENCODED_SIZE: WxH (default 1280x720). ENCODED_SIZE2: a second size, used from half of ENCODED_SECONDS on.
// ENCODED_FPS: frame rate (default 15). ENCODED_BITRATE: the published maximum in bit/s (default 2500000).
// ENCODED_PROFILE: "high" (default) or "baseline".
// ENCODED_KEY_DELAY_MS: how long a key-frame request waits before the key frame is encoded (default 0).
//
// Only the first picture of each size is a key frame unless the room asks for one. The picture: four
// quadrants red, green, blue, white (BT.709 limited range) clockwise from the top left, moving one
// quadrant on clockwise every second.
// Lines on stderr: "connected", "published <sid>", "size <w>x<h>", "key frame request", "key frame",
// "target <bit/s>", "closed"; errors as "Error: …", exit 1.

#include <signal.h>

#include <cstdint>
extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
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
  int a = 0, b = 0;
  if (std::sscanf(text, "%dx%d", &a, &b) != 2 || a < 16 || b < 16 || a % 2 || b % 2) return false;
  w = a;
  h = b;
  return true;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void paint(x264_picture_t& pic, int w, int h, int step) {
  // Quadrant order clockwise from the top left: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
  auto colour_of = [step](int qx, int qy) {
    const int position = qy == 0 ? qx : 3 - qx;
    return kColours[((position - step) % 4 + 4) % 4];
  };
  for (int row = 0; row < h; ++row) {
    uint8_t* y = pic.img.plane[0] + row * pic.img.i_stride[0];
    for (int col = 0; col < w; ++col) y[col] = colour_of(col >= w / 2, row >= h / 2).y;
  }
  for (int row = 0; row < h / 2; ++row) {
    uint8_t* u = pic.img.plane[1] + row * pic.img.i_stride[1];
    uint8_t* v = pic.img.plane[2] + row * pic.img.i_stride[2];
    for (int col = 0; col < w / 2; ++col) {
      const Yuv c = colour_of(col >= w / 4, row >= h / 4);
      u[col] = c.u;
      v[col] = c.v;
    }
  }
}

// One x264 encoder of one size: a key frame only when asked (and as its first picture).
class Encoder {
 public:
  static std::optional<Encoder> open(int w, int h, int fps, uint32_t bitrate, const std::string& profile) {
    Encoder e;
    x264_param_t& p = e.param_;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return std::nullopt;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;  // the turning quadrants must not bring key frames of their own
    p.b_repeat_headers = 1;  // SPS and PPS before every key frame
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_ERROR;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    e.set_rate(bitrate);
    if (x264_param_apply_profile(&p, profile.c_str()) < 0) return std::nullopt;
    e.enc_ = x264_encoder_open(&p);
    if (!e.enc_) return std::nullopt;
    if (x264_picture_alloc(&e.pic_, X264_CSP_I420, w, h) < 0) return std::nullopt;
    e.has_pic_ = true;
    return e;
  }

  Encoder() = default;
  Encoder(Encoder&& o) noexcept { *this = std::move(o); }
  Encoder& operator=(Encoder&& o) noexcept {
    std::swap(param_, o.param_);
    std::swap(enc_, o.enc_);
    std::swap(pic_, o.pic_);
    std::swap(has_pic_, o.has_pic_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~Encoder() {
    if (has_pic_) x264_picture_clean(&pic_);
    if (enc_) x264_encoder_close(enc_);
  }

  x264_picture_t& picture() { return pic_; }

  // The access unit of the current picture (empty when the encoder held it back); `key` tells its kind.
  std::span<const uint8_t> encode(bool force_key, bool& key) {
    pic_.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic_.i_pts = n_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(enc_, &nals, &count, &pic_, &out);
    if (size <= 0 || count <= 0) return {};
    key = out.b_keyframe != 0;
    // x264 lays the NAL units of one picture out back to back.
    return {nals[0].p_payload, static_cast<size_t>(size)};
  }

  void reconfigure(uint32_t bitrate) {
    set_rate(bitrate);
    x264_encoder_reconfig(enc_, &param_);
  }

 private:
  void set_rate(uint32_t bitrate) {
    const int kbps = std::max<int>(50, static_cast<int>(bitrate / 1000));
    param_.rc.i_rc_method = X264_RC_ABR;
    param_.rc.i_bitrate = kbps;
    param_.rc.i_vbv_max_bitrate = kbps;
    param_.rc.i_vbv_buffer_size = kbps;
  }

  x264_param_t param_{};
  x264_t* enc_ = nullptr;
  x264_picture_t pic_{};
  bool has_pic_ = false;
  int64_t n_ = 0;
};

asio::awaitable<int> run(asio::any_io_executor ex) {
  const char* url = std::getenv("LK_URL");
  const char* token = std::getenv("LK_TOKEN");
  if (!url || !token) {
    std::fprintf(stderr, "Error: LK_URL and LK_TOKEN must be set\n");
    co_return 1;
  }
  int w = 1280, h = 720, w2 = 0, h2 = 0;
  if (std::getenv("ENCODED_SIZE") && !parse_size(std::getenv("ENCODED_SIZE"), w, h)) {
    std::fprintf(stderr, "Error: ENCODED_SIZE must be WxH with even sizes of 16 or more\n");
    co_return 1;
  }
  const bool resize = parse_size(std::getenv("ENCODED_SIZE2"), w2, h2);
  const int seconds = env_int("ENCODED_SECONDS", 30);
  const int fps = std::clamp(env_int("ENCODED_FPS", 15), 1, 120);
  const uint32_t max_bitrate = static_cast<uint32_t>(std::max(100'000, env_int("ENCODED_BITRATE", 2'500'000)));
  const auto key_delay = std::chrono::milliseconds(std::max(0, env_int("ENCODED_KEY_DELAY_MS", 0)));
  const std::string profile = std::getenv("ENCODED_PROFILE") ? std::getenv("ENCODED_PROFILE") : "high";
  if (profile != "high" && profile != "baseline") {
    std::fprintf(stderr, "Error: ENCODED_PROFILE must be high or baseline\n");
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

  // The hardware path's publish options.
  auto source = the_room->make_encoded_video_source(1920, 1080);
  room::TrackPublishOptions options;
  options.video_encoding = room::VideoEncoding{max_bitrate, static_cast<double>(fps)};
  options.video_codec = room::VideoCodec::kH264;
  options.simulcast = false;
  options.source = room::TrackSource::kScreenShare;
  options.degradation_preference = room::DegradationPreference::kMaintainResolution;
  options.publish_tag = 6;
  auto published =
      co_await the_room->local_participant().publish_track(room::create_video_track("screen", source), options);
  if (!published) {
    std::fputs(format_error_report(published.error().wrap("publish failed")).c_str(), stderr);
    co_return 1;
  }
  std::fprintf(stderr, "published %s\n", published.value()->sid().c_str());

  std::optional<Encoder> enc;
  int cur_w = 0, cur_h = 0;
  uint32_t bitrate = max_bitrate;
  std::optional<std::chrono::steady_clock::time_point> key_due;
  int rc = 0;
  asio::steady_timer timer(ex);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (!g_stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - start;
    if (seconds > 0 && elapsed >= std::chrono::seconds(seconds)) break;
    const bool second_half = resize && seconds > 0 && elapsed >= std::chrono::milliseconds(seconds * 500);
    const int fw = second_half ? w2 : w, fh = second_half ? h2 : h;
    if (fw != cur_w || fh != cur_h) {
      enc.reset();
      enc = Encoder::open(fw, fh, fps, bitrate, profile);
      if (!enc) {
        std::fprintf(stderr, "Error: x264 could not be opened for %dx%d\n", fw, fh);
        rc = 1;
        break;
      }
      cur_w = fw;
      cur_h = fh;
      std::fprintf(stderr, "size %dx%d\n", fw, fh);
    }
    if (source->take_key_frame_request()) {
      std::fprintf(stderr, "key frame request\n");
      if (!key_due) key_due = now + key_delay;
    }
    if (auto target = source->take_target_bitrate()) {
      std::fprintf(stderr, "target %u\n", *target);
      const uint32_t b = std::clamp<uint32_t>(*target, 50'000, max_bitrate);
      if (b != bitrate) {
        bitrate = b;
        enc->reconfigure(bitrate);
      }
    }
    const bool force_key = key_due && now >= *key_due;
    if (force_key) key_due.reset();
    paint(enc->picture(), fw, fh, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    bool key = false;
    const auto unit = enc->encode(force_key, key);
    if (!unit.empty()) {
      room::EncodedUnit u;
      u.data = unit;
      u.width = static_cast<uint32_t>(fw);
      u.height = static_cast<uint32_t>(fh);
      u.timestamp_us = 0;
      u.kind = key ? room::FrameKind::kKey : room::FrameKind::kDelta;
      u.codec = room::VideoCodec::kH264;
      source->push_frame(u);
      if (key) std::fprintf(stderr, "key frame\n");
    }
    next += std::chrono::microseconds(1'000'000 / fps);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ignore_result(co_await the_room->close());
  std::fprintf(stderr, "closed\n");
  co_return rc;
}

}  // namespace

int main() { return qrvl::testing::run_publisher(run); }
