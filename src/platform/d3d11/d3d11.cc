#include "platform/d3d11/d3d11.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace qrvl::d3d11 {

Error invalid_arg_error() { return Error::from_code(kEInvalidArg, "The parameter is incorrect."); }
Error out_of_memory_error() {
  return Error::from_code(kEOutOfMemory, "Not enough memory resources are available to complete this operation.");
}
Error invalid_call_error() {
  return Error::from_code(kDxgiErrorInvalidCall,
                          "The application made a call that is invalid. Either the parameters of the call or "
                          "the state of some object was incorrect.");
}

uint32_t row_bytes(Format format, uint32_t width) {
  switch (format) {
    case Format::kB8G8R8A8Unorm: return width * 4;
    case Format::kNV12: return width;
    default: return 0;
  }
}

uint32_t total_rows(Format format, uint32_t height) {
  return format == Format::kNV12 ? height + height / 2 : height;
}

namespace {

// Storage of freed textures, kept for the next texture of the same size. The CPU read-back makes a
// staging texture per frame; fresh storage meant zeroing and faulting in a whole picture each time.
class Storage {
 public:
  static Storage& instance() {
    static Storage* pool = new Storage;  // never destroyed: textures may outlive static destructors
    return *pool;
  }

  std::unique_ptr<uint8_t[]> take(size_t size) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->first != size) continue;
        auto data = std::move(it->second);
        free_.erase(it);
        return data;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[size]());
  }

  void give(size_t size, std::unique_ptr<uint8_t[]> data) {
    std::lock_guard lock(mutex_);
    if (free_.size() >= kKept) free_.erase(free_.begin());  // the oldest goes
    free_.emplace_back(size, std::move(data));
  }

 private:
  static constexpr size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::pair<size_t, std::unique_ptr<uint8_t[]>>> free_;
};

}  // namespace

Texture2D::Texture2D(const Texture2DDesc& desc, uint32_t row_pitch)
    : desc_(desc),
      row_pitch_(row_pitch),
      size_(static_cast<size_t>(row_pitch) * total_rows(desc.Format, desc.Height)),
      data_(Storage::instance().take(size_ ? size_ : 1)) {}

Texture2D::~Texture2D() {
  if (data_) Storage::instance().give(size_ ? size_ : 1, std::move(data_));
}

namespace {

class CpuContext;

class CpuDevice final : public Device, public std::enable_shared_from_this<CpuDevice> {
 public:
  explicit CpuDevice(const DeviceOptions& options) : options_(options) {}
  void init(DeviceContextPtr context) { context_ = std::move(context); }

  Result<Texture2DPtr> CreateTexture2D(const Texture2DDesc& desc, const uint8_t* initial,
                                       uint32_t initial_pitch) override {
    if (desc.Width == 0 || desc.Height == 0 || desc.Width > 16384 || desc.Height > 16384 ||
        desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleCount != 1 || desc.SampleQuality != 0)
      return invalid_arg_error();
    if (desc.Format != Format::kB8G8R8A8Unorm && desc.Format != Format::kNV12) return invalid_arg_error();
    // NV12 subsamples chroma by two in both directions.
    if (desc.Format == Format::kNV12 && (desc.Width % 2 || desc.Height % 2)) return invalid_arg_error();
    const bool staging = desc.Usage == Usage::kStaging;
    if (staging && (desc.BindFlags != 0 || desc.CPUAccessFlags == 0)) return invalid_arg_error();
    if (!staging && desc.Usage != Usage::kDynamic && desc.CPUAccessFlags != 0) return invalid_arg_error();
    if (desc.CPUAccessFlags & ~(kCpuAccessRead | kCpuAccessWrite)) return invalid_arg_error();

    const uint32_t bytes = row_bytes(desc.Format, desc.Width);
    const uint32_t align = options_.pitch_alignment ? options_.pitch_alignment : 1;
    const uint32_t pitch = (bytes + align - 1) / align * align;
    Texture2DPtr texture;
    try {
      texture = std::make_shared<Texture2D>(desc, pitch);
    } catch (const std::bad_alloc&) {
      return out_of_memory_error();
    }
    if (initial) {
      const uint32_t src_pitch = initial_pitch ? initial_pitch : bytes;
      if (src_pitch < bytes) return invalid_arg_error();
      const uint32_t rows = total_rows(desc.Format, desc.Height);
      for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(texture->data() + static_cast<size_t>(y) * pitch, initial + static_cast<size_t>(y) * src_pitch,
                    bytes);
    }
    return texture;
  }

  DeviceContextPtr GetImmediateContext() override { return context_; }
  std::recursive_mutex& multithread_lock() override { return *lock_; }
  std::shared_ptr<std::recursive_mutex> shared_lock() { return lock_; }

 private:
  DeviceOptions options_;
  std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
  DeviceContextPtr context_;
};

// The context shares the device's lock but holds no reference to the device, as the immediate
// context of a real device does not keep it alive through the caller's reference.
class CpuContext final : public DeviceContext {
 public:
  explicit CpuContext(std::shared_ptr<std::recursive_mutex> lock) : lock_(std::move(lock)) {}

  void CopyResource(Texture2D& dst, const Texture2D& src) override {
    std::lock_guard guard(*lock_);
    const auto& a = dst.desc();
    const auto& b = src.desc();
    if (&dst == &src || a.Width != b.Width || a.Height != b.Height || a.Format != b.Format) return;
    const uint32_t bytes = row_bytes(a.Format, a.Width);
    const uint32_t rows = total_rows(a.Format, a.Height);
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(dst.data() + static_cast<size_t>(y) * dst.row_pitch(),
                  src.data() + static_cast<size_t>(y) * src.row_pitch(), bytes);
  }

  Result<MappedSubresource> Map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t) override {
    std::lock_guard guard(*lock_);
    const auto& d = texture.desc();
    if (subresource != 0 || texture.mapped()) return invalid_arg_error();
    uint32_t need = 0;
    switch (type) {
      case MapType::kRead: need = kCpuAccessRead; break;
      case MapType::kWrite: need = kCpuAccessWrite; break;
      case MapType::kReadWrite: need = kCpuAccessRead | kCpuAccessWrite; break;
      case MapType::kWriteDiscard:
        if (d.Usage != Usage::kDynamic) return invalid_arg_error();
        need = kCpuAccessWrite;
        break;
      default: return invalid_arg_error();
    }
    if ((d.CPUAccessFlags & need) != need) return invalid_arg_error();
    texture.set_mapped(true);
    return MappedSubresource{texture.data(), texture.row_pitch(), static_cast<uint32_t>(texture.size())};
  }

  void Unmap(Texture2D& texture, uint32_t subresource) override {
    std::lock_guard guard(*lock_);
    if (subresource == 0) texture.set_mapped(false);
  }

 private:
  std::shared_ptr<std::recursive_mutex> lock_;
};

}  // namespace

Result<DevicePtr> create_device(const DeviceOptions& options) {
  if (options.pitch_alignment & (options.pitch_alignment - 1)) return invalid_arg_error();
  auto device = std::make_shared<CpuDevice>(options);
  device->init(std::make_shared<CpuContext>(device->shared_lock()));
  return DevicePtr(device);
}

}  // namespace qrvl::d3d11
