/*
 * Runs tests/fixtures/hub_peer.py as a child process and drives it. The child reports its hub and
 * control ports as lines on stdout, and the test connects a TCP socket to the control port. Each
 * op goes out as one JSON line, and its one-line JSON reply is checked and unpacked into HubFrame
 * and HubConnection values. The constructor runs start, read_ports and connect_control in that
 * order, each needing what the one before set up, and stop undoes them. Closing the child's stdin
 * asks it to end; it is killed if it has not within 5 s.
 */
#include "tests/support/hub_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace zx::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Debian's python3-websockets is installed for this interpreter.
constexpr const char* kPython = "/usr/bin/python3";
// Deadline for both port lines to arrive after the spawn.
constexpr auto kStartLimit = std::chrono::seconds(20);
// How long stop waits for the child to exit on its own before killing it.
constexpr auto kStopLimit = std::chrono::seconds(5);
// On top of a wait op's own time limit, for the reply to come back.
constexpr auto kReplyMargin = std::chrono::seconds(30);

// Prefixes every error of this file so test output shows where it came from.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error("hub peer: " + what);
}

// Reads errno when called, so it must run before any other call changes errno.
std::runtime_error sys_failure(const std::string& what) {
  return failure(what + ": " + std::strerror(errno));
}

// ZX_HUB_PEER, when set and not empty, overrides the copy in the source tree; without either it
// throws.
std::filesystem::path script_path() {
  if (const char* path = std::getenv("ZX_HUB_PEER"); path != nullptr && *path != '\0') return path;
#ifdef ZX_SOURCE_DIR
  return std::filesystem::path(ZX_SOURCE_DIR) / "tests" / "fixtures" / "hub_peer.py";
#else
  throw failure("set ZX_HUB_PEER to tests/fixtures/hub_peer.py");
#endif
}

// Milliseconds until deadline, clamped to 0..24 h so poll gets a valid int timeout; 0 once the
// deadline has passed makes poll return at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// Waits for `fd` to become readable until `deadline`; false when it passed.
bool wait_readable(int fd, Clock::time_point deadline) {
  // After EINTR, poll is retried with a freshly computed timeout, so signals do not stretch the
  // wait past deadline.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw sys_failure("poll");
  }
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each group of up to three bytes into 24 bits and emits four 6-bit digits. For a short last
// group of n bytes, only n + 1 digits are real and the rest are '='. For example, one byte gives
// two digits and "==", with the missing bytes counted as zeros.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Collects 6 bits per digit and emits a byte whenever at least 8 are pending, so four digits give
// three bytes. It stops at the first '=' and throws on any other character outside the alphabet,
// whitespace included. Bits shifted out of the top of v were already emitted, so the overflow
// loses nothing.
std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t v = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto at = kBase64.find(c);
    if (at == std::string_view::npos) throw failure("bad base64 in a binary frame");
    v = (v << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Anything but a JSON string, null included, reads as an empty string.
std::string string_of(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Missing keys and values of another type both give nullopt.
std::optional<std::string> optional_string(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<double> optional_number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// code is optional, but reason must be present as a key, or at() throws.
std::optional<HubClose> close_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const json::object& c = v->as_object();
  HubClose close;
  if (const json::value* code = c.if_contains("code"); code != nullptr && code->is_number())
    close.code = code->to_number<int>();
  close.reason = string_of(c.at("reason"));
  return close;
}

// Fields are read according to kind: text data as is, binary data base64-decoded, and for a close
// frame a numeric code plus its reason. Other kinds keep only the common fields.
HubFrame frame_of(const json::value& v) {
  const json::object& o = v.as_object();
  HubFrame frame;
  frame.conn = o.at("conn").to_number<int>();
  if (const auto seq = optional_number(o, "seq")) frame.seq = static_cast<std::int64_t>(*seq);
  frame.t = o.at("t").to_number<double>();
  frame.kind = string_of(o.at("kind"));
  if (frame.kind == "text") {
    frame.data = string_of(o.at("data"));
  } else if (frame.kind == "binary") {
    frame.data = base64_decode(string_of(o.at("data")));
  } else if (frame.kind == "close") {
    if (const json::value& code = o.at("code"); code.is_number())
      frame.code = code.to_number<int>();
    frame.reason = string_of(o.at("reason"));
  }
  return frame;
}

std::vector<HubFrame> frames_of(const json::object& reply) {
  std::vector<HubFrame> frames;
  for (const json::value& v : reply.at("frames").as_array()) frames.push_back(frame_of(v));
  return frames;
}

// headers is an array of [name, value] pairs, kept with their order and duplicates; end becomes an
// empty string when it is missing or not a string.
HubConnection connection_of(const json::value& v) {
  const json::object& o = v.as_object();
  HubConnection c;
  c.conn = o.at("conn").to_number<int>();
  c.t = o.at("t").to_number<double>();
  c.request_t = optional_number(o, "request_t");
  c.path = optional_string(o, "path");
  c.query = optional_string(o, "query");
  for (const json::value& pair : o.at("headers").as_array()) {
    const json::array& kv = pair.as_array();
    c.headers.emplace_back(string_of(kv.at(0)), string_of(kv.at(1)));
  }
  if (const auto status = optional_number(o, "status")) c.status = static_cast<int>(*status);
  c.open = o.at("open").as_bool();
  c.end = optional_string(o, "end").value_or("");
  c.closed_t = optional_number(o, "closed_t");
  c.close_received = close_of(o, "close_received");
  c.close_sent = close_of(o, "close_sent");
  return c;
}

std::vector<HubConnection> connections_of(const json::object& reply) {
  std::vector<HubConnection> out;
  for (const json::value& v : reply.at("connections").as_array()) out.push_back(connection_of(v));
  return out;
}

// Fractional seconds for the peer's timeout field, e.g. 1500 ms gives 1.5.
double seconds(HubPeer::Duration d) { return std::chrono::duration<double>(d).count(); }

// A zero conn, zero after, empty kind and unset type or id are left out of the op rather than sent
// as values.
void put_filter(json::object& op, const FrameFilter& filter) {
  if (filter.conn != 0) op["conn"] = filter.conn;
  if (!filter.kind.empty()) op["kind"] = filter.kind;
  if (filter.type) op["type"] = *filter.type;
  if (filter.id) op["id"] = *filter.id;
  if (filter.after != 0) op["after"] = filter.after;
}

}  // namespace

// Throws when data is not JSON, e.g. for a binary frame.
json::value HubFrame::json() const { return json::parse(data); }

// Compares header names case-insensitively and returns the first match, so with two Cookie headers
// only the first is returned.
std::optional<std::string> HubConnection::header(std::string_view name) const {
  const auto same = [name](const std::string& key) {
    return key.size() == name.size() &&
           std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (const auto& [key, value] : headers)
    if (same(key)) return value;
  return std::nullopt;
}

// A throwing constructor runs no destructor, so stop is called here to close the pipes and reap
// the child after any failed step.
HubPeer::HubPeer(HubPeerOptions options) {
  try {
    start(options);
    read_ports();
    connect_control();
  } catch (...) {
    stop();
    throw;
  }
}

HubPeer::~HubPeer() { stop(); }

// TLS is on when tls_dir is given, and ca_file_ is then that folder's ca.pem.
void HubPeer::start(const HubPeerOptions& options) {
  const std::string script = script_path().string();
  std::vector<std::string> args{kPython, script};
  if (options.token) args.insert(args.end(), {"--token", *options.token});
  if (options.tls_dir) {
    tls_ = true;
    ca_file_ = *options.tls_dir / "ca.pem";
    args.insert(args.end(), {"--tls", options.tls_dir->string()});
  }
  std::vector<char*> argv;
  // argv points into args, which must outlive posix_spawn; both live until this function returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  // O_CLOEXEC keeps these pipe ends out of other children. dup2 in the spawned child makes stdin
  // and stdout copies without the flag, so only those survive exec.
  if (::pipe2(in.data(), O_CLOEXEC) != 0) throw sys_failure("pipe");
  if (::pipe2(out.data(), O_CLOEXEC) != 0) {
    const auto error = sys_failure("pipe");
    ::close(in[0]);
    ::close(in[1]);
    throw error;
  }
  // Stored before spawning so that, on failure, stop closes them.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's pipe ends were closed just above, so the child's exit gives EOF on stdout_fd_, and
  // its stdin sees EOF once stdin_fd_ is closed.
  if (rc != 0) throw failure(std::string("cannot start ") + kPython + ": " + std::strerror(rc));
  pid_ = pid;
}

// Reads the lines "HUB <port>" and "CONTROL <port>" in either order until both ports are set, e.g.
// "HUB 40123" sets port_ to 40123. Any other line, or a port outside 1..65535, throws. A repeated
// word overwrites the earlier port, and bytes after the last needed line are dropped with the
// local buffer.
void HubPeer::read_ports() {
  const auto deadline = Clock::now() + kStartLimit;
  std::string buffer;
  while (port_ == 0 || control_port_ == 0) {
    const auto newline = buffer.find('\n');
    if (newline == std::string::npos) {
      if (!wait_readable(stdout_fd_, deadline)) throw failure("did not report its ports in time");
      char chunk[256];
      const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw sys_failure("read");
      // EOF means the child exited, since the parent holds no copy of the pipe's write end.
      if (n == 0) throw failure("ended before reporting its ports (see its error output)");
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    int port = 0;
    if (space != std::string::npos) port = std::atoi(line.c_str() + space + 1);
    if (port <= 0 || port > 65535 || (word != "CONTROL" && word != "HUB"))
      throw failure("said \"" + line + "\"");
    (word == "HUB" ? port_ : control_port_) = port;
  }
}

void HubPeer::connect_control() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control_fd_ < 0) throw sys_failure("socket");
  if (::connect(control_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw sys_failure("connect to the control channel");
}

// Order matters: the control socket closes first, then stdin, which is the child's signal to end.
// The child gets up to 5 s before SIGKILL, and stdout closes only after the child is reaped.
// Calling stop again does nothing more, since every handle is reset to -1.
void HubPeer::stop() {
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the peer ends when its stdin does
  stdin_fd_ = -1;
  if (pid_ > 0) {
    bool reaped = false;
    // A pidfd becomes readable when the process exits, which gives a wait with a timeout; where
    // pidfd_open fails, the code falls back to polling waitpid every 10 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      (void)wait_readable(pidfd, Clock::now() + kStopLimit);
      ::close(pidfd);
      // WNOHANG reaps the child if it has exited; false here means the wait ran out.
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    } else {
      const auto deadline = Clock::now() + kStopLimit;
      while (!(reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_) && Clock::now() < deadline) {
        const timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
      }
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      // A blocking waitpid after SIGKILL reaps the child so it is not left a zombie; only EINTR
      // retries it.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

std::string HubPeer::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

std::filesystem::path HubPeer::ca_file() const { return ca_file_; }

// Waits 30 s plus the op's own timeout field, with negative values counted as 0; e.g. a timeout of
// 5 gives 35 s. The line is built before taking the mutex, which then covers both send and receive
// so replies stay paired with ops. Bytes past the reply's newline stay in pending_ for the next
// op. Failures here throw but leave the socket open.
json::value HubPeer::exchange(json::object op) {
  auto limit = std::chrono::duration_cast<Clock::duration>(kReplyMargin);
  const json::value* timeout = op.if_contains("timeout");
  if (timeout != nullptr && timeout->is_number())
    limit += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, timeout->to_number<double>())));
  const std::string line = json::serialize(op) + "\n";

  const std::lock_guard<std::mutex> lock(control_mutex_);
  if (control_fd_ < 0) throw failure("the control channel is closed");
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(control_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw sys_failure("send");
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = Clock::now() + limit;
  std::size_t newline;
  while ((newline = pending_.find('\n')) == std::string::npos) {
    // wait_readable bounds the wait, since recv on this socket has no timeout of its own.
    if (!wait_readable(control_fd_, deadline)) throw failure("no reply in time");
    char buf[65536];
    const ssize_t n = ::recv(control_fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_failure("recv");
    if (n == 0) throw failure("closed the control channel");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const std::string reply = pending_.substr(0, newline);
  pending_.erase(0, newline + 1);
  return json::parse(reply);
}

// Accepts only a reply whose ok is a boolean true. Otherwise the error string, or the whole reply
// when there is none, becomes the exception text.
json::object HubPeer::call(json::object op) {
  const std::string name = op.contains("op") ? string_of(op.at("op")) : "?";
  json::value reply = exchange(std::move(op));
  json::object* object = reply.if_object();
  if (object == nullptr) throw failure(name + ": reply is not an object");
  const json::value* ok = object->if_contains("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    const json::value* error = object->if_contains("error");
    throw failure(name + ": " +
                  (error != nullptr && error->is_string() ? std::string(error->as_string())
                                                          : json::serialize(reply)));
  }
  return std::move(*object);
}

// A conn of 0 leaves conn out of the op.
json::object HubPeer::conn_op(std::string_view op, int conn) {
  json::object out{{"op", op}};
  if (conn != 0) out["conn"] = conn;
  return out;
}

// nullopt sends JSON null for the setting; set_status and set_auto_welcome below do the same.
void HubPeer::set_token(std::optional<std::string> token) {
  call({{"op", "set"}, {"token", token ? json::value(*token) : json::value(nullptr)}});
}

void HubPeer::set_status(std::optional<int> status) {
  call({{"op", "set"}, {"status", status ? json::value(*status) : json::value(nullptr)}});
}

void HubPeer::set_auto_welcome(std::optional<json::object> fields) {
  call({{"op", "set"}, {"auto_welcome", fields ? json::value(*fields) : json::value(nullptr)}});
}

void HubPeer::set_silent(bool silent) { call({{"op", "set"}, {"silent", silent}}); }

void HubPeer::set_hang_upgrade(bool hang) { call({{"op", "set"}, {"hang_upgrade", hang}}); }

void HubPeer::listen(bool on) { call({{"op", "listen"}, {"on", on}}); }

std::vector<HubConnection> HubPeer::connections() {
  return connections_of(call({{"op", "connections"}}));
}

// The peer waits up to timeout, and exchange adds 30 s on top for the reply. status, when given,
// is added to the op.
std::vector<HubConnection> HubPeer::wait_connections(std::size_t count, std::optional<int> status,
                                                     Duration timeout) {
  json::object op{{"op", "wait_connections"}, {"count", count}, {"timeout", seconds(timeout)}};
  if (status) op["status"] = *status;
  return connections_of(call(std::move(op)));
}

// Unpacks the reply's connection object; a missing connection key throws.
HubConnection HubPeer::wait_closed(int conn, Duration timeout) {
  json::object op = conn_op("wait_closed", conn);
  op["timeout"] = seconds(timeout);
  return connection_of(call(std::move(op)).at("connection"));
}

std::vector<HubFrame> HubPeer::frames(const FrameFilter& filter) {
  json::object op{{"op", "frames"}};
  put_filter(op, filter);
  return frames_of(call(std::move(op)));
}

std::vector<HubFrame> HubPeer::wait_frames(std::size_t count, const FrameFilter& filter,
                                           Duration timeout) {
  json::object op{{"op", "wait_frames"}, {"count", count}, {"timeout", seconds(timeout)}};
  put_filter(op, filter);
  return frames_of(call(std::move(op)));
}

// Forces kind to text on its own copy of filter, then parses each frame's data as JSON, throwing
// if one is not JSON.
std::vector<json::value> HubPeer::wait_messages(std::size_t count, FrameFilter filter,
                                                Duration timeout) {
  filter.kind = "text";
  std::vector<json::value> out;
  for (const HubFrame& frame : wait_frames(count, filter, timeout)) out.push_back(frame.json());
  return out;
}

std::vector<HubFrame> HubPeer::sent(int conn) { return frames_of(call(conn_op("sent", conn))); }

void HubPeer::send(const json::value& value, int conn) {
  json::object op = conn_op("send", conn);
  op["json"] = value;
  call(std::move(op));
}

void HubPeer::send_text(std::string_view text, int conn) {
  json::object op = conn_op("send", conn);
  op["text"] = text;
  call(std::move(op));
}

// body goes base64-encoded because a JSON string cannot carry arbitrary bytes.
void HubPeer::bundle(std::string_view path, std::string_view body, int status) {
  call({{"op", "bundle"}, {"path", path}, {"status", status}, {"body", base64_encode(body)}});
}

// Sends only the size, so a large body need not cross the control channel.
void HubPeer::bundle_zeros(std::string_view path, std::size_t size) {
  call({{"op", "bundle"}, {"path", path}, {"zeros", size}});
}

void HubPeer::bundle_redirect(std::string_view path, int status, std::string_view location) {
  call({{"op", "bundle"}, {"path", path}, {"status", status}, {"location", location}});
}

void HubPeer::set_raw(bool raw) { call({{"op", "set"}, {"raw", raw}}); }

// The reply's data field is base64 and is decoded to raw bytes.
std::string HubPeer::raw(int conn) { return base64_decode(string_of(call(conn_op("raw", conn)).at("data"))); }

void HubPeer::send_binary(std::string_view bytes, int conn) {
  json::object op = conn_op("send", conn);
  op["binary"] = base64_encode(bytes);
  call(std::move(op));
}

void HubPeer::welcome(json::object fields, int conn) {
  json::object op = conn_op("welcome", conn);
  op["fields"] = std::move(fields);
  call(std::move(op));
}

void HubPeer::devices_ack(json::value devices, int conn) {
  json::object op = conn_op("devices_ack", conn);
  op["devices"] = std::move(devices);
  call(std::move(op));
}

void HubPeer::agent_setup(json::object fields, int conn) {
  json::object op = conn_op("agent_setup", conn);
  op["fields"] = std::move(fields);
  call(std::move(op));
}

void HubPeer::media_ack(std::string_view key, std::string_view folder_id, int conn) {
  json::object op = conn_op("media_ack", conn);
  op["key"] = key;
  op["folder_id"] = folder_id;
  call(std::move(op));
}

void HubPeer::runner(json::array items, int conn) {
  json::object op = conn_op("runner", conn);
  op["items"] = std::move(items);
  call(std::move(op));
}

// An empty id leaves the key out; the returned id is the one the reply reports.
std::string HubPeer::send_request(std::string_view method, std::optional<json::value> params,
                                  std::string_view id, int conn) {
  json::object op = conn_op("request", conn);
  op["method"] = method;
  if (params) op["params"] = std::move(*params);
  if (!id.empty()) op["id"] = id;
  return string_of(call(std::move(op)).at("id"));
}

// Sends all requests in one op, each item shaped like send_request's, and returns the reply's ids
// in the order the reply lists them.
std::vector<std::string> HubPeer::send_requests(const std::vector<HubPeerRequest>& requests, int conn) {
  json::array items;
  for (const HubPeerRequest& r : requests) {
    json::object item{{"method", r.method}};
    if (r.params) item["params"] = *r.params;
    if (!r.id.empty()) item["id"] = r.id;
    items.push_back(std::move(item));
  }
  json::object op = conn_op("requests", conn);
  op["items"] = std::move(items);
  const json::object reply = call(std::move(op));
  std::vector<std::string> ids;
  for (const json::value& id : reply.at("ids").as_array()) ids.push_back(string_of(id));
  return ids;
}

// An empty code is sent as JSON null.
void HubPeer::close(std::optional<int> code, std::string_view reason, int conn) {
  json::object op = conn_op("close", conn);
  op["code"] = code ? json::value(*code) : json::value(nullptr);
  op["reason"] = reason;
  call(std::move(op));
}

void HubPeer::drop(bool reset, int conn) {
  json::object op = conn_op("drop", conn);
  op["reset"] = reset;
  call(std::move(op));
}

void HubPeer::silence(bool on, int conn) {
  json::object op = conn_op("silence", conn);
  op["on"] = on;
  call(std::move(op));
}

void HubPeer::stop_reading(int conn) { call(conn_op("stop_reading", conn)); }

void HubPeer::resume_reading(int conn) { call(conn_op("resume_reading", conn)); }

// to_number throws if the reply's bytes value does not fit in size_t.
std::size_t HubPeer::backlog(int conn) {
  return call(conn_op("backlog", conn)).at("bytes").to_number<std::size_t>();
}

void HubPeer::clear() { call({{"op", "clear"}}); }

}  // namespace zx::test
