/*
 * Talks to the fake phone daemon over one TCP control channel. Each op is serialized as one JSON
 * line and answered by one JSON line. The socket opens on first use and closes after any send or
 * receive failure, so the next op reconnects. request sends an op as is under the channel mutex,
 * call adds the ok/error check, and the typed methods build ops and unpack replies into the
 * header's structs. The file also reads the harness's environment variables and builds byte
 * strings that fake phones accept or print: a stored ZIP for pm install and a fixed pattern.
 */
#include "tests/support/fake_phones.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zx::test {
namespace {

// `add` may wait for adb connect (15 s) and then for the device list (10 s).
constexpr int kReplyTimeoutSeconds = 60;

// Treats an empty value like an unset one, so both throw with a hint to run under the harness.
std::string env_or_throw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run under tests/fixtures/harness.py run -- ...");
  }
  return value;
}

// as_string throws when the value is not a JSON string, so a reply field of the wrong type fails
// the test instead of reading as empty.
std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

// Turns each pair of hexadecimal digits into one byte, e.g. "0aff" into the bytes 0x0a and 0xff.
// An odd trailing digit is dropped because the output length is size / 2.
std::string from_hex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// Reads errno when called, so callers build the message before anything else, such as close, can
// change errno.
std::string sys_error(const std::string& what) {
  return "fake phones: " + what + ": " + std::strerror(errno);
}

}  // namespace

std::string adb_server_from_env() { return env_or_throw("ZX_ADB_SERVER"); }
std::string adb_bin_from_env() { return env_or_throw("ZX_ADB_BIN"); }

// Same test as env_or_throw but without throwing, so tests can skip when ZX_PHONES is unset or
// empty.
bool FakePhones::available() {
  const char* value = std::getenv("ZX_PHONES");
  return value != nullptr && *value != '\0';
}

FakePhones FakePhones::from_env() {
  const std::string address = env_or_throw("ZX_PHONES");
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("ZX_PHONES is not host:port: " + address);
  }
  return FakePhones(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
}

// Only stores the address; the socket is opened by the first request.
FakePhones::FakePhones(std::string host, int port) : host_(std::move(host)), port_(port) {}

// Takes over the socket and leaves the source with fd_ -1, so its destructor closes nothing;
// unread reply bytes and the mutex move with the socket.
FakePhones::FakePhones(FakePhones&& other) noexcept
    : host_(std::move(other.host_)),
      port_(other.port_),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      channel_mutex_(std::move(other.channel_mutex_)) {}

// Closes this object's own socket first so it is not leaked; the self-check keeps self-assignment
// from closing the socket it would keep.
FakePhones& FakePhones::operator=(FakePhones&& other) noexcept {
  if (this != &other) {
    disconnect();
    host_ = std::move(other.host_);
    port_ = other.port_;
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    channel_mutex_ = std::move(other.channel_mutex_);
  }
  return *this;
}

FakePhones::~FakePhones() { disconnect(); }

// Opens a blocking IPv4 socket to host_:port_. host_ must be a dotted IPv4 address, since
// inet_pton with AF_INET accepts no names.
void FakePhones::connect() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("fake phones: bad address " + host_);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(sys_error("socket"));
  // Both timeouts make a stuck daemon surface as a send or recv error after 60 s instead of
  // hanging the test.
  timeval limit{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A failed connect leaves fd_ at -1 again, so a later request retries connecting.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string message =
        sys_error("connect " + host_ + ":" + std::to_string(port_));
    disconnect();
    throw std::runtime_error(message);
  }
}

// Dropping pending_ with the socket matters: leftover bytes belong to the old connection and would
// be taken as the next reply.
void FakePhones::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// Sends the whole line, then reads until pending_ holds a newline and returns the text before it
// as JSON. Bytes after that newline stay in pending_ for the next call. Any send or receive
// failure closes the socket, so the next call starts on a fresh connection.
boost::json::value FakePhones::exchange(const std::string& line) {
  if (fd_ < 0) connect();
  for (std::size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error instead of a SIGPIPE that
    // would end the test process. send may write only part of the line, so the loop resumes at
    // sent.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const std::string message = sys_error("send");
      disconnect();
      throw std::runtime_error(message);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::size_t newline;
  // One recv can return part of a reply or more than one, so the loop stops only once a full line
  // is buffered.
  while ((newline = pending_.find('\n')) == std::string::npos) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string message =
          n == 0 ? std::string("fake phones: daemon closed the control channel") : sys_error("recv");
      disconnect();
      throw std::runtime_error(message);
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const std::string reply = pending_.substr(0, newline);
  pending_.erase(0, newline + 1);
  // boost::json::parse throws on a line that is not JSON.
  return boost::json::parse(reply);
}

// Holding the mutex over both the send and the read keeps replies paired with their ops when
// several threads share the object.
boost::json::value FakePhones::request(boost::json::object op) {
  const std::lock_guard<std::mutex> lock(*channel_mutex_);
  return exchange(boost::json::serialize(op) + "\n");
}

boost::json::object FakePhones::call(boost::json::object op) {
  // The op name is copied before op is moved away, to label any error.
  const std::string name = op.contains("op") ? std::string(op.at("op").as_string()) : "?";
  boost::json::value reply = request(std::move(op));
  boost::json::object* object = reply.if_object();
  if (object == nullptr) throw std::runtime_error("fake phones: " + name + ": reply is not an object");
  const boost::json::value* ok = object->if_contains("ok");
  // Anything but a boolean true in ok counts as failure. The message is the daemon's error string
  // when there is one, else the whole reply.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    const boost::json::value* error = object->if_contains("error");
    throw std::runtime_error("fake phones: " + name + ": " +
                             (error != nullptr && error->is_string() ? std::string(error->as_string())
                                                                     : boost::json::serialize(reply)));
  }
  return std::move(*object);
}

// Keys in spec.extra are written after the defaults, so one with the same name replaces model,
// mode, attach or serialno. The reply must hold serial, host and port, or at() throws.
Phone FakePhones::add(const PhoneSpec& spec) {
  boost::json::object op{{"op", "add"}, {"model", spec.model}, {"mode", spec.mode},
                         {"attach", spec.attach}};
  if (!spec.serialno.empty()) op["serialno"] = spec.serialno;
  for (const auto& [key, value] : spec.extra) op[key] = value;
  const boost::json::object reply = call(std::move(op));
  return Phone{std::string(reply.at("serial").as_string()),
               std::string(reply.at("host").as_string()),
               static_cast<int>(reply.at("port").to_number<int64_t>())};
}

// The reply's fields are ignored; only its ok status matters.
void FakePhones::remove(const std::string& serial, bool vanish) {
  call({{"op", "remove"}, {"serial", serial}, {"vanish", vanish}});
}

// op and serial are set last, so a same-named entry in settings cannot change which op runs or
// which phone it targets.
void FakePhones::set(const std::string& serial, boost::json::object settings) {
  settings["op"] = "set";
  settings["serial"] = serial;
  call(std::move(settings));
}

// An empty serial, the default, leaves serial out of the op. Each event must carry t, phone, event
// and service, or at() throws.
std::vector<LogEvent> FakePhones::log(const std::string& serial) {
  boost::json::object op{{"op", "log"}};
  if (!serial.empty()) op["serial"] = serial;
  const boost::json::object reply = call(std::move(op));
  std::vector<LogEvent> events;
  for (const auto& item : reply.at("events").as_array()) {
    const auto& e = item.as_object();
    events.push_back(LogEvent{e.at("t").to_number<double>(), std::string(e.at("phone").as_string()),
                              std::string(e.at("event").as_string()),
                              std::string(e.at("service").as_string())});
  }
  return events;
}

// Scans the daemon's full phone list for an exact serial match and throws when no listed phone has
// it.
std::int64_t FakePhones::adb_connects(const std::string& serial) {
  const boost::json::object reply = call({{"op", "list"}});
  for (const auto& item : reply.at("phones").as_array()) {
    const auto& phone = item.as_object();
    if (phone.at("serial").as_string() == serial) return phone.at("adb_connects").to_number<std::int64_t>();
  }
  throw std::runtime_error("no phone " + serial);
}

void FakePhones::clear_log() { call({{"op", "clear_log"}}); }

// Moves the array out of the local reply instead of copying it.
boost::json::array FakePhones::files(const std::string& serial) {
  boost::json::object reply = call({{"op", "files"}, {"serial", serial}});
  return std::move(reply.at("files").as_array());
}

// Nests settings under a scrcpy key of a set op, unlike set, which puts them at the top level.
void FakePhones::set_scrcpy(const std::string& serial, boost::json::object settings) {
  call({{"op", "set"}, {"serial", serial}, {"scrcpy", std::move(settings)}});
}

// Every field read with at() must be present. The top-level display_power is copied only when it
// is a boolean, so a null leaves the optional empty. control and each message arrive as
// hexadecimal text and are turned back into raw bytes by from_hex.
ScrcpyReport FakePhones::scrcpy(const std::string& serial, bool clear) {
  const boost::json::object reply = call({{"op", "scrcpy"}, {"serial", serial}, {"clear", clear}});
  ScrcpyReport report;
  report.jar_pushes = reply.at("jar_pushes").to_number<std::int64_t>();
  for (const auto& path : reply.at("pushes").as_array()) report.pushes.push_back(text(path));
  for (const auto& item : reply.at("moves").as_array()) {
    const auto& m = item.as_object();
    report.moves.push_back({text(m.at("from")), text(m.at("to")), m.at("ok").as_bool()});
  }
  for (const auto& item : reply.at("launches").as_array()) {
    const auto& l = item.as_object();
    ScrcpyLaunch launch{text(l.at("command")), text(l.at("jar")), text(l.at("version")),
                        text(l.at("scid")), {}};
    // Each option value must be a JSON string, since text throws otherwise.
    for (const auto& [key, value] : l.at("options").as_object()) {
      launch.options[std::string(key)] = text(value);
    }
    report.launches.push_back(std::move(launch));
  }
  for (const auto& item : reply.at("servers").as_array()) {
    const auto& s = item.as_object();
    ScrcpyServer server{text(s.at("scid")), text(s.at("state")),
                        s.at("frames").to_number<std::int64_t>(),
                        s.at("resets").to_number<std::int64_t>(),
                        from_hex(text(s.at("control"))), {}, {}};
    for (const auto& m : s.at("messages").as_array()) server.messages.push_back(from_hex(text(m)));
    for (const auto& on : s.at("display_power").as_array()) server.display_power.push_back(on.as_bool());
    report.servers.push_back(std::move(server));
  }
  if (const auto& power = reply.at("display_power"); power.is_bool()) report.display_power = power.as_bool();
  return report;
}

// Width, height, frames and key frame indexes arrive as JSON numbers and are narrowed to int.
ScrcpySample FakePhones::scrcpy_sample(const std::string& stream) {
  const boost::json::object reply = call({{"op", "scrcpy_sample"}, {"stream", stream}});
  ScrcpySample sample{text(reply.at("path")), static_cast<int>(reply.at("width").to_number<std::int64_t>()),
                      static_cast<int>(reply.at("height").to_number<std::int64_t>()),
                      static_cast<int>(reply.at("frames").to_number<std::int64_t>()), {}};
  for (const auto& index : reply.at("key_frames").as_array()) {
    sample.key_frames.push_back(static_cast<int>(index.to_number<std::int64_t>()));
  }
  return sample;
}

// An empty scid leaves the key out of the op; the returned count is the reply's stopped field.
int FakePhones::scrcpy_stop(const std::string& serial, const std::string& scid) {
  boost::json::object op{{"op", "scrcpy_stop"}, {"serial", serial}};
  if (!scid.empty()) op["scid"] = scid;
  return static_cast<int>(call(std::move(op)).at("stopped").to_number<std::int64_t>());
}

// Splits ZX_ADB_SERVER at its last colon like from_env; make_address throws on a host that is not
// an IP address.
boost::asio::ip::tcp::endpoint adb_endpoint_from_env() {
  const std::string text = adb_server_from_env();
  const auto colon = text.rfind(':');
  return {boost::asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

namespace {

// Bitwise CRC-32 as the ZIP format uses it. It starts with all ones and, for each bit, shifts
// right and XORs the polynomial when the bit shifted out was 1. 0u - (crc & 1u) is all ones for 1
// and zero for 0, which makes that choice without a branch. The result is inverted at the end.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low `bytes` bytes of value, least significant first, e.g. 0x1234 with 2 gives 0x34
// then 0x12, the byte order ZIP headers use.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string fake_apk(std::string_view package, std::uint64_t version_code, std::size_t padding) {
  const std::string manifest = boost::json::serialize(
      boost::json::object{{"package", package}, {"versionCode", version_code}});
  std::vector<std::pair<std::string, std::string>> members{{"zx-agent.json", manifest}};
  if (padding) members.emplace_back("classes.dex", std::string(padding, '\0'));
  std::string out;
  std::string directory;
  for (const auto& [name, data] : members) {
    // Offset of this member's local header, recorded in its directory entry.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    // Local header: signature, version, flags, method 0 (stored), time, date, crc, sizes, name.
    put_le(out, 0x04034b50, 4), put_le(out, 20, 2), put_le(out, 0, 2), put_le(out, 0, 2);
    // Stored data is not compressed, so the compressed and uncompressed sizes written here are the
    // same number.
    put_le(out, 0, 2), put_le(out, 0x21, 2), put_le(out, crc, 4), put_le(out, size, 4), put_le(out, size, 4);
    put_le(out, static_cast<std::uint32_t>(name.size()), 2), put_le(out, 0, 2);
    out += name;
    out += data;
    put_le(directory, 0x02014b50, 4), put_le(directory, 20, 2), put_le(directory, 20, 2), put_le(directory, 0, 2);
    put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, 0x21, 2), put_le(directory, crc, 4);
    put_le(directory, size, 4), put_le(directory, size, 4), put_le(directory, static_cast<std::uint32_t>(name.size()), 2);
    put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, 0, 2), put_le(directory, 0, 2);
    put_le(directory, 0, 4), put_le(directory, offset, 4);
    directory += name;
  }
  // The directory starts where the last member's data ends.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put_le(out, 0x06054b50, 4), put_le(out, 0, 2), put_le(out, 0, 2);
  put_le(out, static_cast<std::uint32_t>(members.size()), 2), put_le(out, static_cast<std::uint32_t>(members.size()), 2);
  put_le(out, static_cast<std::uint32_t>(directory.size()), 4), put_le(out, directory_offset, 4), put_le(out, 0, 2);
  return out;
}

// Byte i is (i * 7 + 3) % 256: i = 0 gives 3, 1 gives 10, and 37 gives 262 % 256 = 6. The same n
// always yields the same bytes.
std::string fake_pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
  return out;
}

}  // namespace zx::test
