// The exit statuses and reports of the real program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "room/scripted_server.h"
#include "room/signalling/livekit_signal.pb.h"

extern char** environ;

namespace {

std::string program_path() {
  if (const char* p = std::getenv("QRVL_BINARY")) return p;
  // Tests are built in <build>/tests, the program in <build>.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "quorval-screenshare").string();
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
  std::string out;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs the program with exactly `env`, standard input at end of file; killed after 30 s.
Outcome run(const std::vector<std::string>& env, bool close_stderr_reader = false) {
  int err[2], out[2];
  EXPECT_EQ(::pipe(err), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::string path = program_path();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", 0);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // A sanitizer build runs the program with the same sanitizer settings as the test.
    for (char** v = environ; *v; ++v) {
      const std::string_view var = *v;
      for (const char* name : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="})
        if (var.starts_with(name)) envp.push_back(*v);
    }
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(out[1]);
  if (close_stderr_reader) ::close(err[0]);
  Outcome o;
  std::thread killer([pid] {
    for (int i = 0; i < 300; ++i) {
      if (::kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
  });
  if (!close_stderr_reader) o.err = drain(err[0]);
  o.out = drain(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  killer.join();
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "program not built: " << program_path();
  }
};

TEST_F(Program, MissingVariablesEndWithStatus1AndTheReport) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string report;
  };
  const Case cases[] = {
      {"nothing set", {}, "Error: LK_URL не задан\n\nCaused by:\n    environment variable not found\n"},
      {"token missing", {"LK_URL=ws://127.0.0.1:7880"},
       "Error: LK_TOKEN не задан\n\nCaused by:\n    environment variable not found\n"},
      {"names are case-sensitive", {"lk_url=ws://x", "LK_TOKEN=t"},
       "Error: LK_URL не задан\n\nCaused by:\n    environment variable not found\n"},
      {"token not UTF-8 stays hidden", {"LK_URL=ws://x", "LK_TOKEN=sec\xffret"},
       "Error: LK_TOKEN не задан\n\nCaused by:\n    environment variable was not valid unicode: <скрыто, 7 байт>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.report);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Program, RefusedConnectionEndsWithStatus1) {
  // Port 1 on loopback: nothing listens there.
  Outcome o = run({"LK_URL=ws://127.0.0.1:1", "LK_TOKEN=secret-token-value", "QRVL_SW=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: подключение к LiveKit не удалось\n\nCaused by:\n", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("secret-token-value"), std::string::npos);
}

// An address or a token that would shape the request (a line break ends the request line or the
// header and starts one of its own) or one that the header cannot hold is refused before anything
// is sent, with the report and status 1; the token never shows.
TEST_F(Program, AnAddressOrTokenThatWouldShapeTheRequestIsRefusedBeforeConnecting) {
  namespace asio = boost::asio;
  using qrvl::room::testing::ScriptedServer;
  ScriptedServer server({[](ScriptedServer& s, ScriptedServer::Socket& socket) -> asio::awaitable<void> {
    co_await s.read_request(socket);
    co_await ScriptedServer::drain(socket);
  }});
  const std::string token = "header.payload.sig";
  std::string long_token = "long.token.";
  while (long_token.size() < 65527) long_token += "0123456789";
  long_token.resize(65527);
  const std::string report = "Error: подключение к LiveKit не удалось\n\nCaused by:\n    engine: ";
  const struct {
    const char* name;
    std::string url, token, cause;
  } cases[] = {
      {"line break in the path", server.url() + "/a\r\nX-Injected: 1", token,
       "invalid server url: it contains a line break"},
      {"line feed in the query", server.url() + "/?x=\nX-Injected: 1", token,
       "invalid server url: it contains a line break"},
      {"space in the path", server.url() + "/a HTTP/1.0", token, "invalid server url: it contains a space"},
      {"line break in the token", server.url(), token + "\r\nX-Injected-By-Token: 1",
       "invalid access token: it contains a line break"},
      {"escape in the token", server.url(), token + "\x1b]0;title\x07", "invalid access token: it contains a control character"},
      {"token of 65,527 bytes", server.url(), long_token,
       "invalid access token: too long (65527 bytes, at most 65526)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run({"LK_URL=" + c.url, "LK_TOKEN=" + c.token, "QRVL_SW=1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, report + c.cause + "\n");
    EXPECT_EQ(o.err.find(c.token.substr(0, 12)), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(server.connections(), 0);
  for (const auto& request : server.requests()) EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
}

// 2,000 messages protobuf refuses, then a leave: standard error holds the report and nothing else
// (no library lines), and an unknown leave reason shows as its number.
TEST_F(Program, EveryLineOnStandardErrorIsOurs) {
  namespace asio = boost::asio;
  using qrvl::room::testing::ScriptedServer;
  std::string frames;
  for (int i = 0; i < 2000; ++i) {
    frames += qrvl::room::testing::websocket_frame(0x82, qrvl::room::testing::invalid_utf8_signal());
  }
  livekit::SignalResponse leave;
  leave.mutable_leave()->set_reason(static_cast<livekit::DisconnectReason>(99));
  frames += qrvl::room::testing::websocket_frame(0x82, leave.SerializeAsString());
  ScriptedServer server({[&frames](ScriptedServer& s, ScriptedServer::Socket& socket) -> asio::awaitable<void> {
    const std::string request = co_await s.read_request(socket);
    co_await ScriptedServer::write(socket, qrvl::room::testing::upgrade_answer(request) + frames);
    co_await ScriptedServer::drain(socket);
  }});
  Outcome o = run({"LK_URL=" + server.url(), "LK_TOKEN=header.payload.sig", "QRVL_SW=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: подключение к LiveKit не удалось\n\nCaused by:\n    room failure: the server refused the join (99)\n");
}

TEST_F(Program, ClosedStandardErrorDoesNotKillTheProgram) {
  Outcome o = run({}, /*close_stderr_reader=*/true);
  EXPECT_EQ(o.status, 1);  // the report is dropped, the status stays
}

}  // namespace
