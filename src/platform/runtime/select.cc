/*
 * Races two void coroutines on the caller's executor with a parallel group that wakes on the first
 * completion and cancels the other, then names the winner. A branch counts as ended unless its
 * exception is operation_aborted, so a branch that throws still wins. A single ended branch wins
 * outright, and two ended branches are split by a per-thread random bit.
 */
#include "platform/runtime/select.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <random>

namespace qrvl::runtime {
namespace {

// True when the branch ended by being cancelled rather than on its own.
bool was_cancelled(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

size_t coin() {
  // Seeded once per thread, so the coin needs no lock.
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng() & 1u;
}

}  // namespace

boost::asio::awaitable<size_t> select(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(first), boost::asio::deferred),
          boost::asio::co_spawn(ex, std::move(second), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  bool ended0 = !was_cancelled(e0);
  bool ended1 = !was_cancelled(e1);
  if (ended0 && ended1) co_return coin();
  if (ended0 != ended1) co_return ended0 ? 0 : 1;
  // Both branches were cancelled, so the one that completed first is reported.
  co_return order[0];
}

}  // namespace qrvl::runtime
