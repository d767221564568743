#pragma once
// The process frame shared by the test publishers: a worker pool, SIGINT/SIGTERM as a stop
// request, and an exit that does not wait for the client's own threads.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>

namespace qrvl::testing {

inline std::atomic<bool> g_stop{false};

inline int run_publisher(const std::function<boost::asio::awaitable<int>(boost::asio::any_io_executor)>& run) {
  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGPIPE, SIG_IGN);
  boost::asio::thread_pool pool(4);
  std::promise<int> done;
  boost::asio::co_spawn(pool, run(pool.get_executor()), [&](std::exception_ptr e, int rc) {
    if (e) {
      std::fprintf(stderr, "Error: unexpected exception\n");
      rc = 1;
    }
    done.set_value(rc);
  });
  const int rc = done.get_future().get();
  pool.stop();
  pool.join();
  std::fflush(stderr);
  _exit(rc);
}

}  // namespace qrvl::testing
