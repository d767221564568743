// When a capture session grabs, repeats or waits, on a clock the test sets.

#include "platform/capture/frame_timing.h"

#include <gtest/gtest.h>

#include <string>

namespace qrvl::capture {
namespace {

constexpr int64_t kRefresh = 16'667;  // 60 Hz
// About a third of a second in microseconds: the gap after which the last picture is sent again
// when nothing has changed.
constexpr int64_t kRepeat = 333'333;

// One call of next_frame_step at time at_us, with the flags it is given and the step it should
// return.
struct Step {
  const char* what;
  int64_t at_us;
  bool change;  // the item changed just before
  bool visible;
  bool have_picture;
  FrameStep want;
};

// A kWait with no wake time waits for the next event, and one with a time waits until that
// microsecond.
constexpr FrameStep kGrab{FrameStep::kGrab, std::nullopt};
constexpr FrameStep kRepeatNow{FrameStep::kRepeat, std::nullopt};
constexpr FrameStep wait_until(int64_t t) { return {FrameStep::kWait, t}; }
constexpr FrameStep kWaitForEvent{FrameStep::kWait, std::nullopt};

// One session's life; a grab or repeat that the schedule asks for goes out at once.
TEST(FrameTiming, GrabsFollowChangesAtMostOncePerRefreshAndAStillPictureComesAgain) {
  // Traced: the grab at 1'000'000 plus kRefresh puts the next allowed grab at 1'016'667. The grab
  // at 1'016'667 plus kRepeat puts the repeat at 1'350'000. The change at 1'800'000 comes more
  // than one refresh after the last repeat at 1'683'333, so it grabs at once.
  const Step steps[] = {
      {"the first grab is due at once", 1'000'000, false, true, false, kGrab},
      {"a change right after waits for the refresh", 1'005'000, true, true, true, wait_until(1'016'667)},
      {"another change in the same interval changes nothing", 1'010'000, true, true, true, wait_until(1'016'667)},
      {"at the refresh the grab goes", 1'016'667, false, true, true, kGrab},
      {"nothing changes: the repeat is due a third of a second later", 1'020'000, false, true, true,
       wait_until(1'016'667 + kRepeat)},
      {"the still picture again", 1'016'667 + kRepeat, false, true, true, kRepeatNow},
      {"and again after another third", 1'016'667 + 2 * kRepeat, false, true, true, kRepeatNow},
      {"a change long after the repeat: grab at once", 1'800'000, true, true, true, kGrab},
      {"a change at once after it waits", 1'800'001, true, true, true, wait_until(1'816'667)},
      {"not visible: nothing, not even the pending grab", 1'816'667, false, false, true, kWaitForEvent},
      {"visible again: the pending grab goes", 1'900'000, false, true, true, kGrab},
      {"the grab brought no picture: nothing to repeat", 2'300'000, false, true, false, kWaitForEvent},
      {"a change brings the next grab", 2'400'000, true, true, false, kGrab},
      {"a repeat restarts the refresh interval too", 2'400'000 + kRepeat, false, true, true, kRepeatNow},
      {"so a change right after it waits", 2'400'000 + kRepeat + 1, true, true, true,
       wait_until(2'400'000 + kRepeat + kRefresh)},
  };
  // Both clocks start at the first step's time, yet that step still expects an immediate grab.
  ChangePacing pacing(kRefresh, steps[0].at_us);
  StillRepeat repeat(kRepeat, steps[0].at_us);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " (at " + std::to_string(s.at_us) + ")");
    // The change is recorded before the query, as if it arrived just before at_us.
    if (s.change) pacing.changed();
    const FrameStep got = next_frame_step(pacing, repeat, s.at_us, s.visible, s.have_picture);
    EXPECT_EQ(got.kind, s.want.kind);
    EXPECT_EQ(got.wake_us, s.want.wake_us);
    // Only a step that sends something is reported back; a wait leaves both clocks unchanged. A
    // repeat also restarts the refresh interval, as the last two steps show.
    if (got.kind != FrameStep::kWait) {
      pacing.frame_out(s.at_us, got.kind == FrameStep::kGrab);
      repeat.frame_out(s.at_us);
    }
  }
}

// Changes every 2 ms for 100 ms bring one grab per refresh, never two within one interval.
TEST(FrameTiming, ABurstOfChangesBringsOneGrabPerRefresh) {
  ChangePacing pacing(kRefresh, 0);
  StillRepeat repeat(kRepeat, 0);
  std::vector<int64_t> grabs;
  // 51 calls, 2 ms apart, each following a change.
  for (int64_t t = 0; t <= 100'000; t += 2'000) {
    pacing.changed();
    const FrameStep step = next_frame_step(pacing, repeat, t, true, true);
    ASSERT_NE(step.kind, FrameStep::kRepeat);
    if (step.kind == FrameStep::kGrab) {
      grabs.push_back(t);
      pacing.frame_out(t, true);
      repeat.frame_out(t);
    }
  }
  ASSERT_EQ(grabs.size(), 6u);  // at 0, 18, 36, 54, 72 and 90 ms (the first even step past each refresh)
  // Every gap between grabs must be at least one full refresh interval.
  for (size_t i = 1; i < grabs.size(); ++i) EXPECT_GE(grabs[i] - grabs[i - 1], kRefresh);
}

}  // namespace
}  // namespace qrvl::capture
