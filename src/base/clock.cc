/*
 * Implements the real clock on steady_clock and the standard sleep and condition-variable waits,
 * the fake clock's timed wait, and a wall-clock reading from system_clock.
 */
#include "base/clock.h"

#include <chrono>
#include <thread>

namespace qrvl {

int64_t SystemClock::now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep_us(int64_t duration_us) {
  if (duration_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(duration_us));
}

bool SystemClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           int64_t timeout_us, const std::function<bool()>& pred) {
  // A negative timeout becomes zero, so the predicate is still checked once.
  return cv.wait_for(lock, std::chrono::microseconds(timeout_us < 0 ? 0 : timeout_us), pred);
}

bool FakeClock::wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t timeout_us,
                         const std::function<bool()>& pred) {
  // The fake wait never touches the lock or the condition variable: it checks, moves fake time by
  // the whole timeout, and checks again.
  if (pred()) return true;
  sleep_us(timeout_us);
  return pred();
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

uint64_t wall_clock_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace qrvl
