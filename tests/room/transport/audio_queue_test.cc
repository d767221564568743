#include "room/transport/audio_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qrvl::room::transport {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint64_t kPerMs = kRate / 1000 * kChannels;  // interleaved samples per millisecond

// The late rule: pieces pushed with capture times, steps taken at set times.
TEST(AudioQueue, DropsLateSoundDownToItsFloor) {
  constexpr uint64_t kMs = kPerMs;
  struct Push {
    uint32_t ms;
    int64_t captured_us;  // below 0: not known
  };
  struct Tick {
    int64_t now_us;
    bool silent;
    int64_t captured_us;  // of the step's sound; below 0: not known
    uint64_t dropped;     // samples
    uint64_t buffered;    // samples, after the step
  };
  auto every_10ms = [](int64_t from_us, int n) {
    std::vector<Push> v;
    for (int i = 0; i < n; ++i) v.push_back({10, from_us + i * 10'000});
    return v;
  };
  struct Case {
    std::string name;
    std::vector<Push> pushes;
    std::vector<Tick> ticks;
  } cases[] = {
      {"fresh sound leaves in order with its capture time, then silence",
       every_10ms(0, 3),
       {{5'000, false, 0, 0, 20 * kMs}, {15'000, false, 10'000, 0, 10 * kMs}, {25'000, false, 20'000, 0, 0},
        {35'000, true, 0, 0, 0}}},
      {"a hiccup below the late bound keeps all its sound",
       every_10ms(0, 9),
       {{95'000, false, 0, 0, 80 * kMs}, {100'000, false, 10'000, 0, 70 * kMs}}},
      {"after a hold-up the sound older than 30 ms goes at once",
       every_10ms(0, 100),
       {{1'000'000, false, 970'000, 970 * kMs, 20 * kMs}, {1'010'000, false, 980'000, 0, 10 * kMs}}},
      {"sound that came in a burst long after its capture goes too",
       every_10ms(1'500'000, 150),
       {{3'000'000, false, 2'970'000, 1470 * kMs, 20 * kMs}}},
      {"a drop inside a piece cuts at the first sample frame young enough",
       {{200, 0}},
       {{215'000, false, 185'000, 185 * kMs, 5 * kMs}}},
      {"less than 10 ms left after a drop: silence, the rest kept",
       {{200, 0}},
       {{225'000, true, 0, 195 * kMs, 5 * kMs}}},
      {"sound of no known capture time is never late", {{200, -1}},
       {{5'000'000, false, -1, 0, 190 * kMs}, {9'000'000, false, -1, 0, 180 * kMs}}},
      {"sound at the late bound exactly is not late; beyond it what is older than 30 ms goes",
       every_10ms(0, 20),
       {{100'000, false, 0, 0, 190 * kMs}, {120'000, false, 90'000, 80 * kMs, 100 * kMs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioQueue q(kRate, kChannels, 1000);
    for (const Push& p : c.pushes) {
      std::vector<int16_t> samples(p.ms * kMs, 1);
      q.push(samples, p.captured_us < 0 ? std::nullopt : std::optional<int64_t>(p.captured_us));
    }
    for (const Tick& t : c.ticks) {
      SCOPED_TRACE(t.now_us);
      AudioQueue::Step step = q.take_10ms(t.now_us);
      EXPECT_EQ(step.silent, t.silent);
      EXPECT_EQ(step.samples.size(), 10 * kMs);
      if (!t.silent) {
        EXPECT_EQ(step.captured_us.value_or(-1), t.captured_us);
      }
      EXPECT_EQ(step.dropped, t.dropped);
      EXPECT_EQ(q.buffered(), t.buffered);
    }
  }
}

TEST(AudioQueue, QueueSizeIsComputedIn64Bits) {
  // 384 kHz × 8 channels × 1000 s would overflow 32 bits.
  AudioQueue q(384000, 8, 1'000'000);
  EXPECT_EQ(q.queue_samples(), uint64_t{384000} * 8 * 1000);
  EXPECT_EQ(q.chunk_samples(), 3840u * 8);
}

}  // namespace
}  // namespace qrvl::room::transport
