/*
 * Checks the one-frame hand-off between producers and the encoder thread. submit_nv12 and
 * submit_texture replace whatever frame the slot holds. wait_frame takes the held frame, or waits
 * on the slot's condition variable for up to a time-out in microseconds. put_back returns a frame
 * to the slot. FakeClock makes the timed cases exact, while the threaded cases use the real clock
 * with loose bounds.
 */
#include "encoder/frame_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qrvl::encoder {
namespace {

// Builds a CPU frame of NV12 size, w*h luma bytes plus half as many for chroma, all set to 7; for
// 16x8 that is 192 bytes.
CpuFrame cpu(uint32_t w, uint32_t h, uint64_t ts = 0) {
  return CpuFrame{std::vector<uint8_t>(w * h * 3 / 2, 7), ts, w, h};
}

// The Direct3D 11 layer's types are opaque here; any shared object shows whether a reference is held.
d3d11::DevicePtr fake_device() {
  // The aliasing constructor shares ownership of the int while pointing at a dummy address, so the
  // pointer's use count and expiry follow the int.
  return d3d11::DevicePtr(std::make_shared<int>(1), reinterpret_cast<d3d11::Device*>(1));
}
d3d11::Texture2DPtr fake_texture() {
  return d3d11::Texture2DPtr(std::make_shared<int>(2), reinterpret_cast<d3d11::Texture2D*>(1));
}

TEST(FrameSlot, NewestSubmitWinsAndReleasesTheReplacedFrame) {
  FrameSlot slot;
  auto device = fake_device();
  auto texture = fake_texture();
  std::weak_ptr<d3d11::Device> device_alive = device;
  std::weak_ptr<d3d11::Texture2D> texture_alive = texture;
  // Both references are moved in, so the slot now holds the only owners of the device and the
  // texture.
  submit_texture(slot, std::move(device), std::move(texture), 1, 64, 32);
  submit_nv12(slot, cpu(16, 8, 2));
  // The CPU submit replaced the GPU frame, and with it the last device and texture references.
  EXPECT_TRUE(device_alive.expired());
  EXPECT_TRUE(texture_alive.expired());

  FakeClock clock;
  auto got = wait_frame(slot, 100'000, clock);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<CpuFrame>(*got));
  EXPECT_EQ(std::get<CpuFrame>(*got).timestamp_us, 2u);
  // FakeClock reads 1,000,000 µs before any wait, so an unchanged reading means no time passed.
  EXPECT_EQ(clock.now_us(), 1'000'000) << "a waiting frame is taken without waiting";
  // Taking the frame leaves the slot empty.
  EXPECT_FALSE(slot.frame.has_value());
}

TEST(FrameSlot, CpuThenGpuKeepsOnlyTheGpuFrame) {
  FrameSlot slot;
  submit_nv12(slot, cpu(16, 8, 1));
  submit_texture(slot, fake_device(), fake_texture(), 2, 64, 32);
  FakeClock clock;
  auto got = wait_frame(slot, 5'000, clock);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<GpuFrame>(*got));
  // frame_width and frame_height report the sizes given to submit_texture, 64 and 32.
  EXPECT_EQ(frame_width(*got), 64u);
  EXPECT_EQ(frame_height(*got), 32u);
}

TEST(FrameSlot, EmptySlotGivesNothingAfterTheTimeout) {
  for (int64_t timeout : {100'000, 5'000}) {
    SCOPED_TRACE(timeout);
    FrameSlot slot;
    FakeClock clock;
    EXPECT_FALSE(wait_frame(slot, timeout, clock).has_value());
    // With nothing submitted, the fake clock advances by exactly the time-out, e.g. 1,000,000 +
    // 5,000 = 1,005,000.
    EXPECT_EQ(clock.now_us(), 1'000'000 + timeout);
  }
  // The same on the real clock, bounded loosely.
  FrameSlot slot;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_frame(slot, 5'000).has_value());
  // Only a lower bound (4 ms for a 5 ms wait) is checked: an early return fails the test, a late
  // one does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4));
}

TEST(FrameSlot, SubmitDuringTheWaitWakesTheWaiter) {
  FrameSlot slot;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    submit_nv12(slot, cpu(4, 4, 9));
  });
  // A generous time-out: the frame must come well before it.
  auto got = wait_frame(slot, 10'000'000);
  // Joined before the ASSERT, so a failing check cannot destroy a joinable thread, which would
  // terminate the process.
  producer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<CpuFrame>(*got).timestamp_us, 9u);
}

TEST(FrameSlot, SpuriousWakeUpEndsTheWaitWithNothing) {
  FrameSlot slot;
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Notifies without submitting, so every wake-up finds the slot empty.
      slot.cv.notify_one();
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto got = wait_frame(slot, 10'000'000);
  done = true;
  waker.join();
  // wait_frame gives up at the first wake-up that finds no frame, rather than waiting out the 10
  // s.
  EXPECT_FALSE(got.has_value());
  // The 5 s bound sits well under the 10 s time-out, so a wait that ignored wake-ups would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FrameSlot, PutBackReplacesAFrameThatArrivedMeanwhile) {
  FrameSlot slot;
  submit_nv12(slot, cpu(8, 8, 1));  // arrived meanwhile
  // put_back overwrites the newer frame (timestamp 1) with the returned one (timestamp 2).
  put_back(slot, cpu(4, 4, 2));
  FakeClock clock;
  auto got = wait_frame(slot, 100'000, clock);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<CpuFrame>(*got).timestamp_us, 2u);
}

}  // namespace
}  // namespace qrvl::encoder
