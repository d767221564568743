#include "audio/feeder.h"

#include <optional>
#include <vector>

namespace qrvl::audio {
namespace {

// Where each chunk's samples begin in the pending buffer, and when that sample was captured: a frame
// that joins two chunks takes its time from the first of them.
struct Mark {
  size_t at = 0;
  int64_t captured_us = 0;
};

int64_t time_at(const std::vector<Mark>& marks, size_t pos, const AudioFeeder& f) {
  const Mark* m = &marks.front();
  for (const Mark& k : marks)
    if (k.at <= pos) m = &k;
  const uint64_t frames = (pos - m->at) / f.num_channels;
  return m->captured_us + static_cast<int64_t>(frames * 1'000'000 / f.sample_rate);
}

}  // namespace

boost::asio::awaitable<void> run_audio_feeder(AudioFeeder feeder) {
  const size_t len = feeder.frame_length;
  if (len == 0 || feeder.num_channels == 0 || feeder.sample_rate == 0) co_return;  // no frame to cut
  std::vector<int16_t> pending;
  pending.reserve(4 * len);  // 40 ms, reused for the whole run
  std::vector<Mark> marks;
  for (;;) {
    std::optional<AudioChunk> chunk = co_await feeder.receiver.recv();
    if (!chunk) co_return;
    if (chunk->samples.empty()) continue;
    marks.push_back({pending.size(), chunk->captured_us});
    pending.insert(pending.end(), chunk->samples.begin(), chunk->samples.end());
    chunk.reset();
    size_t taken = 0;
    while (pending.size() - taken >= len) {
      room::AudioFrame frame;
      frame.data.assign(pending.begin() + static_cast<std::ptrdiff_t>(taken),
                        pending.begin() + static_cast<std::ptrdiff_t>(taken + len));
      frame.sample_rate = feeder.sample_rate;
      frame.num_channels = feeder.num_channels;
      frame.samples_per_channel = feeder.samples_per_channel;
      frame.capture_time_us = time_at(marks, taken, feeder);
      taken += len;
      Status captured = co_await feeder.source->capture_frame(std::move(frame));
      if (!captured.ok()) co_return;
    }
    // The remainder moves to the front once per chunk, with the time of its first sample.
    if (taken > 0) {
      std::vector<Mark> kept;
      if (taken < pending.size()) kept.push_back({0, time_at(marks, taken, feeder)});
      for (const Mark& m : marks)
        if (m.at > taken) kept.push_back({m.at - taken, m.captured_us});
      marks.swap(kept);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    }
  }
}

}  // namespace qrvl::audio
