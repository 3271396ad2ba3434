#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace zl::net {
namespace {

// The TLS 1.2 suites, most preferred first. TLS 1.3 keeps the library's fixed suites.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";

// TLS 1.3 suites, most preferred first. With AES instructions AES-128-GCM is the fastest of
// the three; without them ChaCha20-Poly1305 is, by far. Both ends are ours and the server
// follows the client's order, so the client's CPU picks.
constexpr const char* kTls13SuitesAes =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kTls13SuitesNoAes =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

// Whether the CPU has instructions for AES and for the carry-less multiply that GCM needs.
bool cpuHasAesGcm() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  const unsigned long caps = ::getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

// Record reads pull this much from the socket at a time when it is there, which saves a system
// call per record on bulk transfers.
constexpr std::size_t kReadBuffer = 128 * 1024;

// A socket BIO that sends with MSG_NOSIGNAL (a write to a dead link is an error, not a signal)
// and keeps the errno of the last failed call for error mapping.
int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<TlsConn::SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  s->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* data, int len) {
  auto* s = static_cast<TlsConn::SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(len), 0);
  if (n >= 0) {
    if (n == 0) s->lastErrno = 0;
    return static_cast<int>(n);
  }
  s->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zl-socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  for (unsigned int i = 0; i < inLen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inLen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kAlpn) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // A client that offers protocols but not ours is refused; one that offers none is served.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Certificates are self-signed; the peer is identified by its DeviceID, never by a chain.
int acceptAnyCert(int, X509_STORE_CTX*) { return 1; }

// The reason of the oldest queued OpenSSL error, as "tls: <reason>".
Error tlsError(unsigned long code) {
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : "handshake failure";
  ERR_clear_error();
  return Error(ErrorKind::kOther, "tls: " + text);
}

}  // namespace

state::DeviceID deviceIDFromDer(std::string_view der) { return state::DeviceID::FromDer(der); }

Result<std::shared_ptr<const TlsConfig>> TlsConfig::New(const state::TlsCertificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return fail(tlsError(ERR_get_error()));
  std::shared_ptr<const TlsConfig> config(new TlsConfig(ctx));

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, 0);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return fail(tlsError(ERR_get_error()));
  static const bool aes = cpuHasAesGcm();
  if (SSL_CTX_set_ciphersuites(ctx, aes ? kTls13SuitesAes : kTls13SuitesNoAes) != 1) {
    return fail(tlsError(ERR_get_error()));
  }
  static const unsigned char alpn[] =
      "\x07"
      "bep/1.0";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Links are never resumed; tickets would only cost a message per handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);

  if (!cert.certPem.empty() || !cert.keyPem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cbio(
        BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!x509) return fail(tlsError(ERR_get_error()).wrap("load certificate"));
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
        BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) return fail(tlsError(ERR_get_error()).wrap("load private key"));
    if (SSL_CTX_use_certificate(ctx, x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return fail(tlsError(ERR_get_error()).wrap("load certificate"));
    }
  }
  return config;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

TlsConn::TlsConn(std::unique_ptr<TcpConn> tcp, std::shared_ptr<const TlsConfig> config)
    : tcp_(std::move(tcp)), config_(std::move(config)) {
  sock_.fd = tcp_->fd();
}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

template <typename Op, typename DeadlineFn>
static Result<int> driveSsl(std::mutex& mu, SSL* ssl, TcpConn& tcp, TlsConn::SocketState& sock,
                            Op&& op, std::string_view opName, DeadlineFn&& deadline) {
  for (;;) {
    if (tcp.closed()) return fail(tcp.opError(opName, EBADF));
    int rc, sslErr, sysErr;
    unsigned long code;
    {
      std::lock_guard lock(mu);
      ERR_clear_error();
      sock.lastErrno = 0;
      rc = op();
      sslErr = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      sysErr = sock.lastErrno;
      code = sslErr == SSL_ERROR_NONE ? 0 : ERR_peek_error();
      if (sslErr != SSL_ERROR_NONE) ERR_clear_error();
    }
    switch (sslErr) {
      case SSL_ERROR_NONE:
        return rc;
      case SSL_ERROR_WANT_READ: {
        auto ready = tcp.waitReady(POLLIN, deadline(), opName);
        if (!ready) return fail(ready.error());
        continue;
      }
      case SSL_ERROR_WANT_WRITE: {
        auto ready = tcp.waitReady(POLLOUT, deadline(), opName);
        if (!ready) return fail(ready.error());
        continue;
      }
      case SSL_ERROR_ZERO_RETURN:
        break;  // close_notify: end of stream
      case SSL_ERROR_SYSCALL:
        if (tcp.closed()) return fail(tcp.opError(opName, EBADF));
        if (sysErr != 0) return fail(tcp.opError(opName, sysErr));
        break;  // the socket ended without close_notify
      default:
        if (tcp.closed()) return fail(tcp.opError(opName, EBADF));
        if (sysErr != 0 && sysErr != EAGAIN) return fail(tcp.opError(opName, sysErr));
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) break;
        return fail(tlsError(code));
    }
    if (tcp.closed()) return fail(tcp.opError(opName, EBADF));
    return fail(eofError());
  }
}

Result<std::unique_ptr<TlsConn>> TlsConn::Handshake(std::unique_ptr<TcpConn> tcp,
                                                    const std::shared_ptr<const TlsConfig>& config,
                                                    TlsRole role, Deadline deadline,
                                                    const Ctx& ctx) {
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(tcp), config));
  conn->ssl_ = SSL_new(config->native());
  if (conn->ssl_ == nullptr) {
    conn->tcp_->Close();
    return fail(tlsError(ERR_get_error()));
  }
  BIO* bio = BIO_new(socketBioMethod());
  BIO_set_data(bio, &conn->sock_);
  SSL_set_bio(conn->ssl_, bio, bio);
  if (role == TlsRole::kServer) {
    SSL_set_accept_state(conn->ssl_);
    SSL_set_verify(conn->ssl_, SSL_VERIFY_PEER, acceptAnyCert);  // ask, never require
  } else {
    SSL_set_connect_state(conn->ssl_);
  }

  TcpConn& t = *conn->tcp_;
  auto wake = ctx->onDone([&t] { t.Close(); });
  auto done = driveSsl(
      conn->mu_, conn->ssl_, t, conn->sock_, [&conn] { return SSL_do_handshake(conn->ssl_); },
      "read", [deadline] { return deadline; });
  wake.reset();
  if (!done) {
    conn->tcp_->Close();
    if (auto e = ctx->err()) return fail(*e);
    return fail(done.error());
  }
  conn->handshakeDone_ = true;
  if (X509* peer = SSL_get0_peer_certificate(conn->ssl_)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(peer, &der);
    if (len > 0) {
      conn->peerID_ = deviceIDFromDer(
          std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
    }
    OPENSSL_free(der);
  }
  return conn;
}

Result<std::size_t> TlsConn::Read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  auto rc = driveSsl(
      mu_, ssl_, *tcp_, sock_,
      [this, buf, &got] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &got); }, "read",
      [this] { return tcp_->readDeadline(); });
  if (!rc) return fail(rc.error());
  return got;
}

Result<void> TlsConn::Write(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = 0;
    auto rc = driveSsl(
        mu_, ssl_, *tcp_, sock_,
        [this, buf, done, &n] {
          return SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
        },
        "write", [this] { return tcp_->writeDeadline(); });
    if (!rc) return fail(rc.error());
    done += n;
  }
  return {};
}

void TlsConn::Close() {
  if (tcp_->closed()) return;
  // Say goodbye when it costs nothing: without blocking, and only when no other thread is inside
  // a TLS call. A peer that misses it reads the end of the socket as EOF all the same.
  if (handshakeDone_ && mu_.try_lock()) {
    std::lock_guard lock(mu_, std::adopt_lock);
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  tcp_->Close();
}

std::string TlsConn::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string TlsConn::Version() const { return SSL_get_version(ssl_); }
std::string TlsConn::Cipher() const { return SSL_get_cipher_name(ssl_); }

}  // namespace zl::net
