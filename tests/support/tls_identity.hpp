// Certificates made for one test run: an authority of its own, server certificates it signs,
// and self-signed ones no authority vouches for (header-only; include by path; link
// OpenSSL::Crypto).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

// A private key and its certificate, PEM-encoded.
struct TlsIdentity {
  std::string key_pem;
  std::string cert_pem;
};

namespace tls_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension refused");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` on `key`; self-signed when `issuer` is null.
inline Cert make_cert(EVP_PKEY* key, const std::string& subject, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, ("IP:" + subject).c_str());
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

inline std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace tls_detail

// A certificate authority that exists only for this test.
class TestAuthority {
 public:
  TestAuthority() : key_(EVP_EC_gen("P-256")) {
    cert_ = tls_detail::make_cert(key_.get(), "QVX Test Authority", nullptr, nullptr, true, 1);
  }

  // The authority's certificate (what a client is told to trust).
  std::string cert_pem() const { return tls_detail::pem(cert_.get()); }

  // A server certificate for the IP address `ip`, signed by this authority.
  TlsIdentity issue(const std::string& ip = "127.0.0.1") {
    tls_detail::Key key(EVP_EC_gen("P-256"));
    auto cert = tls_detail::make_cert(key.get(), ip, cert_.get(), key_.get(), false, ++serial_);
    return {tls_detail::pem(key.get()), tls_detail::pem(cert.get())};
  }

 private:
  tls_detail::Key key_;
  tls_detail::Cert cert_;
  long serial_ = 1;
};

// A server certificate for `ip` that signs itself: no authority vouches for it.
inline TlsIdentity self_signed(const std::string& ip = "127.0.0.1") {
  tls_detail::Key key(EVP_EC_gen("P-256"));
  auto cert = tls_detail::make_cert(key.get(), ip, nullptr, nullptr, false, 7);
  return {tls_detail::pem(key.get()), tls_detail::pem(cert.get())};
}

}  // namespace test_support
