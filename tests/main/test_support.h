#pragma once
// Shared helpers of the session-control tests.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"

namespace qrvl::session::testing_support {

// Runs `f` on a thread of its own; a hang ends the test program instead of stalling the suite.
template <class F>
void bounded(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test hung for %llds\n", static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  fut.get();
}

inline std::unique_ptr<runtime::Runtime> make_runtime() {
  auto rt = runtime::Runtime::build({.worker_threads = 2, .start_thread = {}});
  EXPECT_TRUE(rt.ok());
  return std::move(rt.value());
}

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
  void write(const std::string& s) {
    EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

}  // namespace qrvl::session::testing_support
