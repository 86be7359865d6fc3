#include "common/socket_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

namespace zx::platform {

namespace {

using boost::asio::ip::tcp;

constexpr unsigned kTcpListen = 10;  // the kernel's TCP_LISTEN state

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

void put_address(const boost::asio::ip::address& address, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// One sock_diag request for TCP sockets; `take` sees each socket of the answer. False
// when the kernel could not be asked or answered with an error (for an exact lookup:
// no such socket).
bool ask_sock_diag(const inet_diag_req_v2& request, bool dump, const std::function<void(const inet_diag_msg&)>& take) {
  const Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;
  // The kernel answers at once; the limit only keeps a broken system from holding us.
  const timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.header.nlmsg_seq = 1;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  // An exact lookup answers with one message; a dump ends with NLMSG_DONE. Bounded all
  // the same: a dump of listeners is a few parts at most.
  for (int part = 0; part < 4096; ++part) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    auto left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
      if (!dump) return true;
    }
  }
  return false;
}

inet_diag_req_v2 tcp_request(const boost::asio::ip::address& family_of) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family_of.is_v4() ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The socket inodes among a process's descriptors; nothing when they cannot be read.
std::optional<std::set<std::uint64_t>> socket_inodes_of(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::set<std::uint64_t> inodes;
  char target[64];
  constexpr std::string_view kPrefix = "socket:[";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    std::uint64_t inode = 0;
    const auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc{}) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

// The process that holds the socket `inode`, searched among every process whose
// descriptors this one may read.
std::optional<int> process_holding(std::uint64_t inode) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> found;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) continue;
    const auto inodes = socket_inodes_of(pid);
    if (inodes && inodes->contains(inode)) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<SocketIdentity> loopback_peer_socket(const tcp::endpoint& near, const tcp::endpoint& far) {
  if (near.address().is_v4() != far.address().is_v4()) return std::nullopt;
  inet_diag_req_v2 request = tcp_request(far.address());
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(far.port());
  request.id.idiag_dport = htons(near.port());
  put_address(far.address(), request.id.idiag_src);
  put_address(near.address(), request.id.idiag_dst);
  std::optional<SocketIdentity> found;
  const bool asked = ask_sock_diag(request, false, [&](const inet_diag_msg& socket) {
    if (socket.id.idiag_sport == htons(far.port()) && socket.id.idiag_dport == htons(near.port()))
      found = SocketIdentity{socket.idiag_inode, socket.idiag_uid};
  });
  return asked ? found : std::nullopt;
}

std::optional<SocketIdentity> listening_socket(const tcp::endpoint& endpoint) {
  inet_diag_req_v2 request = tcp_request(endpoint.address());
  request.idiag_states = 1u << kTcpListen;
  __be32 wanted[4];
  put_address(endpoint.address(), wanted);
  const __be32 wildcard[4] = {0, 0, 0, 0};
  const std::size_t length = endpoint.address().is_v4() ? 4 : 16;
  std::optional<SocketIdentity> exact, any;
  (void)ask_sock_diag(request, true, [&](const inet_diag_msg& socket) {
    if (socket.id.idiag_sport != htons(endpoint.port())) return;
    if (std::memcmp(socket.id.idiag_src, wanted, length) == 0) exact = SocketIdentity{socket.idiag_inode, socket.idiag_uid};
    else if (std::memcmp(socket.id.idiag_src, wildcard, length) == 0)
      any = SocketIdentity{socket.idiag_inode, socket.idiag_uid};
  });
  return exact ? exact : any;
}

ListenerOwnerCheck::ListenerOwnerCheck(tcp::endpoint server, std::chrono::steady_clock::duration rescan_pause)
    : server_(std::move(server)), rescan_pause_(rescan_pause) {}

bool ListenerOwnerCheck::admits(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const auto peer = loopback_peer_socket(local, remote);
  if (!peer) return false;
  std::lock_guard lock(server_lock_);
  // A second round only after the server was found to have changed.
  for (int round = 0; round < 2; ++round) {
    if (!server_state_) server_state_ = locate();
    if (!server_state_) return false;
    Server& server = *server_state_;
    if (server.pid) {
      // The far socket is new, so a miss is the rule: read the server's sockets again.
      if (server.sockets.contains(peer->inode)) return true;
      if (refresh(server)) return server.sockets.contains(peer->inode);
    } else {
      const auto listener = listening_socket(server_);
      if (listener && listener->inode == server.listener.inode) return peer->uid == server.listener.uid;
    }
    server_state_.reset();
  }
  return false;
}

bool ListenerOwnerCheck::refresh(Server& server) {
  auto inodes = socket_inodes_of(*server.pid);
  if (!inodes || !inodes->contains(server.listener.inode)) return false;
  server.sockets = std::move(*inodes);
  return true;
}

std::optional<ListenerOwnerCheck::Server> ListenerOwnerCheck::locate() {
  const auto listener = listening_socket(server_);
  if (!listener) return std::nullopt;
  // Searching every process is the costly step: at most once per pause, however many
  // clients knock meanwhile.
  const auto now = std::chrono::steady_clock::now();
  if (last_scan_ && now - *last_scan_ < rescan_pause_) return std::nullopt;
  last_scan_ = now;
  Server server{*listener, process_holding(listener->inode), {}};
  if (server.pid && !refresh(server)) server.pid.reset();
  return server;
}

}  // namespace zx::platform
