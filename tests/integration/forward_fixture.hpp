// The forward port alone on loopback, in front of a hub peer, run by two threads: the
// fixture of the forward port's tests. Each test class gives the port's timings.
#pragma once

#include "bridge/src/forward/bundles.hpp"
#include "bridge/src/forward/port.hpp"
#include "bridge/src/relay.hpp"
#include "common/random.hpp"
#include "common/task.hpp"
#include "tests/support/hub_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zx::test {

// A blocking client connected to 127.0.0.1:`port`, every read and send bounded by
// `silence`; `receive_buffer` (0: the system's) is asked for before connecting.
inline int connect_loopback(int port, std::chrono::seconds silence, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval limit{static_cast<time_t>(silence.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

class ForwardPortFixture : public testing::Test {
 protected:
  explicit ForwardPortFixture(bridge::ForwardTimings timings) : timings_(timings) {}

  void SetUp() override {
    using boost::asio::ip::tcp;
    // As a program does at its start: libcurl sets up OpenSSL on this thread, not on a
    // pool thread whose per-thread state would outlive the test.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = std::filesystem::temp_directory_path() / ("zx-forward-" + random_hex(8));
    std::filesystem::create_directories(dir_);
    tcp::acceptor listener(io_, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    relay_ = bridge::create_runner_relay();
    context_ = std::make_shared<bridge::ForwardContext>(bridge::ForwardContext{
        .target = [this]() -> std::optional<std::string> {
          std::lock_guard lock(target_lock_);
          return target_;
        },
        .peer_check = peer_check_,
        .slots = Semaphore(bridge::kForwardSlots),
        .relay = relay_,
        .bundles = std::make_shared<bridge::BundleCache>(dir_ / "runner-bundles"),
        .timings = timings_,
    });
    set_target("127.0.0.1:" + std::to_string(hub_.port()));
    (void)spawn_task(io_.get_executor(), bridge::run_forward_accept_loop(std::move(listener), cancel_, context_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    bridge::relay_set_upstream(*relay_, std::nullopt);
    cancel_.cancel();
    work_.reset();
    // A tunnel may still be sending its closes after the test saw the phone's end: the
    // tasks unwind on the cancellation before the io_context stops, so none is left
    // suspended (and its frame kept) when the context goes.
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(io_.stopped()) << "tasks still running 10 s after the cancellation";
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void set_target(std::optional<std::string> target) {
    std::lock_guard lock(target_lock_);
    target_ = std::move(target);
  }

  // True when no connection holds a slot.
  bool all_slots_free() const {
    std::vector<SemaphorePermit> taken;
    for (std::size_t i = 0; i < bridge::kForwardSlots; ++i) {
      auto permit = context_->slots.try_acquire();
      if (!permit) return false;
      taken.push_back(std::move(*permit));
    }
    return true;
  }

  bridge::ForwardTimings timings_;
  // The tests' own loopback clients stand in for phones, unless a test class puts the
  // program's check here (forward_peer_test.cpp).
  bridge::ForwardPeerCheck peer_check_ = [](const boost::asio::ip::tcp::endpoint&,
                                            const boost::asio::ip::tcp::endpoint&) { return true; };
  HubPeer hub_;
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  CancelToken cancel_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::mutex target_lock_;
  std::optional<std::string> target_;
  std::shared_ptr<bridge::RunnerRelay> relay_;
  std::shared_ptr<bridge::ForwardContext> context_;
};

}  // namespace zx::test
