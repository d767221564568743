/*
 * Implements the device and context interfaces in system memory. CpuDevice checks texture
 * descriptions and allocates textures whose row pitch is rounded up to the configured alignment.
 * CpuContext copies and maps textures under a recursive mutex it shares with the device.
 * create_device builds the pair. Failures come back as Error values with the codes kEInvalidArg or
 * kEOutOfMemory, never as exceptions.
 */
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

// Bytes of one row: 4 per pixel for BGRA, 1 for NV12's luma plane, 0 for any other format.
uint32_t row_bytes(Format format, uint32_t width) {
  switch (format) {
    case Format::kB8G8R8A8Unorm: return width * 4;
    case Format::kNV12: return width;
    default: return 0;
  }
}

uint32_t total_rows(Format format, uint32_t height) {
  // NV12 stores its interleaved chroma below the luma, so 1080 rows become 1620.
  return format == Format::kNV12 ? height + height / 2 : height;
}

namespace {

class CpuContext;

class CpuDevice final : public Device, public std::enable_shared_from_this<CpuDevice> {
 public:
  explicit CpuDevice(const DeviceOptions& options) : options_(options) {}
  void init(DeviceContextPtr context) { context_ = std::move(context); }

  Result<Texture2DPtr> CreateTexture2D(const Texture2DDesc& desc, const uint8_t* initial,
                                       uint32_t initial_pitch) override {
    // Only single-mip, single-array, unsampled textures of 1 to 16384 pixels a side are accepted.
    if (desc.Width == 0 || desc.Height == 0 || desc.Width > 16384 || desc.Height > 16384 ||
        desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleCount != 1 || desc.SampleQuality != 0)
      return invalid_arg_error();
    if (desc.Format != Format::kB8G8R8A8Unorm && desc.Format != Format::kNV12) return invalid_arg_error();
    // NV12 subsamples chroma by two in both directions.
    if (desc.Format == Format::kNV12 && (desc.Width % 2 || desc.Height % 2)) return invalid_arg_error();
    const bool staging = desc.Usage == Usage::kStaging;
    // A staging texture needs CPU access and no bind flags.
    if (staging && (desc.BindFlags != 0 || desc.CPUAccessFlags == 0)) return invalid_arg_error();
    // CPU access is allowed only on staging or dynamic textures.
    if (!staging && desc.Usage != Usage::kDynamic && desc.CPUAccessFlags != 0) return invalid_arg_error();
    if (desc.CPUAccessFlags & ~(kCpuAccessRead | kCpuAccessWrite)) return invalid_arg_error();

    const uint32_t bytes = row_bytes(desc.Format, desc.Width);
    const uint32_t align = options_.pitch_alignment ? options_.pitch_alignment : 1;
    // Example: width 100 BGRA is 400 bytes; with alignment 256 the pitch becomes 512.
    const uint32_t pitch = (bytes + align - 1) / align * align;
    Texture2DPtr texture;
    try {
      texture = std::make_shared<Texture2D>(desc, pitch);
      // A staging texture takes its storage when first copied into or mapped: a copy usually
      // shares the source's instead.
      if (!staging) (void)texture->data();
    } catch (const std::bad_alloc&) {
      return out_of_memory_error();
    }
    if (initial) {
      // An initial_pitch of 0 means rows are packed tightly; a smaller nonzero pitch would make
      // rows overlap and is refused.
      const uint32_t src_pitch = initial_pitch ? initial_pitch : bytes;
      if (src_pitch < bytes) return invalid_arg_error();
      const uint32_t rows = total_rows(desc.Format, desc.Height);
      try {
        uint8_t* dst = texture->writable(true);
        // All rows are copied at the source pitch, so NV12 initial data must include its chroma
        // rows.
        for (uint32_t y = 0; y < rows; ++y)
          std::memcpy(dst + static_cast<size_t>(y) * pitch, initial + static_cast<size_t>(y) * src_pitch, bytes);
      } catch (const std::bad_alloc&) {
        return out_of_memory_error();
      }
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
    // Self-copies and copies between textures of different size or format do nothing, since the
    // call has no way to report an error.
    if (&dst == &src || a.Width != b.Width || a.Height != b.Height || a.Format != b.Format) return;
    // A mapped resource cannot take part in a copy; the real call would fail in the debug layer.
    if (dst.mapped() || src.mapped()) return;
    dst.take_contents_of(src);
  }

  Result<MappedSubresource> Map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t) override {
    std::lock_guard guard(*lock_);
    const auto& d = texture.desc();
    // Only subresource 0 exists, and a texture already mapped cannot be mapped again.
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
    // Example: a read map of a texture created with only kCpuAccessWrite is refused.
    if ((d.CPUAccessFlags & need) != need) return invalid_arg_error();
    uint8_t* bytes = nullptr;
    try {
      bytes = texture.begin_map((need & kCpuAccessWrite) != 0);
    } catch (const std::bad_alloc&) {
      return out_of_memory_error();
    }
    return MappedSubresource{bytes, texture.row_pitch(), static_cast<uint32_t>(texture.size())};
  }

  void Unmap(Texture2D& texture, uint32_t subresource) override {
    std::lock_guard guard(*lock_);
    // Unmapping any other subresource is ignored.
    if (subresource == 0) texture.end_map();
  }

 private:
  std::shared_ptr<std::recursive_mutex> lock_;
};

}  // namespace

Result<DevicePtr> create_device(const DeviceOptions& options) {
  // x & (x − 1) is zero only for 0 and powers of two; 48 gives 32 and is refused.
  if (options.pitch_alignment & (options.pitch_alignment - 1)) return invalid_arg_error();
  auto device = std::make_shared<CpuDevice>(options);
  // Device and context calls serialize on one mutex because the context gets the device's lock.
  device->init(std::make_shared<CpuContext>(device->shared_lock()));
  return DevicePtr(device);
}

}  // namespace qrvl::d3d11
