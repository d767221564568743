/*
 * Implements the built-in platform: COM apartment state is kept per thread, MFStartup only counts
 * calls, and MFTEnumEx filters a mutex-guarded list of registrations by category, kind and stream
 * types, optionally ordered by merit. Each match becomes a new activation object that runs the
 * registration's create function when activated. The process-wide instance is built on first use
 * with the default transforms, and platform() returns an installed test platform in its place.
 */
#include "platform/mf/system.h"

#include <algorithm>
#include <atomic>

#include "platform/mf/registration.h"

namespace qrvl::mf {
namespace {

enum class Apartment { kNone, kMultithreaded, kSingleThreaded };
// Being thread_local, each thread enters its own apartment; nothing resets it, so a thread keeps
// its first choice.
thread_local Apartment t_apartment = Apartment::kNone;

class RegisteredActivate final : public Activate {
 public:
  // Holds its own copy of the create function, so it does not refer back into the registry after
  // enumeration.
  explicit RegisteredActivate(std::function<Result<TransformPtr>()> create) : create_(std::move(create)) {}
  Result<TransformPtr> activate_object(const Guid& iid) override {
    // Only the transform interface is offered, and each successful activation calls create again,
    // giving a new transform.
    if (!(iid == kIidTransform)) return windows_error(kNoInterface);
    return create_();
  }

 private:
  std::function<Result<TransformPtr>()> create_;
};

bool offers(const std::vector<RegisterTypeInfo>& types, const RegisterTypeInfo* wanted) {
  // A null wanted type matches every registration.
  if (!wanted) return true;
  return std::any_of(types.begin(), types.end(), [&](const RegisterTypeInfo& t) {
    return t.major_type == wanted->major_type && t.subtype == wanted->subtype;
  });
}

std::atomic<Platform*> g_testing_platform{nullptr};  // tests swap it while detached threads read it

}  // namespace

void SystemPlatform::register_transform(TransformRegistration registration) {
  std::lock_guard lock(mutex_);
  registrations_.push_back(std::move(registration));
}

void SystemPlatform::clear_registrations() {
  std::lock_guard lock(mutex_);
  registrations_.clear();
}

HResult SystemPlatform::co_initialize_ex(uint32_t coinit) {
  // Only the apartment-threaded bit decides; any other value, 0 included, means multithreaded.
  Apartment wanted = (coinit & kCoinitApartmentThreaded) ? Apartment::kSingleThreaded : Apartment::kMultithreaded;
  if (t_apartment == Apartment::kNone) {
    t_apartment = wanted;
    return kOk;
  }
  // Asking again for the same kind gives S_FALSE; asking for the other kind leaves the first in
  // place.
  return t_apartment == wanted ? kFalse : kRpcChangedMode;
}

HResult SystemPlatform::mf_startup(uint32_t version, uint32_t) {
  // The flags are not read; each successful call adds one to the count that started() checks.
  if (version != kMfVersion) return kMfBadStartupVersion;
  startups_.fetch_add(1);
  return kOk;
}

Result<std::optional<std::vector<ActivatePtr>>> SystemPlatform::mft_enum_ex(const Guid& category, uint32_t flags,
                                                                            const RegisterTypeInfo* input_type,
                                                                            const RegisterTypeInfo* output_type) {
  // Without a kind flag, MFTEnumEx lists synchronous transforms only.
  uint32_t kinds = flags & (kEnumFlagSyncMft | kEnumFlagAsyncMft | kEnumFlagHardware);
  if (kinds == 0) kinds = kEnumFlagSyncMft;
  // Pointers into registrations_ stay valid because the lock is held until the activation objects
  // are built.
  std::vector<const TransformRegistration*> found;
  std::lock_guard lock(mutex_);
  for (const auto& r : registrations_) {
    if (!(r.category == category)) continue;
    // A hardware transform is listed only when hardware ones are asked for.
    if ((r.flags & kEnumFlagHardware) && !(kinds & kEnumFlagHardware)) continue;
    // Otherwise the registration must share a kind with the query: one flagged Async and Hardware
    // is found by a Hardware query but not by an Async-only one.
    if (!(r.flags & kinds)) continue;
    if (!offers(r.input_types, input_type) || !offers(r.output_types, output_type)) continue;
    found.push_back(&r);
  }
  if (flags & kEnumFlagSortAndFilter) {
    // stable_sort keeps registration order among equal merits; without the flag the order is
    // registration order.
    std::stable_sort(found.begin(), found.end(),
                     [](const TransformRegistration* a, const TransformRegistration* b) { return a->merit > b->merit; });
  }
  std::vector<ActivatePtr> out;
  for (const auto* r : found) {
    auto activate = std::make_shared<RegisteredActivate>(r->create);
    // The name is set only when given, so an unnamed transform's activation object has no
    // friendly-name attribute at all.
    if (!r->friendly_name.empty()) ignore_result(activate->set_string(kFriendlyName, r->friendly_name));
    out.push_back(std::move(activate));
  }
  // Always an array, possibly empty; this platform never gives the case without one.
  return std::optional<std::vector<ActivatePtr>>(std::move(out));
}

Result<MediaTypePtr> SystemPlatform::create_media_type() { return std::make_shared<MediaType>(); }

Result<SamplePtr> SystemPlatform::create_sample() { return std::make_shared<Sample>(); }

Result<MediaBufferPtr> SystemPlatform::create_memory_buffer(uint32_t max_length) {
  return MediaBufferPtr(std::make_shared<MemoryBuffer>(max_length));
}

Result<MediaBufferPtr> SystemPlatform::create_dxgi_surface_buffer(const Guid& riid, d3d11::Texture2DPtr texture,
                                                                  uint32_t subresource, bool bottom_up) {
  // The interface is checked first, so a wrong riid with a null texture gives E_NOINTERFACE.
  if (!(riid == kIidD3D11Texture2D)) return windows_error(kNoInterface);
  if (!texture) return windows_error(kPointer);
  return MediaBufferPtr(std::make_shared<DxgiSurfaceBuffer>(std::move(texture), subresource, bottom_up));
}

Result<DeviceManagerCreation> SystemPlatform::create_dxgi_device_manager() {
  // Tokens start at 1 and each manager gets a new one, so a manager's reset_device rejects another
  // manager's token.
  uint32_t token = next_token_.fetch_add(1);
  return DeviceManagerCreation{token, std::make_shared<DxgiDeviceManager>(token)};
}

SystemPlatform& system_platform() {
  // Built once on first use, even under concurrent first calls, and never deleted, so it stays
  // usable while other statics are destroyed.
  static SystemPlatform* p = [] {
    auto* created = new SystemPlatform();
    register_default_transforms(*created);
    return created;
  }();
  return *p;
}

Platform& platform() {
  // The override is read on every call, so installing or clearing it takes effect at once; null
  // means the system platform.
  Platform* testing = g_testing_platform.load();
  return testing ? *testing : system_platform();
}

void set_platform_for_testing(Platform* p) { g_testing_platform.store(p); }

}  // namespace qrvl::mf
