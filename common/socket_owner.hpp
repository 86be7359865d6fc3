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
#include <set>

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

// The listening socket at `endpoint` (one bound to the wildcard address of its family
// counts), if any.
std::optional<SocketIdentity> listening_socket(const boost::asio::ip::tcp::endpoint& endpoint);

// Decides whether the far end of an accepted loopback connection belongs to the process
// that listens at `server` (for the forward port: the adb server). That process is
// found once and kept; it is found again when its listener has changed (the server
// restarted). When its descriptors cannot be read (it runs as another user), the far
// socket must at least belong to the listener's user. Thread-safe; the common case costs
// one sock_diag round trip and a read of the server's own descriptors.
class ListenerOwnerCheck {
 public:
  // `rescan_pause`: the least time between two searches of every process for the
  // listener's owner (the one costly step, taken only when the listener changed).
  explicit ListenerOwnerCheck(boost::asio::ip::tcp::endpoint server,
                              std::chrono::steady_clock::duration rescan_pause = std::chrono::seconds(1));

  // `local` and `remote`: the accepted connection's own endpoints.
  bool admits(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

 private:
  struct Server {
    SocketIdentity listener;
    std::optional<int> pid;  // none: the owner's descriptors cannot be read
    std::set<std::uint64_t> sockets;  // the owner's socket inodes, as last read
  };

  bool owned_by(const Server& server, const SocketIdentity& peer);
  // Reads the server's sockets again; false when its process no longer holds the listener.
  bool refresh(Server& server);
  // Finds the listener and its process anew; nothing when no listener is there.
  std::optional<Server> locate();

  const boost::asio::ip::tcp::endpoint server_;
  const std::chrono::steady_clock::duration rescan_pause_;
  std::mutex server_lock_;  // guards server_state_ and last_scan_
  std::optional<Server> server_state_;
  std::optional<std::chrono::steady_clock::time_point> last_scan_;
};

}  // namespace zx::platform
