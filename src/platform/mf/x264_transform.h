#pragma once
// This platform's "hardware" H.264 encoder: libx264 behind an asynchronous transform. It takes NV12
// from memory buffers or from NV12 textures of the Direct3D 11 layer (through the device manager
// it was given), encodes on a worker thread of its own, and reports through its event queue.
//
// What it honours: output type (size, frame rate, MF_MT_AVG_BITRATE, MF_MT_MPEG2_PROFILE 66/77/100,
// progressive only, colour attributes, MF_MT_MAX_KEYFRAME_SPACING); input type (NV12 of the same
// size, MF_MT_DEFAULT_STRIDE); codec properties (rate control CBR / peak-constrained VBR /
// unconstrained VBR / quality, mean and max bitrate, quality, GOP size, B-picture count 0 only,
// low latency, output colour, force key frame). Bitrate changes while streaming go through
// x264's reconfiguration. It always runs x264's zero-latency tuning: one output per input, no
// B-frames. Output: Annex B access units, SPS and PPS before every IDR, no SEI; sample time and
// duration of the input; CleanPoint on IDRs. The current output type carries the SPS and PPS as
// MF_MT_MPEG_SEQUENCE_HEADER once both types are set.

#include "platform/mf/mf.h"
#include "platform/mf/system.h"

namespace qrvl::mf {

inline constexpr char16_t kX264EncoderName[] = u"x264 (software H.264)";

Result<TransformPtr> create_x264_transform();

// The registration of this encoder as a hardware NV12 → H.264 video encoder.
TransformRegistration x264_encoder_registration();

}  // namespace qrvl::mf
