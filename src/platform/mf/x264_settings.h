#pragma once
// The settings of the x264 transform: what its media types and codec properties say, validated
// and turned into x264's parameters. Shared by the transform and nothing else.

#include <cstdint>
#include <optional>

#include "platform/mf/mf.h"

extern "C" {
#include <x264.h>
}

namespace qrvl::mf::x264 {

inline constexpr uint32_t kDefaultBitrate = 2'000'000;
// Constant-bitrate buffer in low-latency mode, in frame intervals.
inline constexpr uint32_t kLowLatencyBufferFrames = 5;

struct CodecSettings {
  uint32_t rate_mode = kRateControlCbr;
  std::optional<uint32_t> mean_bitrate, max_bitrate, quality, gop_size;
  uint32_t adaptive_mode = 0;
  std::optional<uint32_t> out_matrix, out_primaries, out_transfer, out_range;
  bool low_latency = true;
};

struct Snapshot {
  MediaTypePtr output_type;
  MediaTypePtr input_type;
  CodecSettings codec;
  uint64_t generation = 0;
};

struct Config {
  uint32_t width = 0, height = 0, fps_num = 30, fps_den = 1, profile = kProfileH264Main;
  uint32_t mean_bitrate = kDefaultBitrate, max_bitrate = 2 * kDefaultBitrate, rate_mode = kRateControlCbr;
  std::optional<uint32_t> quality;
  uint32_t keyint = 250;
  int primaries = 2, transfer = 2, matrix = 2;
  bool full_range = false;
  bool low_latency = true;
};

std::optional<uint32_t> attr_u32(const MediaTypePtr& t, const Guid& key);

// The settings x264 is opened with for these types and properties.
Config config_of(const Snapshot& s);

void apply_rate_control(x264_param_t& p, const Config& c);

// Slice threads for a picture: about one per 270 rows, at most one per core and never above 8.
// Slice threads add no delay: every picture is still out before the next one goes in.
int slice_threads(uint32_t height, unsigned cores);

// x264's parameters for opening an encoder with c (logging left to the caller); nullptr, or what
// x264 refused.
const char* open_params(x264_param_t& p, const Config& c);

// The output and input types this encoder takes (H.264 / NV12, progressive, even sizes).
Status check_output_type(const MediaType& t);
Status check_input_type(const MediaType& t, const MediaType& output);

// ICodecAPI::SetValue of every property but the forced key frame: true when x264 has to be
// opened or reconfigured for the change, false when it changes nothing that x264 sees.
Result<bool> set_codec_value(CodecSettings& codec, const Guid& api, const Variant& value);
Result<Variant> codec_value(const CodecSettings& codec, const Guid& api);

}  // namespace qrvl::mf::x264
