/*
 * Exercises the bridge's local TLS support: the self-signed certificate from
 * make_local_tls_config, and accept_maybe_tls, which sniffs an accepted socket and returns a
 * MaybeTlsStream that is either plain or TLS. The certificate test reads the X509 back through
 * OpenSSL and checks names, key, validity and digest. The listener tests pair a coroutine server
 * (serve_echo_line or websocket_server) with a client on one loopback acceptor inside
 * zx::test::run; the clients are openssl s_client in a child shell, a raw asio socket, or a Beast
 * WebSocket stream. The sniff test drives raw clients against short TlsAcceptLimits and checks
 * each error kind and text.
 */
#include "bridge/src/tls.hpp"

#include "common/platform.hpp"
#include "tests/support/run.hpp"
#include "tests/support/fixture_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using zx::bridge::accept_maybe_tls;
using zx::bridge::LocalTlsConfig;
using zx::bridge::MaybeTlsStream;
using zx::bridge::TlsAcceptError;
using zx::bridge::TlsAcceptLimits;

// MaybeTlsStream has to model Beast's async stream so the asio read and write helpers and
// websocket::stream can wrap it, as the tests below do.
static_assert(boost::beast::is_async_stream<MaybeTlsStream>::value);

namespace {

// Completion token that hands back the error code inside a tuple instead of throwing, so a
// coroutine can test for expected results such as eof.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Turns the expected-style result into an exception, so a setup failure stops the test with the
// error text.
LocalTlsConfig make_config() {
  auto config = zx::bridge::make_local_tls_config();
  if (!config) throw std::runtime_error(config.error());
  return *config;
}

// A get0 accessor, so the context keeps ownership and the pointer is good only while
// config.server_config lives.
X509* certificate_of(const LocalTlsConfig& config) {
  return SSL_CTX_get0_certificate(config.server_config->native_handle());
}

// With *out null, i2d_X509 allocates the DER buffer itself; a non-positive length from a failed
// encoding gives an empty string, and the buffer is freed after the copy.
std::string der_of(X509* cert) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(cert, &bytes);
  std::string der(reinterpret_cast<char*>(bytes), length > 0 ? length : 0);
  OPENSSL_free(bytes);
  return der;
}

// Port 0 lets the OS choose a free port; callers read the real one back through local_endpoint().
tcp::acceptor loopback_acceptor(const asio::any_io_executor& ex) {
  return tcp::acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
}

using TempDir = zx::test::TempFolder;

// Reads the whole file; a file that cannot be opened gives empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(TlsCertificate, SelfSignedForLoopbackNames) {
  const LocalTlsConfig config = make_config();
  X509* cert = certificate_of(config);
  ASSERT_NE(cert, nullptr);
  // 1 means the private key loaded in the context matches the certificate's public key.
  EXPECT_EQ(SSL_CTX_check_private_key(config.server_config->native_handle()), 1);

  // Subject: the one common name, as a UTF8String; the issuer is the subject itself.
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "Zorvadex Desktop (127.0.0.1)");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), subject), 0);

  // Key and signature: P-256, signed by its own key with ECDSA over SHA-256.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // Verifying with its own public key shows the certificate is signed by itself, not merely issued
  // in its own name.
  EXPECT_EQ(X509_verify(cert, key), 1);

  // Alternative names: 127.0.0.1, then localhost.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(ip->type, GEN_IPADD);
  // An IP alternative name holds the raw address bytes, not text, so it is compared against a
  // four-byte string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip->d.iPAddress)),
                        ASN1_STRING_length(ip->d.iPAddress)),
            std::string("\x7f\x00\x00\x01", 4));
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        ASN1_STRING_length(dns->d.dNSName)),
            "localhost");
  GENERAL_NAMES_free(names);

  // Valid now, and for longer than any session of the program.
  std::time_t month_ahead = std::time(nullptr) + 31L * 24 * 60 * 60;
  // A negative result means notBefore lies in the past, so the certificate is already valid.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
  // A positive result means notAfter falls later than a month from now.
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert), &month_ahead), 0);

  // The digest is SHA-256 over the DER encoding.
  const std::string der = der_of(cert);
  // SHA-256 gives 32 bytes; the whole array is compared against config.cert_sha256.
  std::array<unsigned char, 32> digest{};
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(digest, config.cert_sha256);

  // Every start makes a new certificate, and so a new digest.
  const LocalTlsConfig next = make_config();
  // A second call must give different DER, so the configuration is generated per call and not
  // reused.
  EXPECT_NE(der_of(certificate_of(next)), der);
  EXPECT_NE(next.cert_sha256, config.cert_sha256);
}

namespace {

// What serve_echo_line reports: whether the sniff chose TLS, the version string OpenSSL
// negotiated, and the echoed line with its newline.
struct Served {
  bool tls = false;
  std::string version;  // negotiated TLS version, empty when plain
  std::string line;
};

// Accepts one connection through the sniff, reads one line and sends it back.
asio::awaitable<std::expected<Served, std::string>> serve_echo_line(tcp::acceptor& acceptor,
                                                                   std::shared_ptr<ssl::context> config) {
  // Each step yields its error instead of throwing, so every failure becomes a labelled unexpected
  // value that the test prints.
  auto [accept_error, socket] = co_await acceptor.async_accept(use);
  if (accept_error) co_return std::unexpected("accept: " + accept_error.message());
  // Called without limits, unlike the sniff test, which passes its own short ones.
  auto stream = co_await accept_maybe_tls(std::move(socket), std::move(config));
  if (!stream) co_return std::unexpected("accept_maybe_tls: " + stream.error().text);
  // tls_layer() is only touched when is_tls() is true; SSL_get_version gives names such as
  // TLSv1.2, which the listener test compares against.
  Served served{stream->is_tls(), stream->is_tls() ? SSL_get_version(stream->tls_layer().native_handle()) : ""};
  // Reads up to the first newline into served.line; any bytes read past it land in the same
  // string, and all of it is echoed back.
  auto [read_error, size] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(served.line), '\n', use);
  if (read_error) co_return std::unexpected("read: " + read_error.message());
  auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(served.line), use);
  if (write_error) co_return std::unexpected("write: " + write_error.message());
  // The peer's answer to close_notify is not awaited forever; it does not matter here.
  (void)co_await zx::run_with_timeout(
      [](MaybeTlsStream& s) -> asio::awaitable<error_code> {
        auto [ec] = co_await s.async_shutdown(use);
        co_return ec;
      }(*stream),
      5s);
  co_return served;
}

// Sends the line, then reads until the server ends the connection; only eof counts as success, and
// any other error is thrown.
asio::awaitable<std::string> plain_echo_client(tcp::endpoint server, std::string line) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
  std::string reply;
  auto [ec, size] = co_await asio::async_read(socket, asio::dynamic_buffer(reply), use);
  if (ec != asio::error::eof) throw boost::system::system_error(ec);
  co_return reply;
}

}  // namespace

// One listener, reached by openssl s_client with either TLS version (checking the
// certificate against both of its names) and by a plain client.
TEST(TlsListener, ServesTlsAndPlainOnOnePort) {
  const LocalTlsConfig config = make_config();
  TempDir dir;
  // The certificate is written out as PEM so that s_client can trust it through -CAfile.
  const fs::path ca = dir.path() / "cert.pem";
  {
    FILE* out = std::fopen(ca.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(PEM_write_X509(out, certificate_of(config)), 1);
    std::fclose(out);
  }

  zx::test::run([&]() -> asio::awaitable<void> {
    auto acceptor = loopback_acceptor(co_await asio::this_coro::executor);
    const auto port = std::to_string(acceptor.local_endpoint().port());

    struct Client {
      const char* version_flag;
      const char* name_check;
      const char* version;
    };
    // One client per TLS version, each checking a different alternative name: the IP address under
    // 1.2 and the DNS name under 1.3.
    for (const Client client : {Client{"-tls1_2", "-verify_ip 127.0.0.1", "TLSv1.2"},
                                Client{"-tls1_3", "-verify_hostname localhost", "TLSv1.3"}}) {
      SCOPED_TRACE(client.version);
      const fs::path output = dir.path() / (std::string(client.version) + ".out");
      // printf supplies the line; exec makes timeout the shell's own process, and it ends s_client
      // after 20 s. -verify_return_error makes a failed verification abort the handshake, -ign_eof
      // keeps s_client reading after its input ends so the echo arrives, and all output goes to a
      // file read afterwards.
      const std::string command = "printf 'hello over tls\\n' | exec timeout 20 openssl s_client -connect 127.0.0.1:" +
                                  port + " " + client.version_flag + " -CAfile " + ca.string() +
                                  " -verify_return_error " + client.name_check + " -ign_eof > " + output.string() +
                                  " 2>&1";
      auto child = zx::platform::start_process("/bin/sh", {"-c", command});
      if (!child) throw std::runtime_error(child.error());

      // The server side runs first, then the child is awaited for up to 30 s; the output file is
      // read in either case so every failure can show it.
      const auto served = co_await serve_echo_line(acceptor, config.server_config);
      auto status = co_await zx::platform::wait_exit(*child, 30s);
      const std::string seen = read_text(output);
      if (!served) {
        ADD_FAILURE() << served.error() << "\ns_client:\n" << seen;
        continue;
      }
      EXPECT_TRUE(served->tls);
      EXPECT_EQ(served->version, client.version);
      EXPECT_EQ(served->line, "hello over tls\n");
      // wait_exit gives an error, an empty optional when the child is still running at the limit,
      // or the exit status.
      if (!status || !status->has_value()) {
        ADD_FAILURE() << "s_client did not end: " << (status ? std::string("still running") : status.error());
        continue;
      }
      EXPECT_EQ(**status, 0) << seen;
      // s_client prints a line of the form "New, <version>, Cipher is" for a fresh session, which
      // confirms the version from the client's side as well.
      EXPECT_NE(seen.find(std::string("New, ") + client.version + ", Cipher is"), std::string::npos) << seen;
      EXPECT_NE(seen.find("Verify return code: 0 (ok)"), std::string::npos) << seen;
      EXPECT_NE(seen.find("hello over tls\n"), std::string::npos) << seen;
    }

    // The awaitable && runs both coroutines at once and yields both results; this third accept on
    // the same acceptor takes the plain client.
    auto [served, reply] = co_await (serve_echo_line(acceptor, config.server_config) &&
                                     plain_echo_client(acceptor.local_endpoint(), "plain hello\n"));
    if (!served) {
      ADD_FAILURE() << served.error();
      co_return;
    }
    EXPECT_FALSE(served->tls);
    EXPECT_EQ(served->line, "plain hello\n");
    EXPECT_EQ(reply, "plain hello\n");
  }());
}

namespace {

// How a sniff case must end: a plain stream, or one of three kinds of TlsAcceptError.
enum class Outcome { Plain, TimedOut, UnexpectedEof, TlsError };

struct SniffCase {
  const char* name;
  bool tls_on;
  std::string sent_first;   // before the server sniffs
  bool half_close;          // the client's FIN follows `sent_first`
  std::string sent_later;   // after a Plain result, then the FIN
  Outcome outcome;
  const char* text;         // the error's text, where one is named
};

}  // namespace

// Raw clients against the sniff, with short limits in place of the 10 s ones.
TEST(TlsSniff, ClientBehaviours) {
  const LocalTlsConfig config = make_config();
  // A plain HTTP request, sent as the first bytes of the plain cases.
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A record header announcing 512 bytes, then only the start of a ClientHello.
  const std::string partial_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const SniffCase cases[] = {
      {"plain request", true, request, true, "", Outcome::Plain, ""},
      {"closes at once", true, "", true, "", Outcome::Plain, ""},
      {"sends nothing", true, "", false, "", Outcome::TimedOut, "chờ dữ liệu đầu"},
      {"handshake byte then stalls", true, "\x16", false, "", Outcome::TimedOut, "bắt tay TLS"},
      {"partial hello then closes", true, partial_hello, true, "", Outcome::UnexpectedEof, "tls handshake eof"},
      {"handshake byte then garbage", true, "\x16garbage, not a TLS record\r\n", false, "", Outcome::TlsError, ""},
      {"tls off, client speaks late", false, "", false, "late hello", Outcome::Plain, ""},
  };
  // Both limits are 300 ms, so the two timeout cases end quickly; with equal values it does not
  // matter which field is which.
  const TlsAcceptLimits limits{300ms, 300ms};

  zx::test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(ex);
    for (const SniffCase& c : cases) {
      SCOPED_TRACE(c.name);
      tcp::socket client(ex);
      // The client connects and writes before the server accepts; the listen backlog holds the
      // connection, so its first bytes and any FIN are already queued when the sniff starts.
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      if (!c.sent_first.empty()) co_await asio::async_write(client, asio::buffer(c.sent_first), asio::use_awaitable);
      // Half-closing makes the server read eof right after sent_first.
      if (c.half_close) client.shutdown(tcp::socket::shutdown_send);
      auto [accept_error, socket] = co_await acceptor.async_accept(use);
      if (accept_error) throw boost::system::system_error(accept_error);

      // Named first: g++ 12 mishandles a temporary made by ?: inside a co_await operand.
      std::shared_ptr<ssl::context> server_config;
      // Otherwise server_config stays null, which is the tls-off case.
      if (c.tls_on) server_config = config.server_config;
      auto result = co_await accept_maybe_tls(std::move(socket), std::move(server_config), limits);
      if (c.outcome != Outcome::Plain) {
        EXPECT_FALSE(result.has_value());
        // A success where a failure was expected is already reported above, so the error checks
        // are skipped.
        if (result) continue;
        const TlsAcceptError& error = result.error();
        switch (c.outcome) {
          case Outcome::TimedOut:
            EXPECT_EQ(error.kind, TlsAcceptError::Kind::TimedOut);
            EXPECT_EQ(error.code, asio::error::timed_out);
            // The text tells the two timeouts apart: waiting for any first byte, or stalling
            // inside the handshake.
            EXPECT_EQ(error.text, c.text);
            break;
          case Outcome::UnexpectedEof:
            EXPECT_EQ(error.kind, TlsAcceptError::Kind::UnexpectedEof);
            EXPECT_EQ(error.text, c.text);
            break;
          default:
            EXPECT_EQ(error.kind, TlsAcceptError::Kind::Other);
            // Garbage after the handshake byte fails inside OpenSSL, so the code belongs to asio's
            // SSL category.
            EXPECT_EQ(error.code.category(), asio::error::get_ssl_category()) << error.code.message();
            EXPECT_FALSE(error.text.empty());
        }
        continue;
      }

      if (!result) {
        ADD_FAILURE() << result.error().text;
        continue;
      }
      EXPECT_FALSE(result->is_tls());
      if (!c.sent_later.empty()) co_await asio::async_write(client, asio::buffer(c.sent_later), asio::use_awaitable);
      // When the FIN was not sent earlier it goes after sent_later, so the read below can end at
      // eof.
      if (!c.half_close) client.shutdown(tcp::socket::shutdown_send);
      // The server sees every byte the client sent, the sniffed one included.
      std::string received;
      // Reading to eof shows the stream hands back the bytes the sniff looked at, ahead of the
      // later ones.
      auto [ec, size] = co_await asio::async_read(*result, asio::dynamic_buffer(received), use);
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_EQ(received, c.sent_first + c.sent_later);
    }
  }());
}

namespace {

// Works over a plain tcp::socket or an ssl::stream; the TLS handshake is compiled in only for the
// ssl form, and connect goes through the lowest layer in both.
template <typename Stream>
asio::awaitable<std::string> websocket_client(websocket::stream<Stream>& ws, tcp::endpoint server,
                                              std::string text) {
  co_await boost::beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
  if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>)
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  boost::beast::flat_buffer reply;
  co_await ws.async_read(reply, asio::use_awaitable);
  // Closing starts the close handshake that websocket_server waits to see as
  // websocket::error::closed.
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  co_return boost::beast::buffers_to_string(reply.data());
}

// Echoes one message, then answers the client's close, which tears the stream down.
asio::awaitable<bool> websocket_server(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> config) {
  auto [accept_error, socket] = co_await acceptor.async_accept(use);
  if (accept_error) throw boost::system::system_error(accept_error);
  auto stream = co_await accept_maybe_tls(std::move(socket), std::move(config));
  if (!stream) throw std::runtime_error("accept_maybe_tls: " + stream.error().text);
  const bool tls = stream->is_tls();
  // The sniffed stream, plain or TLS, becomes the WebSocket's next layer, so Beast runs the same
  // code over both forms.
  websocket::stream<MaybeTlsStream> ws(std::move(*stream));
  co_await ws.async_accept(asio::use_awaitable);
  boost::beast::flat_buffer message;
  co_await ws.async_read(message, asio::use_awaitable);
  co_await ws.async_write(message.data(), asio::use_awaitable);
  // Any result other than closed, a second message included, is thrown and fails the test.
  auto [ec, size] = co_await ws.async_read(message, use);
  if (ec != websocket::error::closed) throw boost::system::system_error(ec);
  co_return tls;
}

}  // namespace

// Beast's HTTP upgrade, WebSocket frames and closing handshake run over either form.
TEST(TlsListener, CarriesBeastWebSocket) {
  const LocalTlsConfig config = make_config();
  // The client context trusts only the generated certificate, added directly to its store, and
  // verifies the peer against it.
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.set_verify_mode(ssl::verify_peer);
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(client_tls.native_handle()), certificate_of(config)), 1);

  zx::test::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(ex);

    // Each round needs its own client stream; one acceptor serves both rounds, plain first, then
    // TLS.
    websocket::stream<tcp::socket> plain(ex);
    auto [plain_tls, plain_reply] = co_await (websocket_server(acceptor, config.server_config) &&
                                              websocket_client(plain, acceptor.local_endpoint(), "plain ping"));
    EXPECT_FALSE(plain_tls);
    EXPECT_EQ(plain_reply, "plain ping");

    // Built on client_tls, so the handshake verifies the server's certificate.
    websocket::stream<ssl::stream<tcp::socket>> secure(ex, client_tls);
    auto [secure_tls, secure_reply] = co_await (websocket_server(acceptor, config.server_config) &&
                                                websocket_client(secure, acceptor.local_endpoint(), "tls ping"));
    EXPECT_TRUE(secure_tls);
    EXPECT_EQ(secure_reply, "tls ping");
  }());
}
