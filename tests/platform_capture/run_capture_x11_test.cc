// The capture loop on a real X server: a window is shared until it closes, and the frame dump
// holds what the screen shows.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "base/env.h"
#include "platform/frames/frames.h"
#include "video/capture_loop_deps.h"
#include "video/capture_test_support.h"
#include "platform_capture/x_client.h"

namespace qrvl {
namespace {

using namespace testing;
using video::testing::StatusLines;

// Keeps every frame and timestamp under the mutex, because the capture loop calls in from its own
// thread while the test reads count.
class RecordingSource final : public room::RawVideoSource {
 public:
  void capture_frame(std::shared_ptr<const frames::I420Buffer> buffer, uint64_t timestamp_us) override {
    std::lock_guard l(mutex);
    frames.push_back(std::move(buffer));
    timestamps.push_back(timestamp_us);
  }
  size_t count() {
    std::lock_guard l(mutex);
    return frames.size();
  }
  // Public so the test can lock it while looking at frames directly.
  std::mutex mutex;
  std::vector<std::shared_ptr<const frames::I420Buffer>> frames;
  std::vector<uint64_t> timestamps;
};

// Default member initializers run before the constructor body, so capture and gdi already exist
// when their raw pointers go into deps. deps points at members of this same object.
struct CaptureRun {
  CaptureRun(std::string kind, uint32_t id) {
    deps.capture = capture.get();
    deps.gdi = gdi.get();
    deps.handler.env = &env;
    kind_ = std::move(kind);
    id_ = id;
  }
  // Runs the capture loop on its own thread at 30 fps with a target height of 0, until stop is set
  // or the source ends.
  void start() {
    done = std::async(std::launch::async, [this] {
      video::run_capture_with(source, kind_, id_, make_target_height(0), 30, stop, deps);
    });
  }
  // Bounded: a capture loop that does not end fails the test instead of hanging it.
  bool ended(std::chrono::seconds within) { return done.wait_for(within) == std::future_status::ready; }
  // Sets stop and waits up to 10 s, then aborts. Otherwise the destructor of the async future
  // would block forever on a loop that does not end.
  ~CaptureRun() {
    stop->store(true);
    if (done.valid() && !ended(std::chrono::seconds(10))) std::abort();
  }

  std::unique_ptr<capture::CaptureLibrary> capture = capture::make_x11_capture_library(server().name());
  std::unique_ptr<gdi::GdiLibrary> gdi = gdi::make_x11_gdi(server().name());
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
  StopFlag stop = make_stop_flag();
  MapEnv env;
  video::CaptureLoopDeps deps;
  std::future<void> done;
  std::string kind_;
  uint32_t id_;
};

class RunCaptureX11 : public ::testing::Test {
 protected:
  // Skips rather than fails when there is no X server to test against.
  void SetUp() override {
    if (!server().ok()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_TRUE(client.ok());
  }
  Client client;
};

TEST_F(RunCaptureX11, WindowIsSharedUntilItCloses) {
  StatusLines lines;
  ::Window w = client.window(300, 100, 320, 240, kRed);
  CaptureRun run("window", static_cast<uint32_t>(w));
  run.start();
  ASSERT_TRUE(eventually([&] { return run.source->count() >= 1; }));
  {
    std::lock_guard l(run.source->mutex);
    const auto& f = run.source->frames.front();
    // The first frame has the window's size, 320x240.
    EXPECT_EQ(f->width(), 320);
    EXPECT_EQ(f->height(), 240);
    // BT.709 limited range: pure red has luma 16 + 219 × 0.2126 ≈ 63.
    EXPECT_NEAR(f->y()[120 * f->stride_y() + 160], 63, 2);
  }
  // Destroying the window must end the loop by itself, without the stop flag.
  client.destroy(w);
  ASSERT_TRUE(run.ended(std::chrono::seconds(5)));
  // Exactly these three status lines, in this order: start, the session closing and restarting,
  // and the restart failing once the window is gone.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "захват через Windows Graphics Capture",
                               "сессия WGC закрылась, перезапуск",
                               "WGC не стартовал (Failed to convert item to `GraphicsCaptureItem`)",
                           }));
}

TEST_F(RunCaptureX11, FrameDumpEqualsTheScreen) {
  StatusLines lines;
  ::Window w = client.window(100, 50, 200, 100, kGreen);
  // The process id keeps concurrent test runs from sharing one dump file.
  const std::string path = ::testing::TempDir() + "qrvl-dump-" + std::to_string(getpid()) + ".png";
  // Clears a file left by an earlier run, so stbi_load can only read this run's dump.
  std::remove(path.c_str());
  CaptureRun run("screen", 0);  // the monitor containing (0, 0)
  run.env.set("QRVL_DUMP_FRAME", path);
  run.start();
  // Exactly one dump line is expected for the whole run.
  ASSERT_TRUE(eventually([&] { return lines.count("кадр сохранён: " + path) == 1; })) << "no dump";
  ASSERT_TRUE(eventually([&] { return run.source->count() >= 1; }));
  // Screen capture has no window to close, so the stop flag ends it.
  run.stop->store(true);
  ASSERT_TRUE(run.ended(std::chrono::seconds(5)));
  EXPECT_EQ(lines.count("захват через Windows Graphics Capture"), 1u);

  int width = 0, height = 0, channels = 0;
  // Asks stb_image for 4 channels, so each pixel is R, G, B, A whatever the file stores.
  uint8_t* png = stbi_load(path.c_str(), &width, &height, &channels, 4);
  ASSERT_NE(png, nullptr) << stbi_failure_reason();
  ASSERT_EQ(width, 1280);
  ASSERT_EQ(height, 720);
  size_t wrong = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (x > 1240 && y > 680) continue;  // the parked pointer's cursor
      const bool inside = x >= 100 && x < 300 && y >= 50 && y < 150;
      // Colours are packed as 0xRRGGBB; the shifts below split them into bytes, and alpha is
      // expected to be 255.
      const unsigned long rgb = inside ? kGreen : kRootColour;
      const uint8_t* p = png + (static_cast<size_t>(y) * width + x) * 4;
      const uint8_t want[4] = {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                               static_cast<uint8_t>(rgb), 255};
      // Mismatches are counted rather than asserted, so one bad pixel does not produce thousands
      // of failures.
      if (std::memcmp(p, want, 4) != 0) ++wrong;
    }
  stbi_image_free(png);
  EXPECT_EQ(wrong, 0u);
  // Removed only after the check, so a failed run leaves the file in TempDir.
  std::remove(path.c_str());
  client.destroy(w);
}

}  // namespace
}  // namespace qrvl
