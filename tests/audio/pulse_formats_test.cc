// Every kind of output device gives float at its own rate and channel count, and the sound it plays:
// null sinks of each sample format at 44.1 and 48 kHz in mono, stereo and 5.1, and cards of more
// channels than the sound is sent in (7.1, 12), on both sound servers.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_io/audio_io.h"
#include "sound_server.h"

namespace qrvl::audio {
namespace {

using namespace std::chrono_literals;
using testing::Server;

struct Layout {
  uint32_t rate;
  uint16_t channels;
  const char* map;  // the sink's channel map, as a sound card's; empty: the server's default
};
const std::vector<Layout> kLayouts = {{44100, 1, "mono"}, {44100, 2, "stereo"}, {44100, 6, "surround-51"},
                                      {48000, 1, "mono"}, {48000, 2, "stereo"}, {48000, 6, "surround-51"}};
const std::vector<Layout> kManyChannels = {{48000, 8, "surround-71"}, {44100, 12, ""}};

struct Sinks {
  Server server;
  std::string format;  // the sinks' sample format
  std::vector<Layout> layouts;
  std::string name;
};

void PrintTo(const Sinks& s, std::ostream* os) { *os << s.name; }

class PulseFormats : public testing::SoundServerTest<Sinks> {
 protected:
  Server server() const override { return GetParam().server; }
};

// What one stream delivered.
struct Captured {
  std::mutex mutex;
  std::vector<float> samples;
  bool split_frame = false;  // a packet that was not whole frames
  bool failed = false;
};

double rms_of(const std::vector<float>& s, size_t channels, size_t channel) {
  double e = 0;
  size_t n = 0;
  for (size_t i = channel + s.size() / channels / 2 * channels; i < s.size(); i += channels, ++n) e += s[i] * s[i];
  return n ? std::sqrt(e / double(n)) : 0.0;
}

TEST_P(PulseFormats, EverySinkIsFloatAtItsOwnRateAndChannelsAndCarriesItsSound) {
  const std::string format = GetParam().format;
  struct Open {
    Layout layout;
    std::string sink;
    std::shared_ptr<Captured> got;
    std::unique_ptr<audio_io::InputStream> stream;
  };
  std::vector<Open> open;
  for (const Layout& l : GetParam().layouts) {
    const std::string sink = "out_" + format + "_" + std::to_string(l.rate) + "_" + std::to_string(l.channels);
    SCOPED_TRACE(sink);
    ASSERT_TRUE(make_default_sink(sink, "format=" + format + " rate=" + std::to_string(l.rate) + " channels=" +
                                            std::to_string(l.channels) + (*l.map ? " channel_map=" : "") + l.map));
    auto device = audio_io::default_host().default_output_device();
    ASSERT_TRUE(device);
    auto config = device->default_output_config();
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->format, audio_io::SampleFormat::kF32);
    EXPECT_EQ(config->sample_rate, l.rate);
    EXPECT_EQ(config->channels, l.channels);

    auto got = std::make_shared<Captured>();
    const size_t channels = config->channels;
    auto built = device->build_input_stream(
        {config->channels, config->sample_rate}, audio_io::DataCallbackF32([got, channels](std::span<const float> p, int64_t) {
          std::lock_guard lock(got->mutex);
          if (p.size() % channels) got->split_frame = true;
          got->samples.insert(got->samples.end(), p.begin(), p.end());
        }),
        [got](const Error&) {
          std::lock_guard lock(got->mutex);
          got->failed = true;
        });
    ASSERT_TRUE(built.ok()) << built.error().message();
    ASSERT_TRUE((*built)->play().ok());
    open.push_back({l, sink, got, std::move(built.value())});
  }
  // Only now, as the server moves what plays to a new default sink.
  for (Open& o : open) play_tone(1000, 5, o.sink);

  // The first sound can take a couple of seconds to come through a null sink's monitor.
  auto heard = [](Open& o) {
    std::lock_guard lock(o.got->mutex);
    return testing::tone_frequency(o.got->samples, o.layout.channels, 0, o.layout.rate).has_value();
  };
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    bool all = true;
    for (Open& o : open) all = all && heard(o);
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  for (Open& o : open) {
    SCOPED_TRACE(format + " " + std::to_string(o.layout.rate) + " Hz, " + std::to_string(o.layout.channels) + " ch");
    std::lock_guard lock(o.got->mutex);
    EXPECT_FALSE(o.got->failed);
    EXPECT_FALSE(o.got->split_frame);
    // Front left (or mono), then front right: the tone at its pitch and at about the level played (a
    // sine of half full scale; a server may fold stereo into mono at up to 3 dB more), so the samples
    // are read as what they are.
    for (size_t ch = 0; ch < std::min<size_t>(o.layout.channels, 2); ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      auto hz = testing::tone_frequency(o.got->samples, o.layout.channels, ch, o.layout.rate);
      ASSERT_TRUE(hz) << "no tone; samples: " << o.got->samples.size();
      EXPECT_NEAR(*hz, 1000.0, 3.0);
      const double level = rms_of(o.got->samples, o.layout.channels, ch);
      EXPECT_GT(level, 0.3);
      EXPECT_LT(level, 0.55);
    }
  }
}

class PulseChannelOrder : public testing::SoundServerTest<Server> {
 protected:
  Server server() const override { return GetParam(); }
};

TEST_P(PulseChannelOrder, ChannelsComeInTheSpeakerMasksOrderWhateverTheCardsOrder) {
  // A 5.1 card in ALSA's order (FL FR RL RR FC LFE) plays a tone of its own on every speaker.
  ASSERT_TRUE(make_default_sink("out_51", "format=s16le rate=48000 channels=6 channel_map=surround-51"));
  const std::string wav = dir_ + "/speakers.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 6 -b 16 " + wav +
                         " synth 5 sine 400 sine 500 sine 600 sine 700 sine 800 sine 300 vol 0.5")
                            .c_str()),
            0);
  auto device = audio_io::default_host().default_output_device();
  ASSERT_TRUE(device);
  auto got = std::make_shared<Captured>();
  auto built = device->build_input_stream({6, 48000}, audio_io::DataCallbackF32([got](std::span<const float> p, int64_t) {
                                            std::lock_guard lock(got->mutex);
                                            got->samples.insert(got->samples.end(), p.begin(), p.end());
                                          }),
                                          nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_TRUE((*built)->play().ok());
  pid_t player = testing::spawn({"paplay", "--channel-map=front-left,front-right,rear-left,rear-right,front-center,lfe",
                                 wav},
                                dir_ + "/paplay.log");
  ASSERT_GT(player, 0);
  players_.push_back(player);

  // FL FR FC LFE BL BR, as a shared-mode mix format lays them out.
  const int expected[] = {400, 500, 800, 300, 600, 700};
  auto all_heard = [&] {
    std::lock_guard lock(got->mutex);
    for (size_t ch = 0; ch < 6; ++ch)
      if (!testing::tone_frequency(got->samples, 6, ch, 48000)) return false;
    return true;
  };
  for (auto end = std::chrono::steady_clock::now() + 10s; !all_heard() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  std::lock_guard lock(got->mutex);
  for (size_t ch = 0; ch < 6; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    auto hz = testing::tone_frequency(got->samples, 6, ch, 48000);
    ASSERT_TRUE(hz);
    EXPECT_NEAR(*hz, expected[ch], 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseChannelOrder, ::testing::Values(Server::kPulseAudio, Server::kPipeWire),
                         [](const ::testing::TestParamInfo<Server>& i) {
                           return i.param == Server::kPulseAudio ? "PulseAudio" : "PipeWire";
                         });

std::vector<Sinks> all_sinks() {
  std::vector<Sinks> out;
  for (Server server : {Server::kPulseAudio, Server::kPipeWire}) {
    const std::string prefix = server == Server::kPulseAudio ? "PulseAudio_" : "PipeWire_";
    for (const char* format : {"s16le", "s24le", "s32le", "float32le"})
      out.push_back({server, format, kLayouts, prefix + format});
    out.push_back({server, "s32le", kManyChannels, prefix + "s32le_many_channels"});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sinks, PulseFormats, ::testing::ValuesIn(all_sinks()),
                         [](const ::testing::TestParamInfo<Sinks>& i) { return i.param.name; });

}  // namespace
}  // namespace qrvl::audio
