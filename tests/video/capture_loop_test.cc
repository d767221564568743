/*
 * Tests run_capture_with, which starts a Windows Graphics Capture session for a screen or a
 * window, restarts it when it closes, and falls back to GDI captures when the first start fails.
 * ScriptClock is virtual time in which sleeps and waits run actions scheduled with at, so closes
 * and stops happen at exact instants. ScriptedCapture answers each start with the next Plan.
 * FakeGdi serves monitor and window lists and timed captures. Loop bundles these into
 * CaptureLoopDeps. Each test sets plans, GDI data and stop times before run, which returns only
 * when the loop ends.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "video/capture_loop_deps.h"
#include "video/capture_test_support.h"

namespace qrvl::video {
namespace {

using namespace testing;

// Fake time that runs scheduled actions when a sleep passes them.
class ScriptClock final : public Clock {
 public:
  int64_t now_us() override { return now_; }
  // A negative sleep counts as zero. Every action due up to the end of the sleep runs in time
  // order, and time is set to each action's instant first, never backwards. Each action is moved
  // out and erased before it is called, so an action may schedule another, which still runs if it
  // falls inside the window. At the end, time lands exactly on the end of the sleep.
  void sleep_us(int64_t d) override {
    sleeps.push_back(d);
    const int64_t until = now_ + std::max<int64_t>(d, 0);
    while (!actions_.empty() && actions_.begin()->first <= until) {
      auto it = actions_.begin();
      now_ = std::max(now_, it->first);
      auto fn = std::move(it->second);
      actions_.erase(it);
      fn();
    }
    now_ = until;
  }
  // The lock and condition variable are ignored. When pred already holds, the wait returns at
  // once. Otherwise the full timeout passes and pred is checked afterwards, so a close at 120 ms
  // during a 50 ms wait starting at 100 ms is seen at 150 ms.
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t t,
                const std::function<bool()>& pred) override {
    if (pred()) return true;
    sleep_us(t);
    return pred();
  }
  // Actions for the same instant run in the order they were added, because the multimap keeps
  // equal keys in insertion order.
  void at(int64_t t, std::function<void()> fn) { actions_.emplace(t, std::move(fn)); }
  // Moves time on without running any action; FakeGdi uses it to charge each capture's cost.
  void advance(int64_t d) { now_ += d; }
  std::vector<int64_t> sleeps;

 private:
  int64_t now_ = 10'000'000;
  std::multimap<int64_t, std::function<void()>> actions_;
};

// The capture library as a script: each start takes the next plan.
class ScriptedCapture final : public capture::CaptureLibrary {
 public:
  // A default Plan, which start also uses once plans runs out, starts successfully and never
  // closes.
  struct Plan {
    std::optional<std::string> fail = std::nullopt;  // start fails with this text
    int64_t close_after_us = -1;           // the item goes away this long after the start
    bool spawn_refused = false;
    bool deliver_faulty_frame = false;     // one frame whose read-back fails, right after the start
  };
  explicit ScriptedCapture(ScriptClock& clock) : clock_(clock) {}

  // A refused thread returns before any device or handler is made. Any other plan first creates a
  // real device and calls the factory, so the handler exists even when the plan then fails. The
  // close action copies the session's alive flag, and the destructor clears it, so a close due
  // after the session is gone does nothing. The faulty frame is handled during start, and its
  // result is kept for stop.
  capture::StartResult start(const capture::CaptureSettings& settings, capture::HandlerFactory factory) override {
    starts.push_back({settings, clock_.now_us()});
    Plan plan = plans.empty() ? Plan{} : plans.front();
    if (!plans.empty()) plans.pop_front();
    if (plan.spawn_refused)
      return capture::StartFailure{Error("failed to spawn thread", {"Resource temporarily unavailable"}), true};
    auto device = d3d11::create_device().value();
    auto handler = factory(device, device->GetImmediateContext());
    if (plan.fail) return capture::StartFailure{Error(*plan.fail), false};
    auto session = std::make_unique<Session>(this, std::shared_ptr<capture::FrameHandler>(std::move(handler)));
    auto* raw = session.get();
    if (plan.close_after_us >= 0)
      clock_.at(clock_.now_us() + plan.close_after_us, [raw, alive = raw->alive] {
        if (*alive) ignore_result(raw->handler->on_closed());
      });
    if (plan.deliver_faulty_frame) {
      auto faulty = std::make_shared<FaultyDevice>(FaultyDevice::Fault::kMap);
      auto frame = make_frame(faulty, 4, 4);
      RecordingControl control;
      raw->outcome = raw->handler->on_frame(frame, control);
    }
    return std::unique_ptr<capture::CaptureSession>(std::move(session));
  }

  struct Session final : capture::CaptureSession {
    Session(ScriptedCapture* lib, std::shared_ptr<capture::FrameHandler> h) : lib(lib), handler(std::move(h)) {}
    ~Session() override { *alive = false; }
    // Logs when the loop stopped the session and returns the faulty frame's result, or a default
    // Status when there was none.
    Status stop() override {
      lib->stops.push_back(lib->clock_.now_us());
      return outcome;
    }
    ScriptedCapture* lib;
    std::shared_ptr<capture::FrameHandler> handler;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Status outcome;
  };

  struct Start {
    capture::CaptureSettings settings;
    int64_t at_us;
  };
  std::deque<Plan> plans;
  std::vector<Start> starts;
  std::vector<int64_t> stops;

 private:
  ScriptClock& clock_;
};

// list_error fails both monitor and window listings. primary_error fails is_primary for the listed
// handles only. monitor_from_point logs each query and returns point_result whatever the point.
class FakeGdi final : public gdi::GdiLibrary {
 public:
  explicit FakeGdi(ScriptClock& clock) : clock_(clock) {}
  Result<std::vector<gdi::Monitor>> list_monitors() override {
    ++monitor_listings;
    if (list_error) return Error(*list_error);
    return monitors;
  }
  Result<bool> is_primary(const gdi::Monitor& m) override {
    if (primary_error.count(m.handle)) return Error("cannot tell");
    return m.primary;
  }
  Result<std::vector<gdi::Window>> list_windows() override {
    if (list_error) return Error(*list_error);
    return windows;
  }
  Result<gdi::RgbaImage> capture_monitor(const gdi::Monitor& m) override { return grab(m.handle); }
  Result<gdi::RgbaImage> capture_window(const gdi::Window& w) override { return grab(w.handle); }
  uint64_t monitor_from_point(int32_t x, int32_t y) override {
    point_queries.push_back({x, y});
    return point_result;
  }

  // The capture time is logged before the cost is added, so at_us marks when a capture began.
  // on_capture receives the running count and can stop the loop or change the cost. The first
  // failures_first captures fail; after that, each returns a 2x2 image of 16 bytes set to 9.
  Result<gdi::RgbaImage> grab(uint64_t handle) {
    captures.push_back({handle, clock_.now_us()});
    clock_.advance(capture_cost_us);
    if (on_capture) on_capture(captures.size());
    if (captures.size() <= failures_first) return Error("BitBlt failed");
    return gdi::RgbaImage{2, 2, std::vector<uint8_t>(16, 9)};
  }

  std::vector<gdi::Monitor> monitors;
  std::vector<gdi::Window> windows;
  std::set<uint64_t> primary_error;
  std::optional<std::string> list_error;
  uint64_t point_result = 0;
  std::vector<std::pair<int32_t, int32_t>> point_queries;
  size_t failures_first = 0;
  int64_t capture_cost_us = 0;
  std::function<void(size_t)> on_capture;
  struct Capture {
    uint64_t handle;
    int64_t at_us;
  };
  std::vector<Capture> captures;
  int monitor_listings = 0;

 private:
  ScriptClock& clock_;
};

// Builds a 100x100 monitor named M followed by the handle in decimal.
gdi::Monitor monitor(uint64_t handle, bool primary) {
  gdi::Monitor m;
  m.handle = handle;
  m.name = "M";
  m.name += std::to_string(handle);  // GCC 12 at -O3 misreads "M" + text as an overlapping copy
  m.width = m.height = 100;
  m.primary = primary;
  return m;
}

// The status lines the loop must print. kNoItem is the start-failure line for the item error used
// by most failing plans.
const std::string kStartLine = "захват через Windows Graphics Capture";
const std::string kRestartLine = "сессия WGC закрылась, перезапуск";
const std::string kGdiLine = "захват через GDI/BitBlt (фолбэк)";
const std::string kNoItem = "WGC не стартовал (Failed to convert item to `GraphicsCaptureItem`)";

struct Loop {
  Loop() {
    deps.capture = &capture;
    deps.gdi = &gdi;
    deps.clock = &clock;
    deps.handler.deliver = log.fn();
    deps.handler.env = &env;
  }
  // The empty RawVideoSource pointer selects CPU delivery, so frames reach the delivery log.
  void run(std::string kind, uint32_t id, uint32_t fps = 30) {
    run_capture_with(std::shared_ptr<room::RawVideoSource>(), std::move(kind), id, target, fps, stop, deps);
  }
  // The stop flag is set at virtual time t. It only fires when the loop sleeps or waits past t.
  void stop_at(int64_t t) {
    clock.at(t, [s = stop] { s->store(true); });
  }
  StatusLines lines;
  ScriptClock clock;
  ScriptedCapture capture{clock};
  FakeGdi gdi{clock};
  DeliveryLog log;
  MapEnv env;
  CaptureLoopDeps deps;
  TargetHeight target = make_target_height(0);
  StopFlag stop = make_stop_flag();
};

// With stop set before run, the loop neither starts a session nor prints anything.
TEST(CaptureLoop, StopAlreadySet) {
  Loop loop;
  loop.stop->store(true);
  loop.run("screen", 5);
  EXPECT_TRUE(loop.capture.starts.empty());
  EXPECT_TRUE(loop.lines.lines().empty());
}

// Only the exact string "window" selects a window; different case or a leading space gives a
// monitor. Screen id 0 asks monitor_from_point once and uses its answer, and an all-ones answer
// becomes item 0. Window id 0 stays 0 with no query. Each case stops after 100 ms, giving exactly
// one start.
TEST(CaptureLoop, ModeAndItemHandle) {
  struct Case {
    std::string kind;
    uint32_t id;
    uint64_t point_result;
    capture::ItemKind want_kind;
    uint64_t want_item;
    bool asks_point;
  };
  const Case cases[] = {
      {"window", 77, 5, capture::ItemKind::kWindow, 77, false},
      {"Window", 77, 5, capture::ItemKind::kMonitor, 77, false},
      {" window", 77, 5, capture::ItemKind::kMonitor, 77, false},
      {"screen", 0xffffffff, 5, capture::ItemKind::kMonitor, 0xffffffff, false},
      {"screen", 0, 42, capture::ItemKind::kMonitor, 42, true},
      {"screen", 0, ~uint64_t{0}, capture::ItemKind::kMonitor, 0, true},
      {"window", 0, 42, capture::ItemKind::kWindow, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind '" + c.kind + "' id " + std::to_string(c.id));
    Loop loop;
    loop.gdi.point_result = c.point_result;
    loop.stop_at(loop.clock.now_us() + 100'000);
    loop.run(c.kind, c.id);
    ASSERT_EQ(loop.capture.starts.size(), 1u);
    EXPECT_EQ(loop.capture.starts[0].settings.kind, c.want_kind);
    EXPECT_EQ(loop.capture.starts[0].settings.item, c.want_item);
    EXPECT_TRUE(loop.capture.starts[0].settings.cursor_drawn);
    EXPECT_FALSE(loop.capture.starts[0].settings.border_drawn);
    EXPECT_EQ(loop.capture.starts[0].settings.pixel_format, d3d11::Format::kB8G8R8A8Unorm);
    EXPECT_EQ(loop.gdi.point_queries.size(), c.asks_point ? 1u : 0u);
    EXPECT_EQ(loop.lines.lines(), std::vector<std::string>{kStartLine});
  }
}

// The third plan is the default one, which never closes, so the third session ends only through
// the stop at 5 s. Every restart reuses the same item and never touches GDI.
TEST(CaptureLoop, TwoClosesThenStop) {
  Loop loop;
  loop.capture.plans = {{.close_after_us = 120'000}, {.close_after_us = 500'000}, {}};
  const int64_t t0 = loop.clock.now_us();
  loop.stop_at(t0 + 5'000'000);
  loop.run("screen", 3);
  EXPECT_EQ(loop.lines.lines(),
            (std::vector<std::string>{kStartLine, kRestartLine, kStartLine, kRestartLine, kStartLine}));
  ASSERT_EQ(loop.capture.starts.size(), 3u);
  ASSERT_EQ(loop.capture.stops.size(), 3u);
  // The close is seen at the next 50 ms check; the next start follows 300 ms after the stop.
  EXPECT_EQ(loop.capture.stops[0] - t0, 150'000);
  EXPECT_EQ(loop.capture.starts[1].at_us - loop.capture.stops[0], 300'000);
  EXPECT_EQ(loop.capture.starts[1].settings.item, 3u);  // the same item
  EXPECT_EQ(loop.capture.stops[2], t0 + 5'000'000);
  EXPECT_EQ(loop.gdi.monitor_listings, 0);
}

// A close at the start instant triggers a restart whose start fails. After a restart, a failed
// start ends capture with its failure line instead of falling back to GDI. No stop is scheduled,
// so run has to return on its own.
TEST(CaptureLoop, StartFailureAfterRestartEndsCapture) {
  Loop loop;
  loop.capture.plans = {{.close_after_us = 0}, {.fail = "Failed to convert item to `GraphicsCaptureItem`"}};
  loop.run("window", 0x400001);
  EXPECT_EQ(loop.lines.lines(), (std::vector<std::string>{kStartLine, kRestartLine, kNoItem}));
  EXPECT_EQ(loop.gdi.monitor_listings, 0);
  EXPECT_TRUE(loop.gdi.captures.empty());
}

// The stop action is added before run and the close during the start, so at the shared instant the
// stop runs first. The loop treats the pair as a stop and prints no restart line.
TEST(CaptureLoop, StopAndCloseTogetherIsAStop) {
  Loop loop;
  const int64_t t = loop.clock.now_us() + 75'000;
  loop.capture.plans = {{.close_after_us = 75'000}};
  loop.stop_at(t);
  loop.run("screen", 3);
  EXPECT_EQ(loop.lines.lines(), std::vector<std::string>{kStartLine});
}

// The restart line is printed before the pause, so it appears even though the stop during the
// pause prevents a second start.
TEST(CaptureLoop, StopDuringRestartPause) {
  Loop loop;
  loop.capture.plans = {{.close_after_us = 10'000}};
  loop.stop_at(loop.clock.now_us() + 200'000);  // the close is seen at 50 ms, the pause lasts to 350 ms
  loop.run("screen", 3);
  EXPECT_EQ(loop.lines.lines(), (std::vector<std::string>{kStartLine, kRestartLine}));
  EXPECT_EQ(loop.capture.starts.size(), 1u);
}

// The first session's faulty frame makes the handler mark it closed, and its stop returns the
// read-back error. The loop still restarts rather than ending.
TEST(CaptureLoop, ReadBackFailureRestartsTheSession) {
  Loop loop;
  loop.capture.plans = {{.deliver_faulty_frame = true}, {}};
  loop.stop_at(loop.clock.now_us() + 2'000'000);
  loop.run("screen", 3);
  EXPECT_EQ(loop.lines.lines(), (std::vector<std::string>{kStartLine, kRestartLine, kStartLine}));
}

// The failure's message and detail are printed joined by ": ", without the start line. Capture
// ends without listing monitors.
TEST(CaptureLoop, RefusedSessionThreadEndsCaptureWithoutFallback) {
  Loop loop;
  loop.capture.plans = {{.spawn_refused = true}};
  loop.run("screen", 3);
  EXPECT_EQ(loop.lines.lines(),
            std::vector<std::string>{"failed to spawn thread: Resource temporarily unavailable"});
  EXPECT_EQ(loop.gdi.monitor_listings, 0);
}

// Once the first start fails, the GDI monitor is the one whose handle's low 32 bits equal the id.
// Failing that, it is the first monitor is_primary confirms, or else the first in the list. Id 0
// ignores the point lookup, even though point_result names 0x11. Stopping at the second capture
// shows both captures use the monitor chosen once.
TEST(CaptureLoop, GdiMonitorChoice) {
  struct Case {
    const char* name;
    uint32_t id;
    std::vector<gdi::Monitor> monitors;
    std::set<uint64_t> primary_error;
    uint64_t chosen;
  };
  const Case cases[] = {
      {"id matches", 0x22, {monitor(0x11, true), monitor(0x22, false)}, {}, 0x22},
      {"id matches low 32 bits", 0x22, {monitor(0x11, true), monitor(0x1'0000'0022, false)}, {}, 0x1'0000'0022},
      {"no match: primary", 0x99, {monitor(0x11, false), monitor(0x22, true)}, {}, 0x22},
      {"no primary: first", 0x99, {monitor(0x11, false), monitor(0x22, false)}, {}, 0x11},
      {"is-primary error counts as not primary", 0x99, {monitor(0x11, false), monitor(0x22, true)}, {0x22}, 0x11},
      {"id 0 ignores the point lookup", 0, {monitor(0x11, false), monitor(0x22, true)}, {}, 0x22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.gdi.monitors = c.monitors;
    loop.gdi.primary_error = c.primary_error;
    loop.gdi.point_result = 0x11;
    loop.capture.plans = {{.fail = "Failed to convert item to `GraphicsCaptureItem`"}};
    loop.gdi.on_capture = [&](size_t n) {
      if (n == 2) loop.stop->store(true);
    };
    loop.run("screen", c.id);
    EXPECT_EQ(loop.lines.lines(), (std::vector<std::string>{kNoItem, kGdiLine}));
    ASSERT_EQ(loop.gdi.captures.size(), 2u);
    EXPECT_EQ(loop.gdi.captures[0].handle, c.chosen);
    EXPECT_EQ(loop.gdi.captures[1].handle, c.chosen);
  }
}

// An empty or failed monitor listing, or a window id absent from the list (only 78 is present),
// ends the loop with one not-found line giving the reason, before any capture.
TEST(CaptureLoop, GdiChoiceFailures) {
  struct Case {
    const char* name;
    std::string kind;
    std::optional<std::string> list_error;
    std::string line;
  };
  const Case cases[] = {
      {"no monitors", "screen", std::nullopt, "монитор не найден: мониторы не найдены"},
      {"monitor listing fails", "screen", "RandR is gone", "монитор не найден: RandR is gone"},
      {"no such window", "window", std::nullopt, "окно не найдено: окно 77 не найдено"},
      {"window listing fails", "window", "XQueryTree failed", "окно не найдено: XQueryTree failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.gdi.list_error = c.list_error;
    loop.gdi.windows = {gdi::Window{78, "other"}};
    loop.capture.plans = {{.fail = "Failed to convert item to `GraphicsCaptureItem`"}};
    loop.run(c.kind, 77);
    EXPECT_EQ(loop.lines.lines(), (std::vector<std::string>{kNoItem, c.line}));
    EXPECT_TRUE(loop.gdi.captures.empty());
  }
}

// At 4 fps the interval is 250 ms, and each capture is scheduled one interval after the previous
// one began. The cost change made during capture 2 applies from capture 3, because grab adds the
// cost before calling on_capture. Capture 3 runs from 500,000 to 750,000, so capture 4 starts at
// once. Window 77 is picked over 76 by its handle.
TEST(CaptureLoop, GdiWindowFramesAndPacing) {
  Loop loop;
  loop.gdi.windows = {gdi::Window{76, "a"}, gdi::Window{77, "b"}};
  loop.capture.plans = {{.fail = "Graphics capture error: no display"}};
  loop.target->store(720);
  loop.gdi.capture_cost_us = 10'000;
  const int64_t t0 = loop.clock.now_us();
  loop.gdi.on_capture = [&](size_t n) {
    if (n == 2) loop.gdi.capture_cost_us = 250'000;  // longer than the interval from here on
    if (n == 4) loop.stop->store(true);
  };
  loop.run("window", 77, 4);
  ASSERT_EQ(loop.gdi.captures.size(), 4u);
  EXPECT_EQ(loop.gdi.captures[0].handle, 77u);
  EXPECT_EQ(loop.gdi.captures[0].at_us, t0);
  EXPECT_EQ(loop.gdi.captures[1].at_us, t0 + 250'000);   // one interval after the previous began
  EXPECT_EQ(loop.gdi.captures[2].at_us, t0 + 500'000);
  EXPECT_EQ(loop.gdi.captures[3].at_us, t0 + 750'000);   // the third took the whole interval: no sleep
  ASSERT_EQ(loop.log.calls.size(), 4u);
  const auto& d = loop.log.calls[0];
  EXPECT_TRUE(d.rgba);
  // A stride of 8 is 2 pixels × 4 bytes of RGBA. The target of 720 comes from the shared target
  // value set before run.
  EXPECT_EQ(d.stride, 8u);
  EXPECT_EQ(d.width, 2u);
  EXPECT_EQ(d.target, 720u);
  EXPECT_EQ(d.timestamp_us, 10'000u);  // since the start instant, taken after the capture
  EXPECT_EQ(loop.lines.lines(),
            (std::vector<std::string>{"WGC не стартовал (Graphics capture error: no display)", kGdiLine}));
}

// With zero capture cost, the second capture's 1,000,000 µs offset is exactly the interval used
// for fps 0.
TEST(CaptureLoop, GdiFrameIntervalFps0IsOneSecond) {
  Loop loop;
  loop.gdi.monitors = {monitor(1, true)};
  loop.capture.plans = {{.fail = "x"}};
  loop.gdi.on_capture = [&](size_t n) {
    if (n == 2) loop.stop->store(true);
  };
  const int64_t t0 = loop.clock.now_us();
  loop.run("screen", 1, 0);
  ASSERT_EQ(loop.gdi.captures.size(), 2u);
  EXPECT_EQ(loop.gdi.captures[1].at_us - t0, 1'000'000);
}

// Each failed capture prints its own line. Thirty failures in a row end capture with the
// source-unavailable line after capture 30. Twenty-nine failures followed by a success keep going
// until the stop at capture 40.
TEST(CaptureLoop, GdiFailureLimit) {
  for (size_t failures : {29u, 30u}) {
    SCOPED_TRACE(std::to_string(failures) + " failures in a row");
    Loop loop;
    loop.gdi.monitors = {monitor(1, true)};
    loop.gdi.failures_first = failures;
    loop.capture.plans = {{.fail = "x"}};
    loop.gdi.on_capture = [&](size_t n) {
      if (n == 40) loop.stop->store(true);
    };
    loop.run("screen", 1);
    auto lines = loop.lines.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "кадр не снят: BitBlt failed"), static_cast<long>(failures));
    const bool ended = std::count(lines.begin(), lines.end(), "источник недоступен, захват остановлен") == 1;
    EXPECT_EQ(ended, failures == 30);
    EXPECT_EQ(loop.gdi.captures.size(), failures == 30 ? 30u : 40u);
  }
}

// The local library sets stop during the failing start. The loop still lists monitors once and
// prints the GDI line, then sees the stop before taking any capture.
TEST(CaptureLoop, StopWhileFirstStartFails) {
  Loop loop;
  loop.gdi.monitors = {monitor(1, true)};
  loop.capture.plans = {{.fail = "x"}};
  loop.stop->store(false);
  // The script sets stop as the start fails: the source is still chosen and announced.
  struct StopOnStart final : capture::CaptureLibrary {
    StopFlag stop;
    capture::StartResult start(const capture::CaptureSettings&, capture::HandlerFactory) override {
      stop->store(true);
      return capture::StartFailure{Error("x"), false};
    }
  } lib;
  lib.stop = loop.stop;
  loop.deps.capture = &lib;
  loop.run("screen", 1);
  EXPECT_EQ(loop.lines.lines(), (std::vector<std::string>{"WGC не стартовал (x)", kGdiLine}));
  EXPECT_EQ(loop.gdi.monitor_listings, 1);
  EXPECT_TRUE(loop.gdi.captures.empty());
}

}  // namespace
}  // namespace qrvl::video
