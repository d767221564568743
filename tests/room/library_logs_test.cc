// What the libraries under the room client would print stays off standard error.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <future>

#include "room/engine.h"
#include "room/room.h"
#include "room/signalling/livekit_signal.pb.h"
#include "scripted_server.h"

namespace qrvl::room {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Standard error goes to a file while this lives; text() gives what reached it.
class CaptureStderr {
 public:
  // stderr is flushed first so text buffered before the capture is not written into the file;
  // saved_ keeps the real descriptor 2 for restore.
  CaptureStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  // Restores before closing, so descriptor 2 never refers to a closed file.
  ~CaptureStderr() {
    restore();
    std::fclose(file_);
  }
  // Restores first, so anything written afterwards goes back to the real stderr, and the file then
  // holds all of the captured text, read from the start after rewind.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // The guard makes restore idempotent: text() and the destructor both call it, and only the first
  // call runs dup2 and close.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // The duplicate of the original descriptor 2 while capturing, and -1 once it has been restored.
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// keep_library_logs_off_stderr runs before the capture starts; each call after that makes a
// library log through protobuf or GLib, including the "libnice" and "GStreamer" log domains.
TEST(LibraryLogs, WarningsOfProtobufAndGLibNeverReachStandardError) {
  keep_library_logs_off_stderr();
  CaptureStderr capture;
  livekit::SignalResponse response;
  // The parse must fail; protobuf's complaint about the bad bytes is what must not reach stderr.
  EXPECT_FALSE(response.ParseFromString(testing::invalid_utf8_signal()));
  g_warning("a warning %d", 1);
  g_critical("a critical %d", 2);
  g_message("a message");
  g_log("libnice", G_LOG_LEVEL_WARNING, "Can't resolve STUN server");
  g_return_if_fail_warning("GStreamer", "gst_some_call", "object != NULL");
  EXPECT_EQ(capture.text(), "");
}

// A server flooding us with messages protobuf refuses: each is skipped, the join still works, and
// standard error stays empty.
TEST(LibraryLogs, UnparsableSignallingMessagesAreSkippedQuietly) {
  keep_library_logs_off_stderr();
  livekit::SignalResponse join;
  join.mutable_join()->mutable_participant()->set_identity("publisher");
  std::string frames;
  // 2000 frames that protobuf refuses, then a valid join, all sent in one write after the upgrade;
  // the join is still expected to succeed.
  for (int i = 0; i < 2000; ++i) frames += testing::websocket_frame(0x82, testing::invalid_utf8_signal());
  frames += testing::websocket_frame(0x82, join.SerializeAsString());
  testing::ScriptedServer server({[&frames](testing::ScriptedServer& s, testing::ScriptedServer::Socket& socket)
                                      -> asio::awaitable<void> {
    const std::string request = co_await s.read_request(socket);
    co_await testing::ScriptedServer::write(socket, testing::upgrade_answer(request) + frames);
    co_await testing::ScriptedServer::drain(socket);
  }});

  CaptureStderr capture;
  asio::thread_pool pool(2);
  // The first timeout is 5 s here, against 1 s in connect_failure_test's run_engine.
  auto engine = std::make_shared<Engine>(pool.get_executor(), EngineTimeouts{5s, 1s, 1s});
  std::promise<std::string> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      engine->strand(),
      [&]() -> asio::awaitable<std::string> {
        Status st = co_await engine->connect(server.url(), "t");
        ignore_result(co_await engine->close());
        // An empty string means the join worked despite the refused frames.
        co_return st ? "" : st.error().message();
      },
      [&](std::exception_ptr, std::string out) { promise.set_value(out); });
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), "");
  // The engine is dropped and the pool joined before the capture is read, so anything logged
  // during shutdown is checked too.
  engine.reset();
  pool.join();
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace qrvl::room
