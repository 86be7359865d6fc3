/*
 * Builds the TLS setup for local listeners and accepts connections that may or may not speak TLS.
 * make_local_tls_config makes a P-256 key and a certificate self-signed with it, hashes the
 * certificate's DER, and loads both into one shared server context limited to TLS 1.2 and 1.3.
 * accept_maybe_tls peeks at a socket's first byte without consuming it. A handshake record byte
 * runs the server handshake, with a deadline counted from when that byte was seen; anything else
 * hands the socket back as plain. OpenSSL failures are read from the thread's error queue, which
 * make_local_tls_config clears before its first step.
 */
#include "bridge/src/tls.hpp"

#include "common/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace zx::bridge {

namespace {

// Deleter that calls the given OpenSSL free function, so each Owned object is released on every
// early return below.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = Owned<X509, X509_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The earliest error on the thread's OpenSSL queue is the root cause; the rest is
// dropped so it cannot be blamed on a later call.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  return error_code(static_cast<int>(code), asio::error::get_ssl_category()).message();
}

std::string io_error_text(const error_code& ec) {
  // System-category codes get the platform's own text; any other category uses its own message.
  if (ec.category() == boost::system::system_category()) return platform::system_error_text(ec.value());
  return ec.message();
}

// The certificate is made afresh at every start and nobody pins it by date, so a
// year's validity is ample; starting an hour back forgives a clock set slightly wrong.
constexpr long kValidBackSeconds = 60L * 60;
constexpr long kValidForSeconds = 365L * 24 * 60 * 60;

// The key is borrowed and only used for the public key and the signature; the certificate comes
// back owned.
std::expected<CertPtr, std::string> self_signed_certificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  BignumPtr serial(BN_new());
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!cert || !serial || !names) return std::unexpected(openssl_error_text());

  // A random positive serial of at most 20 bytes, as RFC 5280 asks.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBackSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds))
    return std::unexpected(openssl_error_text());

  // A plain type (not an MBSTRING_ flag) stores the name as a UTF8String as it is.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // A length of -1 takes the name up to its NUL. Setting the issuer to the subject is what makes
  // the certificate self-signed.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kCertificateName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected(openssl_error_text());

  // Each subject alternative name is parsed from text. A name the stack failed to take is still
  // this loop's to free; once pushed, `names` frees it.
  for (auto [type, value] : {std::pair{GEN_IPADD, "127.0.0.1"}, std::pair{GEN_DNS, "localhost"}}) {
    GENERAL_NAME* name = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value, 0);
    if (!name) return std::unexpected(openssl_error_text());
    if (!sk_GENERAL_NAME_push(names.get(), name)) {
      GENERAL_NAME_free(name);
      return std::unexpected(openssl_error_text());
    }
  }
  // Signing comes last because the signature covers every field set before it.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return std::unexpected(openssl_error_text());
  return cert;
}

// Two-pass i2d encoding: a null output pointer asks only for the length, and the second call
// writes the bytes and advances `out`. A length of zero or less, or a second length that differs,
// gives nullopt.
template <typename T, int (*Encode)(const T*, unsigned char**)>
std::optional<std::vector<unsigned char>> der(const T* object) {
  const int length = Encode(object, nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  unsigned char* out = bytes.data();
  if (Encode(object, &out) != length) return std::nullopt;
  return bytes;
}

struct Peeked {
  error_code ec;
  std::size_t size = 0;
  unsigned char byte = 0;
};

// message_peek leaves the byte queued in the socket, so the TLS layer or the plain reader still
// receives it.
asio::awaitable<Peeked> peek_first_byte(tcp::socket& socket) {
  Peeked peeked;
  auto [ec, size] = co_await socket.async_receive(asio::buffer(&peeked.byte, 1), tcp::socket::message_peek,
                                                  asio::as_tuple(asio::use_awaitable));
  peeked.ec = ec;
  peeked.size = size;
  co_return peeked;
}

// Gives the handshake's error as a value rather than an exception.
asio::awaitable<error_code> server_handshake(MaybeTlsStream::TlsLayer& layer) {
  auto [ec] = co_await layer.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

constexpr unsigned char kHandshakeRecord = 0x16;

}  // namespace

std::expected<LocalTlsConfig, std::string> make_local_tls_config() {
  // Stale errors from earlier calls on this thread would otherwise be reported as this function's
  // cause.
  ERR_clear_error();

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("tạo khoá TLS: " + openssl_error_text());

  auto cert = self_signed_certificate(key.get());
  if (!cert) return std::unexpected("tạo chứng chỉ TLS: " + cert.error());
  // An encoding failure may leave the OpenSSL queue empty, and then the text ends in "unknown
  // error".
  auto cert_der = der<X509, i2d_X509>(cert->get());
  if (!cert_der) return std::unexpected("tạo chứng chỉ TLS: " + openssl_error_text());

  LocalTlsConfig config;
  unsigned int digest_size = 0;
  // The fingerprint covers exactly the bytes kept in cert_der, and it must fill all 32 bytes of
  // cert_sha256.
  if (EVP_Digest(cert_der->data(), cert_der->size(), config.cert_sha256.data(), &digest_size, EVP_sha256(),
                 nullptr) != 1 ||
      digest_size != config.cert_sha256.size())
    return std::unexpected("tạo chứng chỉ TLS: " + openssl_error_text());

  // If the PKCS#8 conversion fails, key_der stays empty and takes the same error path as a failed
  // encoding.
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  std::optional<std::vector<unsigned char>> key_der;
  if (pkcs8) key_der = der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get());
  if (!key_der) return std::unexpected("tạo khoá TLS: " + openssl_error_text());

  const auto refused = [](const error_code& ec) { return std::unexpected("TLS: " + ec.message()); };
  try {
    // The ssl::context constructor throws on failure; the catch turns that into an error result.
    config.server_config = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const boost::system::system_error& e) {
    return refused(e.code());
  }
  SSL_CTX* handle = config.server_config->native_handle();
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1)
    return std::unexpected("TLS: " + openssl_error_text());
  error_code ec;
  // The error_code overloads make a rejected certificate or key come back as a result instead of a
  // throw.
  config.server_config->use_certificate(asio::buffer(*cert_der), ssl::context::asn1, ec);
  if (ec) return refused(ec);
  config.server_config->use_private_key(asio::buffer(*key_der), ssl::context::asn1, ec);
  // The key lives on only inside the configuration; leave no copy of it in freed memory.
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (ec) return refused(ec);
  // The DER is moved in only after every step has succeeded.
  config.cert_der = std::move(*cert_der);
  return config;
}

// Returns an empty string if the stored DER does not parse or the memory BIO fails. d2i advances
// the local pointer `der`, not the vector.
std::string certificate_pem(const LocalTlsConfig& config) {
  const unsigned char* der = config.cert_der.data();
  CertPtr cert(d2i_X509(nullptr, &der, static_cast<long>(config.cert_der.size())));
  if (!cert) return {};
  Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // Memory BIO data has no terminating NUL, so the length is passed explicitly; the string copies
  // the bytes before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

asio::awaitable<std::expected<MaybeTlsStream, TlsAcceptError>> accept_maybe_tls(
    tcp::socket socket, std::shared_ptr<ssl::context> server_config, TlsAcceptLimits limits) {
  using Kind = TlsAcceptError::Kind;
  // With TLS off, nothing is read and the socket is returned unchanged.
  if (!server_config) co_return MaybeTlsStream(std::move(socket));

  // An empty result means the first-byte limit passed before the peek completed.
  auto peeked = co_await run_with_timeout(peek_first_byte(socket), limits.first_byte);
  if (!peeked) co_return std::unexpected(TlsAcceptError{Kind::TimedOut, asio::error::timed_out, "chờ dữ liệu đầu"});
  const Clock::time_point seen = Clock::now();
  // A peer that closed without sending is returned as plain, so the caller sees the close on its
  // own first read.
  if (peeked->ec == asio::error::eof) co_return MaybeTlsStream(std::move(socket));
  if (peeked->ec) co_return std::unexpected(TlsAcceptError{Kind::Other, peeked->ec, io_error_text(peeked->ec)});
  // Any byte other than a handshake record means plain TCP; the peeked byte is still unread.
  if (peeked->size == 0 || peeked->byte != kHandshakeRecord) co_return MaybeTlsStream(std::move(socket));

  std::optional<MaybeTlsStream::TlsLayer> layer;
  try {
    // The layer takes over the socket, so from here on `socket` is moved-from.
    layer.emplace(std::move(socket), *server_config);
    // Keep the layer's record buffers for the connection's life rather than a free and
    // a malloc around every record.
    SSL_clear_mode(layer->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(TlsAcceptError{Kind::Other, e.code(), e.code().message()});
  }
  // The handshake deadline is absolute: the moment the first byte was seen plus limits.handshake.
  // An empty result is reported as a timeout.
  auto handshake = co_await run_guarded(server_handshake(*layer), nullptr, seen + limits.handshake);
  if (!handshake) co_return std::unexpected(TlsAcceptError{Kind::TimedOut, asio::error::timed_out, "bắt tay TLS"});
  const error_code ec = *handshake;
  // The TLS layer reports a close before the peer's close_notify as a truncated stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    co_return std::unexpected(TlsAcceptError{Kind::UnexpectedEof, ec, "tls handshake eof"});
  if (ec) co_return std::unexpected(TlsAcceptError{Kind::Other, ec, io_error_text(ec)});
  // The context is moved into the stream with the layer, which keeps it alive as long as the
  // layer.
  co_return MaybeTlsStream(std::move(server_config), std::move(*layer));
}

}  // namespace zx::bridge
