#pragma once
// A pool of threads for blocking work. Threads are started on demand (at most `max_threads`),
// are detached, and leave after `keep_alive` without work; a task still blocked when the process
// ends is simply abandoned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/detail/waiter.h"

namespace qrvl::runtime {

// The outcome of one blocking task, awaited at most once.
template <class T>
class JoinHandle {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  struct Outcome {
    std::optional<Stored> value;
    std::exception_ptr error;  // what the task threw
  };
  using CellPtr = std::shared_ptr<detail::Cell<Outcome>>;

  explicit JoinHandle(CellPtr cell) : cell_(std::move(cell)) {}

  // Waits for the task without blocking a thread; rethrows what the task threw. Cancellable;
  // the task itself runs on regardless.
  boost::asio::awaitable<T> join() {
    std::optional<Outcome> o = co_await detail::async_take(cell_, boost::asio::use_awaitable);
    if (o->error) std::rethrow_exception(o->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*o->value);
  }

 private:
  CellPtr cell_;
};

class BlockingPool {
 public:
  struct Options {
    size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
  };
  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Idle threads leave; busy ones finish their task and leave; nothing is joined.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread. When no thread at all can be started the process ends with
  // status 101 (nothing would ever run the task).
  void execute(std::function<void()> task);

  // Runs `fn` on a pool thread; its result (or what it threw) is awaited through the handle.
  template <class F>
  auto spawn(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Handle = JoinHandle<R>;
    auto cell = std::make_shared<detail::Cell<typename Handle::Outcome>>();
    execute([cell, fn = std::move(fn)]() mutable {
      typename Handle::Outcome out;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.value.emplace();
        } else {
          out.value.emplace(fn());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      cell->set(std::move(out));
    });
    return Handle(cell);
  }

  struct State;  // shared with the detached pool threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qrvl::runtime
