#pragma once
// The asynchronous runtime: a multi-threaded scheduler (I/O and timers) for spawned tasks, a pool
// for blocking work, and block_on, which runs one coroutine to completion on the calling thread.
//
// Threads: the worker threads run everything spawned on executor(); block_on runs its coroutine on
// a context of its own driven by the calling thread only, so a blocking wait inside that coroutine
// stalls that thread alone while the workers go on. An awaitable resumes on the executor of the
// coroutine that awaits it: to run code on the workers from the main coroutine, co_spawn it there
// and await its completion.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "platform/runtime/blocking_pool.h"

namespace qrvl::runtime {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

// Starts one named thread; tests inject a failing one.
using ThreadStarter = std::function<Result<std::thread>(const std::string& name, std::function<void()> body)>;

struct RuntimeOptions {
  unsigned worker_threads = 0;  // 0: the hardware concurrency (at least 1)
  ThreadStarter start_thread;   // empty: base/thread.h's spawn_joinable
};

class Runtime {
 public:
  // Fails with the reason (e.g. a refused thread) when the scheduler cannot be started.
  static Result<std::unique_ptr<Runtime>> build(RuntimeOptions options = {});
  // shutdown(), then the contexts and whatever they still hold are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The workers' executor: detached tasks, the room client's tasks.
  Executor executor();
  BlockingPool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `task` to completion on the calling thread and gives its result (rethrowing what it
  // threw). Work left on the calling thread's context when the task ends is not run.
  template <class T>
  T block_on(awaitable<T> task);

  // Stops the workers (tasks still spawned never run again) and waits for their threads. Blocking
  // pool threads are not waited for (a read may still be pending in one).
  void shutdown();

 private:
  Runtime() = default;

  boost::asio::io_context main_context_{1};
  std::unique_ptr<boost::asio::io_context> workers_context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
  bool shut_down_ = false;
};

// Spawns a detached task; what it throws is dropped.
inline void spawn(const Executor& ex, awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// Waits `duration` without blocking a thread (cancellable).
inline awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class T>
T Runtime::block_on(awaitable<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> result;
  std::exception_ptr error;
  bool done = false;
  main_context_.restart();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(main_context_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
      main_context_.stop();
    });
  } else {
    boost::asio::co_spawn(main_context_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) {
        error = e;
      } else {
        result.emplace(std::move(v));
      }
      done = true;
      main_context_.stop();
    });
  }
  {
    // Kept busy until the task ends, also while it waits on another context.
    auto busy = boost::asio::make_work_guard(main_context_);
    while (!done) main_context_.run();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qrvl::runtime
