/*
 * Tests the ADB client pieces the stream code relies on: error texts, the rule for device paths a
 * push may write, the byte framing of sync requests, the jar path, and opening services against a
 * scripted server. ScriptPeer plays the server side of each TCP connection, expecting requests and
 * sending the replies it was given, while zx::test::run drives a coroutine to its result.
 * open_outcome reduces open_adb_service to success or its error. Sync exchanges first replay the
 * two request and OKAY pairs of kSyncOpen, then the steps each test adds.
 */
#include "bridge/src/stream/adb.hpp"
#include "bridge/src/stream/jar.hpp"

#include "tests/support/run.hpp"
#include "tests/support/script_peer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;
using namespace zx::stream;
using zx::test::ScriptPeer;
using zx::test::ScriptStep;
using Kind = StreamAdbError::Kind;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Little-endian 32 bits: le32(0x102) gives the bytes 02 01 00 00.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A STAT reply is 16 bytes: the tag, then mode, size and a third field of zero, each as le32.
std::string stat_reply(std::uint32_t mode, std::uint32_t size) { return "STAT" + le32(mode) + le32(size) + le32(0); }

Bytes bytes_of(std::size_t n, std::uint8_t fill = 7) { return std::make_shared<const std::vector<std::uint8_t>>(n, fill); }

// The service text is fixed, and on success the socket is dropped, so tests see only whether the
// open worked and its error.
asio::awaitable<StreamAdbResult<void>> open_outcome(tcp::endpoint server, std::string serial,
                                                    std::chrono::steady_clock::duration limit = kOpenServiceLimit) {
  std::string service = "shell:true";
  auto socket = co_await open_adb_service(server, std::move(serial), std::move(service), limit);
  if (!socket) co_return std::unexpected(socket.error());
  co_return StreamAdbResult<void>{};
}

const std::vector<ScriptStep> kSyncOpen{ScriptStep::expect_request(), ScriptStep::reply("OKAY"),
                                        ScriptStep::expect_request(), ScriptStep::reply("OKAY")};

// Prepends the sync-open exchange to the steps of one test.
std::vector<ScriptStep> with_sync_open(std::vector<ScriptStep> rest) {
  auto steps = kSyncOpen;
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

}  // namespace

// Io and Rejected append their message to a fixed text; the other kinds ignore the message.
TEST(StreamAdb, ErrorTexts) {
  const std::pair<StreamAdbError, const char*> cases[] = {
      {{Kind::Io, "Connection refused"}, "ADB: Connection refused"},
      {{Kind::Rejected, "device 'x' not found"}, "ADB từ chối: device 'x' not found"},
      {{Kind::Protocol, {}}, "ADB trả lời sai giao thức"},
      {{Kind::Timeout, {}}, "ADB quá thời gian"},
      {{Kind::InvalidArgument, {}}, "Tham số ADB không hợp lệ"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(format_stream_adb_error(error), want);
}

// A push path must start with /data/local/tmp/ and be under 200 characters (199 passes, 200
// fails). It may not contain a space or "..", while letters, digits, dash, underscore, dot and
// slash are accepted.
TEST(StreamAdb, PushPathRule) {
  const std::string base = "/data/local/tmp/";
  const std::pair<std::string, bool> cases[] = {
      {base + std::string(199 - base.size(), 'a'), true},
      {base + std::string(200 - base.size(), 'a'), false},
      {base, true},
      {"/data/local/tmpx/zorvadex.jar", false},
      {"/sdcard/zorvadex-scrcpy.jar", false},
      {base + "a b.jar", false},
      {base + "../etc/x.jar", false},
      {base + "a..b", false},
      {base + "zorvadex-scrcpy-5.0.1-0a1b2c3d.jar", true},
      {base + "dir/A_b-c.jar", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_push_path(path), ok) << path;
}

TEST(StreamAdb, SyncPieces) {
  // A sync request is a 4-byte tag, the path length as le32, then the path: "/x" has length 2,
  // giving 10 bytes.
  EXPECT_EQ(sync_request("STAT", "/x"), std::string("STAT\x02\0\0\0/x", 10));
  EXPECT_EQ(push_temp_path("/data/local/tmp/a.jar", 4242), "/data/local/tmp/a.jar.part4242");
  // The SEND body is the path, a comma and the file mode in decimal; "/t,33188" is 8 bytes, which
  // is the length written.
  EXPECT_EQ(sync_push_head("/t"), std::string("SEND\x08\0\0\0/t,33188", 16));
  // A negative time is written as zero, and a larger one keeps its low 32 bits: 0x1'0000'0102
  // gives 0x102.
  EXPECT_EQ(sync_push_done(-5), std::string("DONE\0\0\0\0", 8));
  EXPECT_EQ(sync_push_done(0x1'0000'0102), std::string("DONE\x02\x01\0\0", 8));  // low 32 bits
}

TEST(StreamAdb, JarPathNamesVersionAndDigest) {
  const std::string abc = "abc";
  auto jar = make_scrcpy_jar(std::make_shared<const std::vector<std::uint8_t>>(abc.begin(), abc.end()));
  // The file name joins a fixed prefix, a version and the first eight hex digits of the content
  // digest, so changed jar bytes give a new path.
  EXPECT_EQ(jar.path, "/data/local/tmp/zorvadex-scrcpy-5.0.1-ba7816bf.jar");  // SHA-256("abc") = ba7816bf...
  EXPECT_TRUE(is_push_path(jar.path));
  EXPECT_EQ(jar.bytes->size(), 3u);
}

TEST(StreamAdb, BadSerialsNeverConnect) {
  ScriptPeer peer({ScriptStep::hang()});
  // Empty serials, 257-character serials and serials containing a space or newline fail with
  // InvalidArgument before any connection is made.
  for (const std::string& serial : {std::string(), std::string(257, 'a'), std::string("a b"), std::string("a\nb")}) {
    auto outcome = zx::test::run(open_outcome(peer.endpoint(), serial));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, Kind::InvalidArgument);
  }
  EXPECT_EQ(peer.connections(), 0u);
  ScriptPeer refusing({ScriptStep::expect_request(), ScriptStep::reply(zx::test::fail_payload("no"))});
  // 256 characters is within the limit, so this open reaches the server, and the FAIL text comes
  // back as the Rejected message.
  auto outcome = zx::test::run(open_outcome(refusing.endpoint(), std::string(256, 'a')));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (StreamAdbError{Kind::Rejected, "no"}));
}

TEST(StreamAdb, OpenReplies) {
  const std::string long_fail(300, 'x');
  struct Case {
    const char* what;
    std::string reply;
    StreamAdbError want;
  };
  // The FAIL length is four hex digits, so "1001" is 4097 and over the limit, and "zz01" is no
  // number. The kept text is cut at 200 characters, not bytes: 199 ASCII characters followed by
  // three two-byte ones keeps a single two-byte one.
  const std::vector<Case> cases{
      {"a FAIL keeps its first 200 characters", zx::test::fail_payload(long_fail), {Kind::Rejected, std::string(200, 'x')}},
      {"characters, not bytes", zx::test::fail_payload(std::string(199, 'x') + "đđđ"),
       {Kind::Rejected, std::string(199, 'x') + "đ"}},
      {"a FAIL length over 4096", "FAIL1001" + std::string(4097, 'x'), {Kind::Protocol, {}}},
      {"a FAIL length that is no number", "FAILzz01", {Kind::Protocol, {}}},
      {"another reply word", "OKEY", {Kind::Protocol, {}}},
  };
  for (const auto& c : cases) {
    ScriptPeer peer({ScriptStep::expect_request(), ScriptStep::reply(c.reply)});
    auto outcome = zx::test::run(open_outcome(peer.endpoint(), "R58M"));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.want) << c.what;
  }
}

TEST(StreamAdb, ASilentServerTimesOut) {
  ScriptPeer peer({ScriptStep::hang()});
  // With a 200 ms limit the silent server gives a Timeout, and the client closes its connection,
  // which wait_closed observes.
  auto outcome = zx::test::run(open_outcome(peer.endpoint(), "R58M", 200ms));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Timeout);
  EXPECT_TRUE(peer.wait_closed());
}

TEST(StreamAdb, APushRefusedByThePhoneCarriesTheWholeMessage) {
  const std::string path = "/data/local/tmp/zorvadex-test.jar";
  // The temp path carries the process id, so the test builds the same SEND head the push sends.
  const std::string head = sync_push_head(push_temp_path(path, static_cast<long>(::getpid())));
  const std::string message(1000, 'm');
  // After the SEND head, the peer takes an 8-byte data header plus the 10 data bytes, then the
  // 8-byte DONE, and only then replies FAIL with an le32 length. Unlike a service FAIL, all 1000
  // characters are kept.
  ScriptPeer peer(with_sync_open({ScriptStep::expect(head.size()), ScriptStep::expect(8 + 10), ScriptStep::expect(8),
                                  ScriptStep::reply("FAIL" + le32(static_cast<std::uint32_t>(message.size())) + message)}));
  auto outcome = zx::test::run(push_device_file(peer.endpoint(), "R58M", path, bytes_of(10)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (StreamAdbError{Kind::Rejected, message}));
  // received(0) is everything read on the first connection; the head sits just before the 18-byte
  // data chunk and the 8-byte DONE at its end.
  EXPECT_EQ(peer.received(0).substr(peer.received(0).size() - head.size() - 18 - 8, head.size()), head);
}

TEST(StreamAdb, EnsureJarDecidesByStat) {
  struct Case {
    const char* what;
    std::string stat;
    std::size_t jar_size;
    std::string want;  // empty: success
  };
  // Equal sizes on the phone and in the jar mean nothing is pushed. A jar over kMaxPushBytes, or
  // an empty jar when STAT reports no file, fails as InvalidArgument, and a reply without the STAT
  // tag fails as Protocol. Each error text gets the copy-failure prefix.
  const std::vector<Case> cases{
      {"an empty jar with an empty file on the phone is not pushed", stat_reply(0100644, 0), 0, ""},
      {"the jar's size on the phone: nothing pushed", stat_reply(0100644, 3), 3, ""},
      {"a jar over 16 MiB is refused", stat_reply(0, 0), kMaxPushBytes + 1,
       "Không chép được scrcpy-server: Tham số ADB không hợp lệ"},
      {"an empty jar without a file is refused", stat_reply(0, 0), 0,
       "Không chép được scrcpy-server: Tham số ADB không hợp lệ"},
      {"a reply that is no STAT", "DENT" + std::string(12, '\0'), 3, "Không chép được scrcpy-server: ADB trả lời sai giao thức"},
  };
  for (const auto& c : cases) {
    const auto jar = ScrcpyJar{"/data/local/tmp/zorvadex-test.jar", bytes_of(c.jar_size)};
    // The STAT request is the 8-byte tag and length followed by the jar path.
    ScriptPeer peer(with_sync_open({ScriptStep::expect(8 + jar.path.size()), ScriptStep::reply(c.stat)}));
    // A fresh JarLocks per case keeps the cases from affecting one another.
    JarLocks locks;
    auto outcome = zx::test::run(ensure_scrcpy_jar(locks, peer.endpoint(), jar, "R58M"));
    if (c.want.empty()) {
      EXPECT_TRUE(outcome) << c.what;
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), c.want) << c.what;
    }
    // Each case must use exactly one connection: the STAT, with no push after it.
    EXPECT_EQ(peer.connections(), 1u) << c.what << ": one STAT, no push";
  }
}
