/*
 * Tests the capture handler, which paces captured frames to the requested rate and sends each
 * taken frame either to a CPU delivery callback as mapped BGRA or to a GPU converter that fills an
 * encoder frame slot. It also covers the frame dump named by QRVL_DUMP_FRAME, the shared stop and
 * closed flags, and read-back failures. Rig wires a fake clock, a fake GPU converter, a recording
 * image saver, a delivery log and a map-backed environment into HandlerParams and HandlerDeps.
 * Tests adjust the rig first and then call make, because make hands over the rig's current device.
 * StatusLines collects the status messages printed while a test runs.
 */
#include "video/capture_handler.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/env.h"
#include "video/capture_test_support.h"

namespace qrvl::video {
namespace {

using namespace testing;

// Records the output size and timestamp of every conversion, and returns an error when fail is
// set. It ignores the pipeline, the frame and the slot.
class FakeGpu final : public GpuConverter {
 public:
  Status convert_on_gpu(std::unique_ptr<GpuPipeline>&, const capture::CapturedFrame&, uint32_t w, uint32_t h,
                        uint64_t ts, encoder::FrameSlot&) override {
    calls.push_back({w, h, ts});
    if (fail) return Error("no video processor");
    return {};
  }
  struct Call {
    uint32_t width, height;
    uint64_t timestamp_us;
  };
  std::vector<Call> calls;
  bool fail = false;
};

// hardware picks the sink: a FrameSlot sends frames to the GPU converter, while an empty
// RawVideoSource pointer sends them to the CPU delivery callback, as the software and hardware
// tests below show.
struct Rig {
  explicit Rig(uint32_t fps, bool hardware = false, uint32_t target = 0) {
    params.target = make_target_height(target);
    params.stop = make_stop_flag();
    params.closed = make_session_closed_flag();
    if (hardware)
      params.sink = std::make_shared<encoder::FrameSlot>();
    else
      params.sink = std::shared_ptr<room::RawVideoSource>();
    params.fps = fps;
    deps.clock = &clock;
    deps.gpu = gpu;
    deps.images = &saver;
    deps.deliver = log.fn();
    deps.env = &env;
  }
  // The handler is built on whatever device the rig holds at this moment, so a test that swaps the
  // device must do it before calling make.
  std::unique_ptr<CaptureHandler> make() { return make_capture_handler(params, device, device->GetImmediateContext(), deps); }

  // Timestamps count from the handler's creation, not from this starting value: advancing by 1234
  // µs after make gives a delivered timestamp of 1234.
  FakeClock clock{5'000'000};
  std::shared_ptr<FakeGpu> gpu = std::make_shared<FakeGpu>();
  RecordingSaver saver;
  DeliveryLog log;
  MapEnv env;
  HandlerParams params;
  HandlerDeps deps;
  d3d11::DevicePtr device = d3d11::create_device().value();
};

// Frames arrive at the given offsets (µs after the handler's creation); which ones are taken.
std::vector<bool> taken(uint32_t fps, const std::vector<int64_t>& arrivals_us) {
  Rig rig(fps);
  auto handler = rig.make();
  auto frame = make_frame(rig.device, 4, 4);
  const int64_t start = rig.clock.now_us();
  std::vector<bool> out;
  for (int64_t a : arrivals_us) {
    rig.clock.advance(start + a - rig.clock.now_us());
    const size_t before = rig.log.size();
    RecordingControl control;
    EXPECT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    out.push_back(rig.log.size() > before);
  }
  return out;
}

// The boundaries match a tolerance of a quarter interval before each due time. At 4 fps the
// interval is 250,000 µs, so the second frame is due at 250,000 and 187,500 is the earliest offset
// taken. A dropped frame leaves the due time unchanged. A taken frame moves the due time on by one
// interval, or, when it arrived 40 ms late, to its arrival plus one interval.
TEST(CaptureHandler, Pacing) {
  struct Case {
    const char* name;
    uint32_t fps;
    std::vector<int64_t> arrivals;
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"first frame always taken", 30, {0}, {true}},
      {"8 ms early taken", 30, {0, 33'333 - 8'000}, {true, true}},
      {"9 ms early dropped", 30, {0, 33'333 - 9'000}, {true, false}},
      {"a dropped frame keeps next due", 30, {0, 20'000, 25'000}, {true, false, true}},
      // 10 ms late: next due = old due + interval = 66.667 ms.
      {"10 ms late advances by one interval (before)", 30, {0, 43'333, 58'333}, {true, true, false}},
      {"10 ms late advances by one interval (after)", 30, {0, 43'333, 58'334}, {true, true, true}},
      // 40 ms late: next due = arrival + interval = 106.667 ms.
      {"40 ms late restarts from arrival (before)", 30, {0, 73'333, 98'332}, {true, true, false}},
      {"40 ms late restarts from arrival (after)", 30, {0, 73'333, 98'333}, {true, true, true}},
      {"exactly due minus tolerance taken", 4, {0, 187'500}, {true, true}},
      {"just before due minus tolerance dropped", 4, {0, 187'499}, {true, false}},
      {"fps 0 paces as fps 1 (taken)", 0, {0, 750'000}, {true, true}},
      {"fps 0 paces as fps 1 (dropped)", 0, {0, 749'999}, {true, false}},
      {"60 fps", 60, {0, 12'500, 12'499 + 16'667}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taken(c.fps, c.arrivals), c.taken);
  }
}

// With a 256-byte pitch alignment, the 10-pixel row (40 bytes) sits in a 256-byte row. Data
// arrives as height × pitch = 1536 bytes with the pitch as its stride, unpacked.
TEST(CaptureHandler, SoftwarePathDeliversMappedBgraWithPitch) {
  Rig rig(30, false, 0);
  rig.device = d3d11::create_device({.pitch_alignment = 256}).value();
  auto handler = rig.make();
  auto frame = make_frame(rig.device, 10, 6);
  rig.clock.advance(1234);
  // The target is stored after make and still shows up in the delivery, so it is read for each
  // frame.
  rig.params.target->store(0);
  RecordingControl control;
  ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
  ASSERT_EQ(rig.log.calls.size(), 1u);
  const auto& d = rig.log.calls[0];
  EXPECT_FALSE(d.to_slot);
  EXPECT_EQ(d.stride, 256u);
  EXPECT_EQ(d.data.size(), 6u * 256);
  EXPECT_EQ(d.width, 10u);
  EXPECT_EQ(d.height, 6u);
  EXPECT_FALSE(d.rgba);
  EXPECT_EQ(d.target, 0u);
  EXPECT_EQ(d.timestamp_us, 1234u);
  // Pixel (9, 5) in B, G, R, A order at y * pitch + 4x.
  const uint8_t* p = &d.data[5 * 256 + 9 * 4];
  // make_frame paints B = x, G = y and R = x + y, so pixel (9, 5) reads 9, 5, 14.
  EXPECT_EQ(p[0], 9);
  EXPECT_EQ(p[1], 5);
  EXPECT_EQ(p[2], 14);
  EXPECT_TRUE(rig.gpu->calls.empty());
  EXPECT_FALSE(control.stop_requested);
}

// Once the stop flag is set, a frame still returns success. It only raises stop_requested on the
// control, and nothing is delivered.
TEST(CaptureHandler, StopFlagTurnsFramesIntoStopRequests) {
  Rig rig(30);
  auto handler = rig.make();
  auto frame = make_frame(rig.device, 4, 4);
  rig.params.stop->store(true);
  RecordingControl control;
  ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
  EXPECT_TRUE(control.stop_requested);
  EXPECT_EQ(rig.log.size(), 0u);
}

// 1366x768 scaled to height 720 gives 1366 × 720 / 768 ≈ 1280.6, which lands on 1280. A target
// above the source height leaves the size unchanged. Target 1 on 4x1000 gives 2x2, so neither side
// falls below 2.
TEST(CaptureHandler, HardwarePathOutputSizes) {
  struct Case {
    uint32_t w, h, target, out_w, out_h;
  };
  const Case cases[] = {
      {3840, 2160, 0, 1920, 1080}, {2560, 1440, 720, 1280, 720}, {1366, 768, 720, 1280, 720},
      {1280, 720, 1440, 1280, 720}, {1920, 1080, 0, 1920, 1080}, {4, 1000, 1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " target " + std::to_string(c.target));
    EXPECT_EQ(gpu_output_size(c.w, c.h, c.target), (OutputSize{c.out_w, c.out_h}));
  }
  // Through the handler, with the target read per frame and the timestamp taken before the GPU step.
  Rig rig(30, true, 720);
  // The dump variable points at a path that cannot be written, so any save attempt would show up;
  // the GPU path must make none.
  rig.env.set("QRVL_DUMP_FRAME", "/nonexistent/never.png");
  auto handler = rig.make();
  auto frame = make_frame(rig.device, 2560, 1440);
  rig.clock.advance(777);
  RecordingControl control;
  ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
  ASSERT_EQ(rig.gpu->calls.size(), 1u);
  EXPECT_EQ(rig.gpu->calls[0].width, 1280u);
  EXPECT_EQ(rig.gpu->calls[0].height, 720u);
  EXPECT_EQ(rig.gpu->calls[0].timestamp_us, 777u);
  EXPECT_EQ(rig.log.size(), 0u);          // done on the GPU: nothing on the CPU path
  EXPECT_TRUE(rig.saver.saves.empty());   // and never dumped
}

// At 1 fps, with frames 1 s apart, pacing takes all three frames of each handler. The GPU step
// fails every time, yet the fallback line appears once per handler, two in all, while the
// converter is still called for all six frames.
TEST(CaptureHandler, FailingGpuStepReportsOncePerHandlerAndFallsBackToCpu) {
  StatusLines lines;
  Rig rig(1, true);
  rig.gpu->fail = true;
  const std::string line = "GPU pipeline не стартовал (no video processor); fallback на CPU NV12";
  for (int session = 0; session < 2; ++session) {
    auto handler = rig.make();
    auto frame = make_frame(rig.device, 8, 8);
    for (int i = 0; i < 3; ++i) {
      rig.clock.advance(1'000'000);
      RecordingControl control;
      ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    }
  }
  EXPECT_EQ(lines.count(line), 2u);
  EXPECT_EQ(rig.gpu->calls.size(), 6u);  // tried again on every frame
  ASSERT_EQ(rig.log.size(), 6u);
  EXPECT_TRUE(rig.log.calls[0].to_slot);
}

// Two handlers each handle two frames, but each handler dumps only its first frame. That gives two
// saves, two success lines and four deliveries.
TEST(CaptureHandler, FrameDumpOncePerHandler) {
  StatusLines lines;
  Rig rig(1);
  rig.env.set("QRVL_DUMP_FRAME", "/tmp/frame.png");
  for (int session = 0; session < 2; ++session) {
    auto handler = rig.make();
    auto frame = make_frame(rig.device, 3, 2);
    for (int i = 0; i < 2; ++i) {
      rig.clock.advance(1'000'000);
      RecordingControl control;
      ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    }
  }
  ASSERT_EQ(rig.saver.saves.size(), 2u);
  const auto& s = rig.saver.saves[0];
  EXPECT_EQ(s.path, "/tmp/frame.png");
  EXPECT_EQ(s.width, 3u);
  EXPECT_EQ(s.height, 2u);
  // Pixel (2, 1): B = 2, G = 1, R = 3 becomes R, G, B, 255.
  const std::vector<uint8_t> px(s.rgba.begin() + (1 * 3 + 2) * 4, s.rgba.begin() + (1 * 3 + 2) * 4 + 4);
  EXPECT_EQ(px, (std::vector<uint8_t>{3, 1, 2, 255}));
  EXPECT_EQ(lines.count("кадр сохранён: /tmp/frame.png"), 2u);
  EXPECT_EQ(rig.log.size(), 4u);
}

// A failed dump never fails the frame. In all three cases the frame is delivered or handled with
// an ok status.
TEST(CaptureHandler, FrameDumpFailures) {
  StatusLines lines;
  {
    SCOPED_TRACE("save fails: its message, delivery goes on");
    Rig rig(30);
    rig.saver.fail = true;
    rig.env.set("QRVL_DUMP_FRAME", "/tmp/x.png");
    auto handler = rig.make();
    auto frame = make_frame(rig.device, 4, 4);
    RecordingControl control;
    ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    EXPECT_EQ(lines.count("дамп не сохранён: disk full"), 1u);
    EXPECT_EQ(rig.log.size(), 1u);
  }
  {
    SCOPED_TRACE("not valid UTF-8: no dump, no message");
    Rig rig(30);
    rig.env.set("QRVL_DUMP_FRAME", "/tmp/\xff.png");
    auto handler = rig.make();
    auto frame = make_frame(rig.device, 4, 4);
    RecordingControl control;
    ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    EXPECT_TRUE(rig.saver.saves.empty());
  }
  {
    SCOPED_TRACE("the real saver with an unknown extension");
    Rig rig(30);
    // A null saver makes the handler use its built-in one, which rejects extensions other than the
    // listed image types.
    rig.deps.images = nullptr;
    rig.env.set("QRVL_DUMP_FRAME", "/tmp/qrvl-dump-test.xyz");
    auto handler = rig.make();
    auto frame = make_frame(rig.device, 4, 4);
    RecordingControl control;
    ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    auto l = lines.lines();
    ASSERT_FALSE(l.empty());
    // rfind with position 0 matches only at the start, so this checks that the last line begins
    // with the failure prefix.
    EXPECT_EQ(l.back().rfind("дамп не сохранён: ", 0), 0u) << l.back();
    EXPECT_EQ(rig.log.size(), 1u);
  }
}

// The dump path comes from the environment: a control character in it never reaches the terminal
// raw, in the success line or in the saver's error that repeats the path.
TEST(CaptureHandler, DumpLinesShowThePathEscaped) {
  const struct {
    const char* name;
    std::string path;
    bool real_saver;  // the real one fails on the unknown extension; the fake saves
    std::string line;
  } cases[] = {
      {"saved", "/tmp/a\x1b[31m\x07.png", false, "кадр сохранён: /tmp/a\\u{1b}[31m\\u{7}.png"},
      {"line break and backslash", "/tmp/x\ny\\z.png", false, "кадр сохранён: /tmp/x\\ny\\\\z.png"},
      {"Cyrillic stays", "/tmp/кадр.png", false, "кадр сохранён: /tmp/кадр.png"},
      {"not saved", "/tmp/qrvl-dump-test-\x1b]0;x\x07.xyz", true,
       "дамп не сохранён: cannot save image /tmp/qrvl-dump-test-\\u{1b}]0;x\\u{7}.xyz: unknown image file "
       "extension \".xyz\" (use .png, .jpg, .jpeg, .bmp or .tga)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusLines lines;
    Rig rig(30);
    if (c.real_saver) rig.deps.images = nullptr;
    rig.env.set("QRVL_DUMP_FRAME", c.path);
    auto handler = rig.make();
    auto frame = make_frame(rig.device, 4, 4);
    RecordingControl control;
    ASSERT_TRUE(handle_captured_frame(*handler, frame, control).ok());
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
  }
}

// The frame comes from a device whose staging texture creation or mapping fails, while the handler
// uses the rig's working device. The error must carry a code, and nothing may be delivered, dumped
// or printed.
TEST(CaptureHandler, ReadBackFailureEndsTheSessionAsClosed) {
  for (auto fault : {FaultyDevice::Fault::kCreate, FaultyDevice::Fault::kMap}) {
    SCOPED_TRACE(fault == FaultyDevice::Fault::kCreate ? "staging texture" : "map");
    StatusLines lines;
    Rig rig(30);
    rig.env.set("QRVL_DUMP_FRAME", "/tmp/never.png");
    auto faulty = std::make_shared<FaultyDevice>(fault);
    auto frame = make_frame(faulty, 4, 4);
    auto handler = rig.make();
    RecordingControl control;
    Status s = handle_captured_frame(*handler, frame, control);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().code().has_value());
    EXPECT_TRUE(rig.params.closed->load());  // so the capture loop restarts the session
    EXPECT_EQ(rig.log.size(), 0u);
    EXPECT_TRUE(rig.saver.saves.empty());
    EXPECT_TRUE(lines.lines().empty());
  }
}

// mark_capture_closed sets the same shared flag that a read-back failure sets.
TEST(CaptureHandler, MarkClosedSetsTheFlag) {
  Rig rig(30);
  auto handler = rig.make();
  EXPECT_FALSE(rig.params.closed->load());
  ASSERT_TRUE(mark_capture_closed(*handler).ok());
  EXPECT_TRUE(rig.params.closed->load());
}

}  // namespace
}  // namespace qrvl::video
