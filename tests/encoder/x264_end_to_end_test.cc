// The run loop against the real x264 transform and the real clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/status_line.h"
#include "encoder/mf_double.h"
#include "encoder/probe.h"
#include "encoder/run_loop.h"
#include "platform/mf/system.h"
#include "platform/mf/x264_transform.h"

namespace qrvl::encoder {
namespace {

// Runs the command through the shell and returns everything it wrote to standard output. It
// returns an empty string if popen fails and ignores the exit status.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Feeds 45 pictures at about 30 per second through the real x264 transform. It then checks the
// status lines and the pushed units, and uses ffprobe and ffmpeg to check the colour tags and the
// luma of the first decoded frame.
TEST(X264EndToEnd, PushedUnitsDecodeAsBt709LimitedRange) {
  mf::SystemPlatform platform;
  platform.register_transform(mf::x264_encoder_registration());
  testing::SourceDouble source;
  FrameSlot slot;
  StopFlag stop = make_stop_flag();
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // The encoder thread writes status lines while the main thread runs, hence the mutex; the
  // previous sink is restored only after the join.
  StatusSink old = set_status_sink([&](std::string_view l) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(l);
  });

  std::thread encoder([&] {
    // A failing ASSERT returns from this lambda only, so run_encoder is then skipped and the
    // thread still ends.
    ASSERT_TRUE(probe_encoder(platform).ok());
    run_encoder(source, slot, 30, 2'500'000, stop, system_clock(), platform);
  });
  const uint32_t w = 320, h = 240;
  for (int i = 0; i < 45; ++i) {
    // For 320x240 the buffer is 115,200 bytes, all 128. Timestamps start at 1,000,000 and step by
    // 33,333, in line with the 33 ms sleep.
    CpuFrame f{std::vector<uint8_t>(w * h * 3 / 2, 128), static_cast<uint64_t>(1'000'000 + i * 33'333), w, h};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) f.data[y * w + x] = static_cast<uint8_t>(x < w / 2 ? 235 : 16 + (i % 50));
    submit_nv12(slot, std::move(f));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  stop->store(true);
  encoder.join();
  set_status_sink(old);

  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quorval-screenshare] аппаратный H.264-кодировщик: x264 (software H.264)\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[quorval-screenshare] аппаратное кодирование H.264 320x240@30\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[quorval-screenshare] цветовая разметка SPS: BT.709\n"), lines.end());
  // The test needs at least 10 of the 45 pictures to have come out as pushed units.
  ASSERT_GE(source.pushed.size(), 10u);
  EXPECT_EQ(source.pushed[0].kind, room::FrameKind::kKey);
  for (size_t i = 1; i < source.pushed.size(); ++i) EXPECT_GT(source.pushed[i].timestamp_us, source.pushed[i - 1].timestamp_us);

  char tmpl[] = "/tmp/qrvl-e2e-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  {
    std::ofstream f(dir + "/s.h264", std::ios::binary);
    for (auto& p : source.pushed) f.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
  }
  std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=color_range,color_primaries,"
                          "color_transfer,color_space -of default=nw=1 '" + dir + "/s.h264'");
  EXPECT_NE(probe.find("color_range=tv"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=bt709"), std::string::npos) << probe;
  // The first 10 bytes of the decoded frame belong to the top row at x 0 to 9, which lies in the
  // half that was set to 235.
  std::string luma = run("ffmpeg -v error -i '" + dir + "/s.h264' -frames:v 1 -f rawvideo -pix_fmt yuv420p - 2>/dev/null | head -c 10");
  ASSERT_EQ(luma.size(), 10u);
  EXPECT_NEAR(static_cast<uint8_t>(luma[0]), 235, 4) << "white stays at the top of the limited range";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace qrvl::encoder
