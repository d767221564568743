/*
 * Drives LayerSharing through scripted scenarios on a FakeClock and checks, after each step, what
 * the low layer (index 0) and the full layer (index 1) are told, which state the full layer is in,
 * and how a key frame request is answered. Each scenario builds a fresh clock and sharing object,
 * so steps within a scenario depend on one another's timing and order, while scenarios do not. A
 * step first advances the clock, then makes exactly one call, and compares the result field by
 * field against its expectations. An empty list of changes counts as every layer being told
 * nothing.
 */
#include "room/transport/layer_sharing.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qrvl::room::transport {
namespace {

using State = LayerSharing::State;
using KeyFrame = LayerSharing::KeyFrame;

// One step of a scenario on a track of a 250 kbit/s low layer and a 1 Mbit/s full one: time moves
// on, then an estimate arrives, a picture comes, a viewer asks the full layer for a key frame, the
// link is seen overrun between estimates, or a clean report leaves the estimate as it was.
struct Step {
  const char* what;
  // Advanced before the step's call, multiplied by 1000 for FakeClock::advance.
  int64_t after_ms;
  enum { kEstimate, kPicture, kKeyRequest, kOverrun, kCleanLink } op;
  // Only read by kEstimate steps.
  uint64_t estimate = 0;
  // Compared field by field with the second change; an empty optional means the full layer is not
  // told that field.
  LayerChange full;                // what the full layer is told
  State state = State::kActive;    // the full layer's state afterwards
  // Left empty when the low layer's bitrate is expected not to change.
  std::optional<int> low_bitrate = {};  // what the low layer is told, when it is
  // Only kKeyRequest steps set an answer; every other step expects none.
  std::optional<KeyFrame> key = {};
};

// Bitrates in bits/s; an estimate of 1'250'000 is exactly their sum, enough for both layers in
// full.
constexpr uint64_t kLow = 250'000, kFull = 1'000'000;

// LayerChange fields in order: bitrate, paused, coarse, key_frame; rate() expects a new bitrate
// and nothing else, paused() expects a pause and no bitrate.
LayerChange rate(int b) { return {b, {}, {}, false}; }
LayerChange paused() { return {{}, true, {}, false}; }

void run(const char* scenario, const std::vector<Step>& steps) {
  SCOPED_TRACE(scenario);
  FakeClock clock;
  LayerSharing sharing({kLow, kFull}, clock);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // The clock moves before the call, so a step's after_ms is the time since the previous step's
    // call.
    clock.advance(s.after_ms * 1000);
    std::vector<LayerChange> changes;
    std::optional<KeyFrame> key;
    switch (s.op) {
      case Step::kEstimate: changes = sharing.set_estimate(s.estimate); break;
      case Step::kPicture: changes = sharing.on_picture(); break;
      case Step::kKeyRequest: key = sharing.request_key_frame(1); break;
      case Step::kOverrun: changes = sharing.on_overrun(); break;
      case Step::kCleanLink: changes = sharing.on_clean_link(); break;
    }
    // No changes means nobody was told anything; two default changes let the same checks expect
    // empty fields.
    if (changes.empty()) changes.resize(2);
    // Any non-empty result holds one change per layer.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].bitrate, s.full.bitrate);
    EXPECT_EQ(changes[1].paused, s.full.paused);
    EXPECT_EQ(changes[1].coarse, s.full.coarse);
    EXPECT_EQ(changes[1].key_frame, s.full.key_frame);
    EXPECT_EQ(changes[0].bitrate, s.low_bitrate);
    EXPECT_FALSE(changes[0].paused) << "the low layer always sends";
    // The state is read after every step, including ones that told nothing.
    EXPECT_EQ(sharing.state(1), s.state);
    EXPECT_EQ(key, s.key);
  }
}

// Worked numbers: 1'100'000 minus the low layer's 250'000 leaves the full layer 850'000, while
// 300'000 leaves 50'000, under a fifth of 1'000'000, so it pauses. The trial starts at 100'000;
// one step is 25'000 and the climb is 50'000 a second, so 250 ms brings 112'500 and 300 ms caps at
// 125'000. The steps after the trial begins add up to exactly 6000 ms when it turns active, and
// 250 ms more climbs 200'000 by 12'500 to 212'500. Key frames: kTooSoon comes 100 ms after a kNow
// and kNow again 200 ms after it.
TEST(LayerSharing, PausesRestsTriesClimbsAndComesBackInFull) {
  run("a narrow link and then a wide one again",
      {
          {"both layers in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"a little less: the full layer takes what is left", 1000, Step::kEstimate, 1'100'000, rate(850'000),
           State::kActive},
          {"too little for a fifth of the full layer: it pauses", 1000, Step::kEstimate, 300'000, paused(),
           State::kPaused},
          {"a viewer's key frame waits", 100, Step::kKeyRequest, 0, {}, State::kPaused, {}, KeyFrame::kHeld},
          {"room again, but it rests first", 1000, Step::kEstimate, 1'250'000, {}, State::kPaused},
          {"pictures do not end the rest", 1000, Step::kPicture, 0, {}, State::kPaused},
          {"after the rest: tried again from a small rate, coarse", 1900, Step::kEstimate, 1'250'000,
           {100'000, false, true, false}, State::kTrial},
          {"a picture before the ramp step: nothing", 100, Step::kPicture, 0, {}, State::kTrial},
          // The estimate rose unchecked while the layer rested: room for its maximum, untested.
          {"pictures alone take it no higher than its start; no longer coarse", 150, Step::kPicture, 0,
           {{}, {}, false, false}, State::kTrial},
          {"nor a second on", 1000, Step::kPicture, 0, {}, State::kTrial},
          {"the same estimate again is no report of a clean link", 0, Step::kEstimate, 1'250'000, {}, State::kTrial},
          {"an estimate that rose: the link carried the start; one step (a tenth of the floor), climbed "
           "at a fifth of the floor a second",
           250, Step::kEstimate, 1'300'000, rate(112'500), State::kTrial},
          {"a picture 200 ms on: not yet", 200, Step::kPicture, 0, {}, State::kTrial},
          {"up to the step", 50, Step::kPicture, 0, rate(125'000), State::kTrial},
          {"and no further", 1000, Step::kPicture, 0, {}, State::kTrial},
          {"the next rise allows the next step", 0, Step::kEstimate, 1'350'000, {}, State::kTrial},
          {"which pictures climb", 1000, Step::kPicture, 0, rate(150'000), State::kTrial},
          {"another rise", 0, Step::kEstimate, 1'400'000, {}, State::kTrial},
          {"another step", 1000, Step::kPicture, 0, rate(175'000), State::kTrial},
          {"and one more", 0, Step::kEstimate, 1'450'000, {}, State::kTrial},
          {"to four fifths of its floor, before six seconds of trial", 1000, Step::kPicture, 0, rate(200'000),
           State::kTrial},
          {"six seconds: in full again, and the waiting key frame goes out", 250, Step::kPicture, 0,
           {{}, {}, {}, true}, State::kActive},
          {"in full it climbs on to its share by time", 250, Step::kPicture, 0, rate(212'500), State::kActive},
          {"a key frame asked for now is sent", 0, Step::kKeyRequest, 0, {}, State::kActive, {}, KeyFrame::kNow},
          {"and once more so soon is not", 100, Step::kKeyRequest, 0, {}, State::kActive, {}, KeyFrame::kTooSoon},
          {"a moment later it is", 100, Step::kKeyRequest, 0, {}, State::kActive, {}, KeyFrame::kNow},
      });
}

// Each scenario shows one way a trial ends, or why one starts no earlier.
TEST(LayerSharing, ATrialEndsOnALinkThatCannotCarryTheLayer) {
  // Room for the full layer falls to 290'000 minus 250'000, i.e. 40'000, under four fifths of the
  // 100'000 start (80'000), so it pauses again; the pause also clears coarse.
  run("the estimate falls during the trial",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried after the rest", 4000, Step::kEstimate, 400'000, {100'000, false, true, false}, State::kTrial},
          {"under four fifths of its start: paused again", 1000, Step::kEstimate, 290'000,
           {{}, true, false, false}, State::kPaused},
      });
  // 400'000 minus 250'000 leaves 150'000 of room; one step reaches 125'000, and with the estimate
  // flat from then on the layer stays far under 200'000 and is paused once six seconds of trial
  // have passed.
  run("a trial that stops growing has found the link's limit",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried with room for 150 kbit/s", 4000, Step::kEstimate, 400'000, {100'000, false, true, false},
           State::kTrial},
          {"a report of a clean link: one step", 1000, Step::kEstimate, 410'000, {125'000, {}, false, false},
           State::kTrial},
          {"and stays there", 3000, Step::kEstimate, 410'000, {}, State::kTrial},
          {"six seconds of trial, two without growth: paused", 2000, Step::kEstimate, 410'000, paused(),
           State::kPaused},
      });
  // Four rising reports take it step by step to 200'000, and after 1000 × 4 plus 2000 ms, six
  // seconds of trial, it turns active with nothing new to tell.
  run("a long trial near its floor is taken",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried with room for 210 kbit/s", 4000, Step::kEstimate, 460'000, {100'000, false, true, false},
           State::kTrial},
          {"a clean report, a step", 1000, Step::kEstimate, 470'000, {125'000, {}, false, false}, State::kTrial},
          {"another", 1000, Step::kEstimate, 480'000, rate(150'000), State::kTrial},
          {"and another", 1000, Step::kEstimate, 490'000, rate(175'000), State::kTrial},
          {"and one to four fifths of its floor", 1000, Step::kEstimate, 500'000, rate(200'000), State::kTrial},
          {"after six seconds four fifths of its floor will do", 2000, Step::kEstimate, 500'000, {}, State::kActive},
      });
  // A policer passes a burst before it drops, so the first loss shows a report or two after the
  // trial has run past the link; the low layer's packets are dropped with the trial's.
  run("a trial whose step brought loss",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"the estimate rose unchecked while it rested; tried", 4000, Step::kEstimate, 1'250'000,
           {100'000, false, true, false}, State::kTrial},
          {"a clean report, a step", 1000, Step::kEstimate, 1'300'000, {125'000, {}, false, false}, State::kTrial},
          {"a report of loss: the estimate falls a little, far above the layer's start, and the trial ends", 1000,
           Step::kEstimate, 1'200'000, paused(), State::kPaused},
          {"it rests again", 1000, Step::kEstimate, 1'300'000, {}, State::kPaused},
          {"and is tried again after the rest", 3000, Step::kEstimate, 1'400'000, {100'000, false, true, false},
           State::kTrial},
      });
  // Both rests last 4000 ms; after the second, an overrun and a picture start nothing, and only a
  // non-falling estimate begins the trial.
  run("an overrun seen between estimates",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"changes nothing for a layer in full: the estimate will follow", 100, Step::kOverrun, 0, {},
           State::kActive},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried after the rest", 4000, Step::kEstimate, 1'250'000, {100'000, false, true, false}, State::kTrial},
          {"a clean report, a step", 1000, Step::kEstimate, 1'300'000, {125'000, {}, false, false}, State::kTrial},
          {"ends the trial at once", 300, Step::kOverrun, 0, paused(), State::kPaused},
          {"and after the next rest", 4000, Step::kOverrun, 0, {}, State::kPaused},
          {"starts none", 0, Step::kPicture, 0, {}, State::kPaused},
          {"the next estimate that does not fall does", 700, Step::kEstimate, 1'300'000, {100'000, false, true, false},
           State::kTrial},
      });
  // The estimate reached its maximum while the layer rested and stays there: no rise is left to
  // report a clean link, the reports themselves do.
  run("a trial at the maximum",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"back at the maximum while it rests", 1000, Step::kEstimate, 1'250'000, {}, State::kPaused},
          {"a clean report after the rest: tried", 3000, Step::kCleanLink, 0, {100'000, false, true, false},
           State::kTrial},
          {"a clean report, a step", 1000, Step::kCleanLink, 0, {125'000, {}, false, false}, State::kTrial},
          {"another", 1000, Step::kCleanLink, 0, rate(150'000), State::kTrial},
          {"and another", 1000, Step::kCleanLink, 0, rate(175'000), State::kTrial},
          {"and another", 1000, Step::kCleanLink, 0, rate(200'000), State::kTrial},
          {"and another", 1000, Step::kCleanLink, 0, rate(225'000), State::kTrial},
          {"and one to its floor: in full", 1000, Step::kCleanLink, 0, rate(250'000), State::kActive},
      });
  // 250'000 after 260'000 is a fall: no trial even after 5000 ms of rest, while the next rise to
  // 400'000 starts one.
  run("no trial starts on a falling estimate",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"room, but the last report said the link loses packets", 5000, Step::kEstimate, 250'000, {},
           State::kPaused},
          {"the next one rose", 1000, Step::kEstimate, 400'000, {100'000, false, true, false}, State::kTrial},
      });
}

// At 50'000 the low layer is told kMinBitrate, not the estimate; at 180'000, still under its
// 250'000 maximum, it is told the estimate itself.
TEST(LayerSharing, TheLowLayerAlwaysSendsAndNobodyIsToldLessThanTheMinimum) {
  run("a very narrow link",
      {
          {"an estimate below every layer's minimum", 0, Step::kEstimate, 50'000, paused(), State::kPaused,
           LayerSharing::kMinBitrate},
          {"pictures change nothing while nothing climbs", 300, Step::kPicture, 0, {}, State::kPaused},
          {"the low layer follows the estimate up to its maximum", 1000, Step::kEstimate, 180'000, {},
           State::kPaused, 180'000},
      });
}

// With a single layer, index 0 is capped at its 1'000'000 maximum, a repeated estimate tells
// nothing, and key frames go out at once.
TEST(LayerSharing, OneLayerOnlyFollowsTheEstimate) {
  FakeClock clock;
  LayerSharing sharing({1'000'000}, clock);
  EXPECT_EQ(sharing.set_estimate(2'000'000)[0].bitrate, 1'000'000);
  EXPECT_EQ(sharing.set_estimate(300'000)[0].bitrate, 300'000);
  EXPECT_EQ(sharing.set_estimate(300'000)[0].bitrate, std::nullopt) << "told only of changes";
  EXPECT_EQ(sharing.state(0), State::kActive);
  EXPECT_EQ(sharing.request_key_frame(0), KeyFrame::kNow);
  EXPECT_FALSE(sharing.climbing());
}

}  // namespace
}  // namespace qrvl::room::transport
