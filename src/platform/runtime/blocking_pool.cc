/*
 * Runs queued tasks on detached threads that share one State through shared_ptr, so the State
 * outlives the pool while any thread still runs. execute() queues a task and either wakes an idle
 * thread or starts a new one up to max_threads; each worker_loop drains the queue, then waits up
 * to keep_alive and leaves on time-out or shutdown.
 */
#include "platform/runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.h"

namespace qrvl::runtime {

struct BlockingPool::State {
  Options options;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  size_t threads = 0;                        // guarded by mutex
  size_t idle = 0;                           // guarded by mutex
  bool shutting_down = false;                // guarded by mutex
};

namespace {

void worker_loop(const std::shared_ptr<BlockingPool::State>& s);

}  // namespace

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  // A limit of zero would let no thread ever start, so at least one is allowed.
  if (state_->options.max_threads == 0) state_->options.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mutex);
  state_->shutting_down = true;
  state_->cv.notify_all();
}

void BlockingPool::execute(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle > 0) {
    state_->cv.notify_one();
    return;
  }
  if (state_->threads >= state_->options.max_threads) return;  // a busy thread takes it later
  // Counted before the lock is dropped, so concurrent calls cannot start more than max_threads
  // between them.
  ++state_->threads;
  lock.unlock();
  auto s = state_;
  Status started = spawn_detached("rt-blocking", [s] { worker_loop(s); });
  if (started.ok()) return;
  lock.lock();
  --state_->threads;
  // If other threads remain they will take the queued task later; only when none is left does the
  // process end.
  if (state_->threads == 0) {
    lock.unlock();
    fatal_exit("OS can't spawn worker thread: " + started.error().message());
  }
}

namespace {

void worker_loop(const std::shared_ptr<BlockingPool::State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // a bare execute() task that throws loses only itself
      }
      // Destroys the task's captures before relocking, so their destructors run without the mutex
      // held.
      task = nullptr;
      lock.lock();
      continue;
    }
    // Queued tasks still run after shutdown; the flag is checked only once the queue is empty.
    if (s->shutting_down) break;
    ++s->idle;
    bool woken = s->cv.wait_for(lock, s->options.keep_alive,
                                [&] { return !s->queue.empty() || s->shutting_down; });
    --s->idle;
    if (!woken) break;
  }
  --s->threads;
}

}  // namespace

}  // namespace qrvl::runtime
