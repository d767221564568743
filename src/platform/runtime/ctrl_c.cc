/*
 * Wraps an asio signal_set for SIGINT: listen_ctrl_c constructs it and registers SIGINT, turning a
 * failed registration or a thrown exception into an Error, and next() completes on one delivery.
 */
#include "platform/runtime/ctrl_c.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qrvl::runtime {
namespace {

class SignalListener final : public CtrlCListener {
 public:
  explicit SignalListener(const boost::asio::any_io_executor& ex) : set_(ex) {}
  ~SignalListener() override {
    boost::system::error_code ignored;
    // Removes SIGINT from the set before the disposition is reset; an error here is ignored
    // because a destructor has no way to report it.
    set_.clear(ignored);
    // A second Ctrl+C during shutdown must end the process at once.
    std::signal(SIGINT, SIG_DFL);
  }

  boost::system::error_code add() {
    boost::system::error_code ec;
    set_.add(SIGINT, ec);
    return ec;
  }

  boost::asio::awaitable<void> next() override {
    co_await set_.async_wait(boost::asio::use_awaitable);
  }

 private:
  boost::asio::signal_set set_;
};

}  // namespace

Result<std::unique_ptr<CtrlCListener>> listen_ctrl_c(const boost::asio::any_io_executor& ex) {
  try {
    auto l = std::make_unique<SignalListener>(ex);
    if (auto ec = l->add()) return Error(ec.message());
    return std::unique_ptr<CtrlCListener>(std::move(l));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace qrvl::runtime
