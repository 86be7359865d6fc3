// A set of tasks run side by side on one strand of their own, whose results are taken
// as the tasks finish. A task that throws aborts the others (their pending operations
// are cancelled and their coroutines unwind) and the set fails with its description.
// One strand for the whole set: the group's cancellation of the other tasks is not
// thread-safe across strands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <vector>

namespace zx {

// The executor beneath any strands, so that new strands spread over the context's threads.
inline boost::asio::any_io_executor unwrap_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return unwrap_strand(strand->get_inner_executor());
  return ex;
}

inline std::string describe_task_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed";
  }
}

// `T` must be default-constructible. The results come in the order the tasks finished.
template <typename T>
boost::asio::awaitable<std::expected<std::vector<T>, std::string>> run_task_set(
    std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  std::vector<T> out;
  if (tasks.empty()) co_return out;
  const auto strand = asio::make_strand(unwrap_strand(co_await asio::this_coro::executor));
  using Operation = decltype(asio::co_spawn(strand, std::declval<asio::awaitable<T>>(), asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(tasks.size());
  for (auto& task : tasks) operations.push_back(asio::co_spawn(strand, std::move(task), asio::deferred));
  auto abort_on_failure = [](const std::exception_ptr& failure, const T&) {
    return failure ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                        .async_wait(abort_on_failure, asio::use_awaitable);
  for (const std::size_t i : order) {
    if (failures[i]) co_return std::unexpected(describe_task_failure(failures[i]));
  }
  out.reserve(order.size());
  for (const std::size_t i : order) out.push_back(std::move(results[i]));
  co_return out;
}

}  // namespace zx
