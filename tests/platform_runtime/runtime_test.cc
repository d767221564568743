/*
 * Tests for a coroutine runtime: building its worker threads, block_on running a coroutine on the
 * calling thread, the blocking pool's spawn and join, unbounded channels, select, line splitting
 * and reading from file descriptors, and the Ctrl-C listener. Tests that drive a runtime build one
 * with two workers through make_runtime and run their body inside bounded, so a hang ends the
 * process instead of stalling the suite. The Waiter test drives a bare io_context and a
 * detail::Cell directly, pinning both threads to one CPU to force the race it checks for. The
 * LineBuffer tests need no runtime at all.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/ctrl_c.h"
#include "platform/runtime/line_reader.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace qrvl::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `f` on a thread of its own; a hang ends the test program instead of stalling the suite.
template <class F>
void bounded(F f, std::chrono::seconds limit = 10s) {
  // std::launch::async forces a new thread, so wait_for measures real running time and never a
  // deferred call.
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test hung for %llds\n", static_cast<long long>(limit.count()));
    // _Exit instead of returning, because the destructor of a std::async future blocks until the
    // hung thread finishes.
    std::_Exit(1);
  }
  // get rethrows anything f threw on its own thread.
  fut.get();
}

std::unique_ptr<Runtime> make_runtime() {
  auto rt = Runtime::build({.worker_threads = 2, .start_thread = {}});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_TRUE(rt.ok());
  return std::move(rt.value());
}

TEST(Runtime, DefaultWorkerCountIsHardwareConcurrency) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  unsigned hc = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 when unknown, and the runtime then falls back to one worker.
  EXPECT_EQ(rt.value()->worker_count(), hc == 0 ? 1u : hc);
}

TEST(Runtime, BuildFailsWhenAThreadIsRefused) {
  int started = 0;
  // started counts only the threads that were granted, so the first two spawns succeed and the
  // third is refused; build must fail and pass that error message through unchanged.
  auto rt = Runtime::build({.worker_threads = 3,
                            .start_thread = [&](const std::string& name, std::function<void()> body)
                                -> Result<std::thread> {
                              if (started == 2) return Error("Resource temporarily unavailable (os error 11)");
                              ++started;
                              return spawn_joinable(name, std::move(body));
                            }});
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().message(), "Resource temporarily unavailable (os error 11)");
}

TEST(Runtime, BlockOnRunsOnTheCallingThreadAndJoinsBlockingWork) {
  auto rt = make_runtime();
  bounded([&] {
    auto caller = std::this_thread::get_id();
    // The lambda is called at once, so block_on receives the awaitable it returns.
    int v = rt->block_on([&]() -> awaitable<int> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      auto h = rt->blocking_pool().spawn([] {
        std::this_thread::sleep_for(20ms);
        return 41;
      });
      // The pool thread sleeps 20ms, yet the coroutine must resume on the caller thread, as the
      // next check confirms.
      int r = co_await h.join();
      EXPECT_EQ(std::this_thread::get_id(), caller);
      co_return r + 1;
    }());
    EXPECT_EQ(v, 42);
  });
}

TEST(Runtime, JoinRethrowsWhatTheBlockingTaskThrew) {
  auto rt = make_runtime();
  bounded([&] {
    bool caught = rt->block_on([&]() -> awaitable<bool> {
      // The exception thrown on the pool thread must reach the awaiting coroutine through join.
      auto h = rt->blocking_pool().spawn([] { throw std::runtime_error("boom"); });
      try {
        co_await h.join();
      } catch (const std::runtime_error& e) {
        co_return std::string(e.what()) == "boom";
      }
      co_return false;
    }());
    EXPECT_TRUE(caught);
  });
}

TEST(Runtime, BlockingWaitOnMainThreadDoesNotStallWorkers) {
  auto rt = make_runtime();
  bounded([&] {
    std::promise<void> worker_ran;
    auto fut = worker_ran.get_future();
    rt->block_on([&]() -> awaitable<void> {
      // Arguments, not captures: the task outlives this expression.
      spawn(rt->executor(), [](std::promise<void>* done) -> awaitable<void> {
        co_await sleep_for(10ms);
        done->set_value();
      }(&worker_ran));
      // The main thread blocks; the spawned task must still run on a worker.
      EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
      co_return;
    }());
  });
}

// A task awaiting blocking work may end, and its runtime go, as soon as the pool thread has posted the
// result: that thread must not touch the runtime's context after the post. Under the sanitizer builds
// a late touch shows as a use after free (and hung a later runtime built in the same memory).
TEST(Runtime, RuntimeMayGoAsSoonAsTheAwaitedBlockingWorkHasPostedItsResult) {
  bounded(
      [] {
        // 300 build, await and destroy cycles make the window between posting the result and
        // freeing the runtime likely to be hit at least once.
        for (int i = 0; i < 300; ++i) {
          auto rt = make_runtime();
          int v = rt->block_on(
              [&]() -> awaitable<int> { co_return co_await rt->blocking_pool().spawn([] { return 7; }).join(); }());
          ASSERT_EQ(v, 7);
        }
      },
      60s);
}

// The thread that hands a value over is left alone on one CPU at the lowest priority, so the
// waiting thread takes over the moment it is woken, as a loaded machine may do at any time.
void share_the_cpu_and_yield_to_the_waiter(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Pins the calling thread to the given CPU alone.
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  sched_param idle{};
  // SCHED_IDLE is the lowest scheduling class, so the other thread on that CPU preempts this one
  // as soon as it becomes runnable.
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
}

// The awaiting side may end the context as soon as its handler has run (block_on returns and
// the runtime goes); the thread that completed the wait must be done with the context by then.
TEST(Waiter, CompletingThreadIsDoneWithTheContextBeforeTheHandlerRuns) {
  // The test thread is pinned to its current CPU so that the waker started below shares it.
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    boost::asio::io_context ctx(1);
    auto cell = std::make_shared<detail::Cell<int>>();
    std::optional<int> got;
    // The handler is bound to ctx, so it can only run inside ctx.run_one; got is set only when the
    // outer optional is engaged.
    detail::async_take(cell, boost::asio::bind_executor(ctx, [&](boost::system::error_code,
                                                                 std::optional<std::optional<int>> v) {
                         if (v) got = *v;
                       }));
    std::thread waker([&] {
      share_the_cpu_and_yield_to_the_waiter(cpu);
      cell->set(round);
    });
    // run_one blocks until the waker's set completes the wait, and it must have run exactly one
    // handler.
    ASSERT_EQ(ctx.run_one(), 1u);
    // Nothing holds the context busy any more: the parked wait's work went with its handler.
    EXPECT_TRUE(ctx.stopped());
    EXPECT_EQ(got, std::optional<int>(round));
    waker.join();
  }
}

TEST(UnboundedChannel, DeliversInOrderFromAnotherThreadThenCloses) {
  auto rt = make_runtime();
  bounded([&] {
    auto [tx, rx] = UnboundedChannel<int>::make();
    // The sender moves into the producer and is destroyed when that thread ends, which is what
    // lets recv return empty and end the loop below.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
    });
    std::vector<int> got = rt->block_on([&rx = rx]() -> awaitable<std::vector<int>> {
      std::vector<int> v;
      while (auto m = co_await rx.recv()) v.push_back(*m);
      co_return v;
    }());
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  });
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = UnboundedChannel<std::string>::make();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
}

TEST(Select, FirstToEndWinsAndTheOtherIsCancelled) {
  auto rt = make_runtime();
  bounded([&] {
    bool loser_cancelled = false;
    size_t winner = rt->block_on([&]() -> awaitable<size_t> {
      // select returns the index of the first awaitable to finish; index 1 is the 10ms sleep.
      co_return co_await select(
          [&]() -> awaitable<void> {
            try {
              co_await sleep_for(60s);
            } catch (const boost::system::system_error&) {
              loser_cancelled = true;
              // Rethrowing lets the cancellation propagate to select after the flag is set.
              throw;
            }
          }(),
          []() -> awaitable<void> { co_await sleep_for(10ms); }());
    }());
    EXPECT_EQ(winner, 1u);
    EXPECT_TRUE(loser_cancelled);
  });
}

TEST(Select, BothReadyFavoursNeither) {
  auto rt = make_runtime();
  bounded([&] {
    std::set<size_t> seen;
    // Up to 200 tries, stopping early once both index 0 and index 1 have won.
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
      seen.insert(rt->block_on([]() -> awaitable<size_t> {
        co_return co_await select([]() -> awaitable<void> { co_return; }(),
                                  []() -> awaitable<void> { co_return; }());
      }()));
    }
    EXPECT_EQ(seen.size(), 2u);
  });
}

// Owns both ends of a pipe; -1 marks an end that is already closed.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  void write(const std::string& s) { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    if (w >= 0) ::close(w);
    // Resetting to -1 stops the destructor from closing the write end a second time.
    w = -1;
  }
};

TEST(LineReader, SplitsLinesLongerThanTheBufferAndKeepsTheLastUnterminatedOne) {
  auto rt = make_runtime();
  Pipe p;
  std::string long_line(20000, 'x');
  std::thread writer([&] {
    // Lines keep their terminators, so "\r\n" stays at the end of the first line.
    p.write("a\r\n" + long_line + "\n");
    p.write("tail");
    p.close_write();
  });
  bounded([&] {
    // With 16 as the third argument, the 20000-byte line spans many reads.
    LineReader reader(rt->blocking_pool(), p.r, 16);
    auto lines = rt->block_on([&]() -> awaitable<std::vector<LineOrEnd>> {
      std::vector<LineOrEnd> out;
      for (;;) {
        LineOrEnd l = co_await reader.next_line();
        bool end = !std::holds_alternative<std::string>(l);
        out.push_back(std::move(l));
        if (end) break;
      }
      co_return out;
    }());
    // Three lines, the last one unterminated, followed by EndOfInput.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::get<std::string>(lines[0]), "a\r\n");
    EXPECT_EQ(std::get<std::string>(lines[1]), long_line + "\n");
    EXPECT_EQ(std::get<std::string>(lines[2]), "tail");
    EXPECT_TRUE(std::holds_alternative<EndOfInput>(lines[3]));
  });
  // Joined outside bounded, after the reader has seen end of input.
  writer.join();
}

// Lines come out the same however the bytes were cut into reads.
TEST(LineBuffer, LinesDoNotDependOnHowTheBytesArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::string rest;
  };
  const Case cases[] = {
      {"several lines in one read", {"a\nbb\n\nccc"}, {"a\n", "bb\n", "\n"}, "ccc"},
      {"a line over many reads", {"ab", "cd", "e\nf"}, {"abcde\n"}, "f"},
      {"CR and LF in different reads", {"stop\r", "\n"}, {"stop\r\n"}, ""},
      {"line feed alone", {"\n"}, {"\n"}, ""},
      {"empty reads in between", {"x", "", "\n", ""}, {"x\n"}, ""},
      {"no line feed at all", {"tail", "less"}, {}, "tailless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer b;
    std::vector<std::string> lines;
    for (const auto& r : c.reads) {
      // After each read, every complete line is drained before the next append.
      b.append(r);
      while (auto l = b.take_line()) lines.push_back(*l);
    }
    EXPECT_EQ(lines, c.lines);
    // empty() must agree with the leftover before take_rest clears it.
    EXPECT_EQ(b.empty(), c.rest.empty());
    EXPECT_EQ(b.take_rest(), c.rest);
    EXPECT_TRUE(b.empty());
  }
}

// A long line read in small pieces: every byte is searched for the line feed once, not once per read.
TEST(LineBuffer, EachByteIsSearchedOnce) {
  LineBuffer b;
  // 4096 reads of 64 bytes make a 262144-byte line with no line feed.
  const size_t kReads = 4096, kPiece = 64;
  size_t total = 0;
  for (size_t i = 0; i < kReads; ++i) {
    b.append(std::string(kPiece, 'x'));
    total += kPiece;
    EXPECT_FALSE(b.take_line());
  }
  b.append("\nnext\n");
  // 6 is the length of "\nnext\n".
  total += 6;
  auto line = b.take_line();
  ASSERT_TRUE(line);
  // 262144 bytes plus the line feed gives 262145.
  EXPECT_EQ(line->size(), kReads * kPiece + 1);
  EXPECT_EQ(b.take_line(), "next\n");
  EXPECT_FALSE(b.take_line());
  // searched_bytes must equal 262150, one scan per byte, with no rescans of the growing
  // unterminated line.
  EXPECT_EQ(b.searched_bytes(), total);
}

TEST(LineReader, ReadErrorIsReported) {
  auto rt = make_runtime();
  bounded([&] {
    // Reading fd -1 fails, so the first call yields a ReadError.
    LineReader reader(rt->blocking_pool(), -1);
    auto l = rt->block_on(reader.next_line());
    ASSERT_TRUE(std::holds_alternative<ReadError>(l));
    EXPECT_FALSE(std::get<ReadError>(l).message.empty());
  });
}

TEST(LineReader, CancelledWaitLeavesTheReadPendingForTheNextCall) {
  auto rt = make_runtime();
  Pipe p;
  bounded([&] {
    LineReader reader(rt->blocking_pool(), p.r);
    size_t w = rt->block_on([&]() -> awaitable<size_t> {
      // The first arm waits on an empty pipe, so the 20ms sleep wins and cancels it.
      co_return co_await select(
          [&]() -> awaitable<void> { (void)co_await reader.next_line(); }(),
          []() -> awaitable<void> { co_await sleep_for(20ms); }());
    }());
    EXPECT_EQ(w, 1u);
    p.write("later\n");
    // The read started before the cancellation stays pending, and this call receives its data.
    auto l = rt->block_on(reader.next_line());
    EXPECT_EQ(std::get<std::string>(l), "later\n");
  });
}

bool sigint_is_default() {
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  // Passing nullptr as the new action only queries the current disposition.
  return sa.sa_handler == SIG_DFL;
}

TEST(CtrlC, ListenerTakesSigintAndRestoresTheDefaultWhenReleased) {
  auto rt = make_runtime();
  bounded([&] {
    rt->block_on([&]() -> awaitable<void> {
      // listen_ctrl_c returns a Result; the listener it holds is released when l goes out of scope
      // at the end of the coroutine.
      auto l = listen_ctrl_c(co_await boost::asio::this_coro::executor);
      EXPECT_TRUE(l.ok());
      if (!l.ok()) co_return;
      EXPECT_FALSE(sigint_is_default());
      ::raise(SIGINT);
      co_await l.value()->next();
    }());
  });
  // Once block_on has returned and the listener is gone, the default disposition must be back.
  EXPECT_TRUE(sigint_is_default());
}

}  // namespace
}  // namespace qrvl::runtime
