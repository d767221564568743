#pragma once
// When a capture session hands its handler a frame: a fresh picture after a change, at most one per
// display refresh, and the last picture again while nothing changes. Plain types on a clock the
// caller reads (microseconds), no X and no threads.

#include <cstdint>
#include <optional>

namespace qrvl::capture {

// Grabs follow changes: a change makes a grab due, at most one per refresh interval after the last
// frame, so a burst of changes becomes one grab per refresh. The first grab is due at once.
class ChangePacing {
 public:
  ChangePacing(int64_t refresh_us, int64_t now_us) : refresh_us_(refresh_us), last_us_(now_us - refresh_us) {}
  // Something on the item changed (content, size, the pointer).
  void changed() { pending_ = true; }
  bool pending() const { return pending_; }
  // When a pending grab may happen (at or before now: at once).
  int64_t due_us() const { return last_us_ + refresh_us_; }
  // A frame went out: a grab takes the change with it; either kind restarts the interval.
  void frame_out(int64_t now_us, bool grabbed) {
    last_us_ = now_us;
    if (grabbed) pending_ = false;
  }

 private:
  int64_t refresh_us_;
  int64_t last_us_;
  bool pending_ = true;
};

// While nothing changes the last picture is given again, this long after the last frame, so that a
// viewer who joins a still screen gets it (an encoder makes pictures only from frames).
class StillRepeat {
 public:
  StillRepeat(int64_t after_us, int64_t now_us) : after_us_(after_us), last_us_(now_us) {}
  int64_t due_us() const { return last_us_ + after_us_; }
  void frame_out(int64_t now_us) { last_us_ = now_us; }

 private:
  int64_t after_us_;
  int64_t last_us_;
};

struct FrameStep {
  enum Kind { kGrab, kRepeat, kWait } kind = kWait;
  std::optional<int64_t> wake_us;  // kWait: when to look again; none when only an event can bring a frame
  bool operator==(const FrameStep&) const = default;
};

// The next step at `now_us`: a due grab before anything else; else the repeat of the last picture,
// when there is one; nothing while the item is not visible.
FrameStep next_frame_step(const ChangePacing& pacing, const StillRepeat& repeat, int64_t now_us, bool visible,
                          bool have_picture);

}  // namespace qrvl::capture
