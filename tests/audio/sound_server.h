#pragma once
// A real sound server for the audio tests (the PulseAudio daemon, or PipeWire with its pulse server):
// a private runtime directory and a null sink (float32le, 48 kHz, stereo) as the default, stopped at
// the end of every test. A test whose server is not installed is skipped.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

extern char** environ;

namespace qrvl::audio::testing {

using namespace std::chrono_literals;

inline bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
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
inline void end_process(pid_t pid) {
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

// A fixture over a sound server; server() says which one, from the test's parameter.
template <class Param>
class SoundServerTest : public ::testing::TestWithParam<Param> {
 protected:
  virtual Server server() const = 0;

  void SetUp() override {
    const bool pipewire = server() == Server::kPipeWire;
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
      ASSERT_TRUE(make_default_sink("virt_out", "rate=48000 channels=2 format=float32le"));
      std::ifstream(dir_ + "/server.pid") >> server_;
    } else {
      server_ = daemon_;
    }
  }

  void TearDown() override {
    for (pid_t p : players_) end_process(p);
    if (server_ > 0 && server_ != daemon_) end_process_unreaped(server_);
    if (server() == Server::kPipeWire && daemon_ > 0) kill(-daemon_, SIGTERM);  // its whole group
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

  // Loads a null sink `name` with module arguments `args` and waits until it is the default.
  ::testing::AssertionResult make_default_sink(const std::string& name, const std::string& args) {
    const std::string load = "pactl load-module module-null-sink sink_name=" + name + " " + args +
                             " >/dev/null && pactl set-default-sink " + name;
    if (std::system(load.c_str()) != 0) return ::testing::AssertionFailure() << "the server refused " << args;
    for (int i = 0; i < 50; ++i) {
      if (std::system(("pactl get-default-sink | grep -qx " + name).c_str()) == 0) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "the null sink " << name << " did not become the default";
  }

  // A stereo S16 48 kHz sine played for `seconds` into `sink` (empty: the default sink).
  void play_tone(int hz, int seconds, const std::string& sink = "") {
    std::string wav = dir_ + "/tone-" + std::to_string(hz) + "-" + std::to_string(seconds) + ".wav";
    std::string cmd = "test -e " + wav + " || sox -n -r 48000 -c 2 -b 16 " + wav + " synth " +
                      std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.5";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> argv{"paplay"};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(wav);
    pid_t p = spawn(argv, dir_ + "/paplay.log");
    ASSERT_GT(p, 0);
    players_.push_back(p);
  }

  std::string dir_;
  pid_t daemon_ = -1;  // what SetUp started
  pid_t server_ = -1;  // the pulse server itself
  std::vector<pid_t> players_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The dominant frequency (1 Hz steps, 200–4000 Hz) of one second of channel `channel` of
// interleaved samples at `rate`, taken from 0.3 s after the sound began (the first 10 ms above about
// a tenth of full scale); nothing until that much has arrived.
template <class Sample>
std::optional<double> tone_frequency(const std::vector<Sample>& samples, size_t channels = 2, size_t channel = 0,
                                     uint32_t rate = 48000) {
  constexpr double full = std::is_floating_point_v<Sample> ? 1.0 : 32768.0;
  const size_t frames = samples.size() / channels, block = rate / 100, window = rate;
  auto at = [&](size_t i) { return double(samples[i * channels + channel]) / full; };
  size_t onset = frames;
  for (size_t b = 0; b + block <= frames && onset == frames; b += block) {
    double e = 0;
    for (size_t i = b; i < b + block; ++i) e += at(i) * at(i);
    if (std::sqrt(e / block) > 0.09) onset = b;
  }
  const size_t start = onset + rate * 3 / 10;
  if (onset == frames || start + window > frames) return std::nullopt;
  // Goertzel power at each frequency: every 10 Hz over 50 ms (a main lobe wider than the step),
  // then every 1 Hz over the whole second around the best.
  auto power = [&](int hz, size_t n) {
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = start; i < start + n; ++i) {
      const double s0 = at(i) + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  auto best_of = [&](int from, int to, int step, size_t n) {
    double best = -1;
    int best_hz = from;
    for (int hz = from; hz <= to; hz += step) {
      const double p = power(hz, n);
      if (p > best) best = p, best_hz = hz;
    }
    return best_hz;
  };
  const int coarse = best_of(200, 4000, 10, window / 20);
  return best_of(std::max(200, coarse - 10), coarse + 10, 1, window);
}

}  // namespace qrvl::audio::testing
