/*
 * Exercises the x264 H.264 encoder transform through its asynchronous-transform interface. Driver
 * sets the output type, then the input type, codec settings and the begin- and start-of-stream
 * messages, then alternates: poll events until the transform asks for input, collecting any output
 * on the way, and feed one NV12 sample. Collected units are checked for timestamps, clean points
 * and NAL unit types, then joined into an Annex B file that ffprobe and ffmpeg, run as shell
 * commands, inspect and decode for comparison with the fed pictures. Further tests cover texture
 * input through a device manager, refused calls, registration and Windows error messages.
 */
#include "platform/mf/x264_transform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/d3d11/d3d11.h"

namespace qrvl::mf {
namespace {

// ---- helpers

struct TempDir {
  // Created under /tmp with a random suffix and removed with rm -rf when the object goes out of
  // scope.
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qrvl-mf-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Returns only the command's standard output; standard error is not captured, and a failed popen
// gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The whole file as bytes; a missing file reads as empty.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& s) {
  std::vector<int> types;
  // Finds 00 00 01 start codes, catching a four-byte 00 00 00 01 one byte later; the low five bits
  // of the next byte are the H.264 nal_unit_type (5 IDR slice, 6 SEI, 7 SPS, 8 PPS), and i += 2
  // plus the loop step moves past the start code.
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      types.push_back(s[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

// A picture with a moving gradient and a colour block, packed NV12.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, int frame) {
  // Luma is 16 + (x + y + 4 * frame) mod 200, so it stays in 16..215 and each frame shifts the
  // gradient by four; chroma pairs in the top-left quarter are 90/240, the rest neutral 128.
  std::vector<uint8_t> p(size_t{w} * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(16 + ((x + y + frame * 4) % 200));
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      bool block = x < w / 4 && y < h / 4;
      p[size_t{w} * h + y * w + 2 * x] = block ? 90 : 128;
      p[size_t{w} * h + y * w + 2 * x + 1] = block ? 240 : 128;
    }
  return p;
}

// Random samples in 16..235 compress poorly, so output size follows the bitrate.
std::vector<uint8_t> noise(uint32_t w, uint32_t h, std::mt19937& rng) {
  std::vector<uint8_t> p(size_t{w} * h * 3 / 2);
  for (auto& b : p) b = static_cast<uint8_t>(16 + rng() % 220);
  return p;
}

// One output sample; -1 in time or duration means the sample carried none.
struct Unit {
  std::vector<uint8_t> bytes;
  int64_t time = -1;
  int64_t duration = -1;
  bool clean_point = false;
};

// Drives the transform the way an asynchronous-transform client does, with bounded waits.
class Driver {
 public:
  // Defaults are 320 x 240 at 30 fps, 1 Mbit/s, Main profile; colours adds BT.709 limited-range
  // attributes to the output type, and an unset gop leaves the GOP size alone.
  struct Options {
    uint32_t width = 320, height = 240, fps = 30, bitrate = 1'000'000;
    uint32_t profile = kProfileH264Main;
    bool colours = true;
    std::optional<uint32_t> gop;
  };

  // The event generator and codec API belong to the same transform; configure and every later call
  // need all three.
  explicit Driver(Options o) : o_(o) {
    transform = create_x264_transform().value();
    events = transform->query_event_generator().value();
    codec = transform->query_codec_api().value();
  }

  Status configure() {
    auto attrs = transform->get_attributes();
    if (!attrs.ok()) return std::move(attrs).error();
    // The unlock comes first: RefusesWhatItCannotDo shows begin-streaming refused with
    // kMfTransformAsyncLocked without it.
    ignore_result((*attrs)->set_uint32(kTransformAsyncUnlock, 1));
    auto out = std::make_shared<MediaType>();
    ignore_result(out->set_guid(kMtMajorType, kMediaTypeVideo));
    ignore_result(out->set_guid(kMtSubtype, kVideoFormatH264));
    ignore_result(out->set_uint32(kMtAvgBitrate, o_.bitrate));
    ignore_result(out->set_uint64(kMtFrameSize, pack_2x32(o_.width, o_.height)));
    ignore_result(out->set_uint64(kMtFrameRate, pack_2x32(o_.fps, 1)));
    ignore_result(out->set_uint32(kMtInterlaceMode, kInterlaceProgressive));
    ignore_result(out->set_uint32(kMtMpeg2Profile, o_.profile));
    if (o_.colours) {
      ignore_result(out->set_uint32(kMtVideoNominalRange, kNominalRange16_235));
      ignore_result(out->set_uint32(kMtVideoPrimaries, kPrimariesBt709));
      ignore_result(out->set_uint32(kMtTransferFunction, kTransferBt709));
      ignore_result(out->set_uint32(kMtYuvMatrix, kMatrixBt709));
    }
    // The output type must be set before the input type; the other order fails with
    // kMfTransformTypeNotSet.
    if (Status s = transform->set_output_type(0, out, 0); !s.ok()) return s;
    auto in = std::make_shared<MediaType>();
    ignore_result(in->set_guid(kMtMajorType, kMediaTypeVideo));
    ignore_result(in->set_guid(kMtSubtype, kVideoFormatNv12));
    ignore_result(in->set_uint64(kMtFrameSize, pack_2x32(o_.width, o_.height)));
    ignore_result(in->set_uint64(kMtFrameRate, pack_2x32(o_.fps, 1)));
    ignore_result(in->set_uint32(kMtInterlaceMode, kInterlaceProgressive));
    // A default stride equal to the width means packed rows, as pattern() and feed_memory produce.
    ignore_result(in->set_uint32(kMtDefaultStride, o_.width));
    // The input frame size must equal the output's; 640 x 480 against 320 x 240 is refused.
    if (Status s = transform->set_input_type(0, in, 0); !s.ok()) return s;
    set(kCodecRateControlMode, kRateControlCbr);
    set(kCodecMeanBitRate, o_.bitrate);
    set(kCodecMaxBitRate, o_.bitrate * 2);
    if (o_.gop) set(kCodecGopSize, *o_.gop);
    ignore_result(codec->set_value(kCodecLowLatencyMode, Variant{kVtBool, 0, kVariantTrue}));
    // Begin-streaming and then start-of-stream must both succeed before any input is asked for.
    if (Status s = transform->process_message(kMessageNotifyBeginStreaming, nullptr); !s.ok()) return s;
    return transform->process_message(kMessageNotifyStartOfStream, nullptr);
  }

  // Sets a UI4 codec value and ignores the result, so a refused value goes unnoticed here.
  void set(const Guid& api, uint32_t v) { ignore_result(codec->set_value(api, Variant{kVtUi4, v, 0})); }

  // Waits (bounded) for the next input request, collecting output on the way.
  bool await_input_request() {
    // Polls without blocking, sleeping 1 ms between tries, for up to 20 seconds; output events are
    // collected as they come, any other event is skipped, and false means no request arrived in
    // time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = events->get_event(kEventFlagNoWait);
      if (!e.ok()) {
        // The only acceptable failure is that no event was queued.
        EXPECT_EQ(code_of(e.error()), kMfNoEventsAvailable);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      uint32_t type = (*e)->type().value();
      if (type == kEventTransformHaveOutput) collect();
      if (type == kEventTransformNeedInput) return true;
    }
    return false;
  }

  void collect() {
    OutputDataBuffer buf;
    uint32_t status = 0;
    // The transform provides its own samples (kOutputStreamProvidesSamples), so an empty
    // OutputDataBuffer is passed and the sample comes back in buf.sample.
    Status s = transform->process_output(0, std::span(&buf, 1), status);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(buf.sample);
    // The bytes are copied out while the buffer is locked and the lock is released afterwards.
    auto contiguous = buf.sample->convert_to_contiguous_buffer().value();
    auto locked = contiguous->lock().value();
    Unit u;
    u.bytes.assign(locked.data, locked.data + locked.current_length);
    ignore_result(contiguous->unlock());
    if (auto t = buf.sample->sample_time(); t.ok()) u.time = *t;
    if (auto d = buf.sample->sample_duration(); d.ok()) u.duration = *d;
    auto cp = buf.sample->get_uint32(kSampleCleanPoint);
    // A clean point needs the attribute present and equal to 1.
    u.clean_point = cp.ok() && *cp == 1;
    units.push_back(std::move(u));
  }

  Status feed_memory(const std::vector<uint8_t>& nv12, int64_t time) {
    // The buffer is exactly the picture size, and its current length is set to the full picture
    // before it goes into a timed sample.
    auto buffer = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(nv12.size()));
    auto locked = buffer->lock().value();
    std::memcpy(locked.data, nv12.data(), nv12.size());
    ignore_result(buffer->unlock());
    ignore_result(buffer->set_current_length(static_cast<uint32_t>(nv12.size())));
    auto sample = std::make_shared<Sample>();
    ignore_result(sample->add_buffer(buffer));
    ignore_result(sample->set_sample_time(time));
    // Durations are in 100 ns units: 10,000,000 / 30 = 333,333 at the default 30 fps.
    ignore_result(sample->set_sample_duration(10'000'000 / o_.fps));
    return transform->process_input(0, sample, 0);
  }

  // Waits until every fed picture has come out.
  void finish(size_t expected) {
    // Same 20-second bound, but input requests are ignored, the reason get_event fails is not
    // checked, and a timeout is not reported; callers compare units.size() themselves.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (units.size() < expected && std::chrono::steady_clock::now() < deadline) {
      auto e = events->get_event(kEventFlagNoWait);
      if (!e.ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if ((*e)->type().value() == kEventTransformHaveOutput) collect();
    }
  }

  // The units in order, concatenated, form the Annex B elementary stream written to disk.
  std::vector<uint8_t> stream() const {
    std::vector<uint8_t> all;
    for (auto& u : units) all.insert(all.end(), u.bytes.begin(), u.bytes.end());
    return all;
  }

  Options o_;
  TransformPtr transform;
  std::shared_ptr<EventGenerator> events;
  std::shared_ptr<CodecApi> codec;
  std::vector<Unit> units;
};

// Only the first luma bytes, the Y plane, are compared; 320 * 240 = 76,800 for these pictures.
double mean_abs_luma_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t luma) {
  double sum = 0;
  for (size_t i = 0; i < luma; ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(luma);
}

// ---- tests

TEST(X264Transform, EncodesMemoryFramesThatFfmpegDecodes) {
  Driver d({});
  ASSERT_TRUE(d.configure().ok());
  const int frames = 40;
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < frames; ++i) {
    // Each frame is fed only after the transform has asked for it.
    ASSERT_TRUE(d.await_input_request()) << "frame " << i;
    // The key frame is forced before frames 0 and 20 are fed, so it applies to them.
    if (i == 0 || i == 20) d.set(kCodecForceKeyFrame, 1);
    inputs.push_back(pattern(320, 240, i));
    // Times start at 1,000,000 and step by 333,333, the same as the duration; each output must
    // carry its input's time.
    Status s = d.feed_memory(inputs.back(), 1'000'000 + int64_t{i} * 333'333);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  d.finish(frames);
  ASSERT_EQ(d.units.size(), size_t(frames));

  // Output time = input time; IDRs carry SPS and PPS and are clean points; no SEI anywhere.
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    const Unit& u = d.units[i];
    EXPECT_EQ(u.time, 1'000'000 + int64_t{i} * 333'333);
    EXPECT_EQ(u.duration, 333'333);
    auto types = nal_types(u.bytes);
    ASSERT_FALSE(types.empty());
    // Type 6 is SEI.
    EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0);
    bool idr = std::count(types.begin(), types.end(), 5) > 0;
    EXPECT_EQ(u.clean_point, idr);
    if (idr) {
      // An IDR unit begins with the SPS (7) and then the PPS (8).
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
    }
    // IDRs appear only where forced; no others occur in the 40 frames.
    EXPECT_EQ(idr, i == 0 || i == 20);
  }

  // The current output type carries the same SPS and PPS the first IDR begins with.
  auto current = d.transform->get_output_current_type(0).value();
  // The blob size is asked for first so the buffer fits; get_blob returns the number of bytes
  // written.
  uint32_t size = current->get_blob_size(kMtMpegSequenceHeader).value();
  std::vector<uint8_t> header(size);
  ASSERT_EQ(current->get_blob(kMtMpegSequenceHeader, header).value(), size);
  EXPECT_EQ(nal_types(header), (std::vector<int>{7, 8}));
  ASSERT_GE(d.units[0].bytes.size(), header.size());
  // The header must be byte for byte the start of the first unit.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), d.units[0].bytes.begin()));

  TempDir dir;
  std::string file = dir.path + "/out.h264";
  write_file(file, d.stream());
  // ffprobe prints key=value lines, which are searched as substrings; color_range=tv is limited
  // range.
  std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries "
                          "stream=profile,color_range,color_space,color_transfer,color_primaries,width,height "
                          "-of default=nw=1 '" + file + "'");
  EXPECT_NE(probe.find("profile=Main"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_range=tv"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_transfer=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;

  std::string raw = dir.path + "/out.yuv";
  run("ffmpeg -v error -y -i '" + file + "' -f rawvideo -pix_fmt nv12 '" + raw + "'");
  auto decoded = read_file(raw);
  // 320 * 240 * 3 / 2 = 115,200 bytes per NV12 frame, so 40 decoded frames are expected.
  const size_t frame_bytes = 320 * 240 * 3 / 2;
  ASSERT_EQ(decoded.size(), frame_bytes * frames);
  for (int i : {0, 19, 39}) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> one(decoded.begin() + i * frame_bytes, decoded.begin() + (i + 1) * frame_bytes);
    EXPECT_LT(mean_abs_luma_diff(one, inputs[i], 320 * 240), 3.0);
    // The chroma block keeps its colour.
    EXPECT_NEAR(one[320 * 240 + 2 * 10], 90, 6);
    EXPECT_NEAR(one[320 * 240 + 2 * 10 + 1], 240, 6);
  }
}

TEST(X264Transform, ProfilesFromTheOutputType) {
  // ffprobe reports the baseline profile as Constrained Baseline.
  const std::map<uint32_t, std::string> expected = {
      {kProfileH264Baseline, "profile=Constrained Baseline"}, {kProfileH264Main, "profile=Main"},
      {kProfileH264High, "profile=High"}};
  for (auto& [profile, text] : expected) {
    SCOPED_TRACE(profile);
    Driver::Options o;
    o.profile = profile;
    Driver d(o);
    ASSERT_TRUE(d.configure().ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(d.await_input_request());
      ASSERT_TRUE(d.feed_memory(pattern(320, 240, i), i * 333'333).ok());
    }
    d.finish(3);
    TempDir dir;
    write_file(dir.path + "/p.h264", d.stream());
    std::string probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=profile -of default=nw=1 '" +
                            dir.path + "/p.h264'");
    EXPECT_NE(probe.find(text), std::string::npos) << probe;
  }
}

// A GOP size of 10 over 25 frames must give clean points at 0, 10 and 20.
TEST(X264Transform, GopSizeSetsTheKeyFrameInterval) {
  Driver::Options o;
  o.gop = 10;
  Driver d(o);
  ASSERT_TRUE(d.configure().ok());
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(d.await_input_request());
    ASSERT_TRUE(d.feed_memory(pattern(320, 240, i), i * 333'333).ok());
  }
  d.finish(25);
  std::vector<int> keys;
  for (size_t i = 0; i < d.units.size(); ++i)
    if (d.units[i].clean_point) keys.push_back(static_cast<int>(i));
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
}

TEST(X264Transform, MeanBitrateChangeWhileStreamingTakesEffect) {
  Driver::Options o;
  o.bitrate = 300'000;
  Driver d(o);
  ASSERT_TRUE(d.configure().ok());
  std::mt19937 rng(7);
  const int per_phase = 60;
  for (int i = 0; i < 2 * per_phase; ++i) {
    ASSERT_TRUE(d.await_input_request());
    // The new mean and max are set when frame 60 is asked for, before it is fed: a tenfold rise.
    if (i == per_phase) {
      d.set(kCodecMeanBitRate, 3'000'000);
      d.set(kCodecMaxBitRate, 6'000'000);
    }
    ASSERT_TRUE(d.feed_memory(noise(320, 240, rng), int64_t{i} * 333'333).ok());
  }
  d.finish(2 * per_phase);
  ASSERT_EQ(d.units.size(), size_t(2 * per_phase));
  auto bytes = [&](int from, int to) {
    size_t n = 0;
    for (int i = from; i < to; ++i) n += d.units[i].bytes.size();
    return n;
  };
  // Skip the first frames of each phase, where the buffer fills or drains.
  size_t low = bytes(20, per_phase), high = bytes(per_phase + 20, 2 * per_phase);
  EXPECT_GT(high, 4 * low) << low << " vs " << high;
  // The bitrate change must not force a key frame.
  EXPECT_FALSE(d.units[per_phase].clean_point) << "a bitrate change starts no new stream";
}

// Writes a packed NV12 picture into a texture as the video processor does, under the device lock.
void write_texture(const d3d11::DevicePtr& device, d3d11::Texture2D& texture, const std::vector<uint8_t>& picture) {
  std::lock_guard lock(device->multithread_lock());
  // NV12 has Height * 3 / 2 rows, 240 + 120 = 360 here; each row's w bytes go to row_pitch-spaced
  // rows of the texture.
  const uint32_t w = texture.desc().Width, rows = texture.desc().Height * 3 / 2;
  // writable(true) is the call the texture storage tests use to write a whole new picture while a
  // pin keeps the old one.
  uint8_t* bytes = texture.writable(true);
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(bytes + size_t{r} * texture.row_pitch(), picture.data() + size_t{r} * w, w);
}

// Textures are read where they lie, rows a padded pitch apart, and the picture encoded is the one the
// texture held when it was fed, though the next one is written into it before the encoder gets to it.
TEST(X264Transform, TextureInputThroughTheDeviceManager) {
  // A pitch alignment of 512 pads 320-byte rows to 512, so reading the texture as packed rows
  // would give the wrong picture.
  auto device = d3d11::create_device({.pitch_alignment = 512}).value();
  auto manager_made = platform().create_dxgi_device_manager().value();
  // reset_device must be given the token from creation; the token plus one is refused.
  ASSERT_TRUE(manager_made.manager->reset_device(device, manager_made.reset_token).ok());
  EXPECT_FALSE(manager_made.manager->reset_device(device, manager_made.reset_token + 1).ok());

  d3d11::Texture2DDesc desc;
  desc.Width = 320;
  desc.Height = 240;
  desc.Format = d3d11::Format::kNV12;
  desc.BindFlags = d3d11::kBindVideoEncoder;
  auto picture = pattern(320, 240, 3);
  // The packed picture is uploaded with a source pitch of 320 and stored at pitch 512.
  auto texture = device->CreateTexture2D(desc, picture.data(), 320).value();
  ASSERT_EQ(texture->row_pitch(), 512u);

  // Wraps subresource 0 of the texture as a DXGI surface buffer in a sample with a time but no
  // duration.
  auto texture_sample = [&](int64_t time) {
    auto buffer = platform().create_dxgi_surface_buffer(kIidD3D11Texture2D, texture, 0, false).value();
    auto sample = std::make_shared<Sample>();
    ignore_result(sample->add_buffer(buffer));
    ignore_result(sample->set_sample_time(time));
    return sample;
  };

  // Without the device manager a texture is refused.
  {
    Driver d({});
    ASSERT_TRUE(d.configure().ok());
    ASSERT_TRUE(d.await_input_request());
    // Without a device manager set, a texture sample is refused with kInvalidArg.
    Status s = d.transform->process_input(0, texture_sample(0), 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(code_of(s.error()), kInvalidArg);
  }

  Driver d({});
  // The unlock is set before the device-manager message; configure sets it again.
  ASSERT_TRUE(d.transform->get_attributes().value()->set_uint32(kTransformAsyncUnlock, 1).ok());
  ASSERT_TRUE(d.transform->process_message(kMessageSetD3DManager, manager_made.manager).ok());
  ASSERT_TRUE(d.configure().ok());
  // A 235 fill of the whole texture, written straight after each feed.
  const std::vector<uint8_t> overwritten(picture.size(), 235);
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(d.await_input_request());
    // Each frame gets a distinct pattern, ten steps apart, so its luma is shifted by 40.
    write_texture(device, *texture, pattern(320, 240, 3 + 10 * i));
    Status s = d.transform->process_input(0, texture_sample(i * 333'333), 0);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The overwrite lands before the encoder may have read the texture, so decoded frames matching
    // the fed patterns show the transform encodes the picture as it was when fed.
    write_texture(device, *texture, overwritten);
  }
  d.finish(kFrames);
  ASSERT_EQ(d.units.size(), size_t{kFrames});
  TempDir dir;
  write_file(dir.path + "/t.h264", d.stream());
  run("ffmpeg -v error -y -i '" + dir.path + "/t.h264' -f rawvideo -pix_fmt nv12 '" + dir.path + "/t.yuv'");
  auto decoded = read_file(dir.path + "/t.yuv");
  ASSERT_EQ(decoded.size(), picture.size() * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    std::vector<uint8_t> one(decoded.begin() + i * picture.size(), decoded.begin() + (i + 1) * picture.size());
    EXPECT_LT(mean_abs_luma_diff(one, pattern(320, 240, 3 + 10 * i), 320 * 240), 3.0);
  }
}

TEST(X264Transform, RefusesWhatItCannotDo) {
  auto t = create_x264_transform().value();
  auto in = std::make_shared<MediaType>();
  ignore_result(in->set_guid(kMtMajorType, kMediaTypeVideo));
  ignore_result(in->set_guid(kMtSubtype, kVideoFormatNv12));
  ignore_result(in->set_uint64(kMtFrameSize, pack_2x32(320, 240)));
  // Setting the input type before any output type fails with kMfTransformTypeNotSet.
  EXPECT_EQ(code_of(t->set_input_type(0, in, 0).error()), kMfTransformTypeNotSet);
  // Without the async unlock, begin-streaming fails with kMfTransformAsyncLocked.
  EXPECT_EQ(code_of(t->process_message(kMessageNotifyBeginStreaming, nullptr).error()), kMfTransformAsyncLocked);

  auto out = std::make_shared<MediaType>();
  ignore_result(out->set_guid(kMtMajorType, kMediaTypeVideo));
  ignore_result(out->set_guid(kMtSubtype, kVideoFormatH264));
  ignore_result(out->set_uint64(kMtFrameSize, pack_2x32(320, 240)));
  // A profile value of 244 is refused as an invalid media type.
  ignore_result(out->set_uint32(kMtMpeg2Profile, 244));
  EXPECT_EQ(code_of(t->set_output_type(0, out, 0).error()), kMfInvalidMediaType);
  ignore_result(out->set_uint32(kMtMpeg2Profile, kProfileH264Main));
  // A width of 321 is refused where 320 is accepted.
  ignore_result(out->set_uint64(kMtFrameSize, pack_2x32(321, 240)));
  EXPECT_EQ(code_of(t->set_output_type(0, out, 0).error()), kMfInvalidMediaType);
  ignore_result(out->set_uint64(kMtFrameSize, pack_2x32(320, 240)));
  EXPECT_TRUE(t->set_output_type(0, out, 0).ok());
  // Only stream 0 exists.
  EXPECT_EQ(code_of(t->set_output_type(1, out, 0).error()), kMfInvalidStreamNumber);
  ignore_result(in->set_uint64(kMtFrameSize, pack_2x32(640, 480)));
  // An input size that differs from the output's is refused.
  EXPECT_EQ(code_of(t->set_input_type(0, in, 0).error()), kMfInvalidMediaType);

  uint32_t ids[1];
  EXPECT_EQ(code_of(t->get_stream_ids(ids, ids).error()), kNotImpl);
  auto info = t->get_output_stream_info(0).value();
  EXPECT_TRUE(info.flags & kOutputStreamProvidesSamples);

  auto codec = t->query_codec_api().value();
  // Two B pictures are refused and zero accepted.
  EXPECT_EQ(code_of(codec->set_value(kCodecDefaultBPictureCount, Variant{kVtUi4, 2, 0}).error()), kInvalidArg);
  EXPECT_TRUE(codec->set_value(kCodecDefaultBPictureCount, Variant{kVtUi4, 0, 0}).ok());
  // A bool variant for the mean bitrate is refused.
  EXPECT_EQ(code_of(codec->set_value(kCodecMeanBitRate, Variant{kVtBool, 0, -1}).error()), kInvalidArg);

  Driver d({});
  ASSERT_TRUE(d.configure().ok());
  ASSERT_TRUE(d.await_input_request());
  OutputDataBuffer buf;
  uint32_t status = 0;
  // Before any input, asking for output gives kMfTransformNeedMoreInput.
  EXPECT_EQ(code_of(d.transform->process_output(0, std::span(&buf, 1), status).error()), kMfTransformNeedMoreInput);
  auto small = std::make_shared<Sample>();
  auto tiny = std::make_shared<MemoryBuffer>(100);
  ignore_result(tiny->set_current_length(100));
  ignore_result(small->add_buffer(tiny));
  ignore_result(small->set_sample_time(5));
  // 100 bytes fall far short of the 115,200 a 320 x 240 NV12 picture needs.
  EXPECT_EQ(code_of(d.transform->process_input(0, small, 0).error()), kMfBufferTooSmall);
  auto untimed = std::make_shared<Sample>();
  ignore_result(untimed->add_buffer(tiny));
  // The untimed sample holds the same too-small buffer yet fails with kMfNoSampleTimestamp, so the
  // timestamp is checked before the size.
  EXPECT_EQ(code_of(d.transform->process_input(0, untimed, 0).error()), kMfNoSampleTimestamp);
  // After the end of the stream no more input is asked for: one request, one picture.
  ASSERT_TRUE(d.transform->process_message(kMessageNotifyEndOfStream, nullptr).ok());
  ASSERT_TRUE(d.feed_memory(pattern(320, 240, 0), 0).ok());
  d.finish(1);
  Status again = d.feed_memory(pattern(320, 240, 1), 1);
  ASSERT_FALSE(again.ok());
  // Once the one outstanding request is used, further input fails with kMfNotAccepting.
  EXPECT_EQ(code_of(again.error()), kMfNotAccepting);
}

TEST(X264Transform, RegisteredAsAHardwareEncoder) {
  // A fresh platform holding only the registration given below.
  SystemPlatform p;
  p.register_transform(x264_encoder_registration());
  const RegisterTypeInfo in{kMediaTypeVideo, kVideoFormatNv12}, out{kMediaTypeVideo, kVideoFormatH264};
  // A hardware search with sort-and-filter for NV12 to H.264 must list exactly this encoder.
  auto listed = p.mft_enum_ex(kCategoryVideoEncoder, kEnumFlagHardware | kEnumFlagSortAndFilter, &in, &out).value();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*listed->front()->get_allocated_string(kFriendlyName).value(), u"x264 (software H.264)");
  auto transform = listed->front()->activate_object(kIidTransform);
  ASSERT_TRUE(transform.ok());
  EXPECT_TRUE(transform.value());
  // Activation works only for the transform interface; asking for the codec API gives
  // kNoInterface.
  EXPECT_EQ(code_of(listed->front()->activate_object(kIidCodecApi).error()), kNoInterface);
  // Software-only searches do not list it.
  auto software = p.mft_enum_ex(kCategoryVideoEncoder, kEnumFlagSyncMft, &in, &out);
  ASSERT_TRUE(software.ok());
  // The result is optional; an absent list counts as empty.
  size_t software_count = software->has_value() ? software.value()->size() : 0;
  EXPECT_EQ(software_count, 0u);
}

TEST(WindowsError, MessageIsDescriptionAndCode) {
  // The message is the description followed by the code in hex in parentheses.
  EXPECT_EQ(windows_error(kMfTransformNeedMoreInput).message(),
            "The transform cannot produce output until it gets more input samples. (0xC00D6D72)");
  // A code with no description gives only the hex code.
  EXPECT_EQ(windows_error(0x80990001).message(), "0x80990001");
  EXPECT_EQ(code_of(windows_error(kPointer)), kPointer);
}

}  // namespace
}  // namespace qrvl::mf

namespace qrvl::mf {
namespace {

// system_platform() lists x264 as the one hardware NV12-to-H.264 encoder without the test
// registering anything.
TEST(SystemPlatform, RegistersX264AsTheHardwareEncoder) {
  const RegisterTypeInfo in{kMediaTypeVideo, kVideoFormatNv12}, out{kMediaTypeVideo, kVideoFormatH264};
  auto listed =
      system_platform().mft_enum_ex(kCategoryVideoEncoder, kEnumFlagHardware | kEnumFlagSortAndFilter, &in, &out).value();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*listed->front()->get_allocated_string(kFriendlyName).value(), u"x264 (software H.264)");
}

}  // namespace
}  // namespace qrvl::mf
