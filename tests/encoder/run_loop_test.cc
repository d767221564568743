/*
 * Drives run_encoder, the encoder thread's loop, through a Harness that combines a scripted clock,
 * a PlatformDouble whose every search yields a fresh TransformDouble, a SourceDouble and a
 * FrameSlot. Frames and the stop are scheduled as clock actions, so each wait advances fake time
 * to the next action and every run is exact. The tests pin the loop's outward rules: 400 ms of
 * unchanged frame size before an instance is made, rebuilds after lasting size changes, key-frame
 * schedule, bitrate clamping, sequence-header insertion with SPS rewriting, pauses after failures,
 * device managers for GPU frames, and dumps selected by environment variables.
 */
#include "encoder/run_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "base/env.h"
#include "base/status_line.h"
#include "encoder/mf_double.h"
#include "encoder/transform_double.h"
#include "platform/d3d11/d3d11.h"
#include "sps/sps_rewrite.h"

namespace qrvl::encoder {
namespace {

using testing::NamedActivate;
using testing::PlatformDouble;
using testing::SourceDouble;
using testing::TransformDouble;

// Fake time that runs scheduled actions (frames arriving, stop) as it passes; a timed wait ends
// early at the next action, as a real wake-up would.
class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(StopFlag stop) : stop_(std::move(stop)) {}
  int64_t now_us() override { return now_; }
  // A negative duration counts as zero.
  void sleep_us(int64_t d) override { advance_to(now_ + std::max<int64_t>(d, 0)); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable&, int64_t timeout,
                const std::function<bool()>& pred) override {
    // A predicate that already holds returns at once without moving time, as a real wait would.
    if (pred()) return true;
    int64_t deadline = now_ + std::max<int64_t>(timeout, 0);
    // The wait ends at the deadline or at the next scheduled action, whichever comes first; an
    // action already due counts as now.
    int64_t next = actions_.empty() ? deadline : std::max(now_, actions_.begin()->first);
    // Released while time advances, as a real condition-variable wait unlocks while blocked, so
    // scheduled actions run without the caller's lock held.
    lock.unlock();
    advance_to(std::min(deadline, next));
    lock.lock();
    // Returns the predicate as it stands after the actions ran, so a frame submitted by an action
    // ends the wait with true.
    return pred();
  }
  // Actions scheduled for the same time run in the order they were added, since a multimap keeps
  // equal keys in insertion order.
  void at(int64_t t, std::function<void()> f) { actions_.emplace(t, std::move(f)); }

 private:
  void advance_to(int64_t t) {
    while (!actions_.empty() && actions_.begin()->first <= t) {
      // Extracting the node before running it lets an action schedule further actions without
      // disturbing the loop.
      auto node = actions_.extract(actions_.begin());
      // Time never moves backwards: an action scheduled in the past runs at the current time.
      now_ = std::max(now_, node.key());
      node.mapped()();
    }
    now_ = std::max(now_, t);
    // The limit is 120,000,000 µs of fake time.
    if (now_ > 120'000'000) stop_->store(true);  // a runaway test ends
  }

  StopFlag stop_;
  int64_t now_ = 0;
  std::multimap<int64_t, std::function<void()>> actions_;
};

// Needs no mutex, unlike the probe tests' capture, because run_encoder runs on the test's own
// thread.
class StatusCapture {
 public:
  StatusCapture() {
    old_ = set_status_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~StatusCapture() { set_status_sink(old_); }
  std::vector<std::string> lines;

  // Counts the lines that contain part anywhere, not only exact matches.
  size_t count(const std::string& part) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  StatusSink old_;
};

// Canned units handed out by TransformDouble; kSps is the one that rewrite_sps_vui is expected to
// change.
const std::vector<uint8_t> kSps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0a, 0xda, 0x11, 0x68, 0x40,
                                   0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0xa3, 0xc4, 0x89, 0xa8};
const std::vector<uint8_t> kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x0f, 0xc8};
const std::vector<uint8_t> kIdr = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};

struct Harness {
  StopFlag stop = make_stop_flag();
  ScriptedClock clock{stop};
  PlatformDouble platform;
  SourceDouble source;
  FrameSlot slot;
  StatusCapture status;
  uint32_t fps = 30;
  uint32_t bitrate = 9'000'000;
  // Each search gives an encoder unless `no_encoder_for` says otherwise for that search.
  std::function<bool(size_t search)> no_encoder_for = [](size_t) { return false; };
  // setup runs before the transform is recorded, so the index it gets equals the transform's
  // position in transforms.
  std::function<void(TransformDouble&, size_t index)> setup = [](TransformDouble&, size_t) {};
  std::vector<std::shared_ptr<TransformDouble>> transforms;
  // Fake time at which each transform was created, parallel to transforms.
  std::vector<int64_t> created_at;
  size_t searches = 0;

  Harness() {
    platform.enum_factory = [this]() -> std::optional<std::vector<mf::ActivatePtr>> {
      // searches counts every search, including those that find nothing; an empty list makes that
      // search fail as not found.
      if (no_encoder_for(searches++)) return std::vector<mf::ActivatePtr>{};
      // The transform is made only when the loop activates the entry, so created_at records the
      // activation time.
      return std::vector<mf::ActivatePtr>{std::make_shared<NamedActivate>([this]() -> Result<mf::TransformPtr> {
        auto t = std::make_shared<TransformDouble>();
        setup(*t, transforms.size());
        transforms.push_back(t);
        created_at.push_back(clock.now_us());
        return mf::TransformPtr(t);
      })};
    };
  }

  // Schedules frames of size w×h every `every` µs from `from` up to but not including `to`. Each
  // timestamp is its scheduled time, and each byte is t/1000 truncated to 8 bits; e.g. t =
  // 1,000,000 gives 1,000, which wraps to 232.
  void frames(int64_t from, int64_t to, uint32_t w, uint32_t h, int64_t every = 33'333) {
    for (int64_t t = from; t < to; t += every) {
      clock.at(t, [this, t, w, h] {
        // size_t{w} makes w*h*3/2 in size_t, not in 32-bit arithmetic.
        submit_nv12(slot, CpuFrame{std::vector<uint8_t>(size_t{w} * h * 3 / 2, static_cast<uint8_t>(t / 1000)),
                                   static_cast<uint64_t>(t), w, h});
      });
    }
  }
  void stop_at(int64_t t) {
    clock.at(t, [this] { stop->store(true); });
  }
  // Runs on this thread and returns only once the loop sees stop.
  void run() { run_encoder(source, slot, fps, bitrate, stop, clock, platform); }

  // Lists the forced_key flag of every feed, over all instances in creation order.
  std::vector<bool> forced() const {
    std::vector<bool> out;
    for (auto& t : transforms)
      for (auto& f : t->fed) out.push_back(f.forced_key);
    return out;
  }
};

TEST(RunLoop, NoFrameEverWaitsUntilStop) {
  Harness h;
  h.stop_at(1'000'000);
  h.run();
  EXPECT_TRUE(h.transforms.empty());
  // With no frame, no search is made at all, and the stop is noticed within 100 ms of fake time.
  EXPECT_EQ(h.searches, 0u);
  EXPECT_LE(h.clock.now_us(), 1'100'000);
  EXPECT_TRUE(h.status.lines.empty());
}

TEST(RunLoop, StopAlreadySetReturnsAtOnce) {
  Harness h;
  h.stop->store(true);
  h.frames(0, 1'000'000, 64, 32);
  h.run();
  // A stop set beforehand ends the loop before any wait, so no scheduled frame runs and the clock
  // stays at 0.
  EXPECT_EQ(h.clock.now_us(), 0);
}

TEST(RunLoop, OneFrameSettlesAfter400msAndIsFedFirst) {
  Harness h;
  h.frames(50'000, 50'001, 64, 32);
  h.stop_at(2'000'000);
  h.run();
  ASSERT_EQ(h.transforms.size(), 1u);
  // The only frame arrives at 50,000 µs; 400 ms of settling puts the creation at 450,000.
  EXPECT_EQ(h.created_at[0], 450'000);
  ASSERT_EQ(h.transforms[0]->fed.size(), 1u);
  EXPECT_EQ(h.transforms[0]->fed[0].time, 500'000);  // 50,000 µs in 100 ns units
  // At 30 fps a frame lasts 10,000,000 / 30 = 333,333 in 100 ns units.
  EXPECT_EQ(h.transforms[0]->fed[0].duration, 333'333);
  EXPECT_EQ(h.transforms[0]->fed[0].bytes, 64u * 32 * 3 / 2);
  ASSERT_EQ(h.source.pushed.size(), 1u);
  EXPECT_EQ(h.source.pushed[0].timestamp_us, 50'000u);
  // The first output of an instance is a key frame.
  EXPECT_EQ(h.source.pushed[0].kind, room::FrameKind::kKey);
  EXPECT_EQ(h.source.pushed[0].width, 64u);
  EXPECT_EQ(h.source.pushed[0].codec, room::VideoCodec::kH264);
  EXPECT_EQ(h.status.lines, std::vector<std::string>{"[quorval-screenshare] аппаратное кодирование H.264 64x32@30\n"});
}

TEST(RunLoop, AnotherSizeRestartsTheSettling) {
  Harness h;
  h.frames(0, 300'000, 64, 32);
  h.frames(300'000, 2'000'000, 128, 64);
  h.stop_at(2'000'000);
  h.run();
  ASSERT_EQ(h.transforms.size(), 1u);
  // 128x64 frames start at 300,000, so settling ends near 700,000; the window up to 800,000 allows
  // for the 33,333 µs frame spacing.
  EXPECT_GE(h.created_at[0], 700'000);
  EXPECT_LT(h.created_at[0], 800'000);
  EXPECT_EQ(h.transforms[0]->output_type->get_uint64(mf::kMtFrameSize).value(), mf::pack_2x32(128, 64));
}

TEST(RunLoop, LastingSizeChangeRebuildsSilently) {
  Harness h;
  h.frames(0, 1'000'000, 64, 32);
  h.frames(1'000'000, 3'000'000, 128, 64);
  h.stop_at(3'000'000);
  h.run();
  ASSERT_EQ(h.transforms.size(), 2u);
  // The size changes at 1,000,000, and the second instance comes between 1.8 and 1.95 s, at least
  // 800 ms later.
  EXPECT_GE(h.created_at[1], 1'800'000);
  EXPECT_LT(h.created_at[1], 1'950'000);
  EXPECT_EQ(h.transforms[1]->output_type->get_uint64(mf::kMtFrameSize).value(), mf::pack_2x32(128, 64));
  // The first instance was fed only frames of its own size.
  for (auto& f : h.transforms[0]->fed) EXPECT_EQ(f.bytes, 64u * 32 * 3 / 2);
  // The rebuild adds only the new instance's line, with no failure message.
  EXPECT_EQ(h.status.lines, (std::vector<std::string>{"[quorval-screenshare] аппаратное кодирование H.264 64x32@30\n",
                                                      "[quorval-screenshare] аппаратное кодирование H.264 128x64@30\n"}));
  // No output of the new size carries a timestamp from before the change.
  for (auto& p : h.source.pushed)
    if (p.width == 128) {
      EXPECT_GE(p.timestamp_us, 1'000'000u);
    }
}

TEST(RunLoop, KeyFrameSchedule) {
  struct Row {
    uint32_t fps;
    std::vector<size_t> requests;  // feeds at which the room asks for a key frame
  };
  for (const Row& row : {Row{30, {}}, Row{30, {20}}, Row{0, {}}, Row{1, {}}, Row{10, {}}}) {
    SCOPED_TRACE(::testing::Message() << "fps " << row.fps << " requests " << row.requests.size());
    Harness h;
    h.fps = row.fps;
    for (size_t i = 0; i < 60; ++i)
      h.source.key_requests.push_back(std::find(row.requests.begin(), row.requests.end(), i) != row.requests.end());
    h.frames(0, 3'000'000, 64, 32);
    h.stop_at(3'000'000);
    h.run();
    auto forced = h.forced();
    // At least 50 feeds are needed before the periodic rule is exercised several times.
    ASSERT_GE(forced.size(), 50u);
    for (size_t i = 0; i < forced.size(); ++i) {
      SCOPED_TRACE(i);
      // Expected: the first three feeds are forced, then every half-second's worth of frames (fps
      // / 2), every feed when that half is at most 1, and three feeds from each room request. At
      // 30 fps the half is 15, so feeds 14, 29 and 44 are forced; at fps 0 or 1 every feed is
      // forced.
      uint32_t half = row.fps / 2;
      bool periodic = half <= 1 || (i + 1) % half == 0;
      bool requested = std::any_of(row.requests.begin(), row.requests.end(), [&](size_t r) { return i >= r && i < r + 3; });
      EXPECT_EQ(forced[i], i < 3 || periodic || requested);
    }
  }
}

TEST(RunLoop, FpsZeroReachesTheTypesAsZeroAndTheGopAsOne) {
  Harness h;
  h.fps = 0;
  h.frames(0, 600'000, 64, 32);
  h.stop_at(1'000'000);
  h.run();
  ASSERT_EQ(h.transforms.size(), 1u);
  auto& t = *h.transforms[0];
  // fps 0 is kept as 0/1 in both media types rather than replaced.
  EXPECT_EQ(t.output_type->get_uint64(mf::kMtFrameRate).value(), mf::pack_2x32(0, 1));
  EXPECT_EQ(t.input_type->get_uint64(mf::kMtFrameRate).value(), mf::pack_2x32(0, 1));
  EXPECT_EQ(t.output_type->get_uint32(mf::kMtMaxKeyframeSpacing).value(), 1u);
  EXPECT_EQ(t.values_of(mf::kCodecGopSize), std::vector<uint32_t>{1});
  // The frame duration falls back to 10,000,000 in 100 ns units, one second.
  EXPECT_EQ(t.fed[0].duration, 10'000'000);
  EXPECT_EQ(h.status.lines[0], "[quorval-screenshare] аппаратное кодирование H.264 64x32@0\n");
}

TEST(RunLoop, TargetBitrateIsClamped) {
  struct Row {
    uint32_t bitrate;
    std::vector<std::optional<uint32_t>> requests;
    std::vector<uint32_t> means, maxes;  // after the creation's own values
  };
  // A low request is raised: 1 M becomes 4.5 M with 9 M configured, and 2 M with 3 M configured. A
  // high request is lowered: 50 M becomes 9 M. The maximum is twice the mean, and a nullopt
  // request sets nothing.
  std::vector<Row> rows = {
      {9'000'000, {1'000'000, 50'000'000}, {4'500'000, 9'000'000}, {9'000'000, 18'000'000}},
      {3'000'000, {1'000'000, std::nullopt, 2'500'000}, {2'000'000, 2'500'000}, {4'000'000, 5'000'000}},
      {4'294'967'295u, {4'294'967'295u}, {4'294'967'295u}, {4'294'967'295u}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.bitrate);
    Harness h;
    h.bitrate = row.bitrate;
    h.source.bitrates = row.requests;
    h.frames(0, 1'000'000, 64, 32);
    h.stop_at(1'000'000);
    h.run();
    ASSERT_EQ(h.transforms.size(), 1u);
    auto means = h.transforms[0]->values_of(mf::kCodecMeanBitRate);
    auto maxes = h.transforms[0]->values_of(mf::kCodecMaxBitRate);
    // The first entry comes from creation; each non-empty request adds one more, so three requests
    // with one nullopt give two entries.
    ASSERT_EQ(means.size(), row.means.size() + 1);
    EXPECT_EQ(means[0], row.bitrate);
    // Twice the configured rate is computed in 64 bits and capped, so 4,294,967,295 stays
    // 4,294,967,295 rather than wrapping.
    EXPECT_EQ(maxes[0], static_cast<uint32_t>(std::min<uint64_t>(uint64_t{row.bitrate} * 2, UINT32_MAX)));
    EXPECT_EQ(std::vector<uint32_t>(means.begin() + 1, means.end()), row.means);
    EXPECT_EQ(std::vector<uint32_t>(maxes.begin() + 1, maxes.end()), row.maxes);
  }
}

TEST(RunLoop, MissingSampleTimePushesZero) {
  Harness h;
  // Units without a sample time are pushed with timestamp 0.
  h.setup = [](TransformDouble& t, size_t) { t.unit_time_missing = true; };
  h.frames(0, 600'000, 64, 32);
  h.stop_at(1'000'000);
  h.run();
  ASSERT_FALSE(h.source.pushed.empty());
  for (auto& p : h.source.pushed) EXPECT_EQ(p.timestamp_us, 0u);
}

TEST(RunLoop, SequenceHeaderGoesInFrontOfKeyFramesWithoutSps) {
  std::vector<uint8_t> header = kSps;
  // The reported header is the SPS followed by the PPS.
  header.insert(header.end(), kPps.begin(), kPps.end());
  for (bool with_header : {false, true}) {
    SCOPED_TRACE(with_header);
    Harness h;
    h.setup = [&](TransformDouble& t, size_t) {
      if (with_header) t.sequence_header = header;
      // Key feeds yield kIdr, and every other feed yields one fixed delta unit.
      t.unit_for = [](size_t, bool key) { return key ? kIdr : std::vector<uint8_t>{0, 0, 1, 0x41, 0x9a}; };
    };
    h.frames(0, 1'000'000, 64, 32);
    h.frames(1'000'000, 2'500'000, 128, 64);  // a second instance reports again
    h.stop_at(2'500'000);
    h.run();
    ASSERT_EQ(h.transforms.size(), 2u);
    const auto& first = h.source.pushed.at(0);
    EXPECT_EQ(first.kind, room::FrameKind::kKey);
    // Without a reported header, the key frame passes through unchanged and no SPS line is
    // printed.
    if (!with_header) {
      EXPECT_EQ(first.data, kIdr);
      EXPECT_EQ(h.status.count("цветовая разметка SPS"), 0u);
      continue;
    }
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), kIdr.begin(), kIdr.end());
    // The expected key frame is the header plus the IDR, run through rewrite_sps_vui.
    expected = sps::rewrite_sps_vui(expected);
    EXPECT_EQ(first.data, expected);
    EXPECT_NE(first.data.size(), header.size() + kIdr.size()) << "the SPS was rewritten";
    // Printed once per instance, and there are two instances here.
    EXPECT_EQ(h.status.count("[quorval-screenshare] цветовая разметка SPS: BT.709\n"), 2u);
    // Delta frames get no header in front.
    for (auto& p : h.source.pushed)
      if (p.kind == room::FrameKind::kDelta) {
        EXPECT_EQ(p.data, (std::vector<uint8_t>{0, 0, 1, 0x41, 0x9a}));
      }
  }
}

TEST(RunLoop, RuntimeFailuresRebuildAfterAPause) {
  struct Row {
    const char* what;
    std::function<void(TransformDouble&)> fault;
    std::string line;  // empty: no failure
  };
  std::vector<Row> rows = {
      {"GetEvent", [](TransformDouble& t) { t.get_event_fails = mf::kFail; },
       "[quorval-screenshare] сбой кодировщика (GetEvent: Unspecified error (0x80004005)), пересоздание\n"},
      {"ProcessOutput", [](TransformDouble& t) { t.process_output_fails = mf::kUnexpected; },
       "[quorval-screenshare] сбой кодировщика (ProcessOutput: Catastrophic failure (0x8000FFFF)), пересоздание\n"},
      {"ProcessInput", [](TransformDouble& t) { t.process_input_fails = mf::kMfNotAccepting; },
       "[quorval-screenshare] сбой кодировщика (The callee is currently not accepting further input. (0xC00D36B5)), "
       "пересоздание\n"},
      {"ProcessOutput needs more input", [](TransformDouble& t) { t.process_output_fails = mf::kMfTransformNeedMoreInput; },
       ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.setup = [&](TransformDouble& t, size_t index) {
      // Only the first instance is faulty, so the rebuilt one can be fed.
      if (index == 0) row.fault(t);
    };
    h.frames(0, 3'000'000, 64, 32);
    h.stop_at(3'000'000);
    h.run();
    if (row.line.empty()) {
      EXPECT_EQ(h.transforms.size(), 1u);
      EXPECT_EQ(h.status.count("сбой"), 0u);
      continue;
    }
    ASSERT_EQ(h.transforms.size(), 2u);
    EXPECT_EQ(h.status.count(row.line), 1u);
    // 1 s of pause and 400 ms of settling before the next instance.
    EXPECT_GE(h.created_at[1] - h.created_at[0], 1'400'000);
    EXPECT_LT(h.created_at[1] - h.created_at[0], 1'600'000);
    EXPECT_FALSE(h.transforms[1]->fed.empty());
  }
}

TEST(RunLoop, CreationFailureRetriesAfter2s) {
  Harness h;
  // The first search returns an empty list, which the loop reports as not found.
  h.no_encoder_for = [](size_t search) { return search == 0; };
  h.frames(0, 5'000'000, 64, 32);
  h.stop_at(5'000'000);
  h.run();
  EXPECT_EQ(h.status.count("[quorval-screenshare] кодировщик не создался (аппаратный H.264-кодировщик не найден), "
                           "повтор через 2с\n"),
            1u);
  ASSERT_EQ(h.transforms.size(), 1u);
  // 400 ms of settling, a 2 s retry pause, then another 400 ms of settling: at least 2,800,000.
  EXPECT_GE(h.created_at[0], 400'000 + 2'000'000 + 400'000);
  EXPECT_LT(h.created_at[0], 3'000'000);
}

TEST(RunLoop, CreationAbortAndIgnoreRules) {
  struct Row {
    const char* what;
    std::function<void(TransformDouble&)> setup;
    std::string failure;  // empty: the instance is made
  };
  // The first three rows make creation fail and retry after 2 s; in the last four rows the
  // instance still runs.
  std::vector<Row> rows = {
      {"output type refused", [](TransformDouble& t) { t.set_output_type_fails = mf::kMfInvalidMediaType; },
       "The data specified for the media type is invalid, inconsistent, or not supported by this object. (0xC00D36B4)"},
      {"input type refused", [](TransformDouble& t) { t.set_input_type_fails = mf::kInvalidArg; },
       "The parameter is incorrect. (0x80070057)"},
      {"begin streaming refused", [](TransformDouble& t) { t.begin_streaming_fails = mf::kFail; },
       "Unspecified error (0x80004005)"},
      {"no codec interface", [](TransformDouble& t) { t.offer_codec_api = false; }, ""},
      {"no stream ids", [](TransformDouble& t) { t.stream_ids_fail = true; }, ""},
      {"no current output type", [](TransformDouble& t) { t.current_type_fails = true; }, ""},
      {"own output buffers", [](TransformDouble& t) { t.output_flags = 0; }, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.setup = [&](TransformDouble& t, size_t index) {
      if (index == 0) row.setup(t);
    };
    h.frames(0, 1'000'000, 64, 32);
    h.stop_at(1'000'000);
    h.run();
    ASSERT_GE(h.transforms.size(), 1u);
    auto& t = *h.transforms[0];
    // The async unlock attribute is set even on an instance whose creation later fails.
    EXPECT_EQ(t.attributes->get_uint32(mf::kTransformAsyncUnlock).value(), 1u);
    if (!row.failure.empty()) {
      EXPECT_EQ(h.status.count("[quorval-screenshare] кодировщик не создался (" + row.failure + "), повтор через 2с\n"),
                1u);
      EXPECT_TRUE(t.fed.empty());
      continue;
    }
    EXPECT_EQ(h.status.count("аппаратное кодирование H.264 64x32@30"), 1u);
    EXPECT_FALSE(t.fed.empty());
    EXPECT_FALSE(h.source.pushed.empty());
    if (std::string(row.what) == "no codec interface") {
      EXPECT_TRUE(t.properties.empty());
    }
    if (std::string(row.what) == "own output buffers") {
      ASSERT_FALSE(t.given_buffer_sizes.empty());
      // With output_flags 0, the loop supplies the output buffers itself, each at least 1,000,000
      // bytes.
      for (uint32_t size : t.given_buffer_sizes) EXPECT_GE(size, 1'000'000u);
    }
  }
}

TEST(RunLoop, CreationSetsTheTablesValues) {
  Harness h;
  h.frames(0, 600'000, 64, 32);
  h.stop_at(1'000'000);
  h.run();
  ASSERT_EQ(h.transforms.size(), 1u);
  auto& t = *h.transforms[0];
  auto& out = *t.output_type;
  EXPECT_EQ(out.get_guid(mf::kMtSubtype).value(), mf::kVideoFormatH264);
  // The average bitrate is the configured 9,000,000; keyframe spacing and GOP size both equal fps,
  // 30.
  EXPECT_EQ(out.get_uint32(mf::kMtAvgBitrate).value(), 9'000'000u);
  EXPECT_EQ(out.get_uint64(mf::kMtFrameSize).value(), mf::pack_2x32(64, 32));
  EXPECT_EQ(out.get_uint64(mf::kMtFrameRate).value(), mf::pack_2x32(30, 1));
  EXPECT_EQ(out.get_uint32(mf::kMtMpeg2Profile).value(), 77u);
  EXPECT_EQ(out.get_uint32(mf::kMtVideoNominalRange).value(), 2u);
  EXPECT_EQ(out.get_uint32(mf::kMtYuvMatrix).value(), 1u);
  EXPECT_EQ(out.get_uint32(mf::kMtMaxKeyframeSpacing).value(), 30u);
  auto& in = *t.input_type;
  EXPECT_EQ(in.get_guid(mf::kMtSubtype).value(), mf::kVideoFormatNv12);
  // The default stride equals the width, 64.
  EXPECT_EQ(in.get_uint32(mf::kMtDefaultStride).value(), 64u);
  EXPECT_EQ(t.values_of(mf::kCodecRateControlMode), std::vector<uint32_t>{0});
  EXPECT_EQ(t.values_of(mf::kCodecQuality), std::vector<uint32_t>{85});
  EXPECT_EQ(t.values_of(mf::kCodecAdaptiveMode), std::vector<uint32_t>{2});
  EXPECT_EQ(t.values_of(mf::kCodecDefaultBPictureCount), std::vector<uint32_t>{0});
  EXPECT_EQ(t.values_of(mf::kCodecGopSize), std::vector<uint32_t>{30});
  // Begin-streaming comes before start-of-stream, and no other message is sent.
  EXPECT_EQ(t.messages, (std::vector<uint32_t>{mf::kMessageNotifyBeginStreaming, mf::kMessageNotifyStartOfStream}));
  EXPECT_FALSE(t.manager) << "a CPU frame needs no device manager";
  EXPECT_EQ(h.status.count("D3D11/DXGI"), 0u);
}

TEST(RunLoop, StopDuringPausesReturnsRightAfterThem) {
  {
    SCOPED_TRACE("retry pause");
    Harness h;
    h.no_encoder_for = [](size_t) { return true; };
    h.frames(0, 600'000, 64, 32);
    h.stop_at(1'000'000);  // during the 2 s after the first attempt
    h.run();
    // Frames come every 33,333 µs: the first one 400 ms after the start is the 13th.
    EXPECT_EQ(h.clock.now_us(), 433'329 + 2'000'000);
    EXPECT_EQ(h.status.count("не создался"), 1u);
  }
  {
    SCOPED_TRACE("failure pause");
    Harness h;
    h.setup = [](TransformDouble& t, size_t) { t.get_event_fails = mf::kFail; };
    h.frames(0, 600'000, 64, 32);
    h.stop_at(900'000);
    h.run();
    EXPECT_EQ(h.transforms.size(), 1u);
    ASSERT_EQ(h.created_at.at(0), 433'329);
    // GetEvent fails at creation; the stop at 900,000 falls inside the 1 s pause, which ends
    // exactly 1,000,000 later.
    EXPECT_EQ(h.clock.now_us(), 433'329 + 1'000'000);
  }
}

TEST(RunLoop, GpuFramesGetADeviceManager) {
  Harness h;
  auto device = d3d11::create_device().value();
  d3d11::Texture2DDesc desc;
  desc.Width = 64;
  desc.Height = 32;
  desc.Format = d3d11::Format::kNV12;
  auto texture = device->CreateTexture2D(desc).value();
  for (int64_t t = 0; t < 1'000'000; t += 33'333)
    h.clock.at(t, [&h, device, texture, t] { submit_texture(h.slot, device, texture, static_cast<uint64_t>(t), 64, 32); });
  h.stop_at(1'000'000);
  h.run();
  ASSERT_EQ(h.transforms.size(), 1u);
  auto& t = *h.transforms[0];
  ASSERT_TRUE(t.manager);
  // The manager wraps the very device the frames came from.
  EXPECT_EQ(t.manager->device(), device);
  EXPECT_EQ(t.attributes->get_uint32(mf::kSaD3D11Aware).value(), 1u);
  ASSERT_FALSE(t.fed.empty());
  EXPECT_TRUE(t.fed[0].texture);
  // The first status line says frames arrive through D3D11/DXGI.
  EXPECT_EQ(h.status.lines.at(0), "[quorval-screenshare] MF H.264 получает кадры через D3D11/DXGI\n");
}

// Restores the default environment on scope exit, including when an assertion returns early.
class EnvGuard {
 public:
  explicit EnvGuard(const Env* e) { set_env_for_testing(e); }
  ~EnvGuard() { set_env_for_testing(nullptr); }
};

// A missing file reads as an empty vector.
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(RunLoop, Dumps) {
  // mkdtemp rewrites XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/qrvl-dump-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The NV12 variable is a prefix that gets WxH.nv12 appended; the H.264 variable is a whole file
  // path.
  MapEnv e({{"QRVL_DUMP_NV12", dir + "/p"}, {"QRVL_DUMP_H264", dir + "/out.h264"}});
  EnvGuard guard(&e);
  {
    // Existing content shows that the H.264 dump appends rather than truncating.
    std::ofstream existing(dir + "/out.h264", std::ios::binary);
    existing << "old";
  }
  Harness h;
  h.frames(0, 1'000'000, 64, 32);
  h.frames(1'000'000, 3'000'000, 128, 64);
  h.stop_at(3'000'000);
  h.run();
  // One NV12 file per frame size, each holding a single frame (64 × 32 × 3 / 2 = 3,072 bytes).
  EXPECT_EQ(h.status.count("[quorval-screenshare] NV12 сохранён: " + dir + "/p.64x32.nv12\n"), 1u);
  EXPECT_EQ(h.status.count("[quorval-screenshare] NV12 сохранён: " + dir + "/p.128x64.nv12\n"), 1u);
  EXPECT_EQ(read_all(dir + "/p.64x32.nv12").size(), 64u * 32 * 3 / 2);
  std::vector<uint8_t> expected = {'o', 'l', 'd'};
  for (auto& p : h.source.pushed) expected.insert(expected.end(), p.data.begin(), p.data.end());
  // The dump is the old bytes followed by every pushed unit in push order.
  EXPECT_EQ(read_all(dir + "/out.h264"), expected);

  // A second run with the same prefix overwrites nothing and says nothing.
  Harness again;
  again.frames(0, 1'000'000, 64, 32);
  again.stop_at(1'000'000);
  auto before = read_all(dir + "/p.64x32.nv12");
  again.run();
  EXPECT_EQ(again.status.count("NV12"), 0u);
  EXPECT_EQ(read_all(dir + "/p.64x32.nv12"), before);
  // Removes the temporary directory with everything in it.
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RunLoop, TheNv12DumpLineShowsThePrefixEscaped) {
  char tmpl[] = "/tmp/qrvl-dump-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  MapEnv e({{"QRVL_DUMP_NV12", dir + "/p\x1b[2J\x07"}});
  EnvGuard guard(&e);
  Harness h;
  h.frames(0, 1'000'000, 64, 32);
  h.stop_at(1'000'000);
  h.run();
  EXPECT_EQ(h.status.count("[quorval-screenshare] NV12 сохранён: " + dir + "/p\\u{1b}[2J\\u{7}.64x32.nv12\n"), 1u);
  EXPECT_EQ(read_all(dir + "/p\x1b[2J\x07.64x32.nv12").size(), 64u * 32 * 3 / 2);  // the file keeps its name
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RunLoop, UnwritableH264DumpChangesNothing) {
  char tmpl[] = "/tmp/qrvl-dump-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The H.264 path is a directory and the NV12 prefix points into a missing directory, so neither
  // file can be opened.
  MapEnv e({{"QRVL_DUMP_H264", dir}, {"QRVL_DUMP_NV12", dir + "/missing/p"}});
  EnvGuard guard(&e);
  Harness h;
  h.frames(0, 1'000'000, 64, 32);
  h.stop_at(1'000'000);
  h.run();
  // Encoding and pushing go on even though both dumps fail.
  EXPECT_FALSE(h.source.pushed.empty());
  EXPECT_EQ(h.status.lines.size(), 1u) << "only the instance's line";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace qrvl::encoder
