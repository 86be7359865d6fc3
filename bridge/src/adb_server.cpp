/*
 * Makes sure an adb server answers on a TCP endpoint. A connect probe bounded by a deadline tells
 * whether one already listens; if none does, each candidate adb executable is started with
 * start-server in turn, waited for, and the port is probed again a bounded number of times. The
 * first answering probe ends the call with success; otherwise the text of the last candidate's
 * failure is returned.
 */
#include "bridge/src/adb_server.hpp"

#include "common/guard.hpp"
#include "common/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace asio = boost::asio;
using asio::ip::tcp;

namespace zx::bridge {

namespace {

// Only whether the connect succeeds counts; the socket closes when the coroutine returns.
asio::awaitable<bool> connects(tcp::endpoint server) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> probe_adb_port(tcp::endpoint server, Clock::duration limit) {
  // An empty result means the limit passed before the connect finished, so a timeout and a refused
  // connect both give false.
  auto answered = co_await run_with_timeout(connects(server), limit);
  co_return answered && *answered;
}

// When the executable folder is unknown, only the configured path and the bare name remain;
// duplicates are not removed.
std::vector<std::filesystem::path> list_adb_candidates(std::optional<std::filesystem::path> configured) {
  std::vector<std::filesystem::path> candidates;
  if (configured) candidates.push_back(std::move(*configured));
  if (auto folder = platform::executable_folder()) {
    candidates.push_back(*folder / "platform-tools" / platform::kAdbExecutable);
    candidates.push_back(*folder / "resources" / "platform-tools" / platform::kAdbExecutable);
  }
  candidates.emplace_back(platform::kAdbExecutable);
  return candidates;
}

asio::awaitable<std::expected<void, std::string>> ensure_adb_server(tcp::endpoint server,
                                                                    std::optional<std::filesystem::path> configured,
                                                                    AdbServerTiming timing) {
  co_return co_await ensure_adb_server_with(server, list_adb_candidates(std::move(configured)), timing);
}

asio::awaitable<std::expected<void, std::string>> ensure_adb_server_with(tcp::endpoint server,
                                                                         std::vector<std::filesystem::path> candidates,
                                                                         AdbServerTiming timing) {
  // A server that already listens is used as it is, and no process is started.
  if (co_await probe_adb_port(server, timing.probe_limit)) co_return std::expected<void, std::string>{};

  // Each failing candidate overwrites this, so the message names the last one tried; with an empty
  // candidate list the not-found text is returned.
  std::string failure = "không tìm thấy adb";
  const std::string port = std::to_string(server.port());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const auto& candidate : candidates) {
    const std::string path = candidate.string();
    // "-P port" makes start-server use the same port that is probed afterwards.
    auto child = platform::start_process(candidate, {"-P", port, "start-server"});
    if (!child) {
      failure = path + ": " + child.error();
      continue;
    }
    // A start-server that hangs is left running; its handle reaps it whenever it ends.
    auto exited = co_await platform::wait_exit(*child, timing.process_limit);
    // An error means waiting itself failed; a false value below means the process did not end
    // within process_limit.
    if (!exited) {
      failure = path + ": " + exited.error();
      continue;
    }
    if (!*exited) {
      failure = path + " start-server quá 20 giây";
      continue;
    }
    // Whatever its exit code: a server that was already starting may still come up.
    for (int probe = 0; probe < timing.probes; ++probe) {
      if (co_await probe_adb_port(server, timing.probe_limit)) co_return std::expected<void, std::string>{};
      pause.expires_after(timing.probe_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Every probe failed, so the next candidate is tried.
    failure = path + " chạy nhưng adb server chưa nghe cổng " + port;
  }
  co_return std::unexpected(failure);
}

}  // namespace zx::bridge
