/*
 * Turns the encoder's media types and codec properties into x264 parameters, and checks the values
 * callers set. config_of reads a Snapshot into a Config, taking each value from the codec property
 * first, then the output type, and for colour the input type, before a default. open_params fills
 * x264_param_t from that Config on top of the ultrafast/zerolatency preset, adding rate control
 * and the profile. check_output_type and check_input_type accept only progressive H.264 out and
 * NV12 in of the same frame size, while set_codec_value and codec_value store and read properties
 * in CodecSettings.
 */
#include "platform/mf/x264_settings.h"

#include <algorithm>
#include <thread>

namespace qrvl::mf::x264 {
namespace {

// Media Foundation colour enumerations → H.264 VUI code points (ITU-T H.264 Annex E, tables E-3..E-5).
int vui_primaries(uint32_t mf) {
  // Values without an entry, including 0 for a missing attribute, map to 2, unspecified.
  switch (mf) {
    case 2: return 1;   // BT.709
    case 3: return 4;   // BT.470-2 System M
    case 4: return 5;   // BT.470-2 System B,G
    case 5: return 6;   // SMPTE 170M
    case 6: return 7;   // SMPTE 240M
    case 8: return 6;   // SMPTE C
    case 9: return 9;   // BT.2020
    default: return 2;  // unspecified
  }
}
int vui_transfer(uint32_t mf) {
  switch (mf) {
    case 1: return 8;    // linear
    case 4: return 4;    // gamma 2.2
    case 5: return 1;    // BT.709
    case 6: return 7;    // SMPTE 240M
    case 7: return 13;   // sRGB
    case 8: return 5;    // gamma 2.8
    case 13: return 14;  // BT.2020
    case 15: return 16;  // SMPTE ST 2084
    case 16: return 18;  // HLG
    default: return 2;
  }
}
int vui_matrix(uint32_t mf) {
  switch (mf) {
    case 1: return 1;  // BT.709
    case 2: return 6;  // BT.601
    case 3: return 7;  // SMPTE 240M
    // Both of these values map to the same BT.2020 matrix code.
    case 4:
    case 5: return 9;  // BT.2020
    default: return 2;
  }
}

}  // namespace

std::optional<uint32_t> attr_u32(const MediaTypePtr& t, const Guid& key) {
  // A null type and an absent or mistyped attribute all give nothing, so callers only need to
  // choose a default.
  if (!t) return std::nullopt;
  auto v = t->get_uint32(key);
  if (!v.ok()) return std::nullopt;
  return *v;
}

Config config_of(const Snapshot& s) {
  Config c;
  // A missing frame size yields 0x0 here rather than an error.
  auto frame_size = s.output_type->get_uint64(kMtFrameSize);
  uint64_t size = frame_size.ok() ? frame_size.value() : 0;
  // The size packs width high and height low: 1920x1080 is pack_2x32(1920, 1080).
  c.width = high_32(size);
  c.height = low_32(size);
  // A rate is taken only when both parts are nonzero, so 30/0 or 0/1 keep Config's default rate.
  if (auto rate = s.output_type->get_uint64(kMtFrameRate); rate.ok() && high_32(*rate) > 0 && low_32(*rate) > 0) {
    c.fps_num = high_32(*rate);
    c.fps_den = low_32(*rate);
  }
  c.profile = attr_u32(s.output_type, kMtMpeg2Profile).value_or(kProfileH264Main);
  // Order is the codec mean bitrate, then the output type's average bitrate, then kDefaultBitrate;
  // a 0 from any source becomes the default.
  c.mean_bitrate = s.codec.mean_bitrate.value_or(attr_u32(s.output_type, kMtAvgBitrate).value_or(kDefaultBitrate));
  if (c.mean_bitrate == 0) c.mean_bitrate = kDefaultBitrate;
  // Widened before doubling so a large mean saturates: 3,000,000 gives a 6,000,000 peak,
  // 3,000,000,000 gives UINT32_MAX.
  uint64_t doubled = uint64_t{c.mean_bitrate} * 2;
  c.max_bitrate = s.codec.max_bitrate.value_or(static_cast<uint32_t>(std::min<uint64_t>(doubled, UINT32_MAX)));
  c.rate_mode = s.codec.rate_mode;
  c.low_latency = s.codec.low_latency;
  c.quality = s.codec.quality;
  // A GOP size of 0 counts as unset and falls back to the output type's key-frame spacing; if
  // neither is positive, Config's default keyint stays.
  if (s.codec.gop_size.value_or(0) > 0) {
    c.keyint = *s.codec.gop_size;
  } else if (auto spacing = attr_u32(s.output_type, kMtMaxKeyframeSpacing); spacing.value_or(0) > 0) {
    c.keyint = *spacing;
  }
  // Colour: the codec property, else the output type, else the input type.
  auto pick = [&](const std::optional<uint32_t>& prop, const Guid& key) {
    // The first source holding any value wins, even 0, so a codec property of 0 hides both media
    // types.
    if (prop) return prop;
    if (auto v = attr_u32(s.output_type, key)) return v;
    return attr_u32(s.input_type, key);
  };
  c.primaries = vui_primaries(pick(s.codec.out_primaries, kMtVideoPrimaries).value_or(0));
  c.transfer = vui_transfer(pick(s.codec.out_transfer, kMtTransferFunction).value_or(0));
  c.matrix = vui_matrix(pick(s.codec.out_matrix, kMtYuvMatrix).value_or(0));
  // Only the 0-255 range counts as full; a missing or any other range is limited.
  c.full_range = pick(s.codec.out_range, kMtVideoNominalRange).value_or(0) == kNominalRange0_255;
  return c;
}

void apply_rate_control(x264_param_t& p, const Config& c) {
  // Bits per second become kbit/s, at least 1 (500 b/s gives 1, not 0), and the peak is never
  // below the mean.
  uint32_t mean_kbps = std::max<uint32_t>(c.mean_bitrate / 1000, 1);
  uint32_t max_kbps = std::max<uint32_t>(c.max_bitrate / 1000, mean_kbps);
  switch (c.rate_mode) {
    case kRateControlQuality:
      p.rc.i_rc_method = X264_RC_CRF;
      // Quality 100 is near lossless, 0 the coarsest.
      p.rc.f_rf_constant = 51.0f - 51.0f * static_cast<float>(std::min<uint32_t>(c.quality.value_or(70), 100)) / 100.0f;
      // Zero disables x264's VBV, so the rate follows the quality target alone.
      p.rc.i_vbv_max_bitrate = 0;
      p.rc.i_vbv_buffer_size = 0;
      break;
    case kRateControlUnconstrainedVbr:
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = static_cast<int>(mean_kbps);
      p.rc.i_vbv_max_bitrate = 0;
      p.rc.i_vbv_buffer_size = 0;
      break;
    case kRateControlPeakConstrainedVbr:
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = static_cast<int>(mean_kbps);
      // The buffer holds one second at the peak rate.
      p.rc.i_vbv_max_bitrate = static_cast<int>(max_kbps);
      p.rc.i_vbv_buffer_size = static_cast<int>(max_kbps);
      break;
    default:  // constant bitrate: the peak is the mean, one second of buffer
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = static_cast<int>(mean_kbps);
      p.rc.i_vbv_max_bitrate = static_cast<int>(mean_kbps);
      p.rc.i_vbv_buffer_size = static_cast<int>(mean_kbps);
      // In low-latency mode a picture may take only a few frame intervals of the link: with a
      // second of buffer every forced key frame arrives as a burst that the receiver answers
      // with a deeper jitter buffer, holding every picture back by about 50 ms more.
      if (c.low_latency) {
        // Buffer = mean_kbps × kLowLatencyBufferFrames × fps_den / fps_num, clamped to 1 kbit up
        // to one second; e.g. 6000 kbps at 30/1 fps gives 200 kbit for each buffered frame. A zero
        // fps_num is treated as 1.
        const uint64_t frames = kLowLatencyBufferFrames * uint64_t{c.fps_den};
        const uint64_t per = std::max<uint64_t>(c.fps_num, 1);
        p.rc.i_vbv_buffer_size = static_cast<int>(std::clamp<uint64_t>(mean_kbps * frames / per, 1, mean_kbps));
      }
      break;
  }
}

int slice_threads(uint32_t height, unsigned cores) {
  // One slice thread per 270 rows, at least 1 and at most the core count capped at 8: 1080 rows on
  // 16 cores give 4, 720 rows on 2 cores give 2, 200 rows give 1. A core count of 0, as
  // hardware_concurrency may report, counts as 1.
  const int by_rows = static_cast<int>(height / 270);
  return std::clamp(by_rows, 1, std::clamp(static_cast<int>(cores), 1, 8));
}

const char* open_params(x264_param_t& p, const Config& c) {
  // The preset must come first because it resets the whole parameter set. Returns a message on
  // failure and null on success.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return "no such preset";
  p.i_threads = slice_threads(c.height, std::thread::hardware_concurrency());
  // Sliced threads split each picture across threads instead of pipelining whole frames, so they
  // add no frames of delay.
  p.b_sliced_threads = 1;
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(c.width);
  p.i_height = static_cast<int>(c.height);
  p.i_fps_num = c.fps_num;
  p.i_fps_den = c.fps_den;
  // Constant frame rate for rate control: x264's variable-rate mode holds every picture back
  // until the next one arrives, and this encoder gives one output per input at once.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  // A 100 ns time base matches Media Foundation sample times, so timestamps pass through unscaled.
  p.i_timebase_den = 10'000'000;
  p.i_keyint_max = static_cast<int>(c.keyint);
  // No B-frames, matching set_codec_value's refusal of any nonzero B-picture count.
  p.i_bframe = 0;
  p.b_annexb = 1;
  // Annex B start codes, with headers repeated on every key frame so a receiver can start decoding
  // at any key frame.
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  p.vui.i_colorprim = c.primaries;
  p.vui.i_transfer = c.transfer;
  p.vui.i_colmatrix = c.matrix;
  p.vui.b_fullrange = c.full_range ? 1 : 0;
  apply_rate_control(p, c);
  // Any profile value other than Baseline or High encodes as Main.
  const char* profile = c.profile == kProfileH264Baseline ? "baseline"
                        : c.profile == kProfileH264High   ? "high"
                                                          : "main";
  // The fastest preset leaves out CABAC (and 8x8 transforms), which would make every stream
  // Constrained Baseline; Main and High get what their profile stands for.
  if (c.profile != kProfileH264Baseline) p.b_cabac = 1;
  if (c.profile == kProfileH264High) p.analyse.b_transform_8x8 = 1;
  // Applied last so x264 checks the finished settings against the profile and takes out what it
  // does not allow.
  if (x264_param_apply_profile(&p, profile) < 0) return "profile not applicable";
  return nullptr;
}

// Requires video/H.264 with an even frame size from 2x2 to 8192x8192: 1920x1080 passes, 1921x1080
// fails. Interlace mode and profile are checked only when present.
Status check_output_type(const MediaType& t) {
  auto major = t.get_guid(kMtMajorType);
  auto sub = t.get_guid(kMtSubtype);
  if (!major.ok() || !(*major == kMediaTypeVideo) || !sub.ok() || !(*sub == kVideoFormatH264))
    return windows_error(kMfInvalidMediaType);
  auto size = t.get_uint64(kMtFrameSize);
  if (!size.ok()) return windows_error(kMfInvalidMediaType);
  uint32_t w = high_32(*size), h = low_32(*size);
  if (w < 2 || h < 2 || w % 2 || h % 2 || w > 8192 || h > 8192) return windows_error(kMfInvalidMediaType);
  if (auto mode = t.get_uint32(kMtInterlaceMode); mode.ok() && *mode != kInterlaceProgressive)
    return windows_error(kMfInvalidMediaType);
  if (auto profile = t.get_uint32(kMtMpeg2Profile); profile.ok()) {
    if (*profile != kProfileH264Baseline && *profile != kProfileH264Main && *profile != kProfileH264High)
      return windows_error(kMfInvalidMediaType);
  }
  return {};
}

Status check_input_type(const MediaType& t, const MediaType& output) {
  auto major = t.get_guid(kMtMajorType);
  auto sub = t.get_guid(kMtSubtype);
  if (!major.ok() || !(*major == kMediaTypeVideo) || !sub.ok() || !(*sub == kVideoFormatNv12))
    return windows_error(kMfInvalidMediaType);
  auto size = t.get_uint64(kMtFrameSize);
  // The input must have the output's frame size, so the output type is set first.
  if (!size.ok() || *size != output.get_uint64(kMtFrameSize).value()) return windows_error(kMfInvalidMediaType);
  if (auto mode = t.get_uint32(kMtInterlaceMode); mode.ok() && *mode != kInterlaceProgressive)
    return windows_error(kMfInvalidMediaType);
  // A stride, when given, must be at least the width.
  if (auto stride = t.get_uint32(kMtDefaultStride); stride.ok() && *stride < high_32(*size))
    return windows_error(kMfInvalidMediaType);
  return {};
}

// Returns true when the stored settings changed; every error returns before anything is stored.
Result<bool> set_codec_value(CodecSettings& codec, const Guid& api, const Variant& value) {
  if (api == kCodecLowLatencyMode) {
    if (value.vt != kVtBool) return windows_error(kInvalidArg);
    const bool on = value.bool_value != 0;
    const bool changed = on != codec.low_latency;
    codec.low_latency = on;
    return changed;
  }
  // Every other property is a VT_UI4, checked before the key, so an unknown key with another
  // variant type gives E_INVALIDARG rather than E_NOTIMPL.
  if (value.vt != kVtUi4) return windows_error(kInvalidArg);
  const uint32_t v = value.ulong_value;
  if (api == kCodecMeanBitRate || api == kCodecMaxBitRate) {
    if (v == 0) return windows_error(kInvalidArg);
    (api == kCodecMeanBitRate ? codec.mean_bitrate : codec.max_bitrate) = v;
  } else if (api == kCodecRateControlMode) {
    // Modes run from 0, constant bitrate, to 3, quality.
    if (v > kRateControlQuality) return windows_error(kInvalidArg);
    codec.rate_mode = v;
  } else if (api == kCodecQuality) {
    if (v > 100) return windows_error(kInvalidArg);
    codec.quality = v;
  } else if (api == kCodecAdaptiveMode) {
    if (v > 2) return windows_error(kInvalidArg);
    codec.adaptive_mode = v;  // frame-rate changes follow the timestamps anyway
    // Stored, but reported as no change.
    return false;
  } else if (api == kCodecGopSize) {
    codec.gop_size = v;
  } else if (api == kCodecDefaultBPictureCount) {
    if (v != 0) return windows_error(kInvalidArg);  // low-latency encoder: no B-frames
    return false;
  } else if (api == kCodecOutputColorTransferMatrix) {
    codec.out_matrix = v;
  } else if (api == kCodecOutputColorPrimaries) {
    codec.out_primaries = v;
  } else if (api == kCodecOutputColorTransferFunction) {
    codec.out_transfer = v;
  } else if (api == kCodecOutputColorNominalRange) {
    codec.out_range = v;
  } else {
    // Unknown properties give E_NOTIMPL.
    return windows_error(kNotImpl);
  }
  return true;
}

Result<Variant> codec_value(const CodecSettings& codec, const Guid& api) {
  // An unset property reads as MF_E_ATTRIBUTENOTFOUND rather than as its default.
  auto ui4 = [](std::optional<uint32_t> v) -> Result<Variant> {
    if (!v) return windows_error(kMfAttributeNotFound);
    return Variant{kVtUi4, *v, 0};
  };
  // Low latency is always answered, as VT_BOOL -1 or 0.
  if (api == kCodecLowLatencyMode) return Variant{kVtBool, 0, static_cast<int16_t>(codec.low_latency ? -1 : 0)};
  if (api == kCodecRateControlMode) return ui4(codec.rate_mode);
  if (api == kCodecMeanBitRate) return ui4(codec.mean_bitrate);
  if (api == kCodecMaxBitRate) return ui4(codec.max_bitrate);
  if (api == kCodecQuality) return ui4(codec.quality);
  if (api == kCodecGopSize) return ui4(codec.gop_size);
  if (api == kCodecDefaultBPictureCount) return ui4(0u);
  // Adaptive mode and the output colour properties can be set but not read back here.
  return windows_error(kNotImpl);
}

}  // namespace qrvl::mf::x264
