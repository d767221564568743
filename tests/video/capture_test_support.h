/*
 * Supplies the doubles that sit between the capture code under test and its outputs: a scoped
 * status sink that records lines, a recorder for the deliver callback, an image saver that can be
 * made to fail, a device wrapper that fails staging-texture creation or mapping, and a stop
 * recorder. StatusLines and DeliveryLog guard their vectors with a mutex and hand out copies or
 * counts under it; RecordingSaver and RecordingControl keep plain public fields. make_frame builds
 * input textures whose bytes encode their own coordinates, so a test can tell which source pixel
 * ended up where.
 */
#pragma once
// Doubles shared by the capture handler and capture loop tests.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/status_line.h"
#include "platform/capture/capture.h"
#include "platform/d3d11/d3d11.h"
#include "platform/image/image.h"
#include "video/capture_handler.h"

namespace qrvl::video::testing {

// Collects status lines (without prefix and line feed) while alive.
class StatusLines {
 public:
  StatusLines() {
    // Keeps the previous sink so the destructor can put it back; a captured line loses a leading
    // kStatusPrefix and one trailing line feed, so the prefix followed by "ok\n" is stored as
    // "ok".
    old_ = set_status_sink([this](std::string_view whole) {
      std::lock_guard lock(mutex_);
      std::string s(whole);
      if (s.rfind(kStatusPrefix, 0) == 0) s = s.substr(kStatusPrefix.size());
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  // Restores the sink seen at construction, so nested StatusLines must be destroyed in reverse
  // order of creation or a sink pointing at a dead object is left installed.
  ~StatusLines() { set_status_sink(old_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate while the sink keeps appending.
    return lines_;
  }
  size_t count(const std::string& line) {
    auto l = lines();
    // Counts exact matches only, on a snapshot from lines().
    return std::count(l.begin(), l.end(), line);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  StatusSink old_;
};

struct Delivery {
  // True when the sink's active alternative is index 0.
  bool to_slot = false;
  // A copy, because the span passed to the deliver function only borrows the caller's buffer.
  std::vector<uint8_t> data;
  uint32_t stride, width, height;
  bool rgba;
  uint32_t target;
  uint64_t timestamp_us;
};

struct DeliveryLog {
  std::mutex mutex;
  std::vector<Delivery> calls;
  DeliverFn fn() {
    return [this](const VideoSink& sink, std::span<const uint8_t> data, uint32_t stride, uint32_t w, uint32_t h,
                  bool rgba, uint32_t target, uint64_t ts) {
      std::lock_guard lock(mutex);
      calls.push_back({sink.index() == 0, {data.begin(), data.end()}, stride, w, h, rgba, target, ts});
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class RecordingSaver final : public image::ImageSaver {
 public:
  Status save_rgba(const std::string& path, std::span<const uint8_t> rgba, uint32_t w, uint32_t h) override {
    // The save is recorded before fail is checked, so a failed save still shows up in saves.
    saves.push_back({path, {rgba.begin(), rgba.end()}, w, h});
    if (fail) return Error("disk full");
    return {};
  }
  struct Save {
    std::string path;
    std::vector<uint8_t> rgba;
    uint32_t width, height;
  };
  std::vector<Save> saves;
  bool fail = false;
};

// A BGRA frame on `device` whose pixel (x, y) is B = x, G = y, R = x + y, A = 7.
inline capture::CapturedFrame make_frame(const d3d11::DevicePtr& device, uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Rows are tightly packed, 4 bytes per pixel with no padding.
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      // Each channel is truncated to 8 bits, so the pattern repeats past 256 and R wraps: x = 200,
      // y = 100 gives R = 44.
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 7;
    }
  d3d11::Texture2DDesc desc;
  desc.Width = w;
  desc.Height = h;
  desc.Format = d3d11::Format::kB8G8R8A8Unorm;
  desc.BindFlags = d3d11::kBindShaderResource;
  // Row pitch is w * 4, matching the packed buffer above.
  auto tex = device->CreateTexture2D(desc, px.data(), w * 4);
  EXPECT_TRUE(tex.ok());
  return {device, device->GetImmediateContext(), tex.value(), w, h, d3d11::Format::kB8G8R8A8Unorm};
}

// A device whose staging textures or mappings fail.
class FaultyDevice final : public d3d11::Device, public d3d11::DeviceContext {
 public:
  enum class Fault { kCreate, kMap };
  explicit FaultyDevice(Fault fault) : fault_(fault), real_(d3d11::create_device().value()) {}
  Result<d3d11::Texture2DPtr> CreateTexture2D(const d3d11::Texture2DDesc& desc, const uint8_t* init,
                                              uint32_t pitch) override {
    // Only staging textures fail under kCreate; every other creation is forwarded, so make_frame
    // can still build source textures on this device.
    if (fault_ == Fault::kCreate && desc.Usage == d3d11::Usage::kStaging) return d3d11::out_of_memory_error();
    return real_->CreateTexture2D(desc, init, pitch);
  }
  d3d11::DeviceContextPtr GetImmediateContext() override {
    // An aliasing pointer with no owner that points at this object, so context calls come back
    // through the overrides below; it must not outlive the FaultyDevice.
    return std::shared_ptr<d3d11::DeviceContext>(std::shared_ptr<void>(), this);
  }
  std::recursive_mutex& multithread_lock() override { return real_->multithread_lock(); }
  void CopyResource(d3d11::Texture2D& dst, const d3d11::Texture2D& src) override {
    real_->GetImmediateContext()->CopyResource(dst, src);
  }
  Result<d3d11::MappedSubresource> Map(d3d11::Texture2D& t, uint32_t s, d3d11::MapType type, uint32_t f) override {
    // Under kMap every Map fails, whatever the texture.
    if (fault_ == Fault::kMap) return d3d11::invalid_arg_error();
    return real_->GetImmediateContext()->Map(t, s, type, f);
  }
  void Unmap(d3d11::Texture2D& t, uint32_t s) override { real_->GetImmediateContext()->Unmap(t, s); }

 private:
  Fault fault_;
  d3d11::DevicePtr real_;
};

class RecordingControl final : public capture::CaptureControl {
 public:
  void request_stop() override { stop_requested = true; }
  bool stop_requested = false;
};

}  // namespace qrvl::video::testing
