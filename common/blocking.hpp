// The one pool for blocking work (file reads and writes, folder walks, hashing), so it
// never holds up the io_context's threads.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace zx {

// Process-wide; started on first use.
boost::asio::thread_pool& blocking_pool();

}  // namespace zx
