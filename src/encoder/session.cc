/*
 * Builds and starts one hardware H.264 encoder instance for a fixed picture size. create_session
 * gets the hardware encoder's activation object from the probe, activates its transform, unlocks
 * it for asynchronous use, binds a DXGI device manager when a device is given, then sets the
 * output type before the input type. After that it applies codec properties, reads the sequence
 * header and output stream flags, takes the event generator, and sends the begin-streaming and
 * start-of-stream messages. A failing required step returns its error, and the partly built
 * session is then destroyed; optional steps ignore their outcome.
 */
#include "encoder/session.h"

#include <algorithm>
#include <string>

#include "base/status_line.h"
#include "encoder/probe.h"

namespace qrvl::encoder {
namespace {

// Doubles in 64 bits and clamps to UINT32_MAX, so 3'000'000'000 gives 4'294'967'295 instead of
// wrapping; used for the peak bitrate.
uint32_t saturating_double(uint32_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{v} * 2, UINT32_MAX));
}

// A successful call that gave no object.
Error no_object(mf::HResult status) { return mf::windows_error(status); }

// Turns an ok result that holds a null object into an error built from `status_when_null`, so
// callers may dereference value() once ok() holds; an error result passes through unchanged.
template <class T>
Result<T> required(Result<T> r, mf::HResult status_when_null) {
  if (r.ok() && !r.value()) return no_object(status_when_null);
  return r;
}

// The first seven attributes are required and return their error; the colour tags and keyframe
// spacing are best effort. Size and rate are packed as two 32-bit halves (width, height) and (fps,
// 1). Keyframe spacing is at least 1, so an fps of 0 still gives spacing 1.
Result<mf::MediaTypePtr> output_type(mf::Platform& platform, uint32_t width, uint32_t height, uint32_t fps,
                                     uint32_t bitrate) {
  auto type = required(platform.create_media_type(), mf::kOk);
  if (!type.ok()) return type;
  mf::MediaType& t = *type.value();
  const uint64_t size = mf::pack_2x32(width, height);
  const uint64_t rate = mf::pack_2x32(fps, 1);
  if (Status s = t.set_guid(mf::kMtMajorType, mf::kMediaTypeVideo); !s.ok()) return std::move(s).error();
  if (Status s = t.set_guid(mf::kMtSubtype, mf::kVideoFormatH264); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint32(mf::kMtAvgBitrate, bitrate); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint64(mf::kMtFrameSize, size); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint64(mf::kMtFrameRate, rate); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint32(mf::kMtInterlaceMode, mf::kInterlaceProgressive); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint32(mf::kMtMpeg2Profile, mf::kProfileH264Main); !s.ok()) return std::move(s).error();
  ignore_result(t.set_uint32(mf::kMtVideoNominalRange, mf::kNominalRange16_235));
  ignore_result(t.set_uint32(mf::kMtVideoPrimaries, mf::kPrimariesBt709));
  ignore_result(t.set_uint32(mf::kMtTransferFunction, mf::kTransferBt709));
  ignore_result(t.set_uint32(mf::kMtYuvMatrix, mf::kMatrixBt709));
  ignore_result(t.set_uint32(mf::kMtMaxKeyframeSpacing, std::max<uint32_t>(fps, 1)));
  return type;
}

// Mirrors the output type's size, rate, progressive mode and BT.709 tags, so input and output
// describe the same picture; the default stride is taken as the width.
Result<mf::MediaTypePtr> input_type(mf::Platform& platform, uint32_t width, uint32_t height, uint32_t fps) {
  auto type = required(platform.create_media_type(), mf::kOk);
  if (!type.ok()) return type;
  mf::MediaType& t = *type.value();
  if (Status s = t.set_guid(mf::kMtMajorType, mf::kMediaTypeVideo); !s.ok()) return std::move(s).error();
  if (Status s = t.set_guid(mf::kMtSubtype, mf::kVideoFormatNv12); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint64(mf::kMtFrameSize, mf::pack_2x32(width, height)); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint64(mf::kMtFrameRate, mf::pack_2x32(fps, 1)); !s.ok()) return std::move(s).error();
  if (Status s = t.set_uint32(mf::kMtInterlaceMode, mf::kInterlaceProgressive); !s.ok()) return std::move(s).error();
  ignore_result(t.set_uint32(mf::kMtVideoNominalRange, mf::kNominalRange16_235));
  ignore_result(t.set_uint32(mf::kMtVideoPrimaries, mf::kPrimariesBt709));
  ignore_result(t.set_uint32(mf::kMtTransferFunction, mf::kTransferBt709));
  ignore_result(t.set_uint32(mf::kMtYuvMatrix, mf::kMatrixBt709));
  ignore_result(t.set_uint32(mf::kMtDefaultStride, width));
  return type;
}

}  // namespace

// The event generator and codec interface are released between the transform and the manager; the
// header bytes are only cleared.
EncoderSession::~EncoderSession() {
  transform.reset();
  events.reset();
  codec_api.reset();
  seq_header.clear();
  device_manager.reset();
}

void set_codec_u32(const std::shared_ptr<mf::CodecApi>& codec_api, const mf::Guid& property, uint32_t value) {
  if (!codec_api) return;
  ignore_result(codec_api->set_value(property, mf::Variant{mf::kVtUi4, value, 0}));
}

void set_low_latency(const std::shared_ptr<mf::CodecApi>& codec_api) {
  if (!codec_api) return;
  ignore_result(codec_api->set_value(mf::kCodecLowLatencyMode, mf::Variant{mf::kVtBool, 0, mf::kVariantTrue}));
}

std::optional<std::vector<uint8_t>> read_sequence_header(mf::MediaTypePtr type) {
  mf::MediaTypePtr held = std::move(type);  // released on every way out
  auto size = held->get_blob_size(mf::kMtMpegSequenceHeader);
  // A missing attribute and a zero-size one both give nullopt, which the caller stores as an empty
  // header.
  if (!size.ok() || *size == 0) return std::nullopt;
  std::vector<uint8_t> blob(*size, 0);
  auto copied = held->get_blob(mf::kMtMpegSequenceHeader, blob);
  if (!copied.ok()) return std::nullopt;
  // Trims to the byte count the copy reported, never growing past the size first asked for.
  blob.resize(std::min<size_t>(blob.size(), *copied));
  return blob;
}

Result<std::unique_ptr<EncoderSession>> create_session(d3d11::DevicePtr device, uint32_t width, uint32_t height,
                                                       uint32_t fps, uint32_t bitrate, mf::Platform& platform) {
  auto session = std::make_unique<EncoderSession>();
  session->width = width;
  session->height = height;
  session->fps = fps;
  session->bitrate = bitrate;
  // Half the bitrate with a floor of 2'000'000: 9'000'000 gives 4'500'000, 3'000'000 gives
  // 2'000'000.
  session->min_bitrate = std::max<uint32_t>(bitrate / 2, 2'000'000);

  auto activate = find_hardware_encoder(platform);
  if (!activate.ok()) return std::move(activate).error();
  auto transform = required(activate.value()->activate_object(mf::kIidTransform), mf::kOk);
  if (!transform.ok()) return std::move(transform).error();
  session->transform = std::move(transform).value();
  mf::Transform& mft = *session->transform;

  {
    // The transform is unlocked for asynchronous use before its streams or types are touched;
    // failing here ends creation.
    auto attributes = required(mft.get_attributes(), mf::kPointer);
    if (!attributes.ok()) return std::move(attributes).error();
    if (Status s = attributes.value()->set_uint32(mf::kTransformAsyncUnlock, 1); !s.ok()) return std::move(s).error();
  }

  // Only with a device: the manager is reset onto it with its token, the transform is marked
  // D3D11-aware (best effort) and handed the manager; any other failure here ends creation.
  if (device) {
    auto made = platform.create_dxgi_device_manager();
    if (!made.ok()) return std::move(made).error();
    if (!made->manager) return Error("MFCreateDXGIDeviceManager returned None");
    session->device_manager = made->manager;
    if (Status s = session->device_manager->reset_device(device, made->reset_token); !s.ok())
      return std::move(s).error();
    auto attributes = required(mft.get_attributes(), mf::kPointer);
    if (!attributes.ok()) return std::move(attributes).error();
    ignore_result(attributes.value()->set_uint32(mf::kSaD3D11Aware, 1));
    if (Status s = mft.process_message(mf::kMessageSetD3DManager, session->device_manager); !s.ok())
      return std::move(s).error();
    status_line("MF H.264 получает кадры через D3D11/DXGI");
  }

  uint32_t input_id = 0, output_id = 0;
  // When the transform reports no stream ids, both ids keep their default of 0.
  if (mft.get_stream_ids(std::span(&input_id, 1), std::span(&output_id, 1)).ok()) {
    session->input_stream_id = input_id;
    session->output_stream_id = output_id;
  }

  // A missing codec interface is not an error: codec_api stays null and every set_codec_u32 below
  // does nothing.
  if (auto codec = mft.query_codec_api(); codec.ok()) session->codec_api = std::move(codec).value();

  {
    // The output type goes first, as H.264 encoder transforms need it set before they accept an
    // input type.
    auto out = output_type(platform, width, height, fps, bitrate);
    if (!out.ok()) return std::move(out).error();
    if (Status s = mft.set_output_type(session->output_stream_id, out.value(), 0); !s.ok())
      return std::move(s).error();
  }
  {
    auto in = input_type(platform, width, height, fps);
    if (!in.ok()) return std::move(in).error();
    if (Status s = mft.set_input_type(session->input_stream_id, in.value(), 0); !s.ok()) return std::move(s).error();
  }

  const auto& codec = session->codec_api;
  // Constant bitrate at `bitrate` with the peak at double, quality 85, adaptive mode 2, BT.709
  // output colour, low latency, no B-frames and a GOP of fps frames (at least 1); every setting
  // ignores its outcome.
  set_codec_u32(codec, mf::kCodecRateControlMode, mf::kRateControlCbr);
  set_codec_u32(codec, mf::kCodecMeanBitRate, bitrate);
  set_codec_u32(codec, mf::kCodecMaxBitRate, saturating_double(bitrate));
  set_codec_u32(codec, mf::kCodecQuality, 85);
  set_codec_u32(codec, mf::kCodecAdaptiveMode, 2);
  set_codec_u32(codec, mf::kCodecOutputColorTransferMatrix, mf::kMatrixBt709);
  set_codec_u32(codec, mf::kCodecOutputColorPrimaries, mf::kPrimariesBt709);
  set_codec_u32(codec, mf::kCodecOutputColorTransferFunction, mf::kTransferBt709);
  set_codec_u32(codec, mf::kCodecOutputColorNominalRange, mf::kNominalRange16_235);
  set_low_latency(codec);
  set_codec_u32(codec, mf::kCodecDefaultBPictureCount, 0);
  set_codec_u32(codec, mf::kCodecGopSize, std::max<uint32_t>(fps, 1));

  // Read once, after the types are set; a missing current type or any read failure leaves
  // seq_header empty.
  if (auto current = mft.get_output_current_type(session->output_stream_id); current.ok() && current.value()) {
    session->seq_header = read_sequence_header(std::move(current).value()).value_or(std::vector<uint8_t>{});
  }

  auto info = mft.get_output_stream_info(session->output_stream_id);
  if (!info.ok()) return std::move(info).error();
  // Either flag counts: the transform allocates its own output samples or can do so.
  session->provides_samples =
      (info->flags & (mf::kOutputStreamProvidesSamples | mf::kOutputStreamCanProvideSamples)) != 0;

  auto events = required(mft.query_event_generator(), mf::kPointer);
  if (!events.ok()) return std::move(events).error();
  session->events = std::move(events).value();

  // Streaming starts only after every setting above; these two messages are the last steps that
  // can fail.
  if (Status s = mft.process_message(mf::kMessageNotifyBeginStreaming, nullptr); !s.ok()) return std::move(s).error();
  if (Status s = mft.process_message(mf::kMessageNotifyStartOfStream, nullptr); !s.ok()) return std::move(s).error();

  // The counters are set here, right before the session is returned.
  session->pending_key_frames = 3;
  session->frames_since_key = 0;
  session->sps_reported = false;
  status_line("аппаратное кодирование H.264 " + std::to_string(width) + "x" + std::to_string(height) + "@" +
              std::to_string(fps));
  return session;
}

}  // namespace qrvl::encoder
