/*
 * Builds a throwaway self-signed RSA certificate in memory with OpenSSL. It returns the
 * certificate as DER and PEM plus an unencrypted PEM key, the forms TlsConfig::New loads.
 */
#include "net/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zl::net::testing {
namespace {

std::string bioText(BIO* b) {
  char* p = nullptr;
  // Memory BIO data is not NUL-terminated, so the returned length bounds the copy.
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

state::TlsCertificate RsaCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // Version value 2 means X.509 v3. The validity runs from now for 86400 seconds, one day.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rsa-test"), -1, -1, 0);
  // Issuer equals subject, and the key signs its own certificate with SHA-256, which makes it
  // self-signed.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());

  state::TlsCertificate cert;
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  cert.certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cb.get(), x.get());
  cert.certPem = bioText(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  cert.keyPem = bioText(kb.get());
  return cert;
}

}  // namespace zl::net::testing
