#pragma once
// ThreadSanitizer sees no synchronisation inside libraries built without it: GLib's mutexes are
// futexes, and GObject's signal lists and GStreamer's queues sit behind them. Where memory of ours
// crosses threads only that way, the sender marks it handed over and the receiver marks it taken;
// the pair orders the two threads for TSan. Without TSan both compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define QRVL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRVL_TSAN 1
#endif
#endif

#ifdef QRVL_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qrvl {

inline void tsan_handed_over([[maybe_unused]] const void* what) {
#ifdef QRVL_TSAN
  __tsan_release(const_cast<void*>(what));
#endif
}

inline void tsan_taken_over([[maybe_unused]] const void* what) {
#ifdef QRVL_TSAN
  __tsan_acquire(const_cast<void*>(what));
#endif
}

}  // namespace qrvl
