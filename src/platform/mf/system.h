#pragma once
// This platform's own Media Foundation: per-thread COM apartments, a start-up count, and a registry
// of transforms that MFTEnumEx searches.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mf/mf.h"

namespace qrvl::mf {

struct TransformRegistration {
  Guid category;
  uint32_t flags = 0;  // kEnumFlagSyncMft / kEnumFlagAsyncMft / kEnumFlagHardware
  std::vector<RegisterTypeInfo> input_types;
  std::vector<RegisterTypeInfo> output_types;
  std::u16string friendly_name;  // empty: the activation object carries no name
  uint32_t merit = 0;            // higher ranks first with kEnumFlagSortAndFilter
  std::function<Result<TransformPtr>()> create;
};

class SystemPlatform final : public Platform {
 public:
  void register_transform(TransformRegistration registration);
  void clear_registrations();

  HResult co_initialize_ex(uint32_t coinit) override;
  HResult mf_startup(uint32_t version, uint32_t flags) override;
  Result<std::optional<std::vector<ActivatePtr>>> mft_enum_ex(const Guid& category, uint32_t flags,
                                                              const RegisterTypeInfo* input_type,
                                                              const RegisterTypeInfo* output_type) override;
  Result<MediaTypePtr> create_media_type() override;
  Result<SamplePtr> create_sample() override;
  Result<MediaBufferPtr> create_memory_buffer(uint32_t max_length) override;
  Result<MediaBufferPtr> create_dxgi_surface_buffer(const Guid& riid, d3d11::Texture2DPtr texture,
                                                    uint32_t subresource, bool bottom_up) override;
  Result<DeviceManagerCreation> create_dxgi_device_manager() override;

  bool started() const { return startups_.load() > 0; }

 private:
  std::mutex mutex_;
  std::vector<TransformRegistration> registrations_;
  std::atomic<int> startups_{0};
  std::atomic<uint32_t> next_token_{1};
};

// The process's platform, with the transforms this build registers by default.
SystemPlatform& system_platform();

}  // namespace qrvl::mf
