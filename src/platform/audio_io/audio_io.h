#pragma once
// The audio I/O library: the default output device, its configuration, and an input stream on it
// that captures what the device plays (a loopback of the output). The Linux backend is PulseAudio
// (also PipeWire's pulse server): the device is the default sink, the input stream records its
// monitor source.
//
// Threads: a stream runs its callbacks on a thread of its own, one at a time; dropping the stream
// (its destructor) ends that thread, and no callback runs after the destructor has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace qrvl::audio_io {

// The library's ten sample formats, named in messages "I8", "I16", …, "F64".
enum class SampleFormat { kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };
std::string_view format_name(SampleFormat format);

// The library's messages, which reach the status lines as they are.
inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeNotSupported =
    "The requested stream type is not supported by the device.";
inline constexpr std::string_view kStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kStreamDeviceGone = "the device associated with the stream is no longer available";
// "A backend-specific error has occurred: " + the system's description of the failed call.
Error backend_error(std::string_view description);

// The device's shared-mode mix format: 32-bit float at the device's rate and channel count, whatever
// sample format the device itself takes; channels in the order of WAVEFORMATEXTENSIBLE's speaker mask
// (front left, front right, front centre, LFE, back left, back right, …). The buffer size is always
// the library's default.
struct OutputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::kF32;
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// One packet of interleaved samples, the span valid for the call only, and when its first sample frame
// was captured, in microseconds of the monotonic clock (base/clock.h's system_clock()), as the device
// reports it: sound held up on its way (a program that could not read for a while) arrives with the
// time it was captured, not the time it was read.
using DataCallbackI16 = std::function<void(std::span<const int16_t>, int64_t captured_us)>;
using DataCallbackU16 = std::function<void(std::span<const uint16_t>, int64_t captured_us)>;
using DataCallbackF32 = std::function<void(std::span<const float>, int64_t captured_us)>;
// The alternative chosen is the stream's sample format.
using DataCallback = std::variant<DataCallbackI16, DataCallbackU16, DataCallbackF32>;
using ErrorCallback = std::function<void(const Error&)>;

class InputStream {
 public:
  // Drop: ends the stream's thread and destroys both callbacks.
  virtual ~InputStream() = default;
  // Starts delivering packets. Fails with kStreamDeviceGone when the stream has already failed.
  virtual Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // Fails with kDeviceNotAvailable when the device has gone, kStreamTypeNotSupported for a format
  // of no kind the library knows, else a backend error.
  virtual Result<OutputConfig> default_output_config() = 0;
  // A stream capturing what the device plays, in `config` and the callback's format; it stays
  // paused until play(). On failure both callbacks are destroyed before this returns. A running
  // stream that fails (the device or the sound server goes away) calls `on_error` once, then stops
  // for good and destroys both callbacks.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Nothing when the system has no default output device or cannot be asked.
  virtual std::unique_ptr<Device> default_output_device() = 0;
};

// The system's host (PulseAudio); lives for the whole process.
Host& default_host();

}  // namespace qrvl::audio_io
