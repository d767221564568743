#pragma once
// Monotonic time in microseconds behind an interface, so pacing, settling and retry rules run on a
// fake clock in tests. Wall-clock time is separate.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>

namespace qrvl {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_us() = 0;
  virtual void sleep_us(int64_t duration_us) = 0;
  // Waits on `cv` until `pred` holds or `timeout_us` has passed; returns pred().
  // The lock must be held on entry.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        int64_t timeout_us, const std::function<bool()>& pred) = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_us() override;
  void sleep_us(int64_t duration_us) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t timeout_us,
                const std::function<bool()>& pred) override;
};

// Time moves only when a sleep or timed wait asks for it (or advance() is called): every
// sleep_us(d) advances now by d at once. Single-threaded tests only.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_us = 1'000'000) : now_(start_us) {}
  int64_t now_us() override { return now_; }
  void sleep_us(int64_t duration_us) override {
    if (duration_us > 0) now_ += duration_us;
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t timeout_us,
                const std::function<bool()>& pred) override;
  void advance(int64_t duration_us) { now_ += duration_us; }

 private:
  int64_t now_;
};

// The clock used by the program unless a component is handed another.
Clock& system_clock();

// Microseconds since 1970 (the room sources' stamp for a timestamp of 0).
uint64_t wall_clock_us();

}  // namespace qrvl
