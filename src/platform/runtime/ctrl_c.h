#pragma once
// The Ctrl+C (SIGINT) listener. While one exists, Ctrl+C is delivered to it instead of ending the
// process; before it exists and once it is released, the default disposition applies, so a
// Ctrl+C then ends the process at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/error.h"

namespace qrvl::runtime {

class CtrlCListener {
 public:
  virtual ~CtrlCListener() = default;
  // Ends at the next Ctrl+C (one that came since the listener was made and was not yet taken
  // counts). Cancellable.
  virtual boost::asio::awaitable<void> next() = 0;
};

// Installs the listener on `ex`; fails when the signal cannot be hooked.
Result<std::unique_ptr<CtrlCListener>> listen_ctrl_c(const boost::asio::any_io_executor& ex);

}  // namespace qrvl::runtime
