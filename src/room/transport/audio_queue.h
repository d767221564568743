#pragma once
// The room audio source's bounded buffer of interleaved S16 sound, consumed in 10 ms steps.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qrvl::room::transport {

class AudioQueue {
 public:
  // `queue_ms` must be a positive multiple of 10.
  AudioQueue(uint32_t sample_rate, uint32_t num_channels, uint32_t queue_ms)
      : queue_samples_(uint64_t{sample_rate} * num_channels * queue_ms / 1000),
        chunk_samples_(uint64_t{sample_rate} / 100 * num_channels) {}

  uint64_t queue_samples() const { return queue_samples_; }  // interleaved samples in the queue's length
  uint64_t chunk_samples() const { return chunk_samples_; }  // interleaved samples in 10 ms
  uint64_t buffered() const { return data_.size(); }
  // Whether `n` more samples keep the buffer within twice the queue's length.
  bool fits(uint64_t n) const { return buffered() + n <= 2 * queue_samples_; }
  // Above the queue's length: a capture waits until the consumer has drained it back.
  bool over() const { return buffered() > queue_samples_; }
  void push(std::span<const int16_t> samples) { data_.insert(data_.end(), samples.begin(), samples.end()); }
  // The next 10 ms, or 10 ms of silence while less than that is buffered.
  std::vector<int16_t> take_10ms() {
    std::vector<int16_t> out(chunk_samples_, 0);
    if (data_.size() < chunk_samples_) return out;
    std::copy_n(data_.begin(), chunk_samples_, out.begin());
    data_.erase(data_.begin(), data_.begin() + static_cast<long>(chunk_samples_));
    return out;
  }

 private:
  uint64_t queue_samples_;
  uint64_t chunk_samples_;
  std::deque<int16_t> data_;
};

}  // namespace qrvl::room::transport
