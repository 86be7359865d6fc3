// Forward port benchmark (bench/run.sh forward): bytes from a stand-in phone through the
// forward port to the hub peer (echoing plain TCP) and back, side by side with the same
// transfer over a direct loopback connection to the hub peer. Throughput of 256 MiB
// over 1 and 64 connections (the median of five port/direct pairs), and the round trip
// of 64-byte messages over 1 and 64 connections. Beside them, the floor of any relay: a
// bare one in this program (a thread per direction per connection, blocking reads and
// writes, nothing else), which shows how much of the port's extra round-trip time every
// user-space relay pays: two more hops, each a thread woken by the kernel. Prints the
// figures and, last, ratio=<port throughput / direct throughput> (geometric mean over
// the two connection counts). An argument "throughput" or "round-trip" runs that half
// alone, and a second argument one connection count alone (for profiling); the ratio is
// then not printed. ZX_IO_THREADS sets the number of threads that run the port's
// io_context (4), where connections are accepted and connected; the pipes then copy on
// the port's own runner threads. The port's context here admits the bench's own
// clients; the check the program makes instead (the peer socket belongs to the adb
// server) is measured on its own first ("peer-check" runs only that): its cost per
// connection with 10,000 loopback sockets open, for a peer of a stand-in adb server
// (a child process) and for a refused one, beside what a loopback connect and accept
// cost. Then ("knocks" runs only that) a phone's connection time, connect to first byte
// back through the port with the program's check, alone and beside a loop of refused
// knocks.
#include "bench/stats.hpp"
#include "bridge/src/forward/port.hpp"
#include "bridge/src/relay.hpp"
#include "common/platform.hpp"
#include "common/socket_owner.hpp"
#include "common/task.hpp"
#include "tests/support/hub_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace zx::bridge;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTotal = 256u * 1024 * 1024;
constexpr int kRounds = 2000;
constexpr int kPairs = 5;  // throughput pairs (port and direct) per connection count
constexpr int kOpenSockets = 10000;  // sockets open on the machine while the peer check is timed
constexpr int kChecks = 1000;        // timed checks of each kind

double median(const std::vector<double>& values) { return zx::bench::summarise(values).p50; }

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

bool echo_small(int fd, char* message, std::size_t size);

// A listener on 127.0.0.1 at a port the system chooses, written to `port`.
int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    throw std::runtime_error("listener");
  port = ntohs(a.sin_port);
  return fd;
}


// The least a relay can do: each accepted connection gets a connection to the target and
// two threads, each copying one direction with blocking calls and passing the end on as
// a half-close. Its threads live until both ends of their connection have closed.
class BareRelay {
 public:
  explicit BareRelay(int target_port) : target_(target_port) {
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BareRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : copiers_) t.join();
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) return;
      const int out = connect_to(target_);
      int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto ends = std::make_shared<std::atomic<int>>(2);
      const auto copy = [in, out, ends](int from, int to) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
          const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
          if (n <= 0 || ::send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
        if (--*ends == 0) {
          ::close(in);
          ::close(out);
        }
      };
      copiers_.emplace_back(copy, in, out);
      copiers_.emplace_back(copy, out, in);
    }
  }

  int target_, listener_ = -1, port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> copiers_;
};

// Sends `bytes` and reads the echo back at the same time; false when the echo falls short.
bool echo_transfer(int fd, std::size_t bytes) {
  std::thread writer([fd, bytes] {
    std::vector<char> chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buffer(1 << 16);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  return got == bytes;
}

double throughput_mib_s(int port, int connections) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(port));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (int fd : fds)
    threads.emplace_back([&, fd] { ok = echo_transfer(fd, kTotal / connections) && ok; });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  if (!ok) throw std::runtime_error("an echo fell short");
  return kTotal / (1024.0 * 1024.0) / seconds;
}

// Adds the times of kRounds / 2 round trips spread over `connections` to `all`.
void round_trips(int port, int connections, std::vector<double>& all) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(port));
  std::vector<std::vector<double>> samples(connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      char message[64] = {};
      for (int i = 0; i < kRounds / 2 / connections; ++i) {
        const auto t0 = Clock::now();
        if (!echo_small(fds[c], message, sizeof message)) return;
        samples[c].push_back(zx::bench::ms(Clock::now() - t0));
      }
    });
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
}

bool echo_small(int fd, char* message, std::size_t size) {
  if (::send(fd, message, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, message + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

asio::ip::tcp::endpoint endpoint_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size)) != 0)
    throw std::runtime_error("endpoint");
  return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

// The forward port's peer check, timed per accepted connection while kOpenSockets
// loopback sockets are open in this process. The stand-in adb server is a child
// process: it listens (the check finds it by that listener) and connects to our
// listener `kChecks` times, one connection at a time.
void peer_check_cost() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = kOpenSockets + 512;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const int open_pairs = static_cast<int>(std::min<rlim_t>(kOpenSockets, files.rlim_cur - 512) / 2);
  int our_port = 0, server_port = 0;
  const int ours = listen_loopback(our_port);
  const int server = listen_loopback(server_port);
  std::vector<int> held;
  {
    int filler_port = 0;
    const int filler = listen_loopback(filler_port);
    for (int i = 0; i < open_pairs; ++i) {
      held.push_back(connect_to(filler_port));
      held.push_back(::accept4(filler, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ::close(filler);
  }
  int go[2];
  if (::pipe(go) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    // The stand-in adb server: its listener and one connection at a time. It drops the
    // sockets it inherited, as a separate process would not have them.
    for (int fd : held) ::close(fd);
    ::close(ours);
    ::close(go[1]);
    for (int i = 0; i < kChecks; ++i) {
      char byte;
      if (::read(go[0], &byte, 1) != 1) break;
      const int fd = connect_to(our_port);
      (void)::recv(fd, &byte, 1, 0);  // until the parent has checked and closed
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(server);
  zx::platform::ListenerOwnerCheck check({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(server_port)});
  std::vector<double> admitted, refused, connects;
  int wrong = 0;
  for (int i = 0; i < kChecks; ++i) {
    // The child's connection: admitted.
    if (::write(go[1], "g", 1) != 1) break;
    const int fd = ::accept4(ours, nullptr, nullptr, SOCK_CLOEXEC);
    auto t0 = Clock::now();
    wrong += check.admits(endpoint_of(fd, false), endpoint_of(fd, true)) ? 0 : 1;
    admitted.push_back(zx::bench::ms(Clock::now() - t0));
    ::close(fd);
    // Our own connection, a browser's stand-in: refused. Its connect and accept are the
    // anchor.
    t0 = Clock::now();
    const int client = connect_to(our_port);
    const int accepted = ::accept4(ours, nullptr, nullptr, SOCK_CLOEXEC);
    connects.push_back(zx::bench::ms(Clock::now() - t0));
    t0 = Clock::now();
    wrong += check.admits(endpoint_of(accepted, false), endpoint_of(accepted, true)) ? 1 : 0;
    refused.push_back(zx::bench::ms(Clock::now() - t0));
    ::close(accepted);
    ::close(client);
  }
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : held) ::close(fd);
  ::close(ours);
  const auto a = zx::bench::summarise(admitted), r = zx::bench::summarise(refused), c = zx::bench::summarise(connects);
  std::printf("peer check with %zu loopback sockets open, %d checks each: adb server's peer %.3f ms (p99 %.3f), "
              "refused peer %.3f ms (p99 %.3f); a loopback connect and accept %.3f ms (p99 %.3f); "
              "check / connect %.2f; wrong answers %d\n",
              held.size() + 2, kChecks, a.p50, a.p99, r.p50, r.p99, c.p50, c.p99, std::max(a.p50, r.p50) / c.p50,
              wrong);
}

// A phone's connection time beside a page's knocking: a stand-in adb server (a child
// process, as for the peer check) connects to the forward port with the program's own
// check, sends a byte and times until the hub's echo of it comes back. Half the
// connections are made while a thread of ours (another process to the check, of the
// server's user: the costliest refusal) connects and closes in a loop; blocks of each
// take turns. Prints both medians and their ratio.
void knock_cost(int hub_port) {
  constexpr int kBlocks = 10, kPerBlock = 40;
  int server_port = 0;
  const int server = listen_loopback(server_port);
  int go[2], back[2];
  if (::pipe(go) != 0 || ::pipe(back) != 0) throw std::runtime_error("pipe");
  // The forward port's listener exists before the child, which dials its port.
  int forward_port = 0;
  const int forward_fd = listen_loopback(forward_port);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(back[0]);
    ::close(forward_fd);
    for (int i = 0; i < kBlocks * kPerBlock; ++i) {
      char byte = 'p';
      if (::read(go[0], &byte, 1) != 1) break;
      const auto t0 = Clock::now();
      const int fd = connect_to(forward_port);
      double took = -1;
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &byte, 1, 0) == 1)
        took = zx::bench::ms(Clock::now() - t0);
      ::close(fd);
      if (::write(back[1], &took, sizeof took) != sizeof took) break;
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(back[1]);
  ::close(server);  // the child's copy is the listener the check finds
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::v4(), forward_fd);
  const std::string target = "127.0.0.1:" + std::to_string(hub_port);
  auto context = std::make_shared<ForwardContext>(ForwardContext{
      .target = [target] { return std::optional<std::string>(target); },
      .peer_check = adb_server_peer_check({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(server_port)}),
      .slots = zx::Semaphore(kForwardSlots),
      .relay = create_runner_relay(),
      .bundles = std::make_shared<BundleCache>(std::filesystem::temp_directory_path() / "zx-bench-bundles"),
  });
  zx::CancelToken cancel;
  (void)zx::spawn_task(io.get_executor(), run_forward_accept_loop(std::move(listener), cancel, context));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<double> quiet, knocked;
  long knocks = 0;
  int failed = 0;
  for (int block = 0; block < kBlocks; ++block) {
    const bool knocking = block % 2 == 1;
    std::atomic<bool> stop{false};
    std::thread knocker;
    if (knocking)
      knocker = std::thread([&] {
        // Bounded: a block's phones take well under a minute.
        for (long i = 0; i < 10'000'000 && !stop; ++i) {
          const int fd = connect_to(forward_port);
          char byte;
          (void)::recv(fd, &byte, 1, 0);  // until the port has closed it
          ::close(fd);
          ++knocks;
        }
      });
    for (int i = 0; i < kPerBlock; ++i) {
      double took = -1;
      if (::write(go[1], "g", 1) != 1 || ::read(back[0], &took, sizeof took) != sizeof took) break;
      if (took < 0) ++failed;
      else (knocking ? knocked : quiet).push_back(took);
    }
    stop = true;
    if (knocker.joinable()) knocker.join();
  }
  ::close(go[1]);
  ::close(back[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  cancel.cancel();
  work.reset();
  for (auto& t : threads) t.join();
  const auto q = zx::bench::summarise(quiet), k = zx::bench::summarise(knocked);
  std::printf("phone connect to first byte back through the checked port: %.3f ms (p99 %.3f) alone, %.3f ms "
              "(p99 %.3f) beside %ld refused knocks; knocked / alone %.2f; failed %d\n",
              q.p50, q.p99, k.p50, k.p99, knocks, k.p50 / q.p50, failed);
}

}  // namespace

int main(int argc, char** argv) {
  zx::platform::ignore_broken_pipes();  // before any thread
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "peer-check") peer_check_cost();
  if (only == "peer-check") return 0;
  const bool throughput = only != "round-trip" && only != "knocks", round_trip = only != "throughput" && only != "knocks";
  zx::test::HubPeer hub;
  hub.set_raw(true);
  if (only.empty() || only == "knocks") knock_cost(hub.port());
  if (only == "knocks") return 0;
  const int io_threads = std::getenv("ZX_IO_THREADS") ? std::atoi(std::getenv("ZX_IO_THREADS")) : 4;
  asio::io_context io(io_threads);
  auto work = asio::make_work_guard(io);
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const int port = listener.local_endpoint().port();
  const std::string target = "127.0.0.1:" + std::to_string(hub.port());
  auto context = std::make_shared<ForwardContext>(ForwardContext{
      .target = [target] { return std::optional<std::string>(target); },
      // The bench's own clients; the adb server's check is timed above.
      .peer_check = [](const asio::ip::tcp::endpoint&, const asio::ip::tcp::endpoint&) { return true; },
      .slots = zx::Semaphore(kForwardSlots),
      .relay = create_runner_relay(),
      .bundles = std::make_shared<BundleCache>(std::filesystem::temp_directory_path() / "zx-bench-bundles"),
  });
  BareRelay bare(hub.port());
  zx::CancelToken cancel;
  (void)zx::spawn_task(io.get_executor(), run_forward_accept_loop(std::move(listener), cancel, context));
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&] { io.run(); });

  double log_ratio = 0;
  std::vector<int> counts{1, 64};
  if (argc > 2) counts = {std::atoi(argv[2])};
  for (int connections : counts) {
    // Direct, port, port, direct: a load that drifts during the run weighs on both alike.
    // A port run starts once the pipes of the one before have all ended, as the port
    // refuses connections beyond its slots.
    const auto settle = [&] {
      for (int waited = 0; waited < 500 && context->slots.available() < kForwardSlots; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    if (throughput) {
      // Transfers on loopback swing by a third from one to the next, for the port and
      // direct alike: pairs of one each, the first of the two taking turns, and the
      // median of the pairs' ratios.
      std::vector<double> direct, ours, floor, pair_ratios;
      for (int pair = 0; pair < kPairs; ++pair) {
        for (int half = 0; half < 2; ++half) {
          const bool via_port = (half == 0) == (pair % 2 == 1);
          if (via_port) settle();
          (via_port ? ours : direct).push_back(throughput_mib_s(via_port ? port : hub.port(), connections));
        }
        pair_ratios.push_back(ours.back() / direct.back());
        floor.push_back(throughput_mib_s(bare.port(), connections) / direct.back());
      }
      const double ratio = median(pair_ratios);
      std::printf("%2d connections: 256 MiB echoed at %.0f MiB/s through the port, %.0f MiB/s direct (medians of %d); "
                  "port / direct %.2f (pairs %.2f-%.2f), bare relay / direct %.2f\n",
                  connections, median(ours), median(direct), kPairs, ratio,
                  *std::min_element(pair_ratios.begin(), pair_ratios.end()),
                  *std::max_element(pair_ratios.begin(), pair_ratios.end()), median(floor));
      log_ratio += std::log(ratio) / 2;
    }
    if (round_trip) {
      std::vector<double> direct_samples, our_samples;
      for (int turn = 0; turn < 4; ++turn) {
        const bool via_port = turn == 1 || turn == 2;
        if (via_port) settle();
        round_trips(via_port ? port : hub.port(), connections, via_port ? our_samples : direct_samples);
      }
      std::vector<double> floor_samples;
      round_trips(bare.port(), connections, floor_samples);
      round_trips(bare.port(), connections, floor_samples);
      const auto direct_rt = zx::bench::summarise(direct_samples);
      const auto ours_rt = zx::bench::summarise(our_samples);
      const auto floor_rt = zx::bench::summarise(floor_samples);
      std::printf(
          "%2d connections: 64-byte round trip %.3f ms (p99 %.3f) through the port, %.3f ms (p99 %.3f) direct, "
          "%.3f ms (p99 %.3f) through the bare relay; port / direct %.2f, bare relay / direct %.2f\n",
          connections, ours_rt.p50, ours_rt.p99, direct_rt.p50, direct_rt.p99, floor_rt.p50, floor_rt.p99,
          ours_rt.p50 / direct_rt.p50, floor_rt.p50 / direct_rt.p50);
    }
  }
  cancel.cancel();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (throughput && round_trip && argc <= 2) std::printf("ratio=%.2f\n", std::exp(log_ratio));
}
