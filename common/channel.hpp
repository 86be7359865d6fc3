// Bounded channels between tasks, over Asio's concurrent channel: `capacity` messages
// may wait; a sender beyond that waits (or fails with try_send) until a reader makes
// room. Closing wakes every waiting reader with channel_closed; in Boost 1.81 it does
// NOT wake a sender already waiting for room (see HubQueue for a queue whose close does).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <boost/system/error_code.hpp>

namespace zx {

template <typename T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

}  // namespace zx
