// The X11 capture layers against a private Xvfb: monitors and windows are listed and captured
// with the right pixels, sessions report changes, closes and errors.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/gdi/gdi.h"
#include "platform/gdi/x11_util.h"
#include "platform_capture/x_client.h"

namespace qrvl {
namespace {

using namespace testing;


struct Frame {
  uint32_t width, height;
  std::vector<uint8_t> bgra;  // packed
  const uint8_t* at(uint32_t x, uint32_t y) const { return &bgra[(static_cast<size_t>(y) * width + x) * 4]; }
};

class Collector final : public capture::FrameHandler {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<Frame> frames;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<const void*> textures;  // which texture brought each frame
    d3d11::Texture2DPtr held;           // the last one, kept past its call
    d3d11::DevicePtr device;            // the session's, whose lock guards the texture's bytes
    bool closed = false;
    int fail_at = -1;  // the frame with this index returns an error
    int stop_at = -1;  // the frame with this index asks to stop
    size_t count() {
      std::lock_guard l(mutex);
      return frames.size();
    }
    Frame last() {
      std::lock_guard l(mutex);
      return frames.back();
    }
  };
  explicit Collector(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Status on_frame(const capture::CapturedFrame& f, capture::CaptureControl& control) override {
    const auto arrived = std::chrono::steady_clock::now();  // before the copy, whose time varies with load
    Frame out{f.width, f.height, std::vector<uint8_t>(static_cast<size_t>(f.width) * f.height * 4)};
    for (uint32_t y = 0; y < f.height; ++y)
      std::memcpy(&out.bgra[static_cast<size_t>(y) * f.width * 4], f.texture->data() + static_cast<size_t>(y) * f.texture->row_pitch(),
                  f.width * 4);
    std::lock_guard l(s_->mutex);
    const int index = static_cast<int>(s_->frames.size());
    s_->frames.push_back(std::move(out));
    s_->times.push_back(arrived);
    s_->textures.push_back(f.texture.get());
    s_->held = f.texture;
    s_->device = f.device;
    if (index == s_->fail_at) return Error("handler failed");
    if (index == s_->stop_at) control.request_stop();
    return {};
  }
  Status on_closed() override {
    std::lock_guard l(s_->mutex);
    s_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

capture::HandlerFactory collect(std::shared_ptr<Collector::Shared> shared) {
  return [shared](const d3d11::DevicePtr& device, const d3d11::DeviceContextPtr& context) {
    EXPECT_TRUE(device && context);
    return std::unique_ptr<capture::FrameHandler>(new Collector(shared));
  };
}

// The fourth byte is X's padding, as the server wrote it.
bool is_bgr(const uint8_t* p, unsigned long rgb) {
  return p[0] == (rgb & 0xff) && p[1] == ((rgb >> 8) & 0xff) && p[2] == ((rgb >> 16) & 0xff);
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server().ok()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_TRUE(client.ok());
  }
  Client client;
};

// An error belongs to the trap that was innermost when its request was made; a request with a
// reply settles a trap without a round trip of its own (the capture loop reads a frame in one).
TEST_F(X11Capture, ErrorTrapsKeepTheirOwnErrorsWithoutExtraRoundTrips) {
  auto display = x11::open_display(server().name());
  ASSERT_TRUE(display.ok());
  Display* d = display.value().get();
  const ::Window gone = 0x7ffffff;
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  {
    x11::ErrorTrap outer(d);
    XMapWindow(d, gone);  // no reply: its error arrives with a later request's reply
    {
      x11::ErrorTrap inner(d);
      const unsigned long before = NextRequest(d);
      EXPECT_TRUE(XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth));
      EXPECT_EQ(inner.sync(), 0) << "the earlier request's error is not this trap's";
      EXPECT_EQ(NextRequest(d), before + 1);
    }
    EXPECT_EQ(outer.error_code(), BadWindow) << "it came with the inner request's reply";
  }
  for (const bool with_reply : {true, false}) {
    SCOPED_TRACE(with_reply ? "a request with a reply" : "one without");
    const unsigned long before = NextRequest(d);
    {
      x11::ErrorTrap trap(d);
      if (with_reply)
        EXPECT_FALSE(XGetGeometry(d, gone, &root, &x, &y, &w, &h, &border, &depth));
      else
        XMapWindow(d, gone);
      EXPECT_EQ(trap.sync(), with_reply ? BadDrawable : BadWindow);
    }
    EXPECT_EQ(NextRequest(d), before + (with_reply ? 1 : 2));  // the second: the sync's round trip
  }
}

TEST_F(X11Capture, MonitorsAndHandles) {
  auto gdi = gdi::make_x11_gdi(server().name());
  auto monitors = gdi->list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().message();
  ASSERT_EQ(monitors->size(), 1u);
  const auto& m = monitors->front();
  EXPECT_EQ(m.name, "screen");
  EXPECT_EQ(m.handle, client.atom("screen"));
  EXPECT_NE(m.handle, 0u);
  EXPECT_EQ(m.width, 1280u);
  EXPECT_EQ(m.height, 720u);
  EXPECT_EQ(gdi->monitor_from_point(0, 0), m.handle);
  EXPECT_EQ(gdi->monitor_from_point(1280, 0), 0u);

  ASSERT_EQ(server().run("xrandr --setmonitor RIGHT 640/169x720/190+640+0 none"), 0);
  ASSERT_EQ(server().run("xrandr --output screen --primary"), 0);
  monitors = gdi->list_monitors();
  ASSERT_TRUE(monitors.ok());
  const gdi::Monitor* right = nullptr;
  for (const auto& mon : *monitors)
    if (mon.name == "RIGHT") right = &mon;
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->handle, client.atom("RIGHT"));
  EXPECT_EQ(right->x, 640);
  EXPECT_EQ(right->width, 640u);
  auto primary = gdi->is_primary(*right);
  ASSERT_TRUE(primary.ok());
  EXPECT_FALSE(*primary);
  EXPECT_EQ(server().run("xrandr --delmonitor RIGHT"), 0);
}

TEST_F(X11Capture, GdiCapturesMonitorAndWindow) {
  ::Window w = client.window(100, 100, 200, 150, kRed, "red window");
  auto gdi = gdi::make_x11_gdi(server().name());
  auto windows = gdi->list_windows();
  ASSERT_TRUE(windows.ok());
  const gdi::Window* found = nullptr;
  for (const auto& win : *windows)
    if (win.handle == w) found = &win;
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->title, "red window");

  auto monitors = gdi->list_monitors();
  ASSERT_TRUE(monitors.ok());
  auto shot = gdi->capture_monitor(monitors->front());
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  ASSERT_EQ(shot->width, 1280u);
  ASSERT_EQ(shot->pixels.size(), 1280u * 720 * 4);
  auto rgba = [&](const gdi::RgbaImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(rgba(*shot, 150, 150), (std::vector<uint8_t>{0xff, 0, 0, 255}));
  EXPECT_EQ(rgba(*shot, 10, 10), (std::vector<uint8_t>{0x20, 0x40, 0x60, 255}));

  auto win_shot = gdi->capture_window(*found);
  ASSERT_TRUE(win_shot.ok()) << win_shot.error().message();
  EXPECT_EQ(win_shot->width, 200u);
  EXPECT_EQ(win_shot->height, 150u);
  EXPECT_EQ(rgba(*win_shot, 199, 149), (std::vector<uint8_t>{0xff, 0, 0, 255}));

  client.destroy(w);
  auto gone = gdi->capture_window(*found);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("does not exist"), std::string::npos);
}

TEST_F(X11Capture, MonitorSessionFollowsChanges) {
  ::Window w = client.window(100, 100, 200, 150, kRed);
  auto lib = capture::make_x11_capture_library(server().name());
  auto shared = std::make_shared<Collector::Shared>();
  capture::CaptureSettings settings;
  settings.item = client.atom("screen");
  auto started = lib->start(settings, collect(shared));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started))
      << std::get<capture::StartFailure>(started).error.message();
  auto& session = std::get<std::unique_ptr<capture::CaptureSession>>(started);

  ASSERT_TRUE(eventually([&] { return shared->count() >= 1; }));
  Frame first = shared->last();
  ASSERT_EQ(first.width, 1280u);
  ASSERT_EQ(first.height, 720u);
  EXPECT_TRUE(is_bgr(first.at(150, 150), kRed));
  EXPECT_TRUE(is_bgr(first.at(10, 10), kRootColour));

  // A change brings a frame with the new content.
  client.paint(w, kGreen);
  ASSERT_TRUE(eventually([&] { return is_bgr(shared->last().at(150, 150), kGreen); }));

  // Continuous changes keep bringing frames, never faster than the display refreshes (60 Hz, a
  // frame every 16.7 ms). A frame is stamped on arrival, which load may delay, but the session
  // grabs the next one only after that: any k + 1 frames in a row span more than k - 1 intervals.
  const size_t before = shared->count();
  constexpr size_t kFrames = 12;
  for (int i = 0; shared->count() < before + kFrames && i < 5000; ++i) {
    client.paint(w, (i % 2) ? kRed : kBlue);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // faster than the display refreshes
  }
  {
    std::lock_guard l(shared->mutex);
    const auto& t = shared->times;
    ASSERT_GE(t.size(), before + kFrames) << "changes stopped bringing frames";
    constexpr auto kRefresh = std::chrono::milliseconds(16);
    for (size_t j = before; j < t.size(); ++j)
      for (size_t m = j + 2; m < t.size(); ++m)
        ASSERT_GT(t[m] - t[j], static_cast<int>(m - j - 1) * kRefresh)
            << "frames " << j << " to " << m << " came faster than the display refreshes";
  }

  // The cursor is drawn where the pointer is.
  client.warp(640, 400);
  ASSERT_TRUE(eventually([&] {
    Frame f = shared->last();
    for (uint32_t y = 395; y < 420; ++y)
      for (uint32_t x = 635; x < 660; ++x)
        if (!is_bgr(f.at(x, y), kRootColour)) return true;
    return false;
  })) << "no cursor near the pointer";
  client.park_pointer();

  EXPECT_TRUE(session->stop().ok());
  EXPECT_FALSE(shared->closed);
  client.destroy(w);
}

TEST_F(X11Capture, WindowSessionSeesItsOwnPixelsAndItsClose) {
  ::Window w = client.window(200, 200, 300, 200, kRed);
  ::Window cover = client.window(250, 250, 100, 100, kBlue);  // on top of part of it
  auto lib = capture::make_x11_capture_library(server().name());
  auto shared = std::make_shared<Collector::Shared>();
  capture::CaptureSettings settings;
  settings.kind = capture::ItemKind::kWindow;
  settings.item = w;
  auto started = lib->start(settings, collect(shared));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started))
      << std::get<capture::StartFailure>(started).error.message();
  auto& session = std::get<std::unique_ptr<capture::CaptureSession>>(started);
  ASSERT_TRUE(eventually([&] { return shared->count() >= 1; }));
  Frame f = shared->last();
  ASSERT_EQ(f.width, 300u);
  ASSERT_EQ(f.height, 200u);
  EXPECT_TRUE(is_bgr(f.at(100, 100), kRed));  // under the covering window
  EXPECT_TRUE(is_bgr(f.at(0, 0), kRed));

  client.destroy(w);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(shared->mutex);
    return shared->closed;
  }));
  EXPECT_TRUE(session->stop().ok());
  client.destroy(cover);
}

// A still picture comes again in the texture that brought it; it never comes again sooner than
// the repeat interval after a frame, so a changing picture brings no extra frames.
TEST_F(X11Capture, AStillPictureComesAgainAChangingOneDoesNot) {
  for (const capture::ItemKind kind : {capture::ItemKind::kMonitor, capture::ItemKind::kWindow}) {
    SCOPED_TRACE(kind == capture::ItemKind::kMonitor ? "monitor" : "window");
    ::Window w = client.window(100, 100, 200, 150, kRed);
    auto lib = capture::make_x11_capture_library(server().name());
    auto shared = std::make_shared<Collector::Shared>();
    capture::CaptureSettings settings;
    settings.kind = kind;
    settings.item = kind == capture::ItemKind::kMonitor ? client.atom("screen") : w;
    const auto began = std::chrono::steady_clock::now();  // before the first grab
    auto started = lib->start(settings, collect(shared));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started));
    auto& session = std::get<std::unique_ptr<capture::CaptureSession>>(started);
    const uint32_t x = kind == capture::ItemKind::kMonitor ? 150 : 50, y = x;
    const auto repeats = [&] {
      std::lock_guard l(shared->mutex);
      size_t n = 0;
      for (size_t k = 1; k < shared->textures.size(); ++k) n += shared->textures[k] == shared->textures[k - 1];
      return n;
    };

    // Nothing changes: the first frame again and again.
    ASSERT_TRUE(eventually([&] { return shared->count() >= 4; }));
    {
      std::lock_guard l(shared->mutex);
      for (size_t k = 1; k < 4; ++k) {
        EXPECT_EQ(shared->textures[k], shared->textures[0]);
        EXPECT_EQ(shared->frames[k].bgra, shared->frames[0].bgra);
      }
      EXPECT_TRUE(is_bgr(shared->frames[0].at(x, y), kRed));
    }

    // Changes at 30 Hz, then none: repeats again, of the last picture.
    const size_t before = repeats();
    for (int i = 0; i < 30; ++i) {
      client.paint(w, i % 2 ? kGreen : kBlue);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    ASSERT_TRUE(eventually([&] { return repeats() >= before + 2; }));
    EXPECT_TRUE(is_bgr(shared->last().at(x, y), kGreen));
    {
      // A frame is stamped on arrival, after a grab whose length varies with load, and the session
      // grabs or repeats the next one only after the handler has returned. A repeat comes a third of
      // a second after the grab before it, so it arrives more than that after the frame two before
      // it arrived (after the session began, for the first repeat).
      std::lock_guard l(shared->mutex);
      const auto& t = shared->times;
      for (size_t k = 1; k < shared->textures.size(); ++k)
        if (shared->textures[k] == shared->textures[k - 1]) {
          SCOPED_TRACE("frame " + std::to_string(k));
          EXPECT_GE(t[k] - (k >= 2 ? t[k - 2] : began), std::chrono::milliseconds(333));
        }
    }
    EXPECT_TRUE(session->stop().ok());
    client.destroy(w);
  }
}

// Frames come in the X server's own memory; a texture kept past its call keeps its picture when
// later frames bring new ones.
TEST_F(X11Capture, AKeptFrameKeepsItsPicture) {
  ::Window w = client.window(100, 100, 200, 150, kRed);
  auto lib = capture::make_x11_capture_library(server().name());
  auto shared = std::make_shared<Collector::Shared>();
  auto started = lib->start({.kind = capture::ItemKind::kWindow, .item = w}, collect(shared));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started));
  auto& session = std::get<std::unique_ptr<capture::CaptureSession>>(started);
  ASSERT_TRUE(eventually([&] { return shared->count() >= 1; }));
  d3d11::Texture2DPtr kept;
  d3d11::DevicePtr device;
  {
    std::lock_guard l(shared->mutex);
    kept = shared->held;
    device = shared->device;
  }
  // Read as another thread must: under the device's lock, since the session moves the picture.
  const auto kept_is = [&](unsigned long rgb) {
    std::lock_guard lock(device->multithread_lock());
    return is_bgr(kept->data() + 50 * kept->row_pitch() + 4 * 50, rgb);
  };
  ASSERT_TRUE(kept_is(kRed));
  client.paint(w, kGreen);
  ASSERT_TRUE(eventually([&] { return is_bgr(shared->last().at(50, 50), kGreen); }));
  EXPECT_TRUE(kept_is(kRed));
  client.paint(w, kBlue);
  ASSERT_TRUE(eventually([&] { return is_bgr(shared->last().at(50, 50), kBlue); }));
  EXPECT_TRUE(session->stop().ok());
  EXPECT_TRUE(kept_is(kRed));  // after the session, too
  client.destroy(w);
}

// A handler that reads each frame back through a staging copy, as the software path does.
class Copier final : public capture::FrameHandler {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> pixels;  // of each frame, at (50, 50)
    std::vector<bool> handed_over;             // the frame texture after the copy
    size_t count() {
      std::lock_guard l(mutex);
      return pixels.size();
    }
  };
  explicit Copier(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Status on_frame(const capture::CapturedFrame& f, capture::CaptureControl&) override {
    d3d11::Texture2DDesc desc = f.texture->desc();
    desc.Usage = d3d11::Usage::kStaging;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = d3d11::kCpuAccessRead | d3d11::kCpuAccessWrite;
    auto staging = f.device->CreateTexture2D(desc);
    if (!staging.ok()) return std::move(staging).error();
    f.context->CopyResource(*staging.value(), *f.texture);
    auto mapped = f.context->Map(*staging.value(), 0, d3d11::MapType::kReadWrite, 0);
    if (!mapped.ok()) return std::move(mapped).error();
    const uint8_t* p = mapped->pData + 50 * mapped->RowPitch + 4 * 50;
    std::lock_guard l(s_->mutex);
    s_->pixels.emplace_back(p, p + 3);
    s_->handed_over.push_back(f.texture->handed_over());
    // The copy is ours to write, as a converter writes its own: a repeat must not hand these bytes on.
    std::memset(mapped->pData + 50 * mapped->RowPitch + 4 * 50, 0x77, 4);
    f.context->Unmap(*staging.value(), 0);
    return {};
  }
  Status on_closed() override { return {}; }

 private:
  std::shared_ptr<Shared> s_;
};

// The copy takes each picture over instead of duplicating it; the still picture still comes again.
TEST_F(X11Capture, AStillPictureComesAgainAfterACopyTookItOver) {
  ::Window w = client.window(100, 100, 200, 150, kRed);
  auto lib = capture::make_x11_capture_library(server().name());
  auto shared = std::make_shared<Copier::Shared>();
  auto started = lib->start({.kind = capture::ItemKind::kWindow, .item = w}, [shared](auto&, auto&) {
    return std::unique_ptr<capture::FrameHandler>(new Copier(shared));
  });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started));
  auto& session = std::get<std::unique_ptr<capture::CaptureSession>>(started);
  ASSERT_TRUE(eventually([&] { return shared->count() >= 4; }));  // nothing changes: again and again
  client.paint(w, kGreen);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(shared->mutex);
    return shared->pixels.back() == std::vector<uint8_t>{0, 0xff, 0};
  }));
  const size_t green = shared->count();
  ASSERT_TRUE(eventually([&] { return shared->count() >= green + 2; }));
  EXPECT_TRUE(session->stop().ok());
  std::lock_guard l(shared->mutex);
  const std::vector<uint8_t> red{0, 0, 0xff};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(shared->pixels[k], red) << "frame " << k;
  for (size_t k = green; k < shared->pixels.size(); ++k) EXPECT_EQ(shared->pixels[k], (std::vector<uint8_t>{0, 0xff, 0}));
  for (size_t k = 0; k < shared->handed_over.size(); ++k) EXPECT_TRUE(shared->handed_over[k]) << "frame " << k;
  client.destroy(w);
}

TEST_F(X11Capture, MonitorRemovedClosesTheSession) {
  ASSERT_EQ(server().run("xrandr --setmonitor LEFT 640/169x720/190+0+0 none"), 0);
  auto lib = capture::make_x11_capture_library(server().name());
  auto shared = std::make_shared<Collector::Shared>();
  capture::CaptureSettings settings;
  settings.item = client.atom("LEFT");
  auto started = lib->start(settings, collect(shared));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started));
  ASSERT_TRUE(eventually([&] { return shared->count() >= 1; }));
  EXPECT_EQ(shared->last().width, 640u);
  ASSERT_EQ(server().run("xrandr --delmonitor LEFT"), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(shared->mutex);
    return shared->closed;
  }));
  EXPECT_TRUE(std::get<std::unique_ptr<capture::CaptureSession>>(started)->stop().ok());
}

TEST_F(X11Capture, StartFailuresAndSessionEnds) {
  auto lib = capture::make_x11_capture_library(server().name());
  struct Case {
    capture::ItemKind kind;
    uint64_t item;
  };
  for (const Case& c : {Case{capture::ItemKind::kMonitor, 12345}, Case{capture::ItemKind::kMonitor, 0},
                        Case{capture::ItemKind::kWindow, 0x7ffffff}, Case{capture::ItemKind::kWindow, 0}}) {
    SCOPED_TRACE(std::to_string(c.item));
    auto shared = std::make_shared<Collector::Shared>();
    auto started = lib->start({.kind = c.kind, .item = c.item}, collect(shared));
    ASSERT_TRUE(std::holds_alternative<capture::StartFailure>(started));
    EXPECT_EQ(std::get<capture::StartFailure>(started).error.message(), capture::kItemConversionFailed);
  }
  auto nowhere = capture::make_x11_capture_library(":9999");
  auto started = nowhere->start({.item = 1}, collect(std::make_shared<Collector::Shared>()));
  ASSERT_TRUE(std::holds_alternative<capture::StartFailure>(started));
  EXPECT_EQ(std::get<capture::StartFailure>(started).error.message(),
            "Graphics capture error: cannot open X display \":9999\"");
  // The display name is outside text: it reaches the status line escaped.
  auto odd = capture::make_x11_capture_library(":9999\x1b[2J\"");
  started = odd->start({.item = 1}, collect(std::make_shared<Collector::Shared>()));
  ASSERT_TRUE(std::holds_alternative<capture::StartFailure>(started));
  EXPECT_EQ(std::get<capture::StartFailure>(started).error.message(),
            "Graphics capture error: cannot open X display \":9999\\u{1b}[2J\\\"\"");

  // A handler's error ends the session without the closed callback; stop gives the error back.
  ::Window w = client.window(10, 10, 50, 50, kRed);
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "handler error" : "stop request");
    auto shared = std::make_shared<Collector::Shared>();
    (fail ? shared->fail_at : shared->stop_at) = 0;
    auto s = lib->start({.kind = capture::ItemKind::kWindow, .item = w}, collect(shared));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(s));
    ASSERT_TRUE(eventually([&] { return shared->count() >= 1; }));
    for (int i = 0; i < 5; ++i) client.paint(w, i % 2 ? kRed : kBlue);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shared->count(), 1u);  // nothing after the session ended
    Status outcome = std::get<std::unique_ptr<capture::CaptureSession>>(s)->stop();
    EXPECT_EQ(outcome.ok(), !fail);
    if (fail) {
      EXPECT_EQ(outcome.error().message(), "handler failed");
    }
    EXPECT_FALSE(shared->closed);
  }
  client.destroy(w);
}

}  // namespace
}  // namespace qrvl

namespace qrvl {
namespace {

using namespace testing;

TEST(X11CaptureServerLoss, ALostServerClosesTheSession) {
  auto own = std::make_unique<Xvfb>();
  if (!own->ok()) GTEST_SKIP() << "Xvfb did not start";
  auto lib = capture::make_x11_capture_library(own->name());
  auto shared = std::make_shared<Collector::Shared>();
  capture::CaptureSettings settings;
  settings.item = gdi::make_x11_gdi(own->name())->monitor_from_point(0, 0);
  auto started = lib->start(settings, collect(shared));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureSession>>(started));
  ASSERT_TRUE(eventually([&] { return shared->count() >= 1; }));
  own.reset();  // the server is killed
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(shared->mutex);
    return shared->closed;
  }));
  EXPECT_TRUE(std::get<std::unique_ptr<capture::CaptureSession>>(started)->stop().ok());
}

}  // namespace
}  // namespace qrvl
