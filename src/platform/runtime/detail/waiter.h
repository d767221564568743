#pragma once
// One parked completion handler that another thread may complete. The owner guards it with its
// own mutex; completion is posted to the handler's executor, which is kept busy until the handler
// has run.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/asio/async_result.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qrvl::runtime::detail {

// T must be default-constructible (the aborted completion carries T{}).
template <class T>
class Waiter {
 public:
  using Signature = void(boost::system::error_code, T);
  using Handler = boost::asio::any_completion_handler<Signature>;

  bool armed() const { return handler_.has_value(); }
  uint64_t generation() const { return generation_; }

  // Parks `h`; returns the generation that a cancellation must name. Caller holds the lock.
  uint64_t arm(Handler h, const boost::asio::any_io_executor& ex) {
    executor_ = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    handler_.emplace(std::move(h));
    return ++generation_;
  }

  // Caller holds the lock; the handler runs later on its own executor.
  void complete(T value) { post(boost::system::error_code(), std::move(value)); }
  void abort() { post(boost::asio::error::operation_aborted, T{}); }

 private:
  // The awaiting side may end the context as soon as the handler has run, so this thread must be
  // done with the context first: the work it keeps goes with the handler, and the handler waits
  // until post() has returned here (post still touches the context after queueing).
  void post(boost::system::error_code ec, T value) {
    if (!handler_) return;
    Handler h = std::move(*handler_);
    handler_.reset();
    boost::asio::any_io_executor work = std::move(executor_);
    executor_ = {};
    boost::asio::any_io_executor target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    auto posted = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(target, [h = std::move(h), ec, value = std::move(value), work = std::move(work),
                               posted]() mutable {
      posted->wait(false);
      std::move(h)(ec, std::move(value));
    });
    target = {};
    posted->store(true);
    posted->notify_one();
  }

  std::optional<Handler> handler_;
  boost::asio::any_io_executor executor_;
  uint64_t generation_ = 0;
};

// Parks `handler` in `waiter` (under `mutex`) unless `ready(out)` gives a value at once. A cancellation
// of the handler's slot aborts the parked handler of that generation only.
template <class T, class Owner, class H, class Ready>
void park(std::shared_ptr<Owner> owner, std::mutex& mutex, Waiter<T>& waiter, H handler, Ready ready) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
  std::lock_guard lock(mutex);
  uint64_t generation = waiter.arm(typename Waiter<T>::Handler(std::move(handler)), ex);
  T now{};
  if (ready(now)) {
    waiter.complete(std::move(now));
    return;
  }
  if (!slot.is_connected()) return;
  std::weak_ptr<Owner> weak = owner;
  slot.assign([weak, &mutex, &waiter, generation](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto o = weak.lock();
    if (!o) return;
    std::lock_guard lock(mutex);
    if (waiter.armed() && waiter.generation() == generation) waiter.abort();
  });
}

// One value handed over once from any thread to one awaiting coroutine.
template <class V>
struct Cell {
  std::mutex mutex;
  std::optional<V> value;
  Waiter<std::optional<V>> waiter;

  void set(V v) {
    std::lock_guard lock(mutex);
    if (waiter.armed()) {
      waiter.complete(std::move(v));
    } else {
      value = std::move(v);
    }
  }
};

// Completes with the cell's value (at once when it is there); operation_aborted when cancelled,
// the value then staying for a later take.
template <class V, class Token>
auto async_take(std::shared_ptr<Cell<V>> cell, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<V>)>(
      [](auto handler, std::shared_ptr<Cell<V>> cell) {
        Cell<V>& c = *cell;
        park<std::optional<V>>(cell, c.mutex, c.waiter, std::move(handler),
                               [&c](std::optional<V>& out) {
                                 if (!c.value) return false;
                                 out = std::move(c.value);
                                 c.value.reset();
                                 return true;
                               });
      },
      token, std::move(cell));
}

}  // namespace qrvl::runtime::detail
