/*
 * Drives the encoder thread. It waits until captured frames keep one size, builds an encoder
 * session for that size, then runs an Instance that polls the transform's events, feeds the frames
 * the transform asks for and pushes each encoded unit to the room source. An Instance ends on
 * stop, on a size change that lasts the settle time, or on a failure; run_encoder then rebuilds,
 * after a pause if something failed. The frame slot, the stop flag and the clock are shared with
 * capture and session control.
 */
#include "encoder/run_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/env.h"
#include "base/status_line.h"
#include "base/utf8.h"
#include "encoder/session.h"
#include "sps/sps_rewrite.h"

namespace qrvl::encoder {
namespace {

// Frames must keep one size for this long, both before a session is built and before a running
// session gives way to a new size.
constexpr int64_t kSettleTimeUs = 400'000;
constexpr int64_t kCreateRetryDelayUs = 2'000'000;
constexpr int64_t kFailurePauseUs = 1'000'000;
constexpr int64_t kSettleWaitUs = 100'000;
constexpr int64_t kFrameWaitUs = 5'000;
constexpr int64_t kIdleSleepUs = 2'000;
constexpr uint32_t kForcedKeyFrames = 3;
constexpr uint32_t kMinOutputBuffer = 1'000'000;

bool same_size(const EncoderFrame& a, const EncoderFrame& b) {
  return frame_width(a) == frame_width(b) && frame_height(a) == frame_height(b);
}

// The newest frame once frames of one size have kept coming for the settle time; nothing when
// `stop` is set first.
std::optional<EncoderFrame> settle_frame(FrameSlot& slot, const StopFlag& stop, Clock& clock) {
  std::optional<EncoderFrame> latest;
  int64_t settle_since = 0;
  for (;;) {
    if (is_set(stop)) return std::nullopt;
    if (auto frame = wait_frame(slot, kSettleWaitUs, clock)) {
      // The settle timer restarts on the first frame and on each change of size; a same-size frame
      // only replaces the kept one. Example: 1920x1080 at 0 s, 1280x720 at 0.3 s, then only
      // 720-line frames until 0.7 s settles on the newest 720-line frame.
      if (!latest || !same_size(*latest, *frame)) settle_since = clock.now_us();
      latest = std::move(frame);
    }
    if (latest && clock.now_us() - settle_since >= kSettleTimeUs) return latest;
  }
}

// Writes one CPU frame per prefix and size, never over an existing file.
void dump_nv12(const CpuFrame& frame) {
  auto prefix = env().get_text("QRVL_DUMP_NV12");
  if (!prefix) return;
  std::string path = *prefix + "." + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ".nv12";
  std::error_code ec;
  auto found = std::filesystem::status(path, ec);
  // When the status can be read and names anything that exists, the file is left alone; otherwise
  // the exclusive open decides.
  if (!ec && found.type() != std::filesystem::file_type::not_found) return;  // its metadata can be read
  // "x": created here or not at all, so a file that appeared meanwhile is left alone too.
  FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return;
  bool written = std::fwrite(frame.data.data(), 1, frame.data.size(), f) == frame.data.size();
  // Success needs both a full write and a clean close, since buffered bytes may only fail to land
  // at fclose.
  written = std::fclose(f) == 0 && written;
  if (written) status_line("NV12 сохранён: " + escape_text(path));  // the prefix comes from the environment
}

void dump_h264(std::span<const uint8_t> unit) {
  auto path = env().get_text("QRVL_DUMP_H264");
  if (!path) return;
  // The file is opened in append mode for every unit, so one file collects the whole stream across
  // sessions.
  FILE* f = std::fopen(path->c_str(), "ab");
  if (!f) return;
  std::fwrite(unit.data(), 1, unit.size(), f);
  std::fclose(f);
}


class Instance {
 public:
  Instance(EncoderSession& session, room::EncodedVideoSource& source, FrameSlot& slot, Clock& clock,
           mf::Platform& platform)
      : s_(session), source_(source), slot_(slot), clock_(clock), platform_(platform) {}

  enum class End { kStop, kSizeChange, kFailure };
  struct Outcome {
    End end;
    std::optional<Error> error;
  };

  Outcome run(const StopFlag& stop) {
    // Each need-input event owes the transform one frame; frames are taken from the slot only
    // while something is owed.
    uint32_t owed_inputs = 0;
    bool size_changing = false;  // frames of another size keep coming since size_change_since
    int64_t size_change_since = 0;
    for (;;) {
      if (is_set(stop)) return {End::kStop, {}};
      auto event = s_.events->get_event(mf::kEventFlagNoWait);
      if (!event.ok()) {
        if (event.error().code() != mf::kMfNoEventsAvailable)
          return {End::kFailure, Error("GetEvent: " + event.error().message())};
        // With nothing owed and no event, the loop sleeps briefly instead of spinning on the
        // non-blocking event query.
        if (owed_inputs == 0) {
          clock_.sleep_us(kIdleSleepUs);
          continue;
        }
        std::optional<EncoderFrame> frame = wait_frame(slot_, kFrameWaitUs, clock_);
        if (!frame) continue;
        if (frame_width(*frame) == s_.width && frame_height(*frame) == s_.height) {
          size_changing = false;
          Status fed = feed_frame(*frame);
          if (!fed.ok()) return {End::kFailure, std::move(fed).error()};
          --owed_inputs;
          continue;
        }
        // Frames of another size are dropped, not fed. The instance ends only after such frames
        // keep arriving for the settle time with no right-sized frame in between; a right-sized
        // frame resets the timer.
        if (!size_changing) {
          size_changing = true;
          size_change_since = clock_.now_us();
        }
        if (clock_.now_us() - size_change_since >= kSettleTimeUs) return {End::kSizeChange, {}};
        continue;
      }
      mf::MediaEventPtr current = std::move(event).value();
      // A null event or an unreadable type is skipped, and event types other than need-input and
      // have-output are ignored.
      auto type = current ? current->type() : Result<uint32_t>(mf::windows_error(mf::kPointer));
      if (!type.ok()) continue;
      if (*type == mf::kEventTransformNeedInput) {
        ++owed_inputs;
      } else if (*type == mf::kEventTransformHaveOutput) {
        Status collected = collect_output();
        if (!collected.ok()) return {End::kFailure, std::move(collected).error()};
      }
    }
  }

 private:
  Status feed_frame(const EncoderFrame& frame) {
    // Key frames: three after creation and after each request of the room, and every fps ÷ 2.
    if (source_.take_key_frame_request()) s_.pending_key_frames = kForcedKeyFrames;
    ++s_.frames_since_key;
    if (s_.frames_since_key >= s_.fps / 2) {
      s_.pending_key_frames = std::max<uint32_t>(s_.pending_key_frames, 1);
      s_.frames_since_key = 0;
    }
    if (s_.pending_key_frames > 0) {
      set_codec_u32(s_.codec_api, mf::kCodecForceKeyFrame, 1);
      --s_.pending_key_frames;
    }
    if (auto target = source_.take_target_bitrate()) {
      // The room's target is clamped into min_bitrate..bitrate and the peak is set to twice that,
      // saturating at UINT32_MAX. Example: a target of 3,000,000 with bitrate 2,500,000 gives a
      // mean of 2,500,000 and a maximum of 5,000,000.
      uint32_t v = std::clamp(*target, s_.min_bitrate, s_.bitrate);
      set_codec_u32(s_.codec_api, mf::kCodecMeanBitRate, v);
      set_codec_u32(s_.codec_api, mf::kCodecMaxBitRate,
                    static_cast<uint32_t>(std::min<uint64_t>(uint64_t{v} * 2, UINT32_MAX)));
    }

    mf::SamplePtr sample;
    uint64_t timestamp_us = 0;
    if (const auto* gpu = std::get_if<GpuFrame>(&frame)) {
      timestamp_us = gpu->timestamp_us;
      auto buffer = platform_.create_dxgi_surface_buffer(mf::kIidD3D11Texture2D, gpu->texture, 0, false);
      if (!buffer.ok()) return std::move(buffer).error();
      // A call that succeeds but hands back no object is still reported through windows_error, so
      // later steps can rely on a non-null buffer.
      if (!buffer.value()) return mf::windows_error(mf::kOk);
      auto made = platform_.create_sample();
      if (!made.ok()) return std::move(made).error();
      if (!made.value()) return mf::windows_error(mf::kOk);
      sample = std::move(made).value();
      if (Status s = sample->add_buffer(buffer.value()); !s.ok()) return s;
    } else {
      const auto& cpu = std::get<CpuFrame>(frame);
      timestamp_us = cpu.timestamp_us;
      dump_nv12(cpu);
      const auto length = static_cast<uint32_t>(cpu.data.size());
      auto buffer = platform_.create_memory_buffer(length);
      if (!buffer.ok()) return std::move(buffer).error();
      if (!buffer.value()) return mf::windows_error(mf::kOk);
      mf::MediaBuffer& b = *buffer.value();
      auto locked = b.lock();
      if (!locked.ok()) return std::move(locked).error();
      // The locked buffer must hold the whole frame; it is unlocked before the error goes out.
      if (locked->max_length < length) {
        ignore_result(b.unlock());
        return mf::windows_error(mf::kMfBufferTooSmall);
      }
      std::memcpy(locked->data, cpu.data.data(), length);
      if (Status s = b.unlock(); !s.ok()) return s;
      if (Status s = b.set_current_length(length); !s.ok()) return s;
      auto made = platform_.create_sample();
      if (!made.ok()) return std::move(made).error();
      if (!made.value()) return mf::windows_error(mf::kOk);
      sample = std::move(made).value();
      if (Status s = sample->add_buffer(buffer.value()); !s.ok()) return s;
    }
    // Media Foundation times are in 100 ns units: 1,000 µs becomes 10,000, and at 30 fps each
    // sample lasts 10,000,000 / 30 = 333,333 units; an fps of 0 is treated as 1.
    if (Status s = sample->set_sample_time(static_cast<int64_t>(timestamp_us) * 10); !s.ok()) return s;
    if (Status s = sample->set_sample_duration(10'000'000 / std::max<uint32_t>(s_.fps, 1)); !s.ok()) return s;
    return s_.transform->process_input(s_.input_stream_id, sample, 0);
  }

  Status collect_output() {
    mf::OutputDataBuffer out;
    out.stream_id = s_.output_stream_id;
    // When the transform does not allocate its own output samples, one is made here with a buffer
    // of the size the stream asks for, and at least 1,000,000 bytes.
    if (!s_.provides_samples) {
      auto info = s_.transform->get_output_stream_info(s_.output_stream_id);
      if (!info.ok()) return std::move(info).error();
      auto made = platform_.create_sample();
      if (!made.ok()) return std::move(made).error();
      if (!made.value()) return mf::windows_error(mf::kOk);
      auto buffer = platform_.create_memory_buffer(std::max(info->size, kMinOutputBuffer));
      if (!buffer.ok()) return std::move(buffer).error();
      if (!buffer.value()) return mf::windows_error(mf::kOk);
      if (Status s = made.value()->add_buffer(buffer.value()); !s.ok()) return s;
      out.sample = std::move(made).value();
    }
    uint32_t status = 0;
    Status produced = s_.transform->process_output(0, std::span(&out, 1), status);
    out.events.reset();
    if (!produced.ok()) {
      // Need-more-input is not a failure: the have-output event brought no unit, and the instance
      // keeps going.
      if (produced.error().code() == mf::kMfTransformNeedMoreInput) return {};
      return Error("ProcessOutput: " + produced.error().message());
    }
    if (!out.sample) return {};
    mf::Sample& sample = *out.sample;

    auto contiguous = sample.convert_to_contiguous_buffer();
    if (!contiguous.ok()) return std::move(contiguous).error();
    if (!contiguous.value()) return mf::windows_error(mf::kOk);
    mf::MediaBuffer& buffer = *contiguous.value();
    auto locked = buffer.lock();
    if (!locked.ok()) return std::move(locked).error();
    std::span<const uint8_t> unit(locked->data, locked->current_length);

    auto clean = sample.get_uint32(mf::kSampleCleanPoint);
    const bool key = clean.ok() && *clean == 1;
    auto time = sample.sample_time();
    // A negative time has no place in microseconds since the start; it goes out as "now".
    const uint64_t timestamp_us = time.ok() && *time > 0 ? static_cast<uint64_t>(*time / 10) : 0;

    std::vector<uint8_t> rebuilt;  // only when the unit needs changing
    // A key unit without its own sequence parameter set gets the stored sequence header put in
    // front of it, so a receiver can start decoding from that unit.
    if (key && !s_.seq_header.empty() && !sps::contains_sps(unit)) {
      rebuilt.reserve(s_.seq_header.size() + unit.size());
      rebuilt.insert(rebuilt.end(), s_.seq_header.begin(), s_.seq_header.end());
      rebuilt.insert(rebuilt.end(), unit.begin(), unit.end());
      unit = rebuilt;
    }
    // Any unit that carries an SPS, whether its own or just prepended, is copied and rewritten in
    // place; apply_sps_step may return a line to report, tracked through sps_reported.
    if (sps::contains_sps(unit)) {
      if (rebuilt.empty()) rebuilt.assign(unit.begin(), unit.end());
      if (auto line = sps::apply_sps_step(rebuilt, s_.sps_reported)) status_line(*line);
      unit = rebuilt;
    }
    dump_h264(unit);
    // The span points into the locked buffer or into rebuilt, so the unit is pushed before the
    // buffer is unlocked.
    source_.push_frame(room::EncodedUnit{unit, s_.width, s_.height, timestamp_us,
                                         key ? room::FrameKind::kKey : room::FrameKind::kDelta,
                                         room::VideoCodec::kH264});
    return buffer.unlock();
  }

  EncoderSession& s_;
  room::EncodedVideoSource& source_;
  FrameSlot& slot_;
  Clock& clock_;
  mf::Platform& platform_;
};

}  // namespace

void run_encoder(room::EncodedVideoSource& source, FrameSlot& slot, uint32_t fps, uint32_t bitrate,
                 const StopFlag& stop, Clock& clock, mf::Platform& platform) {
  if (is_set(stop)) return;
  for (;;) {
    std::optional<EncoderFrame> settled = settle_frame(slot, stop, clock);
    if (!settled) return;
    const uint32_t width = frame_width(*settled), height = frame_height(*settled);
    d3d11::DevicePtr instance_device;
    // Only a GPU frame carries a device; for a CPU frame the session is created with a null
    // device.
    if (const auto* gpu = std::get_if<GpuFrame>(&*settled)) instance_device = gpu->device;
    // The settled frame goes back into the slot so the new instance feeds it first once the
    // transform asks for input.
    put_back(slot, std::move(*settled));
    settled.reset();

    auto created = create_session(instance_device, width, height, fps, bitrate, platform);
    if (!created.ok()) {
      status_line("кодировщик не создался (" + created.error().message() + "), повтор через 2с");
      clock.sleep_us(kCreateRetryDelayUs);
      instance_device.reset();
      // Stop is checked after each pause, so shutdown does not wait through another settle round.
      if (is_set(stop)) return;
      continue;
    }
    std::unique_ptr<EncoderSession> session = std::move(created).value();
    Instance::Outcome outcome = Instance(*session, source, slot, clock, platform).run(stop);
    if (outcome.end == Instance::End::kFailure) {
      status_line("сбой кодировщика (" + outcome.error->message() + "), пересоздание");
      clock.sleep_us(kFailurePauseUs);
    }
    // The session is released before the device it was built on.
    session.reset();
    instance_device.reset();
    if (is_set(stop)) return;
  }
}

}  // namespace qrvl::encoder
