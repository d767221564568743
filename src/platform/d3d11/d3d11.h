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

struct Storage;  // the bytes behind textures

// A reader's hold on a texture's bytes as they were when it was taken: they stay as they are while
// it is held, since a write of the texture meanwhile goes to other storage (Texture2D::pin). It may
// be read and released on any thread.
class Pin {
 public:
  Pin() = default;
  Pin(Pin&& other) noexcept;
  Pin& operator=(Pin&& other) noexcept;
  ~Pin();
  explicit operator bool() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  uint32_t row_pitch() const { return row_pitch_; }

 private:
  friend class Texture2D;
  std::shared_ptr<Storage> storage_;
  const uint8_t* data_ = nullptr;
  uint32_t row_pitch_ = 0;
};

// Pixels in memory. Rows are row_pitch() bytes apart; the pitch may exceed the row's bytes.
//
// Textures share their bytes where a real device would copy them: CopyResource between textures of
// one format and size makes the destination use the source's storage. A write (the blt's output, a
// mapping with write access, writable()) first moves the writer to storage of its own when another
// texture, a pin or a mapping still relies on the bytes. So each texture keeps its own picture, and a
// picture is copied only when two holders need two different ones.
class Texture2D {
 public:
  // Without initial data the contents are undefined, as on a real device: the storage of a texture
  // freed a moment ago may be used again. Storage is taken on first use.
  Texture2D(const Texture2DDesc& desc, uint32_t row_pitch);
  ~Texture2D();
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;
  const Texture2DDesc& desc() const { return desc_; }
  // Of the current storage (a texture sharing another's storage takes its pitch too).
  uint32_t row_pitch() const;
  // Bytes of subresource 0 at that pitch.
  size_t size() const;
  // The bytes to read. Guarded by the device's lock while the texture is used on several threads.
  const uint8_t* data() const;
  // The bytes to write into. When anything else relies on the current bytes the texture first moves
  // to storage of its own, taking the bytes along unless `overwrite_all` (the caller then writes
  // every byte of subresource 0). Guarded as data().
  uint8_t* writable(bool overwrite_all = false);
  // Holds the bytes as they are now (see Pin). Taken under the device's lock.
  Pin pin() const;
  // The destination's side of CopyResource from a texture of the same format and size: `src`'s bytes
  // become this texture's, by sharing its storage. A texture lent for one frame (Loan) gives its
  // picture away to the first copy: from then on its own bytes are undefined (they may show what the
  // copy's holder writes) and handed_over() is true.
  void take_contents_of(const Texture2D& src);
  bool handed_over() const { return handed_over_; }
  bool mapped() const { return mapped_; }
  // Map and Unmap of the context: a mapping relies on the bytes as a pin does; one with write access
  // first has the storage to itself.
  uint8_t* begin_map(bool write);
  void end_map();

 private:
  friend class Loan;
  void ensure_storage() const;
  void attach(std::shared_ptr<Storage> storage, bool claim) const;

  Texture2DDesc desc_;
  uint32_t default_pitch_;
  mutable std::shared_ptr<Storage> storage_;
  mutable bool claims_ = false;  // this texture relies on its storage's bytes
  mutable bool handed_over_ = false;
  bool hand_over_on_copy_ = false;
  bool mapped_ = false;
};

// Memory of the caller's that textures use in place, such as the shared-memory image an X server
// fills, so that no copy is made into storage of the layer's own. While textures use it the caller
// must not write it; take_back() makes it the caller's again.
class Loan {
 public:
  // `bytes` holds `size` bytes, rows `row_pitch` bytes apart; it stays valid and unwritten by the
  // caller until take_back() has succeeded.
  Loan(DevicePtr device, uint8_t* bytes, uint32_t row_pitch, size_t size);
  ~Loan();
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;
  // A texture whose bytes are the memory (`desc` must fit in it; its pitch is the loan's). The first
  // copy out of it hands the picture over (Texture2D::take_contents_of).
  Result<Texture2DPtr> texture(const Texture2DDesc& desc);
  // Some texture still uses the memory.
  bool in_use() const;
  // Gives each texture still using the memory a copy of its picture in storage of the layer's own
  // (none for textures whose picture was handed over), so that the caller may write the memory again.
  // False, with nothing moved, while a pin or a mapping is out on it: the memory must then stay as it
  // is for as long as they last.
  [[nodiscard]] bool take_back();

 private:
  DevicePtr device_;
  uint8_t* bytes_;
  uint32_t row_pitch_;
  size_t size_;
  std::shared_ptr<Storage> lent_;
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
