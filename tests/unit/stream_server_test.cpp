// The stream server's pure parts: the request head, the content length, the host and
// origin rules, the routing table, the answer heads, the upgrade key, the bench log
// lines and the encoder list. The I/O around them is tested end to end
// (tests/e2e/test_stream_server.py).
#include "bridge/src/stream/server.hpp"

#include "common/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>

#include <string>
#include <vector>

using namespace zx::stream;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Parses a head the test expects to be well formed. A failed parse is recorded as a failure, with
// the input as its message, and an empty StreamRequest comes back, so the caller's checks fail
// instead of dereferencing an empty optional.
StreamRequest head(std::string_view text) {
  auto parsed = parse_stream_head(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : StreamRequest{};
}

// This state is shared by the check and route tests: two allowed origins and port 4321, which the
// host and origin cases below are written against. Bench defaults to on, so the bench routes and
// loopback origins are reachable; passing false shows what is refused without it.
StreamServerState bench_state(bool bench = true) {
  StreamServerState state;
  state.allowed_origins = {"https://app.zorvadex.io", "tauri://localhost"};
  state.bench = bench;
  // The host check and the bench origin check compare against this port, so 4322 in the cases
  // below is refused.
  state.port = 4321;
  return state;
}

// Builds a hub on the io_context's executor with a placeholder jar, so encoders can be created
// without any device. The tests that use it cancel the hub's token when they are done.
std::shared_ptr<StreamHub> idle_hub(asio::io_context& io, zx::CancelToken cancel) {
  StreamConfig config;
  const std::string jar = "dummy jar";
  config.jar = make_scrcpy_jar(std::make_shared<const std::vector<std::uint8_t>>(jar.begin(), jar.end()));
  return create_stream_hub(io.get_executor(), std::move(config), std::move(cancel));
}

// Builds a request directly, skipping the parser. Names go in exactly as given, so the route cases
// use the lowercase names that header() is shown to find.
StreamRequest with_headers(std::string method, std::string path,
                           std::vector<std::pair<std::string, std::string>> headers) {
  StreamRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  // A repeated name overwrites the earlier one, the same last-one-wins result the parser gives
  // below.
  for (auto& [name, value] : headers) r.headers[name] = value;
  return r;
}

}  // namespace

// The result is the offset just past the first CRLF CRLF, where the body would start: a 14-byte
// request line plus 4 gives 18. A head with only one trailing CRLF has no end yet, and a bare
// blank line ends at 4.
TEST(StreamServerHead, FindsTheBlankLineAnywhere) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  EXPECT_EQ(find_head_end("\r\n\r\n"), 4u);
}

// The query string is cut from the path, and values are trimmed of surrounding spaces. Names match
// whatever their case, and a repeated name keeps its last value. A line with no colon is dropped,
// while an empty value and an empty name are both kept.
TEST(StreamServerHead, MethodPathAndHeaders) {
  const auto r = head(
      "GET /bench/?x=1&y=2 HTTP/1.1\r\nHost:  127.0.0.1:4321 \r\nUPGRADE: WebSocket\r\nno colon line\r\n"
      "X-Twice: one\r\nx-twice: two\r\nEmpty:\r\n : nameless\r\n\r\n");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/bench/");
  ASSERT_TRUE(r.header("host"));
  EXPECT_EQ(*r.header("host"), "127.0.0.1:4321");
  EXPECT_EQ(*r.header("upgrade"), "WebSocket");
  EXPECT_EQ(*r.header("x-twice"), "two");
  EXPECT_EQ(*r.header("empty"), "");
  EXPECT_EQ(*r.header(""), "nameless");
  // Five entries: host, upgrade, x-twice (both spellings merged into one), empty and the nameless
  // one; the colon-less line adds none.
  EXPECT_EQ(r.headers.size(), 5u);
}

// A request line needs at least a method and a path word. The version is optional and the method
// keeps its case. A doubled space or a leading query leaves an empty path but still parses. Any
// byte that is not valid UTF-8, in the path or in a header value, fails the whole head.
TEST(StreamServerHead, FirstLineTable) {
  struct Case {
    std::string_view head;
    std::optional<std::pair<std::string, std::string>> method_path;
  };
  const std::vector<Case> cases{
      {"GET\r\n\r\n", std::nullopt},
      {"\r\n\r\n", std::nullopt},
      {"GET /zxstream\r\n\r\n", std::pair<std::string, std::string>{"GET", "/zxstream"}},
      {"get /bench HTTP/1.1\r\n\r\n", std::pair<std::string, std::string>{"get", "/bench"}},
      {"GET  /bench HTTP/1.1\r\n\r\n", std::pair<std::string, std::string>{"GET", ""}},
      {"GET ?q /x\r\n\r\n", std::pair<std::string, std::string>{"GET", ""}},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", std::pair<std::string, std::string>{"GET", "/caf\xc3\xa9"}},
      {"GET /\xff HTTP/1.1\r\n\r\n", std::nullopt},  // not UTF-8
      {"GET / HTTP/1.1\r\nX: \xc3\r\n\r\n", std::nullopt},
  };
  // For heads that should fail, only has_value is compared; method and path are checked only when
  // parsing succeeds.
  for (const auto& c : cases) {
    const auto parsed = parse_stream_head(c.head);
    ASSERT_EQ(parsed.has_value(), c.method_path.has_value()) << c.head;
    if (parsed) {
      EXPECT_EQ(parsed->method, c.method_path->first) << c.head;
      EXPECT_EQ(parsed->path, c.method_path->second) << c.head;
    }
  }
}

// Any value that cannot be read gives 0: missing, empty, non-digits, a minus sign, more than one
// plus, an inner space or trailing letters. A single leading plus and leading zeros are accepted.
// Values above 262144 pass through unchanged. The largest uint64 parses, and one more overflows
// and reads as 0.
TEST(StreamServerHead, ContentLengthTable) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases{
      {std::nullopt, 0},
      {"", 0},
      {"abc", 0},
      {"-5", 0},
      {"+12", 12},
      {"++12", 0},
      {"+", 0},
      {"12a", 0},
      {"1 2", 0},
      {"007", 7},
      {"262144", 262144},
      {"262145", 262145},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // does not fit: unreadable
  };
  for (const auto& [value, expected] : cases) {
    // A null pointer stands for an absent header, kept apart from a present empty one, though both
    // give 0.
    const std::string* p = value ? &*value : nullptr;
    EXPECT_EQ(parse_content_length(p), expected) << (value ? *value : "(none)");
  }
}

TEST(StreamServerChecks, HostHeader) {
  const auto state = bench_state();
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {"127.0.0.1:4321", true},   {"localhost:4321", true},  {std::nullopt, false},
      {"127.0.0.1", false},       {"127.0.0.1:4322", false}, {"LOCALHOST:4321", false},
      {"127.0.0.1:04321", false}, {"[::1]:4321", false},     {"localhost:4321.", false},
  };
  for (const auto& [host, ok] : cases) {
    StreamRequest r;
    if (host) r.headers["host"] = *host;
    EXPECT_EQ(check_host_header(state, r), ok) << host.value_or("(none)");
  }
}

TEST(StreamServerChecks, Origin) {
  struct Case {
    bool bench;
    std::optional<std::string> origin;
    bool ok;
  };
  const std::vector<Case> cases{
      {false, std::nullopt, true},
      {false, "https://app.zorvadex.io", true},
      {false, "tauri://localhost", true},
      {false, "https://app.zorvadex.io/", false},
      {false, "HTTPS://app.zorvadex.io", false},
      {false, "http://127.0.0.1:4321", false},
      {false, "null", false},
      {true, "http://127.0.0.1:4321", true},
      {true, "http://localhost:4321", true},
      {true, "https://127.0.0.1:4321", true},
      {true, "https://localhost:4321", true},
      {true, "http://127.0.0.1:4322", false},
      {true, "http://127.0.0.1", false},
      {true, "https://evil.example", false},
      {true, "https://app.zorvadex.io", true},
  };
  for (const auto& c : cases) {
    const auto state = bench_state(c.bench);
    StreamRequest r;
    if (c.origin) r.headers["origin"] = *c.origin;
    EXPECT_EQ(check_origin(state, r), c.ok) << c.bench << " " << c.origin.value_or("(none)");
  }
}

// /zxstream is an upgrade when the upgrade header equals websocket in any case, even with POST, a
// foreign host or bench off; a protocol list or a trailing slash gives not_found. The /bench
// routes exist only in bench mode and need a Host that passes the host check. They take an
// exact-case GET, or POST only for /bench/log, and accept one optional trailing slash on /bench.
TEST(StreamServerRoutes, Table) {
  const std::string host = "127.0.0.1:4321";
  struct Case {
    bool bench;
    StreamRequest request;
    StreamRoute route;
  };
  const std::vector<Case> cases{
      {false, with_headers("GET", "/zxstream", {{"upgrade", "websocket"}}), StreamRoute::upgrade},
      {false, with_headers("POST", "/zxstream", {{"upgrade", "WebSocket"}}), StreamRoute::upgrade},
      {true, with_headers("GET", "/zxstream", {{"upgrade", "websocket"}, {"host", "evil:1"}}), StreamRoute::upgrade},
      {false, with_headers("GET", "/zxstream", {}), StreamRoute::not_found},
      {false, with_headers("GET", "/zxstream", {{"upgrade", "websocket, h2c"}}), StreamRoute::not_found},
      {false, with_headers("GET", "/zxstream/", {{"upgrade", "websocket"}}), StreamRoute::not_found},
      {false, with_headers("GET", "/bench", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("GET", "/bench", {{"host", host}}), StreamRoute::bench_page},
      {true, with_headers("GET", "/bench/", {{"host", host}}), StreamRoute::bench_page},
      {true, with_headers("GET", "/bench/protocol.js", {{"host", host}}), StreamRoute::bench_protocol_js},
      {true, with_headers("GET", "/bench/client.js", {{"host", host}}), StreamRoute::bench_client_js},
      {true, with_headers("GET", "/bench/worker.js", {{"host", host}}), StreamRoute::bench_worker_js},
      {true, with_headers("GET", "/bench/devices", {{"host", host}}), StreamRoute::bench_devices},
      {true, with_headers("GET", "/bench/encoders", {{"host", host}}), StreamRoute::bench_encoders},
      {true, with_headers("POST", "/bench/log", {{"host", host}}), StreamRoute::bench_log},
      {true, with_headers("GET", "/bench/log", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("POST", "/bench", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("HEAD", "/bench", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("get", "/bench", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("GET", "/Bench", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("GET", "/bench//", {{"host", host}}), StreamRoute::not_found},
      {true, with_headers("GET", "/bench", {}), StreamRoute::not_found},
      {true, with_headers("GET", "/bench", {{"host", "127.0.0.1"}}), StreamRoute::not_found},
      {true, with_headers("POST", "/bench/log", {{"host", "localhost:1"}}), StreamRoute::not_found},
      {true, with_headers("GET", "/", {{"host", host}}), StreamRoute::not_found},
  };
  // A fresh state per case, so bench follows the case's own flag.
  for (const auto& c : cases) {
    const auto state = bench_state(c.bench);
    EXPECT_EQ(route_stream_request(state, c.request), c.route) << c.request.method << " " << c.request.path;
  }
}

// Both heads have the same field order and carry no-store and Connection: close, so each plain
// answer ends its connection after the body. The length is written in decimal as given.
TEST(StreamServerAnswers, ExactHeads) {
  EXPECT_EQ(status_head("404 Not Found", "text/plain", 0),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_head("200 OK", "application/json", 123456),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 123456\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The upgrade answer embeds the accept key computed from the client's key; the loop test below
  // compares the server's live answer with this function.
  EXPECT_EQ(websocket_upgrade_answer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // Any key is taken as it is, even one no browser would send.
  EXPECT_EQ(websocket_accept_key("").size(), 28u);
}

// Each line of a posted body gets the "[bench] " prefix and a newline. LF and CRLF both split
// lines, while a lone CR stays inside a line. A final newline adds no empty line, but inner blank
// lines are kept, and an empty body gives nothing. An invalid byte becomes the UTF-8 replacement
// character.
TEST(StreamServerAnswers, BenchLogLines) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"one", "[bench] one\n"},
      {"one\n", "[bench] one\n"},
      {"one\r\ntwo", "[bench] one\n[bench] two\n"},
      {"a\n\nb\n", "[bench] a\n[bench] \n[bench] b\n"},
      {"\n", "[bench] \n"},
      {"x\ry\n", "[bench] x\ry\n"},
      {"bad \xff byte", "[bench] bad \xef\xbf\xbd byte\n"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(bench_log_text(body), text) << body;

  std::string many;
  for (int i = 0; i < 2500; ++i) many += std::to_string(i) + "\n";
  const std::string out = bench_log_text(many);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2000);
  EXPECT_TRUE(out.ends_with("[bench] 1999\n"));
}

TEST(StreamServerAnswers, EncoderStatsJson) {
  // An empty list serializes as an empty JSON array.
  EXPECT_EQ(boost::json::serialize(write_encoder_stats_json({})), "[]");
  asio::io_context io;
  auto hub = idle_hub(io, zx::CancelToken());
  // On the idle hub this yields an encoder for the serial at the live tier, which is not running.
  auto encoder = ensure_encoder(hub, "emulator-5554", Tier::live, false);
  ASSERT_TRUE(encoder);
  // The counters are set by hand so the exact JSON, its key order and the still-zero width and
  // height can be compared.
  encoder->frames = 3;
  encoder->bytes = 4096;
  encoder->starts = 1;
  encoder->start_ms = 250;
  encoder->key_requests = 2;
  EXPECT_EQ(boost::json::serialize(write_encoder_stats_json({encoder})),
            R"([{"serial":"emulator-5554","tier":"live","running":false,"stats":{"frames":3,"bytes":4096,)"
            R"("starts":1,"start_ms":250,"key_requests":2,"width":0,"height":0}}])");
  // Cancels the hub before the test ends, as the loop test does with its own hub token.
  hub->cancel.cancel();
}

// Cancelling the server's token ends the accept loop and every connection, a silent
// client and an open viewer alike, and leaves nothing running.
TEST(StreamServerLoop, CancelEndsTheLoopAndEveryConnection) {
  asio::io_context io;
  const zx::CancelToken hub_cancel;
  const zx::CancelToken server_cancel;
  // Port 0 lets the system pick a free port; it is read back and stored in the state, so the host
  // and origin checks match it.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const tcp::endpoint server = listener.local_endpoint();
  auto state = std::make_shared<StreamServerState>();
  state->hub = idle_hub(io, hub_cancel);
  state->port = server.port();
  // 60 s is well past the 20 s the io_context runs, so a read timeout cannot be what closes the
  // silent client.
  state->limits.request_read = 60s;  // only the cancellation ends the silent client
  // The server runs detached, so its end is seen only through io.stopped() after the run.
  zx::spawn(io.get_executor(), run_stream_server(std::move(listener), state, server_cancel), asio::detached);

  // as_tuple turns errors into values, so a read that ends with the server's close returns instead
  // of throwing.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  const auto client = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Everything the server sends until it closes; an error counts as the close.
    const auto to_end = [&](tcp::socket& socket) -> asio::awaitable<std::string> {
      std::string got;
      (void)co_await asio::async_read(socket, asio::dynamic_buffer(got), tuple);
      // Whatever arrived before the close or error is returned; the error itself is discarded.
      co_return got;
    };
    // Three connections: one that never sends, one that upgrades to a viewer, and one that gets a
    // plain 404. The silent one connects before the others.
    tcp::socket silent(ex), viewer(ex), other(ex);
    co_await silent.async_connect(server, asio::use_awaitable);
    co_await viewer.async_connect(server, asio::use_awaitable);
    // No Host or Origin: the upgrade route needs no Host, and a missing Origin passes the origin
    // check.
    const std::string upgrade =
        "GET /zxstream HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    co_await asio::async_write(viewer, asio::buffer(upgrade), asio::use_awaitable);
    std::string answer;
    // The returned count ends just past the blank line; answer may hold bytes beyond it, so only
    // that prefix is compared.
    const std::size_t head = co_await asio::async_read_until(viewer, asio::dynamic_buffer(answer), "\r\n\r\n",
                                                             asio::use_awaitable);
    EXPECT_EQ(answer.substr(0, head), websocket_upgrade_answer("dGhlIHNhbXBsZSBub25jZQ=="));

    co_await other.async_connect(server, asio::use_awaitable);
    // "/" matches no route, so the server answers 404 with an empty body and closes, which to_end
    // reads as the end.
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    co_await asio::async_write(other, asio::buffer(get), asio::use_awaitable);
    EXPECT_EQ(co_await to_end(other), status_head("404 Not Found", "text/plain", 0));

    // From here only the cancellation can end the silent and viewer connections; the silent one
    // must receive nothing before its close.
    server_cancel.cancel();
    EXPECT_EQ(co_await to_end(silent), "");
    (void)co_await to_end(viewer);  // at most the viewer's Close frame, then the end
    // With the hub cancelled too, nothing the test started should remain, so the io_context can
    // run out of work.
    hub_cancel.cancel();
  };
  // The client runs as a future; a failure inside the coroutine is rethrown by get() below.
  auto done = zx::spawn(io.get_executor(), client(), asio::use_future);
  // run_for returns early once no work remains; 20 s only bounds a hang.
  io.run_for(20s);
  EXPECT_TRUE(io.stopped());  // out of work: the loop and its connections have ended
  // The client must have finished within the run, or get() would block.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();
}
