#pragma once
// The hand-off from the audio callback to the feeder: a multi-producer, single-consumer channel of
// chunks that holds at most a set number of samples. A send never blocks; when what waits would
// exceed the limit, the oldest chunks are dropped in silence (the newest chunk always stays). The
// channel closes for the receiver once every sender is gone and the queue is empty; a send after
// the receiver is gone is lost.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qrvl::audio {

// One captured packet: interleaved signed 16-bit samples at the device's rate and channel count, and
// when its first sample frame was captured (µs of the monotonic clock).
struct AudioChunk {
  std::vector<int16_t> samples;
  int64_t captured_us = 0;
};

namespace detail {
struct ChunkChannelState;
}

class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> s);
  ChunkSender(const ChunkSender& o);
  ChunkSender(ChunkSender&& o) noexcept = default;
  ChunkSender& operator=(ChunkSender o) noexcept;
  ~ChunkSender();

  // False when the receiver is gone (the chunk is dropped).
  bool send(AudioChunk chunk);

 private:
  std::shared_ptr<detail::ChunkChannelState> s_;
};

class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> s);
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept = default;
  ~ChunkReceiver();

  // The oldest chunk still kept, or nothing once every sender is gone and the queue is drained.
  // One recv() at a time.
  boost::asio::awaitable<std::optional<AudioChunk>> recv();

  // The oldest chunk if one waits now (no waiting).
  std::optional<AudioChunk> try_recv();
  // Every sender is gone (chunks may still wait).
  bool senders_gone() const;
  // Samples waiting now.
  size_t queued_samples() const;

 private:
  std::shared_ptr<detail::ChunkChannelState> s_;
};

// `max_samples`: how many samples may wait before the oldest chunks are dropped.
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(size_t max_samples);

}  // namespace qrvl::audio
