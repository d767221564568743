#pragma once
// An unbounded multi-producer, single-consumer channel. send() never blocks and may be called from
// any thread (an audio callback, say); the receiver awaits the next message on its own executor.
// The channel closes for the receiver once every sender is gone and the queue is empty; a send
// after the receiver is gone is lost and reported as false.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/waiter.h"

namespace qrvl::runtime {

template <class T>
class UnboundedChannel {
  struct State {
    std::mutex mutex;
    std::deque<T> queue;                  // guarded by mutex
    size_t senders = 0;                   // guarded by mutex
    bool receiver_alive = true;           // guarded by mutex
    detail::Waiter<std::optional<T>> waiter;  // guarded by mutex; a parked recv()
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0 && s_->queue.empty() && s_->waiter.armed()) s_->waiter.complete(std::nullopt);
    }

    // False when the receiver is gone (the message is dropped).
    bool send(T value) {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      if (s_->waiter.armed()) {
        s_->waiter.complete(std::move(value));
      } else {
        s_->queue.push_back(std::move(value));
      }
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->queue.clear();
    }

    // The next message, or nothing once every sender is gone and the queue is drained.
    // Cancellable; one recv() at a time.
    boost::asio::awaitable<std::optional<T>> recv() {
      co_return co_await async_recv(s_, boost::asio::use_awaitable);
    }

    // The next message if one is queued now.
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      return v;
    }

   private:
    template <class Token>
    static auto async_recv(std::shared_ptr<State> s, Token&& token) {
      using W = detail::Waiter<std::optional<T>>;
      return boost::asio::async_initiate<Token, typename W::Signature>(
          [](auto handler, std::shared_ptr<State> s) {
            State& st = *s;
            detail::park<std::optional<T>>(s, st.mutex, st.waiter, std::move(handler),
                                           [&st](std::optional<T>& out) {
                                             if (!st.queue.empty()) {
                                               out.emplace(std::move(st.queue.front()));
                                               st.queue.pop_front();
                                               return true;
                                             }
                                             return st.senders == 0;  // closed: nothing
                                           });
          },
          token, std::move(s));
    }

    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qrvl::runtime
