/*
 * Drives wait_for_stop with console lines read from a pipe and checks the target height it leaves
 * behind. pipe_inputs pairs a LineReader on the pipe's read end with a Ctrl+C listener that never
 * fires, so only the lines, the end of input, or a failure to listen can end a run. All cases
 * share one runtime and run through block_on.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "main/console.h"
#include "platform/runtime/runtime.h"
#include "test_support.h"

namespace qrvl::session {
namespace {

using namespace std::chrono_literals;
using testing_support::bounded;
using testing_support::make_runtime;
using testing_support::Pipe;

// A Ctrl+C that never comes.
class SilentCtrlC final : public runtime::CtrlCListener {
 public:
  // The hour-long sleep outlasts every case, so this listener never ends a run.
  boost::asio::awaitable<void> next() override { co_await runtime::sleep_for(1h); }
};

// The pool is captured by reference and must outlive the returned inputs.
ConsoleInputs pipe_inputs(runtime::BlockingPool& pool, int fd) {
  return ConsoleInputs{
      .make_reader = [&pool, fd] { return std::make_unique<runtime::LineReader>(pool, fd); },
      .listen_ctrl_c = [](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<runtime::CtrlCListener>> {
        return std::unique_ptr<runtime::CtrlCListener>(new SilentCtrlC);
      },
  };
}

// The starting target height, which shows whether any height line was taken.
constexpr uint32_t kUnchanged = 123;

struct LineCase {
  const char* name;
  std::string input;
  bool close_input;  // false: the run must stop on its own, with the pipe still open
  uint32_t max_height;
  uint32_t expected;
};

// From the cases: "stop" ends the run at once, even with blanks or CR around it, and later lines
// are not read. "height N" is capped at the maximum, so 2000 gives 1080, and 0 stays 0 with
// maximum 1080 but becomes 720 with maximum 720. Malformed lines are ignored, and invalid UTF-8
// ends the run.
TEST(WaitForStop, ConsoleLines) {
  const LineCase cases[] = {
      {"stop", "stop\n", false, 1080, kUnchanged},
      {"stop with blanks", "  stop \t\n", false, 1080, kUnchanged},
      {"stop with CR LF", "stop\r\n", false, 1080, kUnchanged},
      {"stop with Unicode blanks", "\xe3\x80\x80stop\xc2\xa0\n", false, 1080, kUnchanged},
      {"stop without line feed at the end", "stop", true, 1080, kUnchanged},
      {"stop variants are ignored", "STOP\nStop\nstopp\nstop now\n\nheight 500\n", true, 1080, 500},
      {"lines after stop are not read", "stop\nheight 720\n", false, 1080, kUnchanged},
      {"height", "height 720\n", true, 1080, 720},
      {"height above the maximum", "height 2000\n", true, 1080, 1080},
      {"height 0 with maximum 1080", "height 0\n", true, 1080, 0},
      {"height 0 with maximum 720", "height 0\n", true, 720, 720},
      {"height with plus", "height +720\n", true, 1080, 720},
      {"height with several blanks", "height    720\n", true, 1080, 720},
      {"height command with blanks around", "  height 720  \r\n", true, 1080, 720},
      {"last of several heights", "height 720\nheight 480\n", true, 1080, 480},
      {"height without line feed at the end", "height 720", true, 1080, 720},
      {"height with letter", "height 720x\n", true, 1080, kUnchanged},
      {"height negative", "height -720\n", true, 1080, kUnchanged},
      {"height alone", "height\n", true, 1080, kUnchanged},
      {"height blank only", "height \n", true, 1080, kUnchanged},
      {"height upper case", "HEIGHT 720\nHeight 720\n", true, 1080, kUnchanged},
      {"height with tab", "height\t720\n", true, 1080, kUnchanged},
      {"height too large", "height 4294967296\n", true, 1080, kUnchanged},
      {"height largest", "height 4294967295\n", true, 1080, 1080},
      {"maximum 0", "height 720\n", true, 0, 0},
      {"end of input at once", "", true, 1080, kUnchanged},
      {"invalid UTF-8 stops", "\xff\nheight 720\n", false, 1080, kUnchanged},
      {"invalid UTF-8 inside a height line", "height 72\xc3\n", false, 1080, kUnchanged},
      {"line longer than the buffer", std::string(20000, 'a') + "\nheight 720\n", true, 1080, 720},
  };
  auto rt = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.write(c.input);
    // When close_input is false the pipe stays open, so the run has to end because of what it
    // read.
    if (c.close_input) p.close_write();
    // Each case gets a fresh target so results cannot carry over.
    TargetHeight target = make_target_height(kUnchanged);
    bounded([&] { rt->block_on(wait_for_stop(target, c.max_height, pipe_inputs(rt->blocking_pool(), p.r))); });
    EXPECT_EQ(target->load(), c.expected);
  }
}

// A Ctrl+C listener that cannot be set up ends the wait even though the pipe stays open and
// silent.
TEST(WaitForStop, EndsAtOnceWhenCtrlCCannotBeHeard) {
  auto rt = make_runtime();
  Pipe p;  // stays open and silent
  ConsoleInputs in = pipe_inputs(rt->blocking_pool(), p.r);
  in.listen_ctrl_c = [](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<runtime::CtrlCListener>> {
    return Error("no signal");
  };
  bounded([&] { rt->block_on(wait_for_stop(make_target_height(0), 1080, std::move(in))); });
}

// Passing a null new action only reads the current SIGINT disposition and leaves it unchanged.
bool sigint_is_default() {
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(WaitForStop, CtrlCEndsTheRunAndTheDefaultComesBack) {
  // The default disposition must hold at the start, or the closing check proves nothing.
  ASSERT_TRUE(sigint_is_default());
  auto rt = make_runtime();
  Pipe p;
  ConsoleInputs in = default_console_inputs(rt->blocking_pool());
  in.make_reader = [&] { return std::make_unique<runtime::LineReader>(rt->blocking_pool(), p.r); };
  std::thread presser([] {
    // Only once the listener is in place would a Ctrl+C not end this test program.
    for (int i = 0; i < 5000 && sigint_is_default(); ++i) std::this_thread::sleep_for(1ms);
    // The signal is raised only once the disposition has changed; after 5,000 one-millisecond
    // polls without a change, nothing is raised.
    if (!sigint_is_default()) ::raise(SIGINT);
  });
  bounded([&] { rt->block_on(wait_for_stop(make_target_height(0), 1080, std::move(in))); });
  presser.join();
  // Once wait_for_stop returns, SIGINT is back at its default disposition.
  EXPECT_TRUE(sigint_is_default());
}

}  // namespace
}  // namespace qrvl::session
