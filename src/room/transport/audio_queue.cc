/*
 * Holds interleaved samples in a deque addressed by absolute position (front_pos_ plus index),
 * with a Mark at the start of each pushed piece that carries its capture time. time_at reckons the
 * time of any sample from its piece's mark, the rate and the channel count. take_10ms first finds
 * late sound with older_than and removes it with pop_front, then takes one chunk. pop_front keeps
 * exactly the mark that times the new front.
 */
#include "room/transport/audio_queue.h"

#include <algorithm>

namespace qrvl::room::transport {

void AudioQueue::push(std::span<const int16_t> samples, std::optional<int64_t> captured_us) {
  if (samples.empty()) return;
  // The mark sits at the absolute end before the insert, which is where this piece's first sample
  // lands.
  marks_.push_back({front_pos_ + data_.size(), captured_us});
  data_.insert(data_.end(), samples.begin(), samples.end());
}

int64_t AudioQueue::time_at(const Mark& m, uint64_t pos) const {
  const uint64_t frames = (pos - m.pos) / channels_;
  // With 48 kHz and 2 channels, pos 960 samples past the mark is 480 frames, so 10'000 µs after
  // the mark's time.
  return *m.captured_us + static_cast<int64_t>(frames * 1'000'000 / rate_);
}

uint64_t AudioQueue::older_than(int64_t t) const {
  const uint64_t end = front_pos_ + data_.size();
  for (size_t i = 0; i < marks_.size(); ++i) {
    const Mark& m = marks_[i];
    const uint64_t from = std::max(m.pos, front_pos_);
    const uint64_t to = i + 1 < marks_.size() ? marks_[i + 1].pos : end;
    if (from >= to) continue;
    if (!m.captured_us || time_at(m, from) >= t) return from - front_pos_;  // untimed sound is never late
    // The first frame of this piece captured at t or later (time_at rounds down).
    const uint64_t frames = static_cast<uint64_t>((t - *m.captured_us) * int64_t{rate_} + 999'999) / 1'000'000;
    const uint64_t pos = m.pos + frames * channels_;
    if (pos < to) return pos - front_pos_;
  }
  return data_.size();
}

void AudioQueue::pop_front(uint64_t n) {
  n = std::min<uint64_t>(n, data_.size());
  // n is clamped, so asking for more than is held just empties the queue.
  data_.erase(data_.begin(), data_.begin() + static_cast<long>(n));
  front_pos_ += n;
  // Keep the last mark at or before the new front: it times the front's piece.
  while (marks_.size() > 1 && marks_[1].pos <= front_pos_) marks_.pop_front();
  // The next push then adds a fresh mark, so marks_.front() exists whenever data_ is not empty;
  // take_10ms reads it on that assumption.
  if (data_.empty()) marks_.clear();
}

AudioQueue::Step AudioQueue::take_10ms(int64_t now_us) {
  Step step;
  if (!data_.empty() && marks_.front().captured_us &&
      now_us - time_at(marks_.front(), front_pos_) > late_.late_after_us) {
    step.dropped = older_than(now_us - late_.keep_us);
    pop_front(step.dropped);
  }
  step.samples.assign(chunk_samples_, 0);
  if (data_.size() < chunk_samples_) return step;
  step.silent = false;
  if (marks_.front().captured_us) step.captured_us = time_at(marks_.front(), front_pos_);
  std::copy_n(data_.begin(), chunk_samples_, step.samples.begin());
  pop_front(chunk_samples_);
  return step;
}

}  // namespace qrvl::room::transport
