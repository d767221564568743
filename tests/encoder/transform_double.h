#pragma once
// A scripted asynchronous transform for the run loop: synchronous underneath, with every call
// recorded and faults injectable.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mf/mf.h"

namespace qrvl::encoder::testing {

// The one object acts as transform, event generator and codec API. The query_* methods return
// shared_ptrs built from shared_from_this, so the double must already be owned by a shared_ptr
// before they are called.
class TransformDouble : public mf::Transform,
                        public mf::EventGenerator,
                        public mf::CodecApi,
                        public std::enable_shared_from_this<TransformDouble> {
 public:
  // One entry per successful process_input call. forced_key is true only when a force-key-frame
  // value was set since the previous input, and bytes is 0 for texture samples.
  struct Fed {
    int64_t time;
    int64_t duration;
    bool forced_key;
    bool texture;
    size_t bytes;
  };

  // ---- script
  bool offer_codec_api = true;
  // When true, get_stream_ids fails with not-implemented, and every stream id check then expects 0
  // instead of input_id or output_id.
  bool stream_ids_fail = false;
  uint32_t input_id = 3, output_id = 5;
  // get_output_stream_info reports these flags, together with the fixed values 4096 and 0.
  uint32_t output_flags = mf::kOutputStreamProvidesSamples;
  std::vector<uint8_t> sequence_header;  // on the current output type when not empty
  bool current_type_fails = false;
  // While one of these optionals is engaged, its call returns that result before any other check,
  // and it keeps failing until the optional is cleared.
  std::optional<mf::HResult> set_output_type_fails;
  std::optional<mf::HResult> set_input_type_fails;
  std::optional<mf::HResult> begin_streaming_fails;
  std::optional<mf::HResult> get_event_fails;     // from the first GetEvent after this is set
  std::optional<mf::HResult> process_input_fails;
  std::optional<mf::HResult> process_output_fails;
  // When true, process_output leaves the sample time unset.
  bool unit_time_missing = false;
  // The unit given for the n-th fed picture (0-based) and whether it is a key frame.
  std::function<std::vector<uint8_t>(size_t index, bool key)> unit_for = [](size_t, bool key) {
    // By default there are two fixed six-byte units chosen only by the key flag, and the index is
    // ignored.
    return key ? std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88} : std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x9a};
  };

  // ---- record
  std::vector<Fed> fed;
  // Every set_value call in order, with repeats kept; values_of reads this list.
  std::vector<std::pair<mf::Guid, mf::Variant>> properties;
  // Every message in call order, including a begin-streaming message that is then made to fail.
  std::vector<uint32_t> messages;
  mf::MediaTypePtr output_type, input_type;
  mf::DxgiDeviceManagerPtr manager;
  // Created once per double, and get_attributes returns this same pointer each time.
  std::shared_ptr<mf::Attributes> attributes = std::make_shared<mf::Attributes>();

  Result<std::shared_ptr<mf::Attributes>> get_attributes() override { return attributes; }
  // Only the first element of each span is written, so each span must hold at least one element.
  Status get_stream_ids(std::span<uint32_t> in, std::span<uint32_t> out) override {
    if (stream_ids_fail) return mf::windows_error(mf::kNotImpl);
    in[0] = input_id;
    out[0] = output_id;
    return {};
  }
  Result<mf::StreamInfo> get_input_stream_info(uint32_t) override { return mf::StreamInfo{}; }
  Result<mf::StreamInfo> get_output_stream_info(uint32_t id) override {
    // With stream_ids_fail set, the only id accepted here is 0.
    if (id != expected_output_id()) return mf::windows_error(mf::kMfInvalidStreamNumber);
    return mf::StreamInfo{output_flags, 4096, 0};
  }
  Status set_output_type(uint32_t id, mf::MediaTypePtr type, uint32_t) override {
    if (set_output_type_fails) return mf::windows_error(*set_output_type_fails);
    if (id != expected_output_id()) return mf::windows_error(mf::kMfInvalidStreamNumber);
    output_type = type;
    return {};
  }
  Status set_input_type(uint32_t id, mf::MediaTypePtr type, uint32_t) override {
    if (set_input_type_fails) return mf::windows_error(*set_input_type_fails);
    if (id != expected_input_id()) return mf::windows_error(mf::kMfInvalidStreamNumber);
    input_type = type;
    return {};
  }
  Result<mf::MediaTypePtr> get_output_current_type(uint32_t) override {
    if (current_type_fails) return mf::windows_error(mf::kMfTransformTypeNotSet);
    auto t = std::make_shared<mf::MediaType>();
    // output_type is dereferenced, so set_output_type must have succeeded first. The sequence
    // header is set on the new type t and not on output_type.
    ignore_result(output_type->copy_all_items(*t));
    if (!sequence_header.empty()) ignore_result(t->set_blob(mf::kMtMpegSequenceHeader, sequence_header));
    return t;
  }
  Result<mf::MediaTypePtr> get_input_current_type(uint32_t) override { return input_type; }
  Status process_message(uint32_t message, mf::DxgiDeviceManagerPtr m) override {
    messages.push_back(message);
    // The manager argument is kept only for the set-D3D-manager message and is ignored for all
    // other messages.
    if (message == mf::kMessageSetD3DManager) manager = std::move(m);
    if (message == mf::kMessageNotifyBeginStreaming && begin_streaming_fails)
      return mf::windows_error(*begin_streaming_fails);
    // Start of stream queues the first need-input event, so the first get_event after this message
    // has something to return.
    if (message == mf::kMessageNotifyStartOfStream) events.push_back(mf::kEventTransformNeedInput);
    return {};
  }
  Status process_input(uint32_t id, mf::SamplePtr sample, uint32_t) override {
    if (process_input_fails) return mf::windows_error(*process_input_fails);
    if (id != expected_input_id()) return mf::windows_error(mf::kMfInvalidStreamNumber);
    // A sample whose first buffer is a DXGI surface counts as a texture, and its length is then
    // not read.
    bool texture = dynamic_cast<mf::DxgiSurfaceBuffer*>(sample->buffer(0).get()) != nullptr;
    // value() is taken on the time and on the duration, so every fed sample must carry both.
    Fed f{sample->sample_time().value(), sample->sample_duration().value(), force_key, texture,
          texture ? 0 : sample->buffer(0)->current_length().value()};
    fed.push_back(f);
    // Pending outputs keep feeding order. For example, with a key frame forced before the second
    // input, the queue holds {0,false,t0} and then {1,true,t1}.
    outputs.push_back({fed.size() - 1, force_key, f.time});
    // A forced key frame applies to the next fed picture only.
    force_key = false;
    // have-output is queued before need-input, so the loop sees the waiting unit before it is
    // asked for the next picture.
    events.push_back(mf::kEventTransformHaveOutput);
    events.push_back(mf::kEventTransformNeedInput);
    return {};
  }
  Status process_output(uint32_t, std::span<mf::OutputDataBuffer> buffers, uint32_t& status) override {
    // status is set to 0 before the failure checks, so it is 0 on every return.
    status = 0;
    if (process_output_fails) return mf::windows_error(*process_output_fails);
    // With nothing pending, for example when this is called before any input, the call reports
    // need-more-input.
    if (outputs.empty()) return mf::windows_error(mf::kMfTransformNeedMoreInput);
    auto o = outputs.front();
    outputs.pop_front();
    auto bytes = unit_for(o.index, o.key);
    mf::SamplePtr sample = buffers[0].sample;
    mf::MediaBufferPtr buffer;
    // Without a caller sample, a memory buffer exactly the size of the unit is made. With a caller
    // sample, the unit is copied into its first buffer, so that buffer must be able to hold it.
    if (!sample) {
      sample = std::make_shared<mf::Sample>();
      buffer = std::make_shared<mf::MemoryBuffer>(static_cast<uint32_t>(bytes.size()));
      ignore_result(sample->add_buffer(buffer));
      buffers[0].sample = sample;
    } else {
      buffer = sample->buffer(0);
      given_buffer_sizes.push_back(buffer->max_length());
    }
    auto locked = buffer->lock().value();
    std::copy(bytes.begin(), bytes.end(), locked.data);
    ignore_result(buffer->unlock());
    ignore_result(buffer->set_current_length(static_cast<uint32_t>(bytes.size())));
    if (!unit_time_missing) ignore_result(sample->set_sample_time(o.time));
    // The clean-point value is 1 for key units and 0 for all others.
    ignore_result(sample->set_uint32(mf::kSampleCleanPoint, o.key ? 1 : 0));
    return {};
  }
  Result<std::shared_ptr<mf::EventGenerator>> query_event_generator() override {
    // The aliasing constructor shares ownership with the whole double while pointing at the
    // EventGenerator base.
    return std::shared_ptr<mf::EventGenerator>(shared_from_this(), static_cast<mf::EventGenerator*>(this));
  }
  Result<std::shared_ptr<mf::CodecApi>> query_codec_api() override {
    if (!offer_codec_api) return mf::windows_error(mf::kNoInterface);
    return std::shared_ptr<mf::CodecApi>(shared_from_this(), static_cast<mf::CodecApi*>(this));
  }
  Result<mf::MediaEventPtr> get_event(uint32_t) override {
    if (get_event_fails) return mf::windows_error(*get_event_fails);
    if (events.empty()) return mf::windows_error(mf::kMfNoEventsAvailable);
    uint32_t t = events.front();
    events.pop_front();
    return mf::MediaEventPtr(std::make_shared<mf::BasicMediaEvent>(t));
  }
  Status set_value(const mf::Guid& api, const mf::Variant& v) override {
    properties.emplace_back(api, v);
    if (api == mf::kCodecForceKeyFrame) force_key = true;
    return {};
  }
  // Every read fails with not-implemented; only writes are recorded.
  Result<mf::Variant> get_value(const mf::Guid&) override { return mf::windows_error(mf::kNotImpl); }

  // Collects ulong_value from every recorded property with the given GUID, in call order; two
  // force-key-frame writes give two entries.
  std::vector<uint32_t> values_of(const mf::Guid& api) const {
    std::vector<uint32_t> out;
    for (auto& [g, v] : properties)
      if (g == api) out.push_back(v.ulong_value);
    return out;
  }

  // The maximum lengths of caller-provided buffers, one entry per process_output call that
  // received a sample.
  std::vector<uint32_t> given_buffer_sizes;

 private:
  uint32_t expected_input_id() const { return stream_ids_fail ? 0 : input_id; }
  uint32_t expected_output_id() const { return stream_ids_fail ? 0 : output_id; }

  struct Output {
    size_t index;
    bool key;
    int64_t time;
  };
  std::deque<uint32_t> events;
  std::deque<Output> outputs;
  bool force_key = false;
};

}  // namespace qrvl::encoder::testing
