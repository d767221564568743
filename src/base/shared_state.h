#pragma once
// State shared by design between session control and the workers: relaxed atomics, no ordering.

#include <atomic>
#include <cstdint>
#include <memory>

namespace qrvl {

// Set once to true when shutdown begins; only session control writes it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
// The effective height that capture scales to; 0 means at most 1080 lines.
using TargetHeight = std::shared_ptr<std::atomic<uint32_t>>;
// Set when the captured monitor or window went away; one per capture session.
using SessionClosedFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline TargetHeight make_target_height(uint32_t h) { return std::make_shared<std::atomic<uint32_t>>(h); }
inline SessionClosedFlag make_session_closed_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

inline bool is_set(const StopFlag& f) { return f->load(std::memory_order_relaxed); }

inline constexpr uint32_t kDefaultMaxHeight = 1080;
inline constexpr uint32_t kDefaultFps = 30;

}  // namespace qrvl
