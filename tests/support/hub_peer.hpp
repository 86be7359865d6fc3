// The hub peer (tests/fixtures/hub_peer.py) for GoogleTest tests of the hub link: a
// child process that plays the hub on 127.0.0.1, scripted over its control channel.
// Needs no harness; it runs /usr/bin/python3 with Debian's python3-websockets.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx::test {

struct HubPeerOptions {
  // The upgrade needs "authorization: Bearer <token>"; none accepts any request.
  std::optional<std::string> token;
  // Serve wss:// with the certificates in this folder, made there when missing.
  std::optional<std::filesystem::path> tls_dir;
};

// One frame received (or sent) by the hub.
struct HubFrame {
  int conn = 0;
  std::int64_t seq = 0;  // received frames only: 1, 2, ... across connections
  double t = 0;          // CLOCK_MONOTONIC seconds, comparable with std::chrono::steady_clock
  std::string kind;      // "text", "binary" or "close"
  std::string data;      // text frames as received; binary frames decoded
  std::optional<int> code;  // close frames; none when the frame had no payload
  std::string reason;

  // The text parsed as JSON; throws when it is not.
  [[nodiscard]] boost::json::value json() const;
};

struct HubClose {
  std::optional<int> code;  // none: a close frame without payload
  std::string reason;
};

// One connection attempt, refused ones included.
struct HubConnection {
  int conn = 0;
  double t = 0;  // TCP accept
  std::optional<double> request_t;
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::optional<int> status;  // 101 when upgraded, the refusal, or none before an answer
  bool open = false;
  std::string end;  // empty while open; else "closed", "eof", "reset", "dropped", ...
  std::optional<double> closed_t;
  std::optional<HubClose> close_received;
  std::optional<HubClose> close_sent;

  // The value of header `name` (any case); none when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One request for send_requests; the peer makes an id when `id` is empty.
struct HubPeerRequest {
  std::string method;
  std::optional<boost::json::value> params;  // none: left out
  std::string id;
};

struct FrameFilter {
  int conn = 0;                     // 0: any connection
  std::string kind;                 // empty: any kind
  std::optional<std::string> type;  // text frames holding {"type": type, ...}
  std::optional<std::string> id;    // text frames holding {"id": id, ...}
  std::int64_t after = 0;           // seq > after
};

class HubPeer {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kWait{10'000};

  // Starts the peer and reads its ports; throws std::runtime_error when it cannot.
  explicit HubPeer(HubPeerOptions options = {});
  // Closes the peer's stdin, which ends it; waits a few seconds, then kills it.
  ~HubPeer();
  HubPeer(const HubPeer&) = delete;
  HubPeer& operator=(const HubPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int control_port() const { return control_port_; }
  // "ws://127.0.0.1:PORT/bridge", or wss:// with TLS.
  [[nodiscard]] std::string url(std::string_view path = "/bridge",
                                std::string_view host = "127.0.0.1") const;
  // The authority to trust (SSL_CERT_FILE) when serving wss://; empty otherwise.
  [[nodiscard]] std::filesystem::path ca_file() const;

  // Settings; each applies to upgrades that come after it.
  void set_token(std::optional<std::string> token);
  void set_status(std::optional<int> status);  // answer every upgrade with this status
  void set_auto_welcome(std::optional<boost::json::object> fields);  // welcome each hello
  void set_silent(bool silent);  // new connections start silent
  void set_hang_upgrade(bool hang);  // never answer upgrade requests
  void listen(bool on);  // stop or restart listening on the same port

  // Connection 0 in the ops below means the latest connection whose upgrade was accepted.
  std::vector<HubConnection> connections();
  std::vector<HubConnection> wait_connections(std::size_t count, std::optional<int> status = {},
                                              Duration timeout = kWait);
  HubConnection wait_closed(int conn = 0, Duration timeout = kWait);

  std::vector<HubFrame> frames(const FrameFilter& filter = {});
  // At least `count` matching frames, all of those that match; throws on time-out with
  // what did arrive.
  std::vector<HubFrame> wait_frames(std::size_t count, const FrameFilter& filter = {},
                                    Duration timeout = kWait);
  // The JSON values of matching text frames.
  std::vector<boost::json::value> wait_messages(std::size_t count, FrameFilter filter = {},
                                                Duration timeout = kWait);
  std::vector<HubFrame> sent(int conn = 0);

  void send(const boost::json::value& value, int conn = 0);
  void send_text(std::string_view text, int conn = 0);
  void send_binary(std::string_view bytes, int conn = 0);
  void welcome(boost::json::object fields = {}, int conn = 0);
  void devices_ack(boost::json::value devices, int conn = 0);
  void agent_setup(boost::json::object fields, int conn = 0);
  void media_ack(std::string_view key, std::string_view folder_id, int conn = 0);
  void runner(boost::json::array items, int conn = 0);
  // Sends {id, method, params} (params left out when none); returns the id, made up
  // by the peer when `id` is empty.
  std::string send_request(std::string_view method, std::optional<boost::json::value> params = {},
                           std::string_view id = {}, int conn = 0);
  // Several requests in one write, so that they leave together; returns their ids.
  std::vector<std::string> send_requests(const std::vector<HubPeerRequest>& requests, int conn = 0);

  // A close frame; no code: a frame without payload.
  void close(std::optional<int> code, std::string_view reason = {}, int conn = 0);
  // Ends the socket with no close frame; `reset` sends RST instead of FIN.
  void drop(bool reset = false, int conn = 0);
  void silence(bool on = true, int conn = 0);
  void stop_reading(int conn = 0);
  void resume_reading(int conn = 0);
  // Bytes waiting in the connection's kernel receive queue.
  std::size_t backlog(int conn = 0);
  void clear();  // forget the frames received and sent so far

  // Plain HTTP and TCP on the hub's port, for the bridge's forward port.
  // Answers a GET of `path` (without its query) with `status` and `body`.
  void bundle(std::string_view path, std::string_view body, int status = 200);
  // The same with a body of `size` zero bytes, made by the peer.
  void bundle_zeros(std::string_view path, std::size_t size);
  // Answers with `status` (a redirect) and a Location header of `location`.
  void bundle_redirect(std::string_view path, int status, std::string_view location);
  void set_raw(bool raw);  // new connections are plain TCP that echo what they get
  std::string raw(int conn);  // the bytes a raw connection received

  // One op; throws std::runtime_error with the peer's text on {"ok":false}.
  boost::json::object call(boost::json::object op);
  // One op as is; gives the reply, {"ok":false,...} included.
  boost::json::value exchange(boost::json::object op);

 private:
  void start(const HubPeerOptions& options);
  void read_ports();
  void connect_control();
  void stop();
  boost::json::object conn_op(std::string_view op, int conn);

  bool tls_ = false;
  std::filesystem::path ca_file_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int control_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  std::string pending_;  // control bytes read past the last reply
  std::mutex control_mutex_;
};

}  // namespace zx::test
