#pragma once
// The room audio source's bounded buffer of interleaved S16 sound, consumed in 10 ms steps, with the
// capture time of every sample it holds.
//
// Sound already late when its step comes helps no listener: once the oldest sound held is more than
// `late_after_us` old at a step, everything older than `keep_us` is dropped before the step takes its
// 10 ms. So a hold-up (of the consumer, or of the whole program while the device kept capturing) costs
// the sound it held up, and the delay is back at its floor at the next step instead of staying as long
// as the hold-up was. Short hiccups below `late_after_us` keep all their sound. Sound pushed without a
// capture time is never late: it plays out as it comes, and the queue paces whoever pushes it.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qrvl::room::transport {

struct LateSound {
  int64_t late_after_us = 100'000;  // the oldest sound held is late beyond this age
  int64_t keep_us = 30'000;         // then what is at most this old stays
};

class AudioQueue {
 public:
  // `queue_ms` must be a positive multiple of 10.
  AudioQueue(uint32_t sample_rate, uint32_t num_channels, uint32_t queue_ms, LateSound late = {})
      : rate_(sample_rate), channels_(num_channels), late_(late),
        queue_samples_(uint64_t{sample_rate} * num_channels * queue_ms / 1000),
        chunk_samples_(uint64_t{sample_rate} / 100 * num_channels) {}

  uint64_t queue_samples() const { return queue_samples_; }  // interleaved samples in the queue's length
  uint64_t chunk_samples() const { return chunk_samples_; }  // interleaved samples in 10 ms
  uint64_t buffered() const { return data_.size(); }
  // Whether `n` more samples keep the buffer within twice the queue's length.
  bool fits(uint64_t n) const { return buffered() + n <= 2 * queue_samples_; }
  // Above the queue's length: a capture waits until the consumer has drained it back.
  bool over() const { return buffered() > queue_samples_; }
  // `captured_us`: when the first sample frame was captured (µs, monotonic); nothing: not known.
  void push(std::span<const int16_t> samples, std::optional<int64_t> captured_us);

  struct Step {
    std::vector<int16_t> samples;  // 10 ms of sound, or of silence
    bool silent = true;            // less than 10 ms was held: nothing taken
    std::optional<int64_t> captured_us;  // the sound's first sample frame, when known (not for silence)
    uint64_t dropped = 0;          // late samples dropped before this step
  };
  // One 10 ms step at `now_us`: late sound goes first, then the next 10 ms, or 10 ms of silence while
  // less than that is held.
  Step take_10ms(int64_t now_us);

 private:
  struct Mark {
    uint64_t pos;  // absolute position of a sample (samples pushed before it)
    std::optional<int64_t> captured_us;
  };
  // When the sample at `pos`, in the piece that `m` begins, was captured (a timed piece).
  int64_t time_at(const Mark& m, uint64_t pos) const;
  // Samples from the front captured before `t` (whole sample frames).
  uint64_t older_than(int64_t t) const;
  void pop_front(uint64_t n);

  uint32_t rate_, channels_;
  LateSound late_;
  uint64_t queue_samples_;
  uint64_t chunk_samples_;
  std::deque<int16_t> data_;
  std::deque<Mark> marks_;  // the first one is at or before the front
  uint64_t front_pos_ = 0;  // absolute position of data_.front()
};

}  // namespace qrvl::room::transport
