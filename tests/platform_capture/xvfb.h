#pragma once
// A private Xvfb for one test program, on a display number the server picks itself.

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qrvl::testing {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-noreset",
                          "-nolisten", "tcp", nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // The server dies with the test program, even when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);  // quiet server logs
      execvp("Xvfb", const_cast<char**>(argv));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The server writes its display number once it accepts clients.
    while (pid_ > 0 && poll(&p, 1, 10'000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // Runs a shell command with DISPLAY set to this server; its exit status.
  int run(const std::string& command) const {
    return std::system(("DISPLAY=" + name_ + " " + command + " >/dev/null 2>&1").c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// One server for the whole test program, started before the first test and stopped after the last.
class XvfbEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { server() = new Xvfb; }
  void TearDown() override {
    delete server();
    server() = nullptr;
  }
  static Xvfb*& server() {
    static Xvfb* s = nullptr;
    return s;
  }
};
inline ::testing::Environment* const xvfb_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
inline Xvfb& shared_xvfb() { return *XvfbEnvironment::server(); }

// Waits up to `timeout` for `pred`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace qrvl::testing
