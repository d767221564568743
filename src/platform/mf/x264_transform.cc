/*
 * Wraps x264 as an asynchronous Media Foundation H.264 encoder that reads NV12 pictures from
 * either a D3D11 texture or sample memory. Callers set the output type, then the input type, and
 * may change codec properties; each change that x264 sees bumps a generation number. process_input
 * holds the picture's planes in place and queues it against an outstanding input request. A single
 * worker thread takes one queued picture at a time, snapshots the settings, and brings x264 up to
 * date under enc_mutex_ before encoding it. It then queues the unit and the events that get_event
 * and process_output serve. When both locks are taken, enc_mutex_ comes before mutex_.
 */
#include "platform/mf/x264_transform.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/d3d11/d3d11.h"
#include "platform/mf/x264_settings.h"

namespace qrvl::mf {
namespace {

// The NAL unit type that is dropped from both the sequence header and every encoded unit.
constexpr int kNalSei = 6;
// Flag bits reported by the stream-info calls; the output side also uses flags declared elsewhere.
constexpr uint32_t kInputStreamWholeSamples = 0x1;
constexpr uint32_t kInputStreamSingleSamplePerBuffer = 0x2;
constexpr uint32_t kInputStreamFixedSampleSize = 0x4;
constexpr uint32_t kOutputStreamSingleSamplePerBuffer = 0x2;
constexpr uint32_t kEventError = 1;  // MEError

using x264::Config;
using x264::Snapshot;

// A memory buffer kept locked while x264 reads it in place.
class LockedInput {
 public:
  LockedInput() = default;
  // Takes a buffer the caller has already locked; this object then owns the matching unlock.
  explicit LockedInput(MediaBufferPtr buffer) : buffer_(std::move(buffer)) {}
  LockedInput(LockedInput&& other) noexcept : buffer_(std::move(other.buffer_)) {}
  // Unlocks any buffer already held before taking the other one, so no lock is left behind.
  LockedInput& operator=(LockedInput&& other) noexcept {
    release();
    buffer_ = std::move(other.buffer_);
    return *this;
  }
  ~LockedInput() { release(); }
  // The pointer is cleared after the unlock, so a later release or the destructor does not unlock
  // twice.
  void release() {
    if (buffer_) ignore_result(buffer_->unlock());
    buffer_.reset();
  }

 private:
  MediaBufferPtr buffer_;
};

// One picture waiting for the encoder, read where it lies: in a texture (its bytes held by a pin,
// so that the next frame written into the texture goes to other storage) or in the sample's
// memory buffer, which the caller no longer writes once it has handed the sample over.
struct PendingInput {
  d3d11::Pin texture;
  LockedInput memory;
  // Both point into whichever hold keeps the picture, texture or memory, so they are valid only
  // until release.
  const uint8_t* luma = nullptr;
  const uint8_t* chroma = nullptr;  // interleaved Cb, Cr
  uint32_t stride = 0;              // of both planes
  // Compared with the encoder's size before encoding, because the input type may change while the
  // picture waits.
  uint32_t width = 0, height = 0;   // of the input type it came with
  int64_t time = 0;
  // Absent when the sample had no duration; the output sample then gets none either.
  std::optional<int64_t> duration;
  // Taken from a forced-key request at enqueue time; it makes this picture an IDR frame.
  bool force_key = false;

  // Gives back the pin and the buffer lock; encode calls it as soon as x264 has read the planes.
  void release() {
    texture = d3d11::Pin();
    memory.release();
  }
};

// Its interfaces share the whole object's lifetime through enable_shared_from_this, so it must
// already be owned by a shared_ptr when query_event_generator or query_codec_api runs.
class X264Transform final : public Transform,
                            public EventGenerator,
                            public CodecApi,
                            public std::enable_shared_from_this<X264Transform> {
 public:
  // The worker starts in the body, after every member is initialized, and sleeps on work_cv_ until
  // there is input, a drain or shutdown.
  X264Transform() : attributes_(std::make_shared<Attributes>()) {
    ignore_result(attributes_->set_uint32(kTransformAsync, 1));
    ignore_result(attributes_->set_uint32(kSaD3D11Aware, 1));
    ignore_result(attributes_->set_string(kFriendlyName, kX264EncoderName));
    worker_ = std::thread([this] { work(); });
  }

  // shutdown_ is set under the lock so neither wait can miss it. The join comes before the close,
  // so no encode is running when x264 goes away.
  ~X264Transform() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    work_cv_.notify_all();
    events_cv_.notify_all();
    worker_.join();
    if (x264_) x264_encoder_close(x264_);
  }

  // ---- IMFTransform

  Result<std::shared_ptr<Attributes>> get_attributes() override { return attributes_; }

  Status get_stream_ids(std::span<uint32_t>, std::span<uint32_t>) override { return windows_error(kNotImpl); }

  // Both streams report one picture's NV12 size, derived from the output type, and zero until that
  // type has a frame size.
  Result<StreamInfo> get_input_stream_info(uint32_t stream_id) override {
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    std::lock_guard lock(mutex_);
    return StreamInfo{kInputStreamWholeSamples | kInputStreamSingleSamplePerBuffer | kInputStreamFixedSampleSize,
                      frame_bytes_locked(), 0};
  }

  Result<StreamInfo> get_output_stream_info(uint32_t stream_id) override {
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    std::lock_guard lock(mutex_);
    return StreamInfo{kOutputStreamWholeSamples | kOutputStreamSingleSamplePerBuffer | kOutputStreamProvidesSamples,
                      frame_bytes_locked(), 0};
  }

  // The type is checked before any lock is taken. A null type clears the output type, and a
  // test-only call stops after the check and changes nothing.
  Status set_output_type(uint32_t stream_id, MediaTypePtr type, uint32_t flags) override {
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    if (type) {
      if (Status s = x264::check_output_type(*type); !s.ok()) return s;
    }
    if (flags & 0x1) return {};  // MFT_SET_TYPE_TEST_ONLY
    std::lock_guard lock(mutex_);
    // A private copy is stored, so later edits to the caller's type do not reach the encoder. The
    // generation bump makes the next ensure_encoder reopen or reconfigure.
    output_type_ = copy_of(type);
    ++generation_;
    return {};
  }

  Status set_input_type(uint32_t stream_id, MediaTypePtr type, uint32_t flags) override {
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    std::lock_guard lock(mutex_);
    if (type) {
      // Checking the input needs the output type, so the output type has to be set first; clearing
      // the input with null needs neither.
      if (!output_type_) return windows_error(kMfTransformTypeNotSet);
      if (Status s = x264::check_input_type(*type, *output_type_); !s.ok()) return s;
    }
    if (flags & 0x1) return {};
    input_type_ = copy_of(type);
    ++generation_;
    return {};
  }

  // Until an input type exists, the stored output type is returned as is. Once both are set, the
  // encoder is opened or updated first, so the copy carries x264's header units without SEI.
  Result<MediaTypePtr> get_output_current_type(uint32_t stream_id) override {
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    Snapshot snap = snapshot();
    if (!snap.output_type) return windows_error(kMfTransformTypeNotSet);
    MediaTypePtr out = copy_of(snap.output_type);
    if (snap.input_type) {
      // mutex_ was already released after the snapshot, so only enc_mutex_ is held here.
      std::lock_guard enc(enc_mutex_);
      if (Status s = ensure_encoder(snap); !s.ok()) return std::move(s).error();
      if (!seq_header_.empty()) ignore_result(out->set_blob(kMtMpegSequenceHeader, seq_header_));
    }
    return out;
  }

  Result<MediaTypePtr> get_input_current_type(uint32_t stream_id) override {
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    std::lock_guard lock(mutex_);
    if (!input_type_) return windows_error(kMfTransformTypeNotSet);
    return copy_of(input_type_);
  }

  Status process_message(uint32_t message, DxgiDeviceManagerPtr manager) override {
    // Every message is refused until the client sets kTransformAsyncUnlock on the attributes.
    if (!unlocked()) return windows_error(kMfTransformAsyncLocked);
    switch (message) {
      case kMessageSetD3DManager: {
        std::lock_guard lock(mutex_);
        manager_ = std::move(manager);
        return {};
      }
      // Opens x264 before the first frame, so an open failure is returned here rather than
      // arriving later as an error event.
      case kMessageNotifyBeginStreaming: {
        Snapshot snap = snapshot();
        if (!snap.output_type || !snap.input_type) return windows_error(kMfTransformTypeNotSet);
        std::lock_guard enc(enc_mutex_);
        return ensure_encoder(snap);
      }
      case kMessageNotifyStartOfStream: {
        std::lock_guard lock(mutex_);
        if (!output_type_ || !input_type_) return windows_error(kMfTransformTypeNotSet);
        streaming_ = true;
        // A request is raised only when none is outstanding, none is queued and the worker is
        // idle. A repeated start therefore does not stack a second request.
        if (input_requests_ == 0 && inputs_.empty() && !busy_) request_input_locked();
        return {};
      }
      // Only stops the worker from asking for more input; pictures already queued are still
      // encoded.
      case kMessageNotifyEndOfStream:
      case kMessageNotifyEndStreaming: {
        std::lock_guard lock(mutex_);
        streaming_ = false;
        return {};
      }
      // Queued pictures release their holds as the deque destroys them. The picture being encoded
      // is not in the queue, so its result still arrives after the flush. When the worker is busy
      // it raises the next request itself.
      case kMessageCommandFlush: {
        std::lock_guard lock(mutex_);
        inputs_.clear();
        outputs_.clear();
        input_requests_ = 0;
        if (streaming_ && !busy_) request_input_locked();
        return {};
      }
      // Only sets the flag; the worker reports drain complete once it finds the input queue empty.
      case kMessageCommandDrain: {
        std::lock_guard lock(mutex_);
        drain_requested_ = true;
        work_cv_.notify_one();
        return {};
      }
      default:
        return {};
    }
  }

  Status process_input(uint32_t stream_id, SamplePtr sample, uint32_t flags) override {
    if (!unlocked()) return windows_error(kMfTransformAsyncLocked);
    if (stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    if (flags != 0) return windows_error(kInvalidArg);
    if (!sample) return windows_error(kPointer);
    uint32_t width = 0, height = 0, stride = 0;
    DxgiDeviceManagerPtr manager;
    {
      std::lock_guard lock(mutex_);
      if (!output_type_ || !input_type_) return windows_error(kMfTransformTypeNotSet);
      if (input_requests_ == 0) return windows_error(kMfNotAccepting);
      // The frame size packs width into the high 32 bits and height into the low ones, e.g.
      // 1920×1080 is (1920 << 32) | 1080.
      uint64_t size = input_type_->get_uint64(kMtFrameSize).value();
      width = high_32(size);
      height = low_32(size);
      // Without a default stride, rows are taken as tightly packed at one byte per luma sample.
      stride = x264::attr_u32(input_type_, kMtDefaultStride).value_or(width);
      manager = manager_;
    }
    auto time = sample->sample_time();
    if (!time.ok()) return std::move(time).error();
    auto duration = sample->sample_duration();

    PendingInput in;
    in.width = width;
    in.height = height;
    in.time = *time;
    if (duration.ok()) in.duration = *duration;
    if (Status s = hold_nv12(*sample, width, height, stride, manager, in); !s.ok()) return s;

    std::lock_guard lock(mutex_);
    // Checked again because a flush may have cleared the requests while the lock was dropped; in
    // then releases its hold on return.
    if (input_requests_ == 0) return windows_error(kMfNotAccepting);
    --input_requests_;
    // A pending forced key frame goes with this picture and is cleared, so one request forces
    // exactly one IDR.
    in.force_key = std::exchange(force_key_, false);
    inputs_.push_back(std::move(in));
    work_cv_.notify_one();
    return {};
  }

  Status process_output(uint32_t flags, std::span<OutputDataBuffer> buffers, uint32_t& status) override {
    status = 0;
    if (!unlocked()) return windows_error(kMfTransformAsyncLocked);
    if (flags != 0 || buffers.size() != 1) return windows_error(kInvalidArg);
    OutputDataBuffer& out = buffers[0];
    if (out.stream_id != 0) return windows_error(kMfInvalidStreamNumber);
    SamplePtr ready;
    {
      std::lock_guard lock(mutex_);
      // Nothing is ready until the worker has queued a unit; an empty queue is answered with
      // need-more-input.
      if (outputs_.empty()) return windows_error(kMfTransformNeedMoreInput);
      ready = std::move(outputs_.front());
      outputs_.pop_front();
    }
    out.status = 0;
    // With no caller sample, the transform's own sample is handed over.
    if (!out.sample) {
      out.sample = std::move(ready);
      return {};
    }
    // The caller brought its own sample: copy the unit into its first buffer.
    MediaBufferPtr dest = out.sample->buffer(0);
    if (!dest) return windows_error(kMfBufferTooSmall);
    MediaBufferPtr src = ready->buffer(0);
    uint32_t length = src->current_length().value();
    if (dest->max_length() < length) return windows_error(kMfBufferTooSmall);
    auto d = dest->lock();
    if (!d.ok()) return std::move(d).error();
    auto s = src->lock();
    std::memcpy(d->data, s->data, length);
    ignore_result(src->unlock());
    ignore_result(dest->unlock());
    ignore_result(dest->set_current_length(length));
    // Attributes such as the clean-point flag are copied here; time and duration are not
    // attributes, so they are copied separately below.
    ignore_result(ready->copy_all_items(*out.sample));
    if (auto t = ready->sample_time(); t.ok()) ignore_result(out.sample->set_sample_time(*t));
    if (auto t = ready->sample_duration(); t.ok()) ignore_result(out.sample->set_sample_duration(*t));
    return {};
  }

  Result<std::shared_ptr<EventGenerator>> query_event_generator() override {
    // Aliasing constructor: the pointer shares ownership of the whole transform but points at the
    // interface base.
    return std::shared_ptr<EventGenerator>(shared_from_this(), static_cast<EventGenerator*>(this));
  }
  Result<std::shared_ptr<CodecApi>> query_codec_api() override {
    return std::shared_ptr<CodecApi>(shared_from_this(), static_cast<CodecApi*>(this));
  }

  // ---- IMFMediaEventGenerator

  Result<MediaEventPtr> get_event(uint32_t flags) override {
    // Blocks unless no-wait is asked. Shutdown wakes the wait, and kMfShutdown is returned only
    // when no event is left.
    std::unique_lock lock(mutex_);
    if (events_.empty()) {
      if (flags & kEventFlagNoWait) return windows_error(kMfNoEventsAvailable);
      events_cv_.wait(lock, [&] { return !events_.empty() || shutdown_; });
      if (events_.empty()) return windows_error(kMfShutdown);
    }
    uint32_t type = events_.front();
    events_.pop_front();
    return MediaEventPtr(std::make_shared<BasicMediaEvent>(type));
  }

  // ---- ICodecAPI

  Status set_value(const Guid& api, const Variant& value) override {
    std::lock_guard lock(mutex_);
    // A forced key frame is not stored in codec_; it only flags the next picture process_input
    // takes, and a zero value leaves an earlier request in place.
    if (api == kCodecForceKeyFrame) {
      if (value.vt != kVtUi4) return windows_error(kInvalidArg);
      if (value.ulong_value != 0) force_key_ = true;
      return {};
    }
    auto changed = x264::set_codec_value(codec_, api, value);
    if (!changed.ok()) return std::move(changed).error();
    // Only changes x264 sees bump the generation, so other property writes never cause a reopen.
    if (*changed) ++generation_;
    return {};
  }

  Result<Variant> get_value(const Guid& api) override {
    std::lock_guard lock(mutex_);
    return x264::codec_value(codec_, api);
  }

 private:
  // Copies every attribute into a new type; null stays null.
  static MediaTypePtr copy_of(const MediaTypePtr& t) {
    if (!t) return nullptr;
    auto c = std::make_shared<MediaType>();
    ignore_result(t->copy_all_items(*c));
    return c;
  }

  // The client sets this attribute; when it is absent or zero, the transform counts as locked.
  bool unlocked() const {
    auto v = attributes_->get_uint32(kTransformAsyncUnlock);
    return v.ok() && *v != 0;
  }

  // NV12 is a full luma plane plus a half-size chroma plane, e.g. 1920×1080 gives 1920·1080·3/2 =
  // 3,110,400 bytes. Caller holds mutex_.
  uint32_t frame_bytes_locked() const {
    if (!output_type_) return 0;
    auto size = output_type_->get_uint64(kMtFrameSize);
    if (!size.ok()) return 0;
    return high_32(*size) * low_32(*size) * 3 / 2;
  }

  // Types, properties and generation are read under one lock, so they belong to the same state.
  Snapshot snapshot() {
    std::lock_guard lock(mutex_);
    return Snapshot{output_type_, input_type_, codec_, generation_};
  }

  // Each request is one NeedInput event and one permit for process_input. Caller holds mutex_.
  void request_input_locked() {
    ++input_requests_;
    events_.push_back(kEventTransformNeedInput);
    events_cv_.notify_all();
  }

  // Where the picture's planes lie, held for the encoder: a texture (through the device manager)
  // or the sample's memory.
  static Status hold_nv12(Sample& sample, uint32_t width, uint32_t height, uint32_t stride,
                          const DxgiDeviceManagerPtr& manager, PendingInput& in) {
    // The texture path is taken only for a single DXGI surface buffer; every other sample goes
    // through a contiguous buffer.
    if (sample.buffer_count() == 1) {
      if (auto* surface = dynamic_cast<DxgiSurfaceBuffer*>(sample.buffer(0).get())) {
        d3d11::DevicePtr device = manager ? manager->device() : nullptr;
        if (!device) return windows_error(kInvalidArg);  // a texture needs the device manager
        const d3d11::Texture2D& tex = *surface->texture();
        // The planes are found at luma + pitch·height, so the texture must be subresource 0 of an
        // NV12 texture of exactly the input size.
        if (surface->subresource() != 0 || tex.desc().Format != d3d11::Format::kNV12 ||
            tex.desc().Width != width || tex.desc().Height != height)
          return windows_error(kInvalidArg);
        // The capture side writes this texture under the same lock.
        std::lock_guard lock(device->multithread_lock());
        in.texture = tex.pin();
        // The pinned row pitch can exceed the width; both planes use it.
        in.stride = in.texture.row_pitch();
        in.luma = in.texture.data();
        // Chroma rows follow the luma rows directly, e.g. pitch 2048 and height 1080 put them at
        // byte 2,211,840.
        in.chroma = in.luma + size_t{in.stride} * height;
        return {};
      }
    }
    auto contiguous = sample.convert_to_contiguous_buffer();
    if (!contiguous.ok()) return std::move(contiguous).error();
    MediaBufferPtr buffer = std::move(contiguous).value();
    auto locked = buffer->lock();
    if (!locked.ok()) return std::move(locked).error();
    // From here on, every return unlocks the buffer through held's destructor.
    LockedInput held(buffer);
    // The last chroma row needs only width bytes, not a full stride: stride 2048 at 1920×1080
    // needs 2048·1620 − 128 = 3,317,632 bytes.
    const size_t needed = size_t{stride} * (height + height / 2) - (stride - width);
    if (locked->current_length < needed) return windows_error(kMfBufferTooSmall);
    in.memory = std::move(held);
    in.stride = stride;
    in.luma = locked->data;
    in.chroma = locked->data + size_t{stride} * height;
    return {};
  }

  // Keeps only the latest message at error level or worse, cut to 511 characters, with trailing
  // newlines and spaces trimmed so it can end an error text.
  static void log_x264(void* self, int level, const char* format, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    auto* t = static_cast<X264Transform*>(self);
    // x264 calls this during encoder calls, while enc_mutex_ is held, so it uses its own lock.
    std::lock_guard lock(t->log_mutex_);
    t->last_log_ = text;
    while (!t->last_log_.empty() && (t->last_log_.back() == '\n' || t->last_log_.back() == ' ')) t->last_log_.pop_back();
  }

  // Joins what failed with x264's last logged message, e.g. "x264: encoding failed: " followed by
  // the log text.
  Error x264_error(const char* what) {
    std::lock_guard lock(log_mutex_);
    std::string text = std::string("x264: ") + what;
    if (!last_log_.empty()) text += ": " + last_log_;
    return Error::from_code(kFail, text);
  }

  // Opens x264 for the current types and properties, or brings an open one up to date: before
  // the first frame it is simply opened again; later only rate control and GOP can change,
  // while a new size starts a new stream. Caller holds enc_mutex_.
  Status ensure_encoder(const Snapshot& snap) {
    // Nothing has changed since the last open or update.
    if (x264_ && opened_generation_ == snap.generation) return {};
    Config c = x264::config_of(snap);
    if (x264_ && frames_encoded_ > 0 && c.width == open_config_.width && c.height == open_config_.height &&
        c.profile == open_config_.profile) {
      x264_param_t p;
      // Starts from x264's current parameters, so only rate control and the keyframe interval
      // change.
      x264_encoder_parameters(x264_, &p);
      x264::apply_rate_control(p, c);
      p.i_keyint_max = static_cast<int>(c.keyint);
      // On refusal the generation is not recorded, so the next call tries again.
      if (x264_encoder_reconfig(x264_, &p) < 0) return x264_error("reconfiguration refused");
      open_config_ = c;
      opened_generation_ = snap.generation;
      return {};
    }
    x264_param_t p;
    if (const char* refused = x264::open_params(p, c)) return x264_error(refused);
    p.pf_log = &X264Transform::log_x264;
    p.p_log_private = this;
    p.i_log_level = X264_LOG_ERROR;
    // The new encoder is opened before the old one is closed, so a failed open leaves the previous
    // encoder in place.
    x264_t* opened = x264_encoder_open(&p);
    if (!opened) return x264_error("could not open the encoder");
    if (x264_) x264_encoder_close(x264_);
    x264_ = opened;
    frames_encoded_ = 0;
    // Timestamp ordering starts over with the new stream.
    last_pts_.reset();
    open_config_ = c;
    opened_generation_ = snap.generation;

    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<uint8_t> header;
    // The header is rebuilt on every open; get_output_current_type attaches it to the output type.
    if (x264_encoder_headers(x264_, &nals, &count) < 0) return x264_error("no sequence header");
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type != kNalSei) header.insert(header.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    seq_header_ = std::move(header);
    return {};
  }

  // Encodes one picture; the unit (no SEI), or nothing when x264 gave no bytes.
  Result<SamplePtr> encode(PendingInput& in, const Snapshot& snap) {
    std::lock_guard enc(enc_mutex_);
    if (Status s = ensure_encoder(snap); !s.ok()) return std::move(s).error();
    // A new input type while this picture waited: its planes would be read past their end.
    if (in.width != open_config_.width || in.height != open_config_.height)
      return x264_error("the picture's size is not the encoder's");
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    // x264 copies the planes into its own picture before it encodes; it reads them where they lie.
    pic.img.i_csp = X264_CSP_NV12;
    pic.img.i_plane = 2;
    pic.img.plane[0] = const_cast<uint8_t*>(in.luma);
    pic.img.i_stride[0] = static_cast<int>(in.stride);
    pic.img.plane[1] = const_cast<uint8_t*>(in.chroma);
    pic.img.i_stride[1] = static_cast<int>(in.stride);
    // x264 wants rising timestamps; the sample keeps its own.
    int64_t pts = last_pts_ && in.time <= *last_pts_ ? *last_pts_ + 1 : in.time;
    last_pts_ = pts;
    pic.i_pts = pts;
    pic.i_type = in.force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // x264 may return no units for a picture; count is then 0 and no sample is made.
    const int encoded = x264_encoder_encode(x264_, &nals, &count, &pic, &out);
    in.release();  // x264 holds no pointer into the planes past the call
    if (encoded < 0) return x264_error("encoding failed");
    // Counted even when no bytes come out; a nonzero count makes later setting changes reconfigure
    // rather than reopen.
    ++frames_encoded_;
    size_t bytes = 0;
    // The buffer is sized from the non-SEI units first, and they are then copied back to back in
    // x264's order.
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type != kNalSei) bytes += static_cast<size_t>(nals[i].i_payload);
    if (bytes == 0) return SamplePtr();
    auto buffer = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(bytes));
    auto locked = buffer->lock();
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == kNalSei) continue;
      std::memcpy(locked->data + at, nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
      at += static_cast<size_t>(nals[i].i_payload);
    }
    ignore_result(buffer->unlock());
    ignore_result(buffer->set_current_length(static_cast<uint32_t>(bytes)));
    auto sample = std::make_shared<Sample>();
    ignore_result(sample->add_buffer(buffer));
    // The output gets the input's own time, not the adjusted pts.
    ignore_result(sample->set_sample_time(in.time));
    if (in.duration) ignore_result(sample->set_sample_duration(*in.duration));
    // The clean point follows x264's keyframe flag for the picture it returned.
    ignore_result(sample->set_uint32(kSampleCleanPoint, out.b_keyframe ? 1 : 0));
    return SamplePtr(sample);
  }

  // Handles one picture at a time. The encode runs outside mutex_, so callers can queue input and
  // read events meanwhile.
  void work() {
    for (;;) {
      PendingInput in;
      Snapshot snap;
      {
        std::unique_lock lock(mutex_);
        // Shutdown is checked first, so queued pictures are dropped without being encoded.
        work_cv_.wait(lock, [&] { return shutdown_ || !inputs_.empty() || drain_requested_; });
        if (shutdown_) return;
        if (inputs_.empty()) {  // drain: nothing is held back in zero-latency mode
          drain_requested_ = false;
          events_.push_back(kEventTransformDrainComplete);
          events_cv_.notify_all();
          continue;
        }
        in = std::move(inputs_.front());
        inputs_.pop_front();
        // busy_ tells start and flush that the worker will raise the next request itself.
        busy_ = true;
        // The settings are taken together with the picture, so one encode sees one generation.
        snap = Snapshot{output_type_, input_type_, codec_, generation_};
      }
      auto produced = encode(in, snap);
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (!produced.ok()) {
        events_.push_back(kEventError);  // the picture is lost; input is asked for again
      } else if (produced.value()) {
        outputs_.push_back(std::move(produced).value());
        events_.push_back(kEventTransformHaveOutput);
      }
      // One picture done, one new request, and none once streaming has stopped.
      if (streaming_) request_input_locked();
      events_cv_.notify_all();
    }
  }

  std::shared_ptr<Attributes> attributes_;

  std::mutex mutex_;  // after enc_mutex_ when both are taken
  std::condition_variable work_cv_;
  std::condition_variable events_cv_;
  // Event types waiting for get_event, in order.
  std::deque<uint32_t> events_;
  std::deque<PendingInput> inputs_;
  std::deque<SamplePtr> outputs_;
  MediaTypePtr output_type_;
  MediaTypePtr input_type_;
  x264::CodecSettings codec_;
  DxgiDeviceManagerPtr manager_;
  // Bumped on every type change and on every property change x264 sees; compared with
  // opened_generation_.
  uint64_t generation_ = 1;
  // NeedInput events not yet answered by process_input.
  uint32_t input_requests_ = 0;
  bool force_key_ = false;
  bool streaming_ = false;
  bool busy_ = false;
  bool drain_requested_ = false;
  bool shutdown_ = false;

  std::mutex enc_mutex_;  // x264 and what was opened with it
  // Owned here; closed on reopen and in the destructor.
  x264_t* x264_ = nullptr;
  Config open_config_;
  uint64_t opened_generation_ = 0;
  // Pictures sent to x264 since it was last opened; ensure_encoder uses it to choose between
  // reconfiguring and reopening.
  uint64_t frames_encoded_ = 0;
  std::optional<int64_t> last_pts_;
  // x264's header units without SEI, from the last open.
  std::vector<uint8_t> seq_header_;

  std::mutex log_mutex_;
  std::string last_log_;

  std::thread worker_;
};

}  // namespace

// make_shared gives the shared ownership that the interface queries' shared_from_this needs.
Result<TransformPtr> create_x264_transform() { return TransformPtr(std::make_shared<X264Transform>()); }

TransformRegistration x264_encoder_registration() {
  TransformRegistration r;
  r.category = kCategoryVideoEncoder;
  r.flags = kEnumFlagHardware | kEnumFlagAsyncMft;
  r.input_types = {{kMediaTypeVideo, kVideoFormatNv12}};
  r.output_types = {{kMediaTypeVideo, kVideoFormatH264}};
  r.friendly_name = kX264EncoderName;
  r.merit = 1;
  // Every call builds a new, independent transform with its own worker thread.
  r.create = [] { return create_x264_transform(); };
  return r;
}

}  // namespace qrvl::mf
