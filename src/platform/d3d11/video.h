#pragma once
// The Direct3D 11 video processor on the CPU-backed layer: video device and context, the
// processor enumerator, the processor, input and output views, the per-stream state and the blt
// that crops, scales (libyuv box filter on BGRA) and converts BGRA to NV12 (our own matrices).
// The interface queries go through VideoInterfaces so tests can make any step fail.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/d3d11/d3d11.h"

namespace qrvl::d3d11 {

inline constexpr uint32_t kENoInterface = 0x80004002;
inline constexpr uint32_t kENotImpl = 0x80004001;
inline constexpr uint32_t kSOk = 0;

Error no_interface_error();
Error pointer_error();      // E_POINTER
Error not_implemented_error();
// A call that reported success but gave nothing back: the code of S_OK.
Error success_without_object_error();

struct Rational {
  uint32_t Numerator = 0;
  uint32_t Denominator = 0;
};

// D3D11_VIDEO_FRAME_FORMAT.
enum class VideoFrameFormat : uint32_t {
  kProgressive = 0,
  kInterlacedTopFieldFirst = 1,
  kInterlacedBottomFieldFirst = 2,
};

// D3D11_VIDEO_USAGE.
enum class VideoUsage : uint32_t { kPlaybackNormal = 0, kOptimalSpeed = 1, kOptimalQuality = 2 };

struct VideoProcessorContentDesc {
  VideoFrameFormat InputFrameFormat = VideoFrameFormat::kProgressive;
  Rational InputFrameRate;
  uint32_t InputWidth = 0;
  uint32_t InputHeight = 0;
  Rational OutputFrameRate;
  uint32_t OutputWidth = 0;
  uint32_t OutputHeight = 0;
  VideoUsage Usage = VideoUsage::kPlaybackNormal;
};

// D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE.
enum class NominalRange : uint32_t { kUndefined = 0, k16_235 = 1, k0_255 = 2 };

// D3D11_VIDEO_PROCESSOR_COLOR_SPACE, laid out as the real bit field (bits() gives it as a number).
struct VideoProcessorColorSpace {
  uint32_t Usage : 1 = 0;         // 0 playback, 1 processing
  uint32_t RGB_Range : 1 = 0;     // 0 full 0-255, 1 studio 16-235
  uint32_t YCbCr_Matrix : 1 = 0;  // 0 BT.601, 1 BT.709
  uint32_t YCbCr_xvYCC : 1 = 0;
  uint32_t Nominal_Range : 2 = 0;  // NominalRange
  uint32_t Reserved : 26 = 0;

  uint32_t bits() const {
    return Usage | RGB_Range << 1 | YCbCr_Matrix << 2 | YCbCr_xvYCC << 3 | Nominal_Range << 4 | Reserved << 6;
  }
};

// D3D11_VIDEO_PROCESSOR_OUTPUT_RATE.
enum class VideoOutputRate : uint32_t { kNormal = 0, kHalf = 1, kCustom = 2 };

// RECT: right and bottom are exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// D3D11_VPIV_DIMENSION / D3D11_VPOV_DIMENSION.
enum class VpivDimension : uint32_t { kUnknown = 0, kTexture2D = 1 };
enum class VpovDimension : uint32_t { kUnknown = 0, kTexture2D = 1, kTexture2DArray = 2 };

struct VideoProcessorInputViewDesc {
  uint32_t FourCC = 0;
  VpivDimension ViewDimension = VpivDimension::kUnknown;
  uint32_t MipSlice = 0;
  uint32_t ArraySlice = 0;
};

struct VideoProcessorOutputViewDesc {
  VpovDimension ViewDimension = VpovDimension::kUnknown;
  uint32_t MipSlice = 0;
};

class VideoProcessorEnumerator {
 public:
  virtual ~VideoProcessorEnumerator() = default;
  virtual const VideoProcessorContentDesc& GetVideoProcessorContentDesc() const = 0;
};

class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
};

class VideoProcessorInputView {
 public:
  virtual ~VideoProcessorInputView() = default;
  virtual const Texture2DPtr& resource() const = 0;
};

class VideoProcessorOutputView {
 public:
  virtual ~VideoProcessorOutputView() = default;
  virtual const Texture2DPtr& resource() const = 0;
};

using VideoProcessorEnumeratorPtr = std::shared_ptr<VideoProcessorEnumerator>;
using VideoProcessorPtr = std::shared_ptr<VideoProcessor>;
using VideoProcessorInputViewPtr = std::shared_ptr<VideoProcessorInputView>;
using VideoProcessorOutputViewPtr = std::shared_ptr<VideoProcessorOutputView>;

// D3D11_VIDEO_PROCESSOR_STREAM without past, future or right-eye surfaces (this layer does not
// deinterlace or do stereo; giving any makes the blt fail with E_INVALIDARG).
struct VideoProcessorStream {
  bool Enable = false;
  uint32_t OutputIndex = 0;
  uint32_t InputFrameOrField = 0;
  uint32_t PastFrames = 0;
  uint32_t FutureFrames = 0;
  VideoProcessorInputView* pInputSurface = nullptr;
  VideoProcessorInputView* pInputSurfaceRight = nullptr;
};

// ID3D11VideoDevice. A create call may, on a faulty driver, succeed without an object (a null
// pointer in an ok result); callers check.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual Result<VideoProcessorEnumeratorPtr> CreateVideoProcessorEnumerator(
      const VideoProcessorContentDesc& desc) = 0;
  virtual Result<VideoProcessorPtr> CreateVideoProcessor(const VideoProcessorEnumeratorPtr& enumerator,
                                                         uint32_t rate_conversion_index) = 0;
  virtual Result<VideoProcessorInputViewPtr> CreateVideoProcessorInputView(
      const Texture2DPtr& resource, const VideoProcessorEnumeratorPtr& enumerator,
      const VideoProcessorInputViewDesc& desc) = 0;
  virtual Result<VideoProcessorOutputViewPtr> CreateVideoProcessorOutputView(
      const Texture2DPtr& resource, const VideoProcessorEnumeratorPtr& enumerator,
      const VideoProcessorOutputViewDesc& desc) = 0;
};

// ID3D11VideoContext. Setters report nothing, as the real ones; stream indexes other than 0 are
// ignored (one input stream). The processor keeps the state until the next setter call.
class VideoContext {
 public:
  virtual ~VideoContext() = default;
  virtual void VideoProcessorSetStreamFrameFormat(VideoProcessor& processor, uint32_t stream,
                                                  VideoFrameFormat format) = 0;
  virtual void VideoProcessorSetStreamColorSpace(VideoProcessor& processor, uint32_t stream,
                                                 const VideoProcessorColorSpace& space) = 0;
  virtual void VideoProcessorSetOutputColorSpace(VideoProcessor& processor,
                                                 const VideoProcessorColorSpace& space) = 0;
  virtual void VideoProcessorSetStreamAutoProcessingMode(VideoProcessor& processor, uint32_t stream,
                                                         bool enable) = 0;
  virtual void VideoProcessorSetStreamOutputRate(VideoProcessor& processor, uint32_t stream, VideoOutputRate rate,
                                                 bool repeat_frame, const Rational* custom_rate) = 0;
  virtual void VideoProcessorSetStreamSourceRect(VideoProcessor& processor, uint32_t stream, bool enable,
                                                 const Rect& rect) = 0;
  virtual void VideoProcessorSetStreamDestRect(VideoProcessor& processor, uint32_t stream, bool enable,
                                               const Rect& rect) = 0;
  // Runs under the processor's device lock (the encoder reads the output texture under it).
  virtual Status VideoProcessorBlt(VideoProcessor& processor, VideoProcessorOutputView& view, uint32_t output_frame,
                                   uint32_t stream_count, const VideoProcessorStream* streams) = 0;
};

using VideoDevicePtr = std::shared_ptr<VideoDevice>;
using VideoContextPtr = std::shared_ptr<VideoContext>;

// QueryInterface for the video interfaces and for ID3D11Resource. An ok result may hold a null
// pointer (an interface query that succeeded without an interface); callers check.
class VideoInterfaces {
 public:
  virtual ~VideoInterfaces() = default;
  virtual Result<VideoDevicePtr> query_video_device(const DevicePtr& device) = 0;
  virtual Result<VideoContextPtr> query_video_context(const DeviceContextPtr& context) = 0;
  // A texture is its own resource here.
  virtual Result<Texture2DPtr> query_resource(const Texture2DPtr& texture) = 0;
};

// The CPU backend: every device of create_device() has a video device, every context a video
// context.
VideoInterfaces& cpu_video_interfaces();

}  // namespace qrvl::d3d11
