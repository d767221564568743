#pragma once
// One encoder instance: the hardware H.264 transform opened and configured for one picture size
// (and, for GPU frames, bound to one Direct3D 11 device).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/d3d11/fwd.h"
#include "platform/mf/mf.h"

namespace qrvl::encoder {

struct EncoderSession {
  EncoderSession() = default;
  EncoderSession(const EncoderSession&) = delete;
  EncoderSession& operator=(const EncoderSession&) = delete;
  // Releases the transform first and the device manager last; nothing is sent to the transform.
  ~EncoderSession();

  mf::TransformPtr transform;
  std::shared_ptr<mf::EventGenerator> events;
  std::shared_ptr<mf::CodecApi> codec_api;  // null when the transform has none
  std::vector<uint8_t> seq_header;          // SPS/PPS of the output type, read once; may be empty
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // as configured, 0 allowed
  uint32_t bitrate = 0;
  uint32_t min_bitrate = 0;
  uint32_t input_stream_id = 0;
  uint32_t output_stream_id = 0;
  uint32_t pending_key_frames = 3;
  uint32_t frames_since_key = 0;
  bool provides_samples = false;
  bool sps_reported = false;
  mf::DxgiDeviceManagerPtr device_manager;  // only for an instance made on a device
};

// Creates and starts an instance; `device` is given for GPU frames. Needs COM and Media
// Foundation started on the calling thread. Prints the instance's status lines.
Result<std::unique_ptr<EncoderSession>> create_session(d3d11::DevicePtr device, uint32_t width, uint32_t height,
                                                       uint32_t fps, uint32_t bitrate,
                                                       mf::Platform& platform = mf::platform());

// Sets a VT_UI4 codec property; does nothing without the interface and ignores the outcome.
void set_codec_u32(const std::shared_ptr<mf::CodecApi>& codec_api, const mf::Guid& property, uint32_t value);
// Turns low-latency mode on (VT_BOOL true) the same way.
void set_low_latency(const std::shared_ptr<mf::CodecApi>& codec_api);
// MF_MT_MPEG_SEQUENCE_HEADER of `type`, or nothing when it is missing, empty or unreadable.
std::optional<std::vector<uint8_t>> read_sequence_header(mf::MediaTypePtr type);

}  // namespace qrvl::encoder
