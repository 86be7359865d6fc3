#include "common/socket_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <span>
#include <string>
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

// One sock_diag request for TCP sockets; `take` sees each socket of the answer with its
// attributes' bytes. False when the kernel could not be asked or answered with an error
// (for an exact lookup: no such socket).
using TakeSocket = std::function<void(const inet_diag_msg&, std::span<const char> attributes)>;
bool ask_sock_diag(const inet_diag_req_v2& request, bool dump, const TakeSocket& take) {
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
      const char* body = static_cast<const char*>(NLMSG_DATA(header));
      const std::size_t head = NLMSG_ALIGN(sizeof(inet_diag_msg));
      const std::size_t size = header->nlmsg_len - NLMSG_LENGTH(0);
      take(*reinterpret_cast<const inet_diag_msg*>(body),
           size > head ? std::span<const char>(body + head, size - head) : std::span<const char>());
      if (!dump) return true;
    }
  }
  return false;
}

inet_diag_req_v2 tcp_request(int family) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// Whether an IPv6 listener takes only IPv6 (the kernel says so for every listener).
bool v6_only(std::span<const char> attributes) {
  auto left = static_cast<int>(attributes.size());
  for (auto* attribute = reinterpret_cast<const rtattr*>(attributes.data()); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
      return *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
  }
  return false;
}

// How reading a process's descriptors went.
enum class FdRead { read, refused, gone, failed };

struct ProcessSockets {
  FdRead outcome = FdRead::failed;
  std::map<std::uint64_t, int> sockets;  // socket inode -> descriptor
};

FdRead read_failure(int error) {
  if (error == EACCES || error == EPERM) return FdRead::refused;
  if (error == ENOENT || error == ESRCH) return FdRead::gone;
  return FdRead::failed;  // EMFILE, ENOMEM, ...: says nothing about the process
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  std::uint64_t inode = 0;
  const auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc{}) return std::nullopt;
  return inode;
}

// The socket inodes among a process's descriptors.
ProcessSockets sockets_of(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {read_failure(errno), {}};
  ProcessSockets found{FdRead::read, {}};
  char target[64];
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) found.outcome = read_failure(errno);
      break;
    }
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (n <= 0) continue;  // closed meanwhile
    const auto inode = socket_inode(std::string_view(target, static_cast<std::size_t>(n)));
    int fd = 0;
    const std::string_view name(entry->d_name);
    if (inode && std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc{})
      found.sockets.emplace(*inode, fd);
  }
  ::closedir(dir);
  return found;
}

// Whether descriptor `fd` of `pid` is the socket `inode` now.
bool descriptor_is(int pid, int fd, std::uint64_t inode) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[64];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0) return false;
  return socket_inode(std::string_view(target, static_cast<std::size_t>(n))) == inode;
}

}  // namespace

std::optional<SocketIdentity> loopback_peer_socket(const tcp::endpoint& near, const tcp::endpoint& far) {
  if (near.address().is_v4() != far.address().is_v4()) return std::nullopt;
  // An IPv4 lookup also finds an IPv6 socket connected to an IPv4-mapped address.
  inet_diag_req_v2 request = tcp_request(far.address().is_v4() ? AF_INET : AF_INET6);
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(far.port());
  request.id.idiag_dport = htons(near.port());
  put_address(far.address(), request.id.idiag_src);
  put_address(near.address(), request.id.idiag_dst);
  std::optional<SocketIdentity> found;
  const bool asked = ask_sock_diag(request, false, [&](const inet_diag_msg& socket, std::span<const char>) {
    if (socket.id.idiag_sport == htons(far.port()) && socket.id.idiag_dport == htons(near.port()))
      found = SocketIdentity{socket.idiag_inode, socket.idiag_uid};
  });
  return asked ? found : std::nullopt;
}

std::optional<SocketIdentity> listening_socket(const tcp::endpoint& endpoint) {
  // As the kernel picks a listener for a connection: its own address before the
  // wildcard, an IPv4 socket before an IPv6 one that takes IPv4 too.
  boost::asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  __be32 v4[4], mapped[4];
  const __be32 wildcard[4] = {0, 0, 0, 0};
  std::optional<SocketIdentity> best;
  int best_rank = 0;
  const auto offer = [&](int rank, const inet_diag_msg& socket) {
    if (rank > best_rank) {
      best_rank = rank;
      best = SocketIdentity{socket.idiag_inode, socket.idiag_uid};
    }
  };
  const auto dump = [&](int family, const std::function<void(const inet_diag_msg&, std::span<const char>)>& take) {
    inet_diag_req_v2 request = tcp_request(family);
    request.idiag_states = 1u << kTcpListen;
    (void)ask_sock_diag(request, true, [&](const inet_diag_msg& socket, std::span<const char> attributes) {
      if (socket.id.idiag_sport == htons(endpoint.port())) take(socket, attributes);
    });
  };
  if (address.is_v4()) {
    put_address(address, v4);
    put_address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()), mapped);
    dump(AF_INET, [&](const inet_diag_msg& socket, std::span<const char>) {
      if (std::memcmp(socket.id.idiag_src, v4, 4) == 0) offer(4, socket);
      else if (std::memcmp(socket.id.idiag_src, wildcard, 4) == 0) offer(2, socket);
    });
    dump(AF_INET6, [&](const inet_diag_msg& socket, std::span<const char> attributes) {
      if (std::memcmp(socket.id.idiag_src, mapped, 16) == 0) offer(3, socket);
      else if (std::memcmp(socket.id.idiag_src, wildcard, 16) == 0 && !v6_only(attributes)) offer(1, socket);
    });
  } else {
    put_address(address, v4);
    dump(AF_INET6, [&](const inet_diag_msg& socket, std::span<const char>) {
      if (std::memcmp(socket.id.idiag_src, v4, 16) == 0) offer(2, socket);
      else if (std::memcmp(socket.id.idiag_src, wildcard, 16) == 0) offer(1, socket);
    });
  }
  return best;
}

ListenerOwnerCheck::ListenerOwnerCheck(tcp::endpoint server, std::chrono::steady_clock::duration rescan_pause)
    : server_(std::move(server)), rescan_pause_(rescan_pause) {}

bool ListenerOwnerCheck::admits(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const auto peer = loopback_peer_socket(local, remote);
  // No owner: the client closed before the accept, and its bytes may wait all the same.
  if (!peer || peer->inode == 0) return false;
  std::lock_guard lock(server_lock_);
  const auto now = Clock::now();
  // The listener kept from the last look is enough to refuse another user; it is looked
  // at again now and then, should the server have started again under another user.
  if ((!listener_ || peer->uid != listener_->uid) && may_look(now)) look_at_listener(now);
  if (!listener_ || peer->uid != listener_->uid) return false;
  // A second round only after the owner was found to have changed.
  for (int round = 0; round < 2; ++round) {
    if (!owner_) owner_ = locate(*listener_, now);
    if (!owner_) return false;
    if (owner_->pid) {
      switch (holds(*owner_, peer->inode)) {
        case Held::yes: return true;
        case Held::no: return false;
        case Held::server_gone: break;
      }
    } else {
      // Only the user is compared: the listener must still be the one whose user it is.
      look_at_listener(now);
      if (owner_) return true;
    }
    if (owner_) {
      owner_.reset();
      look_at_listener(now);
    }
    if (!listener_ || peer->uid != listener_->uid) return false;
  }
  return false;
}

bool ListenerOwnerCheck::may_look(Clock::time_point now) const {
  return !last_look_ || now - *last_look_ >= rescan_pause_;
}

void ListenerOwnerCheck::look_at_listener(Clock::time_point now) {
  last_look_ = now;
  const auto listener = listening_socket(server_);
  if (!listener || !listener_ || listener->inode != listener_->inode || listener->uid != listener_->uid)
    owner_.reset();
  listener_ = listener;
}

ListenerOwnerCheck::Held ListenerOwnerCheck::holds(Owner& owner, std::uint64_t peer) {
  const auto listener = owner.sockets.find(listener_->inode);
  const auto hit = owner.sockets.find(peer);
  // What was read before may be older than the far socket, whose inode may be one the
  // server held then: its descriptor must hold it now.
  if (hit != owner.sockets.end() && listener != owner.sockets.end() &&
      descriptor_is(*owner.pid, hit->second, peer) && descriptor_is(*owner.pid, listener->second, listener_->inode))
    return Held::yes;
  // The far socket is new, so a miss is the rule: read the server's sockets again.
  if (!refresh(owner)) return Held::server_gone;
  return owner.sockets.contains(peer) ? Held::yes : Held::no;
}

bool ListenerOwnerCheck::refresh(Owner& owner) {
  auto read = sockets_of(*owner.pid);
  if (read.outcome != FdRead::read || !read.sockets.contains(listener_->inode)) return false;
  owner.sockets = std::move(read.sockets);
  return true;
}

std::optional<ListenerOwnerCheck::Owner> ListenerOwnerCheck::locate(const SocketIdentity& listener,
                                                                    Clock::time_point now) {
  // Searching every process is the costly step: at most once per pause, however many
  // clients knock meanwhile.
  if (last_scan_ && now - *last_scan_ < rescan_pause_) return std::nullopt;
  last_scan_ = now;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  bool refused_by_user = false;  // a process of the listener's user closed its descriptors to us
  bool failed = false;           // a read failed for another reason: nothing can be concluded
  std::optional<Owner> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc);
    if (!entry) {
      failed = failed || errno != 0;
      break;
    }
    int pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) continue;
    auto read = sockets_of(pid);
    if (read.outcome == FdRead::read) {
      if (read.sockets.contains(listener.inode)) {
        found = Owner{pid, std::move(read.sockets)};
        break;
      }
    } else if (read.outcome == FdRead::refused) {
      struct stat process {};
      if (::fstatat(::dirfd(proc), entry->d_name, &process, 0) == 0 && process.st_uid == listener.uid)
        refused_by_user = true;
    } else if (read.outcome == FdRead::failed) {
      failed = true;
    }
  }
  ::closedir(proc);
  if (found) return found;
  // The user alone is compared only where the server is known to run as another user,
  // never for a failure that may pass (descriptors running out, a process hidden from us).
  if (!failed && refused_by_user && listener.uid != ::geteuid()) return Owner{std::nullopt, {}};
  return std::nullopt;
}

}  // namespace zx::platform
