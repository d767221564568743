/*
 * Turns loopback audio packets into chunks for the feeder and runs the capture thread.
 * run_audio_capture picks a typed data callback from the job's sample format, builds and plays an
 * input stream with it, then polls the stop flag. Each callback converts its packet to signed
 * 16-bit samples and sends one chunk through the sender it owns. Stream errors only reach the
 * status line.
 */
#include "audio/capture.h"

#include <cmath>
#include <string>
#include <thread>

#include "base/status_line.h"

namespace qrvl::audio {

// Worked examples: 0.5 scales to 16383.5 and truncates to 16383; 2.0 clamps to 1.0 and gives
// 32767; −1.0 gives −32767, so a clamped input never yields −32768.
int16_t sample_from_f32(float x) {
  float v = -1.0f > x ? -1.0f : x;
  v = 1.0f < v ? 1.0f : v;
  v = v * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);  // truncates toward zero
}

void on_audio_data(std::span<const int16_t> packet, int64_t captured_us, ChunkSender& sender) {
  AudioChunk chunk{std::vector<int16_t>(packet.begin(), packet.end()), captured_us};
  sender.send(std::move(chunk));
}

void on_audio_data(std::span<const uint16_t> packet, int64_t captured_us, ChunkSender& sender) {
  AudioChunk chunk{std::vector<int16_t>(packet.size()), captured_us};
  for (size_t i = 0; i < packet.size(); ++i) chunk.samples[i] = sample_from_u16(packet[i]);
  sender.send(std::move(chunk));
}

void on_audio_data(std::span<const float> packet, int64_t captured_us, ChunkSender& sender) {
  AudioChunk chunk{std::vector<int16_t>(packet.size()), captured_us};
  for (size_t i = 0; i < packet.size(); ++i) chunk.samples[i] = sample_from_f32(packet[i]);
  sender.send(std::move(chunk));
}

void on_audio_error(const Error& error) { status_line("поток звука: " + error.message()); }

namespace {

template <class T>
audio_io::DataCallback data_callback(ChunkSender sender) {
  return std::function<void(std::span<const T>, int64_t)>(
      [sender = std::move(sender)](std::span<const T> packet, int64_t captured_us) mutable {
        on_audio_data(packet, captured_us, sender);
      });
}

}  // namespace

void run_audio_capture(AudioCaptureJob job) {
  audio_io::DataCallback on_data;
  switch (job.format) {
    case audio_io::SampleFormat::kI16: on_data = data_callback<int16_t>(std::move(job.sender)); break;
    case audio_io::SampleFormat::kU16: on_data = data_callback<uint16_t>(std::move(job.sender)); break;
    case audio_io::SampleFormat::kF32: on_data = data_callback<float>(std::move(job.sender)); break;
    default: {
      status_line("формат звука " + std::string(audio_io::format_name(job.format)) + " не поддержан");
      return;  // the job goes: device, sender (the channel closes) and StopFlag reference
    }
  }
  auto built = job.device->build_input_stream(job.config, std::move(on_data), on_audio_error);
  if (!built.ok()) {
    status_line("звук недоступен: " + built.error().message());
    return;
  }
  // Holding the stream in a local keeps it alive while the loop below polls the stop flag.
  std::unique_ptr<audio_io::InputStream> stream = std::move(built.value());
  Status played = stream->play();
  if (!played.ok()) {
    status_line("звук не запустился: " + played.error().message());
    return;
  }
  while (!is_set(job.stop)) std::this_thread::sleep_for(STOP_POLL_INTERVAL_MS);
  // The stream is dropped before the device.
  stream.reset();
}

}  // namespace qrvl::audio
