#pragma once
// The audio capture thread: opens the loopback stream on the default output device, lets its
// callbacks turn every packet into a chunk for the feeder, and waits for StopFlag.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/chunk_channel.h"
#include "base/error.h"
#include "base/shared_state.h"
#include "platform/audio_io/audio_io.h"

namespace qrvl::audio {

inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL_MS{100};

// Everything the capture thread owns, built by the set-up.
struct AudioCaptureJob {
  audio_io::StreamConfig config;
  std::unique_ptr<audio_io::Device> device;
  ChunkSender sender;
  StopFlag stop;
  audio_io::SampleFormat format = audio_io::SampleFormat::kF32;
};

// The thread's body: returns once StopFlag is set, or at once when the stream cannot be had.
void run_audio_capture(AudioCaptureJob job);

// The data callback, one variant per captured format: converts the packet to one chunk, which keeps
// the packet's capture time, and sends it without waiting; a chunk nobody receives any more is dropped.
void on_audio_data(std::span<const int16_t> packet, int64_t captured_us, ChunkSender& sender);
void on_audio_data(std::span<const uint16_t> packet, int64_t captured_us, ChunkSender& sender);
void on_audio_data(std::span<const float> packet, int64_t captured_us, ChunkSender& sender);
// The error callback: one status line.
void on_audio_error(const Error& error);

// Unsigned 16-bit: the top bit flipped (s − 32768).
inline int16_t sample_from_u16(uint16_t s) { return static_cast<int16_t>(static_cast<uint16_t>(s ^ 0x8000u)); }
// 32-bit float: clamped to [−1, 1] (NaN passes), scaled by 32767 in single precision, then
// saturated, truncated toward zero, NaN to 0.
int16_t sample_from_f32(float x);

}  // namespace qrvl::audio
