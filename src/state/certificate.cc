/*
 * Creates, loads and stores this device's TLS identity: a self-signed P-256 ECDSA certificate and
 * its key, kept in a TlsCertificate as DER plus PEM texts. LoadOrCreateCertificate reads cert.pem
 * and key.pem from the config directory under home and accepts them only when X509KeyPair parses
 * them as a matching pair. Otherwise GenerateCertificate makes a new pair and saveCertificate
 * writes both files over the old ones. OpenSSL objects are held in unique_ptrs with matching free
 * functions, so every early return releases them. OpenSSL failures become Results through
 * sslError, which also empties the library's error queue.
 */
#include "state/certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "base/fd.h"
#include "state/home_dir.h"

namespace zl::state {
namespace {

// 20 years of 365 days.
constexpr long kValiditySeconds = 7300L * 24 * 60 * 60;
// PEM files of a device identity are a few hundred bytes; anything far larger is not ours.
constexpr off_t kMaxPemFile = 1 << 20;

// Each deleter lets a unique_ptr call the matching OpenSSL free function when it goes out of
// scope.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// The newest OpenSSL error as an Error; the library's error queue is cleared.
Error sslError(std::string_view op) {
  // Peeking leaves the queue untouched; the clear below then drops every entry, so a stale error
  // cannot be reported by a later, unrelated sslError call.
  unsigned long code = ERR_peek_last_error();
  std::string text(op);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(ErrorKind::kOther, std::move(text));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory BIO returns a pointer into its own buffer, with no terminating NUL, so the bytes
  // are copied by length before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> certToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(sslError("encode certificate"));
  return bioText(bio.get());
}

Result<std::string> certToDer(X509* cert) {
  // The first call with no output buffer only measures. The second writes and advances p, and a
  // length different from the measured one counts as failure.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return fail(sslError("encode certificate"));
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return fail(sslError("encode certificate"));
  return der;
}

// The private key as a PEM "EC PRIVATE KEY" block (SEC 1 / RFC 5915 DER inside).
Result<std::string> ecKeyToPem(EVP_PKEY* key) {
  // Only EC keys can go out as an "EC PRIVATE KEY" block, so any other key type is refused here
  // instead of being written in some other format.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return fail(ErrorKind::kOther, "private key is not an ECDSA key");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher and null passphrase write the key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return fail(sslError("encode private key"));
  }
  return bioText(bio.get());
}

Result<X509Ptr> parseCertPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // If the BIO could not be allocated, this takes the same error path as unparsable input.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(sslError("failed to find any PEM data in certificate input"));
  return cert;
}

Result<PkeyPtr> parseKeyPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A passphrase callback that refuses: an encrypted key is simply unusable, never a prompt.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
  if (!key) return fail(sslError("failed to find any PEM data in key input"));
  return key;
}

// Reads a whole small file; larger files, directories and the like are errors.
Result<std::string> readSmallFile(const std::string& path) {
  // fstat runs on the opened descriptor rather than the path, so the type and size checks apply to
  // the very file that is then read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  // A size check up front rejects large files before any reading. The check inside the loop still
  // matters, because the file can grow after fstat.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxPemFile) {
    return fail(ErrorKind::kOther, "read " + path + ": not a small regular file");
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported.
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > static_cast<std::size_t>(kMaxPemFile)) {
      return fail(ErrorKind::kOther, "read " + path + ": file too large");
    }
  }
  return data;
}

Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data; the written prefix is dropped and the loop sends the
    // rest, retrying on EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<UniqueFd> createFile(const std::string& path) {
  // Mode 0600 applies only when the file is created; an existing file keeps its mode and is
  // truncated to empty.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(sysError("open", path, errno));
  return fd;
}

Result<void> closeFile(UniqueFd& fd, const std::string& path) {
  // The descriptor is released from UniqueFd before closing, so it cannot be closed a second time,
  // and a close failure is returned as an error instead of being lost.
  if (::close(fd.release()) != 0) return fail(sysError("close", path, errno));
  return {};
}

Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // With no config database, the values are parsed directly. The cert serves as both issuer and
  // subject, matching the self-signed build below.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(sslError("add extension"));
  return {};
}

Result<X509Ptr> buildCertificate(EVP_PKEY* key, const BIGNUM* serial) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(sslError("allocate certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(sslError("set version"));
  if (BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    return fail(sslError("set serial"));
  }
  // Subject and issuer are the same single-CN name, which makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("zephlark"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return fail(sslError("set subject"));
  }
  // Validity starts now and ends kValiditySeconds later: 7300 days × 86400 s = 630,720,000
  // seconds, about 20 years.
  std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds) == nullptr) {
    return fail(sslError("set validity"));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return fail(sslError("set public key"));
  // Key usage and basic constraints are critical, the extended usage allows both TLS server and
  // client roles, and CA:FALSE keeps the cert from signing others.
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    auto added = addExtension(cert.get(), nid, value);
    if (!added) return fail(added.error());
  }
  // Signed with its own key using SHA-256, after every other field is set, because a signature
  // covers the fields present when it is made.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail(sslError("sign certificate"));
  return cert;
}

Result<TlsCertificate> fromParts(X509* cert, EVP_PKEY* key) {
  // All three encodings are produced before any is moved into out, so a failure returns no partly
  // filled certificate.
  TlsCertificate out;
  auto der = certToDer(cert);
  if (!der) return fail(der.error());
  auto certPem = certToPem(cert);
  if (!certPem) return fail(certPem.error());
  auto keyPem = ecKeyToPem(key);
  if (!keyPem) return fail(keyPem.error());
  out.certDer = std::move(*der);
  out.certPem = std::move(*certPem);
  out.keyPem = std::move(*keyPem);
  return out;
}

}  // namespace

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  // The size cap comes first; it also keeps the int cast inside the parse helpers in range.
  if (certPem.size() > static_cast<std::size_t>(kMaxPemFile) ||
      keyPem.size() > static_cast<std::size_t>(kMaxPemFile)) {
    return fail(ErrorKind::kOther, "PEM input too large");
  }
  auto cert = parseCertPem(certPem);
  if (!cert) return fail(cert.error());
  auto key = parseKeyPem(keyPem);
  if (!key) return fail(key.error());
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    // Mismatch details in the OpenSSL queue are dropped, because this error carries its own text.
    ERR_clear_error();
    return fail(ErrorKind::kOther, "private key does not match public key");
  }
  // The key PEM is re-encoded, so a matching non-EC key is still refused and keyPem always ends up
  // in the traditional EC form.
  return fromParts(cert->get(), key->get());
}

Result<TlsCertificate> GenerateCertificate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("failed to generate key"));

  // A non-negative serial below 2^128.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
    return fail(sslError("failed to generate serial"));
  }
  // BN_bin2bn reads the 16 bytes as an unsigned big-endian magnitude, which is why the serial can
  // never be negative.
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial) return fail(sslError("failed to generate serial"));

  auto cert = buildCertificate(key.get(), serial.get());
  if (!cert) return fail(cert.error().wrap("failed to create certificate"));

  auto keyPem = ecKeyToPem(key.get());
  if (!keyPem) return fail(keyPem.error().wrap("failed to marshal key"));
  auto certPem = certToPem(cert->get());
  if (!certPem) return fail(certPem.error().wrap("failed to create certificate"));
  // The new pair goes through the same parse and match checks as a loaded one, and certDer is
  // filled from the parsed certificate.
  return X509KeyPair(*certPem, *keyPem);
}

Result<std::string> getConfigDir(const std::string& home) {
  std::string dir = home + "/.config/zephlark";
  auto made = MkdirAll(dir, 0700);
  if (!made) return fail(made.error().wrap("failed to create config dir"));
  return dir;
}

Result<std::string> getConfigDir() {
  auto home = HomeDir();
  if (!home) return fail(home.error().wrap("failed to get home dir"));
  return getConfigDir(*home);
}

Result<void> saveCertificate(const std::string& certPath, const std::string& keyPath,
                             const TlsCertificate& cert) {
  {
    // The cert file is written and closed in its own scope before the key file is opened.
    auto fd = createFile(certPath);
    if (!fd) return fail(fd.error().wrap("failed to create cert file"));
    auto written = writeAll(fd->get(), certPath, cert.certPem);
    if (!written) return fail(written.error().wrap("failed to write cert"));
    auto closed = closeFile(*fd, certPath);
    if (!closed) return fail(closed.error().wrap("failed to write cert"));
  }
  auto fd = createFile(keyPath);
  if (!fd) return fail(fd.error().wrap("failed to create key file"));
  // The key is parsed and re-encoded, so key.pem always holds the traditional EC block, whatever
  // form cert.keyPem had.
  auto key = parseKeyPem(cert.keyPem);
  if (!key) return fail(key.error().wrap("failed to marshal key"));
  auto keyPem = ecKeyToPem(key->get());
  if (!keyPem) return fail(keyPem.error().wrap("failed to marshal key"));
  auto written = writeAll(fd->get(), keyPath, *keyPem);
  if (!written) return fail(written.error().wrap("failed to write key"));
  auto closed = closeFile(*fd, keyPath);
  if (!closed) return fail(closed.error().wrap("failed to write key"));
  return {};
}

Result<TlsCertificate> LoadOrCreateCertificate(const std::string& home) {
  auto dir = getConfigDir(home);
  if (!dir) return fail(dir.error());
  const std::string certPath = *dir + "/cert.pem";
  const std::string keyPath = *dir + "/key.pem";

  // Both files are read before either result is checked. Any read failure, parse failure or
  // mismatch falls through to generating a new identity.
  auto certText = readSmallFile(certPath);
  auto keyText = readSmallFile(keyPath);
  if (certText && keyText) {
    // A valid stored pair is returned as is, and the files are left untouched.
    if (auto pair = X509KeyPair(*certText, *keyText)) return pair;
  }

  // Missing, unreadable or mismatching files: a new identity replaces them.
  auto cert = GenerateCertificate();
  // When generation fails, the error is returned before anything is written, so the existing files
  // stay as they were.
  if (!cert) return cert;
  auto saved = saveCertificate(certPath, keyPath, *cert);
  if (!saved) return fail(saved.error());
  return cert;
}

Result<TlsCertificate> LoadOrCreateCertificate() {
  auto home = HomeDir();
  if (!home) return fail(home.error().wrap("failed to get home dir"));
  return LoadOrCreateCertificate(*home);
}

Result<DeviceID> DeviceIDFromCert(const TlsCertificate& cert) {
  // An empty DER is refused here, before FromDer is called.
  if (cert.certDer.empty()) return fail(ErrorKind::kOther, "no certificate");
  return DeviceID::FromDer(cert.certDer);
}

}  // namespace zl::state
