/*
 * Builds the workers: an io_context kept busy by a work guard and run by n started threads, each
 * restarting run() after a handler throws. shutdown() drops the guard, stops the context and joins
 * the threads, and is idempotent, so the destructor may repeat it.
 */
#include "platform/runtime/runtime.h"

#include "base/thread.h"

namespace qrvl::runtime {

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
  unsigned n = options.worker_threads;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  ThreadStarter start = options.start_thread ? std::move(options.start_thread) : ThreadStarter(spawn_joinable);

  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime());
    rt->workers_context_ = std::make_unique<boost::asio::io_context>(static_cast<int>(n));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // Set before any thread starts, so run() does not return at once on an empty queue.
  rt->work_.emplace(rt->workers_context_->get_executor());
  boost::asio::io_context* ctx = rt->workers_context_.get();
  for (unsigned i = 0; i < n; ++i) {
    auto t = start("rt-worker", [ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          // a handler that throws loses only itself; the worker goes on
        }
      }
    });
    if (!t.ok()) {
      // Joins the threads already started; the destructor's later shutdown() then does nothing.
      rt->shutdown();
      return std::move(t).error();
    }
    rt->workers_.push_back(std::move(t.value()));
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return workers_context_->get_executor(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  if (workers_context_) workers_context_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  main_context_.stop();
}

}  // namespace qrvl::runtime
