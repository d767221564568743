#pragma once
// Threads are started through one helper that names them (at most 15 bytes show in the OS) and
// reports a refusal as an error value.

#include <functional>
#include <string>
#include <thread>

#include "base/error.h"

namespace qrvl {

// Starts a detached thread; `name` may be empty (unnamed thread). The error's message is the
// system's description of the refusal.
Status spawn_detached(const std::string& name, std::function<void()> body);

// Starts a joinable thread.
Result<std::thread> spawn_joinable(const std::string& name, std::function<void()> body);

// Ends the process at once with status 101 after writing `message` and a line feed to standard
// error; no destructors run.
[[noreturn]] void fatal_exit(const std::string& message);

// Ends the process with `status` without running static destructors (other threads may still run).
[[noreturn]] void exit_process(int status);

}  // namespace qrvl
