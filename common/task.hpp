// Starting tasks. Every task runs on a strand of its own, so the operations that a
// task races against each other (see guard.hpp) never complete on two threads at once,
// while different tasks still spread over the io_context's threads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace zx {

template <typename Executor, typename Awaitable, typename CompletionToken>
auto spawn(const Executor& ex, Awaitable&& task, CompletionToken&& token) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::forward<Awaitable>(task),
                               std::forward<CompletionToken>(token));
}

}  // namespace zx
