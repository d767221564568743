#include "room/transport/layer_sharing.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qrvl::room::transport {
namespace {

using State = LayerSharing::State;
using KeyFrame = LayerSharing::KeyFrame;

// One step of a scenario on a track of a 250 kbit/s low layer and a 1 Mbit/s full one: time moves
// on, then an estimate arrives, a picture comes or a viewer asks the full layer for a key frame.
struct Step {
  const char* what;
  int64_t after_ms;
  enum { kEstimate, kPicture, kKeyRequest } op;
  uint64_t estimate = 0;
  LayerChange full;                // what the full layer is told
  State state = State::kActive;    // the full layer's state afterwards
  std::optional<int> low_bitrate = {};  // what the low layer is told, when it is
  std::optional<KeyFrame> key = {};
};

constexpr uint64_t kLow = 250'000, kFull = 1'000'000;

LayerChange rate(int b) { return {b, {}, {}, false}; }
LayerChange paused() { return {{}, true, {}, false}; }

void run(const char* scenario, const std::vector<Step>& steps) {
  SCOPED_TRACE(scenario);
  FakeClock clock;
  LayerSharing sharing({kLow, kFull}, clock);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.advance(s.after_ms * 1000);
    std::vector<LayerChange> changes;
    std::optional<KeyFrame> key;
    switch (s.op) {
      case Step::kEstimate: changes = sharing.set_estimate(s.estimate); break;
      case Step::kPicture: changes = sharing.on_picture(); break;
      case Step::kKeyRequest: key = sharing.request_key_frame(1); break;
    }
    if (changes.empty()) changes.resize(2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].bitrate, s.full.bitrate);
    EXPECT_EQ(changes[1].paused, s.full.paused);
    EXPECT_EQ(changes[1].coarse, s.full.coarse);
    EXPECT_EQ(changes[1].key_frame, s.full.key_frame);
    EXPECT_EQ(changes[0].bitrate, s.low_bitrate);
    EXPECT_FALSE(changes[0].paused) << "the low layer always sends";
    EXPECT_EQ(sharing.state(1), s.state);
    EXPECT_EQ(key, s.key);
  }
}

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
          {"a ramp step: a fifth of the floor a second, no longer coarse", 150, Step::kPicture, 0,
           {112'500, {}, false, false}, State::kTrial},
          {"a picture 200 ms on: not yet", 200, Step::kPicture, 0, {}, State::kTrial},
          {"the next step", 50, Step::kPicture, 0, rate(125'000), State::kTrial},
          {"an estimate steps it too", 1000, Step::kEstimate, 1'250'000, rate(175'000), State::kTrial},
          {"climbing on", 1000, Step::kPicture, 0, rate(225'000), State::kTrial},
          {"its floor: in full again, and the waiting key frame goes out", 500, Step::kPicture, 0,
           {250'000, {}, {}, true}, State::kActive},
          {"it climbs on to its share", 250, Step::kPicture, 0, rate(262'500), State::kActive},
          {"a key frame asked for now is sent", 0, Step::kKeyRequest, 0, {}, State::kActive, {}, KeyFrame::kNow},
          {"and once more so soon is not", 100, Step::kKeyRequest, 0, {}, State::kActive, {}, KeyFrame::kTooSoon},
          {"a moment later it is", 100, Step::kKeyRequest, 0, {}, State::kActive, {}, KeyFrame::kNow},
      });
}

TEST(LayerSharing, ATrialEndsOnALinkThatCannotCarryTheLayer) {
  run("the estimate falls during the trial",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried after the rest", 4000, Step::kEstimate, 400'000, {100'000, false, true, false}, State::kTrial},
          {"under four fifths of its start: paused again", 1000, Step::kEstimate, 290'000,
           {{}, true, false, false}, State::kPaused},
      });
  run("a trial that stops growing has found the link's limit",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried with room for 150 kbit/s", 4000, Step::kEstimate, 400'000, {100'000, false, true, false},
           State::kTrial},
          {"it climbs to the room there is", 1000, Step::kEstimate, 400'000, {150'000, {}, false, false},
           State::kTrial},
          {"and stays there", 3000, Step::kEstimate, 400'000, {}, State::kTrial},
          {"six seconds of trial, two without growth: paused", 2000, Step::kEstimate, 400'000, paused(),
           State::kPaused},
      });
  run("a long trial near its floor is taken",
      {
          {"in full", 0, Step::kEstimate, 1'250'000, rate(1'000'000), State::kActive, 250'000},
          {"paused", 0, Step::kEstimate, 260'000, paused(), State::kPaused},
          {"tried with room for 210 kbit/s", 4000, Step::kEstimate, 460'000, {100'000, false, true, false},
           State::kTrial},
          {"it climbs to the room there is", 3000, Step::kEstimate, 460'000, {210'000, {}, false, false},
           State::kTrial},
          {"after six seconds four fifths of its floor will do", 3000, Step::kEstimate, 460'000, {}, State::kActive},
      });
}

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
