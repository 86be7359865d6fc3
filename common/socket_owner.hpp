// Which process is at the far end of a loopback TCP connection. A listener meant for
// one local program (the forward port, for the adb server) cannot tell it from a web
// page or another account by anything the client sends; the socket's owner tells.
// On Windows this is the owning process id of the TCP table's rows
// (GetExtendedTcpTable); here sock_diag answers for the far socket (its inode and user)
// and /proc says which process holds it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>

namespace zx::platform {

// A socket as the system knows it: its identity and the user that made it.
struct SocketIdentity {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// The socket whose own end is `far` and whose peer is `near`: for an accepted
// connection, the client's socket (far = the connection's remote endpoint, near = its
// local one). Nothing when no such socket is found on this machine (in this network
// namespace) or the system cannot say.
std::optional<SocketIdentity> loopback_peer_socket(const boost::asio::ip::tcp::endpoint& near,
                                                   const boost::asio::ip::tcp::endpoint& far);

// The listening socket that takes connections to `endpoint`: one bound to that address
// or to its family's wildcard, or an IPv6 one that also takes IPv4 (bound to :: or to
// the IPv4-mapped address, without IPV6_V6ONLY). The most specific one when several are.
std::optional<SocketIdentity> listening_socket(const boost::asio::ip::tcp::endpoint& endpoint);

// Decides whether the far end of an accepted loopback connection belongs to the process
// that listens at `server` (for the forward port: the adb server).
//
// The far socket must have an owner (an orphaned socket, whose client closed before the
// accept, is reported with uid 0 and inode 0) and the listener's user; that costs one
// sock_diag lookup and is all a refusal of another account costs. Then, where the
// server's descriptors can be read, the far socket must be one of them, read after the
// connection was accepted (socket inodes come from a counter that wraps). Where they
// cannot, only because the server runs as another user (its listener's user is not ours
// and reading is refused with EACCES or EPERM), the user is all there is to compare.
// Any other failure to find the server refuses, and it is looked for again later.
// Thread-safe.
class ListenerOwnerCheck {
 public:
  // `rescan_pause`: the least time between two searches of every process for the
  // listener's owner, and between two looks at the listener prompted by a refusal.
  explicit ListenerOwnerCheck(boost::asio::ip::tcp::endpoint server,
                              std::chrono::steady_clock::duration rescan_pause = std::chrono::seconds(1));

  // `local` and `remote`: the accepted connection's own endpoints.
  bool admits(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

 private:
  using Clock = std::chrono::steady_clock;
  // Who holds the listener.
  struct Owner {
    // None: the server runs as another user whose descriptors are closed to us.
    std::optional<int> pid;
    std::map<std::uint64_t, int> sockets;  // its socket inodes and their descriptors, as last read
  };
  enum class Held { yes, no, server_gone };

  bool may_look(Clock::time_point now) const;
  // Looks at the listener; a listener changed (or gone) drops the owner found for it.
  void look_at_listener(Clock::time_point now);
  // Whether the owner's process holds the socket `peer` now.
  Held holds(Owner& owner, std::uint64_t peer);
  // Reads the owner's sockets again; false when its process no longer holds the listener.
  bool refresh(Owner& owner);
  // Searches every process for the listener's owner; nothing when the owner cannot be
  // told (then searched for again after the pause).
  std::optional<Owner> locate(const SocketIdentity& listener, Clock::time_point now);

  const boost::asio::ip::tcp::endpoint server_;
  const Clock::duration rescan_pause_;
  std::mutex server_lock_;  // guards the listener, its owner and the times below
  std::optional<SocketIdentity> listener_;
  std::optional<Owner> owner_;
  std::optional<Clock::time_point> last_look_;
  std::optional<Clock::time_point> last_scan_;
};

}  // namespace zx::platform
