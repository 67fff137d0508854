// The relay verifies the upstream's certificate: a TLS upstream whose certificate no
// authority signed is never talked to.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "bridge/server.hpp"
#include "support.hpp"

namespace {

using namespace bridge_test;

// Builds a throwaway certificate in memory and serves it from a one-connection TLS listener, then
// sends one request through a relay pointed at that listener. The verdict comes from both ends:
// the HTTP answer the relay gives its client, and what the listener's thread recorded about the
// handshake.
struct SelfSigned {
  std::string key_pem, cert_pem;
};

SelfSigned make_self_signed() {
  SelfSigned out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the certificate's own key signs it, so no chain leads to a trusted
  // root. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  char* data = nullptr;
  // The BIO still owns the bytes `data` points to, so they are copied out before BIO_free.
  long n = BIO_get_mem_data(kb, &data);
  out.key_pem.assign(data, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(cb, &data);
  out.cert_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(kb);
  BIO_free(cb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(RelayTls, UntrustedUpstreamCertificateIsRefused) {
  const auto identity = make_self_signed();
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(identity.cert_pem));
  ctx.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  // Port 0 lets the kernel pick a free port. The socket already listens here, so a connection
  // arriving before the thread reaches accept simply waits in the queue.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> request_seen{false};
  std::string handshake_error;
  std::thread upstream([&] {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    asio::ssl::stream<tcp::socket&> tls(socket, ctx);
    // The server side finishes only after the client's Finished message, so a client that rejects
    // the certificate makes this call fail.
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {  // the relay gave up during the handshake
      handshake_error = ec.message();
      return;
    }
    char byte;
    if (tls.read_some(asio::buffer(&byte, 1), ec) > 0) request_seen = true;
  });

  bridge::ServerOptions options;
  options.port = 0;
  options.upstream_url =
      "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api";
  bridge::Server server(std::move(options));
  ASSERT_TRUE(server.start());
  auto a = roundtrip(server.port(), request("GET", "/api/v1/models", server.port(), {"x-api-key: k"}));
  // `handshake_error` is a plain string written by the thread; joining first makes reading it
  // below free of a race.
  upstream.join();
  EXPECT_EQ(a.status, 502u);
  EXPECT_NE(a.body.find("upstream_unavailable"), std::string::npos);
  EXPECT_FALSE(request_seen.load());
  // The relay spoke TLS and refused the certificate (not a plain-text request).
  EXPECT_NE(handshake_error.find("unknown ca"), std::string::npos) << handshake_error;
}

}  // namespace
