/*
 * Implements the chunk channel on one shared state guarded by a single mutex. Each sender counts
 * itself in that state and uncounts itself when destroyed. send either completes a parked recv
 * directly or queues the chunk and trims the oldest. The receiver takes chunks from the front, and
 * when destroyed it marks itself gone and empties the queue.
 */
#include "audio/chunk_channel.h"

#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "platform/runtime/detail/waiter.h"

namespace qrvl::audio {
namespace detail {

struct ChunkChannelState {
  explicit ChunkChannelState(size_t max) : max_samples(max) {}
  const size_t max_samples;
  mutable std::mutex mutex;
  std::deque<AudioChunk> queue;  // guarded by mutex
  size_t queued_samples = 0;     // guarded by mutex
  size_t senders = 0;            // guarded by mutex
  bool receiver_alive = true;    // guarded by mutex
  runtime::detail::Waiter<std::optional<AudioChunk>> waiter;  // guarded by mutex; a parked recv()
};

}  // namespace detail

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->mutex);
  ++s_->senders;
}

// Delegating to the counting constructor makes every copy add one sender.
ChunkSender::ChunkSender(const ChunkSender& o) : ChunkSender(o.s_) {}

// The parameter is a counted copy or a moved sender; after the swap it carries the old state away,
// and its destructor drops that sender.
ChunkSender& ChunkSender::operator=(ChunkSender o) noexcept {
  std::swap(s_, o.s_);
  return *this;
}

ChunkSender::~ChunkSender() {
  // A moved-from sender holds no state and counts for nothing.
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  // The last sender leaving wakes a parked recv with nothing, which the receiver reads as closed.
  if (--s_->senders == 0 && s_->queue.empty() && s_->waiter.armed()) s_->waiter.complete(std::nullopt);
}

bool ChunkSender::send(AudioChunk chunk) {
  auto& st = *s_;
  std::lock_guard lock(st.mutex);
  if (!st.receiver_alive) return false;
  // A chunk handed to a parked recv bypasses the queue, so queued_samples never counts it.
  if (st.waiter.armed()) {
    st.waiter.complete(std::move(chunk));
    return true;
  }
  st.queued_samples += chunk.samples.size();
  st.queue.push_back(std::move(chunk));
  // The feeder has fallen behind the device: keep the newest sound only.
  while (st.queued_samples > st.max_samples && st.queue.size() > 1) {
    st.queued_samples -= st.queue.front().samples.size();
    st.queue.pop_front();
  }
  return true;
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> s) : s_(std::move(s)) {}

ChunkReceiver::~ChunkReceiver() {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  // From here on send returns false and drops each new chunk.
  s_->receiver_alive = false;
  s_->queue.clear();
  s_->queued_samples = 0;
}

size_t ChunkReceiver::queued_samples() const {
  std::lock_guard lock(s_->mutex);
  return s_->queued_samples;
}

std::optional<AudioChunk> ChunkReceiver::try_recv() {
  std::lock_guard lock(s_->mutex);
  if (s_->queue.empty()) return std::nullopt;
  s_->queued_samples -= s_->queue.front().samples.size();
  AudioChunk c = std::move(s_->queue.front());
  s_->queue.pop_front();
  return c;
}

bool ChunkReceiver::senders_gone() const {
  std::lock_guard lock(s_->mutex);
  return s_->senders == 0;
}

boost::asio::awaitable<std::optional<AudioChunk>> ChunkReceiver::recv() {
  using State = detail::ChunkChannelState;
  using W = runtime::detail::Waiter<std::optional<AudioChunk>>;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename W::Signature>(
      [](auto handler, std::shared_ptr<State> s) {
        State& st = *s;
        // The lambda completes recv now when it can: with the oldest chunk, or with nothing once
        // no sender remains and the queue is empty. A false return leaves the result to the
        // waiter, which send completes with a chunk and the last sender's destructor with nothing.
        runtime::detail::park<std::optional<AudioChunk>>(s, st.mutex, st.waiter, std::move(handler),
                                                         [&st](std::optional<AudioChunk>& out) {
                                                           if (!st.queue.empty()) {
                                                             st.queued_samples -= st.queue.front().samples.size();
                                                             out.emplace(std::move(st.queue.front()));
                                                             st.queue.pop_front();
                                                             return true;
                                                           }
                                                           return st.senders == 0;  // closed
                                                         });
      },
      boost::asio::use_awaitable, s_);
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(size_t max_samples) {
  auto s = std::make_shared<detail::ChunkChannelState>(max_samples);
  return {ChunkSender(s), ChunkReceiver(s)};
}

}  // namespace qrvl::audio
