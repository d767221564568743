/*
 * Runs the console phase until one of its stop conditions. wait_for_stop races a Ctrl+C branch
 * against a standard-input branch with runtime::select, and whichever finishes first ends the
 * wait. Each line goes through obey_line, which stops on "stop" or invalid UTF-8 and stores a
 * clamped height for "height N" into the shared target.
 */
#include "main/console.h"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.h"
#include "main/config.h"
#include "main/session.h"
#include "platform/runtime/select.h"

namespace qrvl::session {
namespace {

// True when the line asks the run to stop.
bool obey_line(std::string_view line, const TargetHeight& target, uint32_t max_height) {
  if (!is_valid_utf8(line)) return true;
  // One "\n" and then one "\r" are stripped before trimming, so "stop\r\n" matches.
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string_view command = trim_unicode_whitespace(line);
  if (command == "stop") return true;
  constexpr std::string_view kHeight = "height ";
  // With max 1080, "height 720" stores 720 and "height 2000" stores 1080; a bad number or an
  // unknown command is ignored and the loop keeps reading.
  if (command.size() >= kHeight.size() && command.substr(0, kHeight.size()) == kHeight) {
    if (auto n = parse_number(trim_unicode_whitespace(command.substr(kHeight.size())))) {
      // Relaxed order is enough: only the value itself is shared, nothing else is published with
      // it.
      target->store(effective_height(*n, max_height), std::memory_order_relaxed);
    }
  }
  return false;
}

boost::asio::awaitable<void> console_branch(runtime::LineReader& reader, TargetHeight target,
                                            uint32_t max_height) {
  for (;;) {
    runtime::LineOrEnd next = co_await reader.next_line();
    const auto* line = std::get_if<std::string>(&next);
    if (line == nullptr) co_return;  // end of input or a read error
    if (obey_line(*line, target, max_height)) co_return;
  }
}

boost::asio::awaitable<void> ctrl_c_branch(const ConsoleInputs& inputs) {
  auto listener = inputs.listen_ctrl_c(co_await boost::asio::this_coro::executor);
  if (!listener.ok()) co_return;  // no way to hear Ctrl+C: stop right away
  co_await listener.value()->next();
}

}  // namespace

ConsoleInputs default_console_inputs(runtime::BlockingPool& pool) {
  return ConsoleInputs{
      .make_reader = [&pool] { return runtime::stdin_line_reader(pool); },
      .listen_ctrl_c = [](const boost::asio::any_io_executor& ex) { return runtime::listen_ctrl_c(ex); },
  };
}

boost::asio::awaitable<void> wait_for_stop(TargetHeight target, uint32_t max_height, ConsoleInputs inputs) {
  // The reader is made before the race and lives in this frame until select returns, so
  // console_branch's reference stays valid.
  std::unique_ptr<runtime::LineReader> reader = inputs.make_reader();
  (void)co_await runtime::select(ctrl_c_branch(inputs), console_branch(*reader, target, max_height));
}

}  // namespace qrvl::session
