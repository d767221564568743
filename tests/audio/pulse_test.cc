// Against a real sound server started here (the PulseAudio daemon, or PipeWire with its pulse
// server): a private runtime directory, a null sink (float32le, 48 kHz, stereo) as the default,
// stopped at the end of every test.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/capture.h"
#include "audio/setup.h"
#include "doubles.h"

extern char** environ;

namespace qrvl::audio {
namespace {

using namespace std::chrono_literals;
using testing::StatusCapture;

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own, ended as one
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Ends `pid`: SIGTERM, then SIGKILL after a second.
void end_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The sound servers the backend is run against.
enum class Server { kPulseAudio, kPipeWire };

class PulseTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    const bool pipewire = GetParam() == Server::kPipeWire;
    if (!on_path("pactl") || !on_path(pipewire ? "pipewire-pulse" : "pulseaudio") ||
        (pipewire && (!on_path("wireplumber") || !on_path("dbus-run-session")))) {
      GTEST_SKIP() << "the sound server is not installed";
    }
    char tmpl[] = "/tmp/qrvl-pulse-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    chmod(dir_.c_str(), 0700);
    for (const char* v : {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/pulse/native").c_str(), 1);
    if (pipewire) {
      // PipeWire, its session manager and its pulse server on a private bus; the pulse server's
      // pid is kept so that it alone can be killed.
      daemon_ = spawn({"dbus-run-session", "--", "sh", "-c",
                       "pipewire & sleep 0.3; wireplumber & sleep 0.3; pipewire-pulse & echo $! > " + dir_ +
                           "/server.pid; wait"},
                      dir_ + "/daemon.log");
    } else {
      std::ofstream(dir_ + "/default.pa") << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                             "load-module module-null-sink sink_name=virt_out rate=48000 "
                                             "channels=2 format=float32le\n"
                                             "set-default-sink virt_out\n";
      daemon_ = spawn({"pulseaudio", "-n", "-F", dir_ + "/default.pa", "--daemonize=no", "--exit-idle-time=-1",
                       "--use-pid-file=no", "--log-target=stderr"},
                      dir_ + "/daemon.log");
    }
    ASSERT_GT(daemon_, 0);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = std::system("pactl info >/dev/null 2>&1") == 0;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the sound server did not start";
    if (pipewire) {
      ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=virt_out rate=48000 channels=2 "
                            "format=float32le >/dev/null && pactl set-default-sink virt_out"),
                0);
      bool ready = false;
      for (int i = 0; i < 50 && !ready; ++i) {
        ready = std::system("pactl get-default-sink | grep -qx virt_out") == 0;
        if (!ready) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(ready) << "the null sink did not become the default";
      std::ifstream(dir_ + "/server.pid") >> server_;
    } else {
      server_ = daemon_;
    }
  }

  void TearDown() override {
    for (pid_t p : players_) end_process(p);
    if (server_ > 0 && server_ != daemon_) end_process_unreaped(server_);
    if (GetParam() == Server::kPipeWire && daemon_ > 0) kill(-daemon_, SIGTERM);  // its whole group
    end_process(daemon_);
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The servers may still be removing their own files.
    for (int i = 0; i < 20 && !dir_.empty(); ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The pulse server dies at once.
  void kill_server() {
    if (server_ == daemon_) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    } else {
      kill(server_, SIGKILL);
      for (int i = 0; i < 100 && kill(server_, 0) == 0 && !zombie(server_); ++i) std::this_thread::sleep_for(10ms);
    }
    server_ = -1;
  }

  static bool zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    stat >> pid_s >> comm >> state;
    return state == "Z";
  }
  // A process that is not our child: SIGTERM, then SIGKILL.
  static void end_process_unreaped(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && kill(pid, 0) == 0 && !zombie(pid); ++i) std::this_thread::sleep_for(10ms);
    kill(pid, SIGKILL);
  }

  // A stereo S16 sine played into the default sink for `seconds`.
  void play_tone(int hz, int seconds) {
    std::string wav = dir_ + "/tone-" + std::to_string(hz) + ".wav";
    std::string cmd = "sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(seconds) + " sine " +
                      std::to_string(hz) + " vol 0.5";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    pid_t p = spawn({"paplay", wav}, dir_ + "/paplay.log");
    ASSERT_GT(p, 0);
    players_.push_back(p);
  }

  std::string dir_;
  pid_t daemon_ = -1;  // what SetUp started
  pid_t server_ = -1;  // the pulse server itself
  std::vector<pid_t> players_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The dominant frequency (1 Hz steps, 200–4000 Hz) of one second of the left channel of interleaved
// stereo samples, taken from 0.3 s after the sound began; nothing until that much has arrived.
std::optional<double> tone_frequency(const std::vector<int16_t>& stereo) {
  const size_t frames = stereo.size() / 2, block = 480, window = 48000;
  size_t onset = frames;
  for (size_t b = 0; b + block <= frames && onset == frames; b += block) {
    double e = 0;
    for (size_t i = b; i < b + block; ++i) e += double(stereo[2 * i]) * stereo[2 * i];
    if (std::sqrt(e / block) > 3000) onset = b;
  }
  const size_t start = onset + 14400;
  if (onset == frames || start + window > frames) return std::nullopt;
  double best = -1, best_hz = 0;
  for (int hz = 200; hz <= 4000; ++hz) {  // Goertzel power at each frequency
    const double w = 2 * M_PI * hz / 48000.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = start; i < start + window; ++i) {
      double s0 = stereo[2 * i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > best) best = power, best_hz = hz;
  }
  return best_hz;
}

TEST_P(PulseTest, TheDefaultSinkIsTheOutputDevice) {
  auto device = audio_io::default_host().default_output_device();
  ASSERT_TRUE(device);
  auto config = device->default_output_config();
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, audio_io::SampleFormat::kF32);
}

TEST_P(PulseTest, APlayedToneReachesTheRoomSourceInTenMillisecondFrames) {
  StatusCapture status;
  testing::FakeRoom room;
  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  StopFlag stop = make_stop_flag();
  SystemAudioParts parts;
  parts.feeder_executor = ctx.get_executor();
  auto f = boost::asio::co_spawn(ctx, start_system_audio_with(room, stop, parts), boost::asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  Status s = f.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  play_tone(1000, 6);

  std::optional<double> hz;
  auto end = std::chrono::steady_clock::now() + 8s;
  while (!hz && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    std::vector<int16_t> all;
    {
      std::lock_guard lock(room.source->mutex);
      for (auto& fr : room.source->frames) {
        ASSERT_EQ(fr.data.size(), 960u);
        ASSERT_EQ(fr.sample_rate, 48000u);
        ASSERT_EQ(fr.num_channels, 2u);
        all.insert(all.end(), fr.data.begin(), fr.data.end());
      }
    }
    hz = tone_frequency(all);
  }
  *stop = true;
  ASSERT_TRUE(hz) << "no tone within 8 s; frames: " << room.source->count();
  EXPECT_NEAR(*hz, 1000.0, 5.0);
  EXPECT_TRUE(status.lines().empty());
  std::this_thread::sleep_for(300ms);  // the capture thread drops its stream
  ctx.stop();
  runner.join();
}

struct RealCapture {
  StopFlag stop = make_stop_flag();
  std::optional<ChunkReceiver> rx;
  std::atomic<bool> ended{false};
  std::thread thread;

  ::testing::AssertionResult start() {
    auto device = audio_io::default_host().default_output_device();
    if (!device) return ::testing::AssertionFailure() << "no device";
    auto config = device->default_output_config();
    if (!config.ok()) return ::testing::AssertionFailure() << config.error().message();
    auto [tx, r] = make_chunk_channel(1 << 20);
    rx.emplace(std::move(r));
    AudioCaptureJob job{{config->channels, config->sample_rate}, std::move(device), std::move(tx), stop,
                        config->format};
    thread = std::thread([this, job = std::move(job)]() mutable {
      run_audio_capture(std::move(job));
      ended = true;
    });
    // The first data can take about 2 s on a null sink.
    auto end = std::chrono::steady_clock::now() + 6s;
    while (!rx->try_recv() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (std::chrono::steady_clock::now() >= end) return ::testing::AssertionFailure() << "no data";
    return ::testing::AssertionSuccess();
  }
  bool wait_closed() {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!rx->senders_gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return rx->senders_gone();
  }
  ~RealCapture() {
    *stop = true;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!thread.joinable()) return;
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
};

TEST_P(PulseTest, ADyingServerIsOneStreamLineAndTheThreadWaitsForStop) {
  StatusCapture status;
  RealCapture cap;
  ASSERT_TRUE(cap.start());
  kill_server();
  const std::string line = "[quorval-screenshare] поток звука: A backend-specific error has occurred: Connection terminated\n";
  ASSERT_TRUE(status.wait_for("поток звука: ", 5s));
  EXPECT_TRUE(cap.wait_closed());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status.lines(), std::vector<std::string>{line});
  EXPECT_FALSE(cap.ended);
  *cap.stop = true;
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!cap.ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap.ended);
  EXPECT_EQ(status.lines().size(), 1u);
}

TEST_P(PulseTest, ARemovedSinkIsAnUnpluggedDevice) {
  StatusCapture status;
  RealCapture cap;
  ASSERT_TRUE(cap.start());
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  ASSERT_TRUE(status.wait_for("поток звука: ", 5s));
  EXPECT_EQ(status.lines(), std::vector<std::string>{"[quorval-screenshare] поток звука: " +
                                                     std::string(audio_io::kDeviceNotAvailable) + "\n"});
  EXPECT_TRUE(cap.wait_closed());
}

TEST_P(PulseTest, ADeviceThatWentAwayFailsItsConfigurationAndItsStream) {
  auto device = audio_io::default_host().default_output_device();
  ASSERT_TRUE(device);
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  auto config = device->default_output_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), audio_io::kDeviceNotAvailable);
  bool callback_alive = true;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto built = device->build_input_stream({2, 48000},
                                          audio_io::DataCallbackF32([token](std::span<const float>) {}), nullptr);
  token.reset();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), audio_io::kDeviceNotAvailable);
  callback_alive = !watch.expired();
  EXPECT_FALSE(callback_alive);  // the data callback went with the failed build
  // With the server gone as well, a configuration request is a backend failure.
  kill_server();
  auto late = device->default_output_config();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message().rfind("A backend-specific error has occurred: ", 0), 0u) << late.error().message();
}

TEST_P(PulseTest, NoServerMeansNoOutputDevice) {
  kill_server();
  testing::FakeRoom room;
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, start_system_audio_with(room, make_stop_flag(), {}), boost::asio::use_future);
  ctx.run_for(10s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  Status s = f.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "нет устройства вывода по умолчанию");
  EXPECT_TRUE(room.published.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseTest, ::testing::Values(Server::kPulseAudio, Server::kPipeWire),
                         [](const ::testing::TestParamInfo<Server>& i) {
                           return i.param == Server::kPulseAudio ? "PulseAudio" : "PipeWire";
                         });

}  // namespace
}  // namespace qrvl::audio
