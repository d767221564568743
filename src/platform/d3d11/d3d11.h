#pragma once
// The Direct3D 11 subset the program uses, backed by CPU memory: devices with one immediate
// context, 2D textures (BGRA, NV12), staging copies and mapping. Objects are counted references
// (std::shared_ptr). Device and DeviceContext are interfaces so tests can inject faults.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "platform/d3d11/fwd.h"

namespace qrvl::d3d11 {

// DXGI_FORMAT values.
enum class Format : uint32_t { kUnknown = 0, kB8G8R8A8Unorm = 87, kNV12 = 103 };

// D3D11_USAGE values.
enum class Usage : uint32_t { kDefault = 0, kImmutable = 1, kDynamic = 2, kStaging = 3 };

inline constexpr uint32_t kBindShaderResource = 0x8;
inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kBindVideoEncoder = 0x400;
inline constexpr uint32_t kCpuAccessWrite = 0x10000;
inline constexpr uint32_t kCpuAccessRead = 0x20000;

// D3D11_MAP values.
enum class MapType : uint32_t { kRead = 1, kWrite = 2, kReadWrite = 3, kWriteDiscard = 4 };

// HRESULTs this layer reports.
inline constexpr uint32_t kEInvalidArg = 0x80070057;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr uint32_t kEPointer = 0x80004003;
inline constexpr uint32_t kDxgiErrorInvalidCall = 0x887A0001;

Error invalid_arg_error();
Error out_of_memory_error();
Error invalid_call_error();

struct Texture2DDesc {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t MipLevels = 1;
  uint32_t ArraySize = 1;
  d3d11::Format Format = d3d11::Format::kUnknown;
  uint32_t SampleCount = 1;
  uint32_t SampleQuality = 0;
  d3d11::Usage Usage = d3d11::Usage::kDefault;
  uint32_t BindFlags = 0;
  uint32_t CPUAccessFlags = 0;
  uint32_t MiscFlags = 0;
};

// A mapping of subresource 0: valid until Unmap. For NV12 the chroma plane starts at
// pData + RowPitch × Height with the same pitch.
struct MappedSubresource {
  uint8_t* pData = nullptr;
  uint32_t RowPitch = 0;
  uint32_t DepthPitch = 0;  // bytes of the whole subresource
};

// Pixels in memory. Rows are RowPitch bytes apart; RowPitch may exceed the row's bytes.
class Texture2D {
 public:
  // Without initial data the contents are undefined, as on a real device: the storage of a texture
  // freed a moment ago may be used again.
  Texture2D(const Texture2DDesc& desc, uint32_t row_pitch);
  ~Texture2D();
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;
  const Texture2DDesc& desc() const { return desc_; }
  uint32_t row_pitch() const { return row_pitch_; }
  size_t size() const { return size_; }
  // The texture's bytes. Guarded by its device's lock when shared between threads.
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  bool mapped() const { return mapped_; }
  void set_mapped(bool m) { mapped_ = m; }

 private:
  Texture2DDesc desc_;
  uint32_t row_pitch_;
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
  bool mapped_ = false;
};

// Bytes of one row of `format` at `width`, and the rows of subresource 0 (NV12: luma + chroma).
uint32_t row_bytes(Format format, uint32_t width);
uint32_t total_rows(Format format, uint32_t height);

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  // Copies all of `src` into `dst`; both must have the same size and format (otherwise nothing
  // happens, as the real call does).
  virtual void CopyResource(Texture2D& dst, const Texture2D& src) = 0;
  // Maps subresource 0 of a texture created with CPU access matching `type`.
  virtual Result<MappedSubresource> Map(Texture2D& texture, uint32_t subresource, MapType type,
                                        uint32_t flags) = 0;
  virtual void Unmap(Texture2D& texture, uint32_t subresource) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // `initial` (optional) holds rows `initial_pitch` bytes apart.
  virtual Result<Texture2DPtr> CreateTexture2D(const Texture2DDesc& desc, const uint8_t* initial = nullptr,
                                               uint32_t initial_pitch = 0) = 0;
  virtual DeviceContextPtr GetImmediateContext() = 0;
  // The device's one lock: every context call takes it, and a caller that makes several calls
  // in a row (or reads a mapping) holds it so two threads never use the context at once.
  virtual std::recursive_mutex& multithread_lock() = 0;
};

struct DeviceOptions {
  // Row pitches are rounded up to this many bytes (a power of two, at least 1).
  uint32_t pitch_alignment = 64;
};

// D3D11CreateDevice on the CPU backend, with its immediate context.
Result<DevicePtr> create_device(const DeviceOptions& options = {});

}  // namespace qrvl::d3d11
