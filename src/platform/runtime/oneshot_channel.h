#pragma once
// A bounded channel with room for one message: one sender, one receiver, a timed blocking receive.
// Dropping either end closes the channel; a send into a closed channel is lost.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace qrvl::runtime {

template <class T>
class BoundedChannel1 {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }
    // False when the receiver is gone or the slot is taken.
    bool try_send(T v) {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive || s_->value) return false;
      s_->value = std::move(v);
      s_->cv.notify_all();
      return true;
    }
    void close() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->sender_alive = false;
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }
    // The message, or nothing on time-out or when the sender closed without sending.
    std::optional<T> recv_timeout(std::chrono::milliseconds timeout) {
      std::unique_lock lock(s_->mutex);
      s_->cv.wait_for(lock, timeout, [&] { return s_->value.has_value() || !s_->sender_alive; });
      std::optional<T> out = std::move(s_->value);
      s_->value.reset();
      return out;
    }
    void close() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qrvl::runtime
