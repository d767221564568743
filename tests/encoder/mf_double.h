/*
 * Test doubles for the Media Foundation layer. NamedActivate makes a transform from a supplied
 * factory. SourceDouble stands in for the room's encoded-video sink: it records pushed units and
 * hands out scripted key-frame and bitrate requests. PlatformDouble scripts and logs the COM
 * start-up, Media Foundation start-up and encoder-search calls, and forwards every object-creation
 * call to a real SystemPlatform. Tests set the public fields first, run the code under test, then
 * read the logs back.
 */
#pragma once
// A Media Foundation platform double whose global calls are scripted and recorded.

#include <string>
#include <utility>
#include <vector>

#include "platform/mf/mf.h"
#include "platform/mf/system.h"
#include "room/room.h"

namespace qrvl::encoder::testing {

class NamedActivate : public mf::Activate {
 public:
  // create may be empty; activation then fails with kFail.
  explicit NamedActivate(std::function<Result<mf::TransformPtr>()> create = nullptr) : create_(std::move(create)) {}
  Result<mf::TransformPtr> activate_object(const mf::Guid& iid) override {
    // Only the transform interface id can be activated; any other id gives kNoInterface before
    // create is consulted.
    if (!(iid == mf::kIidTransform)) return mf::windows_error(mf::kNoInterface);
    if (!create_) return mf::windows_error(mf::kFail);
    // Each activation calls create again, so a factory can hand out a fresh transform every time.
    return create_();
  }

 private:
  std::function<Result<mf::TransformPtr>()> create_;
};

// The room's pre-encoded source: records pushes, gives scripted requests.
class SourceDouble : public room::EncodedVideoSource {
 public:
  // One pushed unit. Its bytes are copied into an owned vector, so the record does not depend on
  // the unit's storage after push_frame returns.
  struct Pushed {
    std::vector<uint8_t> data;
    uint32_t width, height;
    uint64_t timestamp_us;
    room::FrameKind kind;
    room::VideoCodec codec;
  };
  std::vector<Pushed> pushed;
  std::vector<bool> key_requests;            // given one per call, then false
  std::vector<std::optional<uint32_t>> bitrates;  // given one per call, then nothing

  void push_frame(const room::EncodedUnit& u) override {
    pushed.push_back({std::vector<uint8_t>(u.data.begin(), u.data.end()), u.width, u.height, u.timestamp_us, u.kind,
                      u.codec});
  }
  // Pops answers from the front; once the script is used up, every call answers false.
  bool take_key_frame_request() override {
    if (key_requests.empty()) return false;
    bool v = key_requests.front();
    key_requests.erase(key_requests.begin());
    return v;
  }
  // An entry may itself be nullopt, which scripts a call that brings no new target.
  std::optional<uint32_t> take_target_bitrate() override {
    if (bitrates.empty()) return std::nullopt;
    auto v = bitrates.front();
    bitrates.erase(bitrates.begin());
    return v;
  }
};

// Everything but the scripted calls goes to a real SystemPlatform.
class PlatformDouble : public mf::Platform {
 public:
  // Results of the scripted start-up calls; both default to kOk.
  mf::HResult co_init_result = mf::kOk;
  mf::HResult startup_result = mf::kOk;
  // When set, every well-formed search fails with this code before enum_factory or enum_result is
  // looked at.
  std::optional<mf::HResult> enum_failure;
  // Defaults to an empty list, which differs from no list at all.
  std::optional<std::vector<mf::ActivatePtr>> enum_result = std::vector<mf::ActivatePtr>{};
  // When set, each search asks it for the list (the run loop searches once per instance).
  std::function<std::optional<std::vector<mf::ActivatePtr>>()> enum_factory;
  // Call log in order, with integer arguments written in decimal.
  std::vector<std::string> calls;
  // Flags of the most recent search.
  uint32_t enum_flags = 0;

  mf::HResult co_initialize_ex(uint32_t coinit) override {
    calls.push_back("CoInitializeEx(" + std::to_string(coinit) + ")");
    return co_init_result;
  }
  mf::HResult mf_startup(uint32_t version, uint32_t flags) override {
    calls.push_back("MFStartup(" + std::to_string(version) + "," + std::to_string(flags) + ")");
    return startup_result;
  }
  Result<std::optional<std::vector<mf::ActivatePtr>>> mft_enum_ex(const mf::Guid& category, uint32_t flags,
                                                                  const mf::RegisterTypeInfo* in,
                                                                  const mf::RegisterTypeInfo* out) override {
    calls.push_back("MFTEnumEx");
    enum_flags = flags;
    // A search counts as well-formed only if it asks for the video-encoder category, gives both
    // type infos, uses video major types on both sides, NV12 as input and H.264 as output.
    bool wanted = category == mf::kCategoryVideoEncoder && in && out && in->subtype == mf::kVideoFormatNv12 &&
                  out->subtype == mf::kVideoFormatH264 && in->major_type == mf::kMediaTypeVideo &&
                  out->major_type == mf::kMediaTypeVideo;
    // A malformed query fails with kInvalidArg even when enum_failure is set.
    if (!wanted) return mf::windows_error(mf::kInvalidArg);
    if (enum_failure) return mf::windows_error(*enum_failure);
    if (enum_factory) return enum_factory();
    // Hands over its references, as the real call does.
    return std::exchange(enum_result, std::nullopt);
  }
  // The remaining calls go to real.create_* untouched, so media types, samples and buffers behave
  // as in production.
  Result<mf::MediaTypePtr> create_media_type() override { return real.create_media_type(); }
  Result<mf::SamplePtr> create_sample() override { return real.create_sample(); }
  Result<mf::MediaBufferPtr> create_memory_buffer(uint32_t n) override { return real.create_memory_buffer(n); }
  Result<mf::MediaBufferPtr> create_dxgi_surface_buffer(const mf::Guid& riid, d3d11::Texture2DPtr t, uint32_t sub,
                                                        bool bottom_up) override {
    return real.create_dxgi_surface_buffer(riid, std::move(t), sub, bottom_up);
  }
  Result<mf::DeviceManagerCreation> create_dxgi_device_manager() override {
    return real.create_dxgi_device_manager();
  }

  mf::SystemPlatform real;
};

}  // namespace qrvl::encoder::testing
