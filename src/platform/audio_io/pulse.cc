// PulseAudio backend of the audio I/O library (the PulseAudio daemon or PipeWire's pulse server).
// The output device is the server's default sink; its loopback is a record stream on the sink's
// monitor source, on a pa_threaded_mainloop of the stream's own.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/audio_io/audio_io.h"

namespace qrvl::audio_io {
namespace {

constexpr pa_usec_t kWaitTimeoutUs = 5'000'000;  // a server that does not answer counts as failed
constexpr pa_usec_t kFragmentUs = 10'000;        // one packet every 10 ms

// The order of WAVEFORMATEXTENSIBLE's speaker mask (front left, front right, front centre, LFE, back
// left, back right, …), as a shared-mode mix format lays out its channels; past its 18 positions, aux.
pa_channel_map wave_order(uint8_t channels) {
  pa_channel_map map;
  pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX);
  return map;
}

struct SinkFacts {
  std::string name;
  std::string monitor_source;
  pa_sample_spec spec{};
};

// One connected context on a threaded main loop of its own. Every method except open() and the
// destructor is called with the loop locked.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return backend_error("pa_threaded_mainloop_new failed");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "quorval-screenshare");
    if (!c->ctx_) return backend_error("pa_context_new failed");
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0) return backend_error("pa_threaded_mainloop_start failed");
    c->started_ = true;
    Lock lock(c->loop_);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return backend_error(pa_strerror(pa_context_errno(c->ctx_)));
    }
    pa_context_state_t st = PA_CONTEXT_UNCONNECTED;
    bool done = c->wait([&] {
      st = pa_context_get_state(c->ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!done) return backend_error(pa_strerror(PA_ERR_TIMEOUT));
    if (st != PA_CONTEXT_READY) return backend_error(pa_strerror(pa_context_errno(c->ctx_)));
    return c;
  }

  ~Connection() {
    if (loop_ && started_) {
      pa_threaded_mainloop_lock(loop_);
      if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
      }
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (ctx_) pa_context_unref(ctx_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* ctx() { return ctx_; }
  int last_error() { return pa_context_errno(ctx_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits (loop locked) until `done` holds, at most kWaitTimeoutUs; false on time-out.
  template <class Done>
  bool wait(Done done) {
    bool timed_out = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), kWaitTimeoutUs);
    struct Alarm {
      Connection* self;
      bool* flag;
    } alarm{this, &timed_out};
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* a = static_cast<Alarm*>(ud);
          *a->flag = true;
          a->self->signal();
        },
        &alarm);
    while (!done() && !timed_out) pa_threaded_mainloop_wait(loop_);
    bool ok = !timed_out || done();
    api->time_free(ev);
    return ok;
  }

  // Waits for an operation to finish; false on time-out (the operation is then cancelled).
  bool wait_op(pa_operation* op) {
    if (!op) return false;
    bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // The default sink's name; nothing when there is none or the server does not answer.
  std::optional<std::string> default_sink_name() {
    struct Q {
      Connection* self;
      std::optional<std::string> name;
    } q{this, std::nullopt};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* ud) {
          auto* q = static_cast<Q*>(ud);
          if (info && info->default_sink_name && *info->default_sink_name) q->name = info->default_sink_name;
          q->self->signal();
        },
        &q);
    if (!wait_op(op)) return std::nullopt;
    return q.name;
  }

  // The sink of that name, or the error: kDeviceNotAvailable when there is none.
  Result<SinkFacts> sink(const std::string& name) {
    struct Q {
      Connection* self;
      std::optional<SinkFacts> facts;
      bool failed = false;
    } q{this, std::nullopt};
    pa_operation* op = pa_context_get_sink_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
          auto* q = static_cast<Q*>(ud);
          if (eol < 0) q->failed = true;
          if (info && !q->facts) {
            q->facts = SinkFacts{info->name ? info->name : "",
                                 info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec};
          }
          if (eol != 0) q->self->signal();
        },
        &q);
    if (!op) return backend_error(pa_strerror(last_error()));
    if (!wait_op(op)) return backend_error(pa_strerror(PA_ERR_TIMEOUT));
    if (q.facts) return std::move(*q.facts);
    int err = last_error();
    if (err == PA_ERR_NOENTITY || err == PA_OK) return Error(std::string(kDeviceNotAvailable));
    return backend_error(pa_strerror(err));
  }

 private:
  Connection() = default;
  static void on_state(pa_context*, void* ud) { static_cast<Connection*>(ud)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<Connection> conn, DataCallback on_data, ErrorCallback on_error,
                   size_t sample_bytes, size_t frame_bytes)
      : conn_(std::move(conn)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        sample_bytes_(sample_bytes),
        frame_bytes_(frame_bytes) {}

  ~PulseInputStream() override {
    {
      Connection::Lock lock(conn_->loop());
      dropping_ = true;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_context_set_state_callback(conn_->ctx(), nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();  // stops the loop thread
    // Callbacks are destroyed here, on the dropping thread, after the loop thread has ended.
  }

  // Loop locked. Connects the record stream (paused) and waits for it.
  Status connect(const SinkFacts& sink, const pa_sample_spec& spec) {
    const pa_channel_map map = wave_order(spec.channels);
    rate_ = spec.rate;
    stream_ = pa_stream_new(conn_->ctx(), "loopback", &spec, &map);
    if (!stream_) return Error(std::string(kStreamConfigNotSupported));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    // maxlength stays the server's (about 10 s): what the server holds while we cannot read reaches us
    // with its true age, and the room source drops what is late. A shorter one makes the server drop
    // sound itself, and its timing reports then go wrong (measured: negative latencies for seconds).
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's default
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
    // The timing updates give every packet its capture time (the latency of the data at the read index).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, sink.monitor_source.c_str(), &attr, flags) < 0) {
      return map_error(conn_->last_error());
    }
    pa_stream_state_t st = PA_STREAM_UNCONNECTED;
    bool done = conn_->wait([&] {
      st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!done) return backend_error(pa_strerror(PA_ERR_TIMEOUT));
    if (st != PA_STREAM_READY) return map_error(conn_->last_error());
    // A dying server shows on the context first.
    pa_context_set_state_callback(conn_->ctx(), &PulseInputStream::on_context_state, this);
    ready_ = true;
    return {};
  }

  Status play() override {
    Connection::Lock lock(conn_->loop());
    if (failed_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return Error(std::string(kStreamDeviceGone));
    }
    struct Q {
      Connection* c;
      int success = 0;
    } q{conn_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* q = static_cast<Q*>(ud);
          q->success = success;
          q->c->signal();
        },
        &q);
    if (!conn_->wait_op(op) || failed_) return Error(std::string(kStreamDeviceGone));
    if (!q.success) return backend_error(pa_strerror(conn_->last_error()));
    return {};
  }

 private:
  // Loop locked. Dropping the data callback drops what it owns (the chunk sender).
  void release_callbacks() {
    on_data_ = DataCallback{};
    on_error_ = nullptr;
  }

  static Error map_error(int err) {
    // The sink (and so its monitor) went away: like an unplugged device.
    if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY) return Error(std::string(kDeviceNotAvailable));
    return backend_error(pa_strerror(err));
  }

  // Runs on the loop thread: report once, then stop for good.
  void fail() {
    if (failed_ || dropping_) return;
    failed_ = true;
    conn_->signal();
    if (!ready_) return;  // connect() reports it
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    Error e = map_error(conn_->last_error());
    if (on_error_) on_error_(e);
    release_callbacks();
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->fail();
    } else {
      self->conn_->signal();
    }
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->fail();
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    while (!self->failed_ && pa_stream_readable_size(s) > 0) {
      // The latency of a record stream is the age of the data at the read index, that is of what the
      // next peek gives. On a monitor it also counts the sink's own buffer (PulseAudio reports up to
      // 600 ms for an idle null sink right after the start), where the sound did not wait for us:
      // only the rest is how long it waited since the sink played it.
      const int64_t now = system_clock().now_us();
      int64_t waited = 0;
      pa_usec_t latency = 0;
      int negative = 0;
      if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative) {
        waited = static_cast<int64_t>(latency);
        if (const pa_timing_info* ti = pa_stream_get_timing_info(s)) waited -= static_cast<int64_t>(ti->sink_usec);
      }
      // The sound is one unbroken stream: a packet was captured no earlier than the end of the one
      // before (PulseAudio's figures lag for a while when a null sink changes its latency and would
      // put it back), and not after it arrived.
      int64_t captured = now - std::max<int64_t>(0, waited);
      if (self->next_captured_us_) captured = std::max(captured, *self->next_captured_us_);
      captured = std::min(captured, now);
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data) self->deliver(static_cast<const uint8_t*>(data), n, captured);  // no data: a hole, skipped
      self->next_captured_us_ = captured + static_cast<int64_t>(n / self->frame_bytes_ * 1'000'000 / self->rate_);
      pa_stream_drop(s);
    }
  }

  // Hands whole frames to the data callback, keeping a partial frame for the next packet and
  // copying when the server's buffer is not aligned for the sample type. `captured_us`: the capture
  // time of data's first byte (a partial frame kept from before is less than one sample frame older).
  void deliver(const uint8_t* data, size_t n, int64_t captured_us) {
    const uint8_t* p = data;
    size_t len = n;
    if (!carry_.empty() || n % frame_bytes_ != 0 || reinterpret_cast<uintptr_t>(data) % sample_bytes_ != 0) {
      carry_.insert(carry_.end(), data, data + n);
      len = carry_.size() - carry_.size() % frame_bytes_;
      scratch_.assign(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(len));
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(len));
      p = reinterpret_cast<const uint8_t*>(scratch_.data());
    }
    if (len == 0) return;
    switch (on_data_.index()) {
      case 0: call<int16_t>(std::get<0>(on_data_), p, len, captured_us); break;
      case 1: call<uint16_t>(std::get<1>(on_data_), p, len, captured_us); break;
      case 2: call<float>(std::get<2>(on_data_), p, len, captured_us); break;
    }
  }

  template <class T, class Callback>
  static void call(Callback& cb, const uint8_t* p, size_t len, int64_t captured_us) {
    if (cb) cb(std::span<const T>(reinterpret_cast<const T*>(p), len / sizeof(T)), captured_us);
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  size_t sample_bytes_;
  size_t frame_bytes_;
  uint32_t rate_ = 48000;
  // Guarded by the loop lock: where the last packet's capture time puts the next one.
  std::optional<int64_t> next_captured_us_;
  // Guarded by the loop lock.
  bool ready_ = false;
  bool failed_ = false;
  bool dropping_ = false;
  std::vector<uint8_t> carry_;
  std::vector<uint8_t> scratch_;
};

class PulseDevice final : public Device {
 public:
  explicit PulseDevice(std::string sink) : sink_(std::move(sink)) {}

  Result<OutputConfig> default_output_config() override {
    auto conn = Connection::open();
    if (!conn.ok()) return std::move(conn).error();
    Connection::Lock lock((*conn)->loop());
    auto facts = (*conn)->sink(sink_);
    if (!facts.ok()) return std::move(facts).error();
    // Whatever the sink's own sample format, the server converts its monitor to float for us, as a
    // shared-mode mix format is float whatever the hardware takes.
    if (!pa_sample_spec_valid(&facts->spec)) return Error(std::string(kStreamTypeNotSupported));
    return OutputConfig{facts->spec.rate, facts->spec.channels, SampleFormat::kF32};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) override {
    pa_sample_spec spec{};
    size_t sample_bytes = 0;
    switch (on_data.index()) {
      case 0: spec.format = PA_SAMPLE_S16NE, sample_bytes = 2; break;
      case 2: spec.format = PA_SAMPLE_FLOAT32NE, sample_bytes = 4; break;
      default: return Error(std::string(kStreamConfigNotSupported));  // no unsigned 16-bit here
    }
    spec.rate = config.sample_rate;
    spec.channels = config.channels <= PA_CHANNELS_MAX ? static_cast<uint8_t>(config.channels) : 0;
    if (!pa_sample_spec_valid(&spec)) return Error(std::string(kStreamConfigNotSupported));

    auto conn = Connection::open();
    if (!conn.ok()) return std::move(conn).error();
    pa_threaded_mainloop* loop = (*conn)->loop();
    Result<SinkFacts> facts = [&]() -> Result<SinkFacts> {
      Connection::Lock lock(loop);
      return (*conn)->sink(sink_);
    }();
    if (!facts.ok()) return std::move(facts).error();
    auto stream = std::make_unique<PulseInputStream>(std::move(conn.value()), std::move(on_data),
                                                     std::move(on_error), sample_bytes,
                                                     sample_bytes * spec.channels);
    Status st = [&] {
      Connection::Lock lock(loop);
      return stream->connect(*facts, spec);
    }();
    if (!st.ok()) return std::move(st).error();  // the stream and both callbacks go here
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::string sink_;
};

class PulseHost final : public Host {
 public:
  std::unique_ptr<Device> default_output_device() override {
    auto conn = Connection::open();
    if (!conn.ok()) return nullptr;
    Connection::Lock lock((*conn)->loop());
    auto name = (*conn)->default_sink_name();
    if (!name) return nullptr;
    auto facts = (*conn)->sink(*name);
    if (!facts.ok()) return nullptr;
    return std::make_unique<PulseDevice>(facts->name);
  }
};

}  // namespace

Host& default_host() {
  static PulseHost* host = new PulseHost();  // never destroyed: detached threads may still use it
  return *host;
}

}  // namespace qrvl::audio_io
