#pragma once
// The running phase: console commands on standard input and Ctrl+C.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/shared_state.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/ctrl_c.h"
#include "platform/runtime/line_reader.h"

namespace qrvl::session {

// Where the console lines and the Ctrl+C notification come from (tests feed a pipe).
struct ConsoleInputs {
  std::function<std::unique_ptr<runtime::LineReader>()> make_reader;
  std::function<Result<std::unique_ptr<runtime::CtrlCListener>>(const boost::asio::any_io_executor&)>
      listen_ctrl_c;
};

// Standard input on `pool` and the process's Ctrl+C.
ConsoleInputs default_console_inputs(runtime::BlockingPool& pool);

// Ends at Ctrl+C, "stop", the end of input, a read error or a line that is not UTF-8; applies
// "height N" to `target` meanwhile. Prints nothing. On return the reader and the listener are
// released; a read still pending is left to its thread.
boost::asio::awaitable<void> wait_for_stop(TargetHeight target, uint32_t max_height, ConsoleInputs inputs);

}  // namespace qrvl::session
