#pragma once
// The Media Foundation layer: the calls the hardware encoder makes, as a narrow C++ interface.
// Objects are shared (the COM reference count is the shared_ptr's); a call that "succeeds without
// giving its object" returns a null pointer, so callers can treat it as Windows code must.
// Every call returns a status; failures carry the Windows status code (hresult.h).
//
// The backend of this platform (system.h) keeps its own registry of transforms; its H.264
// encoder is x264 behind an asynchronous transform (x264_transform.h).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/d3d11/fwd.h"
#include "platform/mf/guid.h"
#include "platform/mf/hresult.h"

namespace qrvl::mf {

// COM apartment kinds for co_initialize_ex.
inline constexpr uint32_t kCoinitMultithreaded = 0x0;
inline constexpr uint32_t kCoinitApartmentThreaded = 0x2;
// MFStartup.
inline constexpr uint32_t kMfVersion = 0x00020070;
inline constexpr uint32_t kMfStartupFull = 0;
// MFTEnumEx flags.
inline constexpr uint32_t kEnumFlagSyncMft = 0x1;
inline constexpr uint32_t kEnumFlagAsyncMft = 0x2;
inline constexpr uint32_t kEnumFlagHardware = 0x4;
inline constexpr uint32_t kEnumFlagSortAndFilter = 0x40;
// Event types and GetEvent flags.
inline constexpr uint32_t kEventTransformNeedInput = 601;
inline constexpr uint32_t kEventTransformHaveOutput = 602;
inline constexpr uint32_t kEventTransformDrainComplete = 603;
inline constexpr uint32_t kEventFlagNoWait = 0x1;
// Transform messages.
inline constexpr uint32_t kMessageCommandFlush = 0x0;
inline constexpr uint32_t kMessageCommandDrain = 0x1;
inline constexpr uint32_t kMessageSetD3DManager = 0x2;
inline constexpr uint32_t kMessageNotifyBeginStreaming = 0x10000000;
inline constexpr uint32_t kMessageNotifyEndStreaming = 0x10000001;
inline constexpr uint32_t kMessageNotifyEndOfStream = 0x10000002;
inline constexpr uint32_t kMessageNotifyStartOfStream = 0x10000003;
// Output stream flags.
inline constexpr uint32_t kOutputStreamWholeSamples = 0x1;
inline constexpr uint32_t kOutputStreamProvidesSamples = 0x100;
inline constexpr uint32_t kOutputStreamCanProvideSamples = 0x200;
// Attribute values used by the encoder.
inline constexpr uint32_t kInterlaceProgressive = 2;
inline constexpr uint32_t kNominalRange0_255 = 1;
inline constexpr uint32_t kNominalRange16_235 = 2;
inline constexpr uint32_t kPrimariesBt709 = 2;
inline constexpr uint32_t kTransferBt709 = 5;
inline constexpr uint32_t kMatrixBt709 = 1;
inline constexpr uint32_t kMatrixBt601 = 2;
inline constexpr uint32_t kProfileH264Baseline = 66;
inline constexpr uint32_t kProfileH264Main = 77;
inline constexpr uint32_t kProfileH264High = 100;
inline constexpr uint32_t kRateControlCbr = 0;
inline constexpr uint32_t kRateControlPeakConstrainedVbr = 1;
inline constexpr uint32_t kRateControlUnconstrainedVbr = 2;
inline constexpr uint32_t kRateControlQuality = 3;

// IMFAttributes: a store of typed values keyed by GUID. The store itself is usable as it is;
// doubles override single calls to inject failures. Thread-safe.
class Attributes {
 public:
  using Value = std::variant<uint32_t, uint64_t, Guid, std::vector<uint8_t>, std::u16string>;

  virtual ~Attributes() = default;

  virtual Status set_uint32(const Guid& key, uint32_t value);
  virtual Status set_uint64(const Guid& key, uint64_t value);
  virtual Status set_guid(const Guid& key, const Guid& value);
  virtual Status set_blob(const Guid& key, std::span<const uint8_t> value);
  virtual Status set_string(const Guid& key, std::u16string value);
  virtual Status delete_item(const Guid& key);

  // MF_E_ATTRIBUTENOTFOUND when missing, MF_E_INVALIDTYPE (E_INVALIDARG here) when of another type.
  virtual Result<uint32_t> get_uint32(const Guid& key) const;
  virtual Result<uint64_t> get_uint64(const Guid& key) const;
  virtual Result<Guid> get_guid(const Guid& key) const;
  virtual Result<uint32_t> get_blob_size(const Guid& key) const;
  // Copies the blob into `out`; MF_E_BUFFERTOOSMALL when it does not fit. Gives the bytes copied.
  virtual Result<uint32_t> get_blob(const Guid& key, std::span<uint8_t> out) const;
  // GetAllocatedString: the string, or nothing when the call succeeded without giving one.
  virtual Result<std::optional<std::u16string>> get_allocated_string(const Guid& key) const;

  // Copies every item of this store into `dest`.
  Status copy_all_items(Attributes& dest) const;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<Guid, Value> items_;
};

using MediaType = Attributes;
using MediaTypePtr = std::shared_ptr<MediaType>;

// Packs two 32-bit values the way MF_MT_FRAME_SIZE and MF_MT_FRAME_RATE hold them.
constexpr uint64_t pack_2x32(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }
constexpr uint32_t high_32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
constexpr uint32_t low_32(uint64_t v) { return static_cast<uint32_t>(v); }

struct LockedBuffer {
  uint8_t* data = nullptr;
  uint32_t max_length = 0;
  uint32_t current_length = 0;
};

// IMFMediaBuffer. The pointer of a lock stays valid until the matching unlock.
class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual Result<LockedBuffer> lock() = 0;
  virtual Status unlock() = 0;
  virtual Result<uint32_t> current_length() const = 0;
  virtual Status set_current_length(uint32_t length) = 0;
  virtual uint32_t max_length() const = 0;
};
using MediaBufferPtr = std::shared_ptr<MediaBuffer>;

// A buffer in system memory (MFCreateMemoryBuffer). Its bytes are undefined until written, as on
// Windows: zeroing a picture's worth for every frame would be a whole-frame write for nothing.
class MemoryBuffer : public MediaBuffer {
 public:
  explicit MemoryBuffer(uint32_t max_length)
      : bytes_(std::make_unique_for_overwrite<uint8_t[]>(max_length ? max_length : 1)), max_length_(max_length) {}
  Result<LockedBuffer> lock() override;
  Status unlock() override;
  Result<uint32_t> current_length() const override;
  Status set_current_length(uint32_t length) override;
  uint32_t max_length() const override { return max_length_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t max_length_;
  uint32_t current_ = 0;
  int locks_ = 0;
};

// A buffer that refers to a texture of the Direct3D 11 layer (MFCreateDXGISurfaceBuffer); its
// pixels stay in the texture. Locking it is not offered: transforms read the texture itself.
class DxgiSurfaceBuffer : public MediaBuffer {
 public:
  DxgiSurfaceBuffer(d3d11::Texture2DPtr texture, uint32_t subresource, bool bottom_up)
      : texture_(std::move(texture)), subresource_(subresource), bottom_up_(bottom_up) {}
  Result<LockedBuffer> lock() override;
  Status unlock() override;
  Result<uint32_t> current_length() const override { return current_; }
  Status set_current_length(uint32_t length) override;
  uint32_t max_length() const override { return current_; }

  const d3d11::Texture2DPtr& texture() const { return texture_; }
  uint32_t subresource() const { return subresource_; }
  bool bottom_up() const { return bottom_up_; }

 private:
  d3d11::Texture2DPtr texture_;
  uint32_t subresource_;
  bool bottom_up_;
  uint32_t current_ = 0;
};

// IMFSample: attributes (clean point …), time and duration in 100 ns units, a list of buffers.
class Sample : public Attributes {
 public:
  virtual Status add_buffer(MediaBufferPtr buffer);
  virtual size_t buffer_count() const;
  virtual MediaBufferPtr buffer(size_t index) const;
  // One buffer holding all the sample's bytes (the buffer itself when there is only one).
  virtual Result<MediaBufferPtr> convert_to_contiguous_buffer();
  virtual Status set_sample_time(int64_t time_100ns);
  virtual Result<int64_t> sample_time() const;
  virtual Status set_sample_duration(int64_t duration_100ns);
  virtual Result<int64_t> sample_duration() const;

 private:
  mutable std::mutex sample_mutex_;
  std::vector<MediaBufferPtr> buffers_;
  std::optional<int64_t> time_;
  std::optional<int64_t> duration_;
};
using SamplePtr = std::shared_ptr<Sample>;

// IMFMediaEvent.
class MediaEvent {
 public:
  virtual ~MediaEvent() = default;
  virtual Result<uint32_t> type() const = 0;
};
using MediaEventPtr = std::shared_ptr<MediaEvent>;

class BasicMediaEvent final : public MediaEvent {
 public:
  explicit BasicMediaEvent(uint32_t type) : type_(type) {}
  Result<uint32_t> type() const override { return type_; }

 private:
  uint32_t type_;
};

// IMFMediaEventGenerator.
class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  // With kEventFlagNoWait: MF_E_NO_EVENTS_AVAILABLE when the queue is empty; without it, waits.
  virtual Result<MediaEventPtr> get_event(uint32_t flags) = 0;
};

// The part of a VARIANT that codec properties use.
inline constexpr uint16_t kVtUi4 = 19;
inline constexpr uint16_t kVtBool = 11;
inline constexpr int16_t kVariantTrue = -1;
struct Variant {
  uint16_t vt = 0;
  uint32_t ulong_value = 0;   // VT_UI4
  int16_t bool_value = 0;     // VT_BOOL
};

// ICodecAPI (only what encoders are driven with).
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual Status set_value(const Guid& api, const Variant& value) = 0;
  virtual Result<Variant> get_value(const Guid& api) = 0;
};

// IMFDXGIDeviceManager: hands one Direct3D 11 device to the transforms it is given to.
class DxgiDeviceManager {
 public:
  explicit DxgiDeviceManager(uint32_t reset_token) : token_(reset_token) {}
  virtual ~DxgiDeviceManager() = default;
  // E_INVALIDARG for a null device or a foreign token.
  virtual Status reset_device(d3d11::DevicePtr device, uint32_t reset_token);
  // The device set by reset_device, or null.
  d3d11::DevicePtr device() const;

 private:
  mutable std::mutex mutex_;
  uint32_t token_;
  d3d11::DevicePtr device_;
};
using DxgiDeviceManagerPtr = std::shared_ptr<DxgiDeviceManager>;

struct StreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;  // bytes a buffer needs (0: any)
  uint32_t alignment = 0;
};

using EventCollection = std::vector<MediaEventPtr>;

// MFT_OUTPUT_DATA_BUFFER.
struct OutputDataBuffer {
  uint32_t stream_id = 0;
  SamplePtr sample;  // given by the caller, or set by a transform that provides samples
  uint32_t status = 0;
  std::shared_ptr<EventCollection> events;
};

// IMFTransform, with the QueryInterface steps the encoder needs.
class Transform {
 public:
  virtual ~Transform() = default;
  virtual Result<std::shared_ptr<Attributes>> get_attributes() = 0;
  // E_NOTIMPL when the streams are numbered from 0 and fixed.
  virtual Status get_stream_ids(std::span<uint32_t> input_ids, std::span<uint32_t> output_ids) = 0;
  virtual Result<StreamInfo> get_input_stream_info(uint32_t stream_id) = 0;
  virtual Result<StreamInfo> get_output_stream_info(uint32_t stream_id) = 0;
  virtual Status set_output_type(uint32_t stream_id, MediaTypePtr type, uint32_t flags) = 0;
  virtual Status set_input_type(uint32_t stream_id, MediaTypePtr type, uint32_t flags) = 0;
  virtual Result<MediaTypePtr> get_output_current_type(uint32_t stream_id) = 0;
  virtual Result<MediaTypePtr> get_input_current_type(uint32_t stream_id) = 0;
  // `manager` is the parameter of kMessageSetD3DManager (null clears it); other messages take none.
  virtual Status process_message(uint32_t message, DxgiDeviceManagerPtr manager) = 0;
  virtual Status process_input(uint32_t stream_id, SamplePtr sample, uint32_t flags) = 0;
  virtual Status process_output(uint32_t flags, std::span<OutputDataBuffer> buffers, uint32_t& status) = 0;

  // QueryInterface: E_NOINTERFACE when not offered.
  virtual Result<std::shared_ptr<EventGenerator>> query_event_generator() = 0;
  virtual Result<std::shared_ptr<CodecApi>> query_codec_api() = 0;
};
using TransformPtr = std::shared_ptr<Transform>;

// IMFActivate: the attributes of a registered transform (friendly name …) and its creation.
class Activate : public Attributes {
 public:
  // ActivateObject: E_NOINTERFACE for any interface but IMFTransform.
  virtual Result<TransformPtr> activate_object(const Guid& iid) = 0;
};
using ActivatePtr = std::shared_ptr<Activate>;

struct RegisterTypeInfo {
  Guid major_type;
  Guid subtype;
};

struct DeviceManagerCreation {
  uint32_t reset_token = 0;
  DxgiDeviceManagerPtr manager;  // null: the call succeeded without a manager
};

// The global calls of Media Foundation and COM.
class Platform {
 public:
  virtual ~Platform() = default;
  // CoInitializeEx on the calling thread: S_OK, S_FALSE (already in that apartment) or
  // RPC_E_CHANGED_MODE (in the other apartment).
  virtual HResult co_initialize_ex(uint32_t coinit) = 0;
  virtual HResult mf_startup(uint32_t version, uint32_t flags) = 0;
  // MFTEnumEx: the activation objects of matching transforms, best first; nothing when the call
  // gave no array. Entries may be null.
  virtual Result<std::optional<std::vector<ActivatePtr>>> mft_enum_ex(const Guid& category, uint32_t flags,
                                                                      const RegisterTypeInfo* input_type,
                                                                      const RegisterTypeInfo* output_type) = 0;
  virtual Result<MediaTypePtr> create_media_type() = 0;
  virtual Result<SamplePtr> create_sample() = 0;
  virtual Result<MediaBufferPtr> create_memory_buffer(uint32_t max_length) = 0;
  // `riid` must name ID3D11Texture2D.
  virtual Result<MediaBufferPtr> create_dxgi_surface_buffer(const Guid& riid, d3d11::Texture2DPtr texture,
                                                            uint32_t subresource, bool bottom_up) = 0;
  virtual Result<DeviceManagerCreation> create_dxgi_device_manager() = 0;
};

// The platform used by the program (system.h); tests may install their own (not owned).
Platform& platform();
void set_platform_for_testing(Platform* platform);

}  // namespace qrvl::mf
