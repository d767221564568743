#pragma once
// A wait for the first of two branches.

#include <boost/asio/awaitable.hpp>
#include <cstddef>

namespace qrvl::runtime {

// Runs both branches on the current executor until one ends (returning or throwing; what it
// threw is dropped), then cancels the other and waits for it to wind up, so every branch must
// react to cancellation. When both have ended by the time the wait wakes, the winner is drawn at
// random, so neither is favoured. Gives the winner's index, 0 or 1.
boost::asio::awaitable<size_t> select(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

}  // namespace qrvl::runtime
