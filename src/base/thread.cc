/*
 * Wraps thread bodies so each thread names itself before it runs, turns a refused thread creation
 * into an Error, and ends the process without destructors after flushing stdio.
 */
#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/status_line.h"

namespace qrvl {
namespace {

std::function<void()> named(const std::string& name, std::function<void()> body) {
  return [name, body = std::move(body)]() mutable {
    // The OS keeps at most 15 name bytes plus the terminating zero; an empty name leaves the
    // thread unnamed.
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  };
}

}  // namespace

Result<std::thread> spawn_joinable(const std::string& name, std::function<void()> body) {
  try {
    return std::thread(named(name, std::move(body)));
  } catch (const std::system_error& e) {
    return Error(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
  }
}

Status spawn_detached(const std::string& name, std::function<void()> body) {
  auto t = spawn_joinable(name, std::move(body));
  if (!t.ok()) return std::move(t).error();
  t.value().detach();
  return {};
}

void exit_process(int status) {
  // Flushes every open stdio stream first, because _exit skips the flush that exit would do.
  std::fflush(nullptr);
  ::_exit(status);
}

void fatal_exit(const std::string& message) {
  write_stderr_whole(message + "\n");
  exit_process(101);
}

}  // namespace qrvl
