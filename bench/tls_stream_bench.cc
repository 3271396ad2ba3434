// One TLS link's bulk throughput, for bench/tls_throughput.sh:
//   tls_stream_bench cert DIR             write a device certificate to DIR/cert.pem, key.pem
//   tls_stream_bench server DIR PORT N    accept one link, send N bytes in 1 MiB writes, close
//   tls_stream_bench client DIR ADDR      dial ADDR, read to the end, print the figure
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/direct.h"
#include "net/netinfo.h"
#include "state/certificate.h"

namespace {

// A missing or unreadable file produces an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificate and key are kept as PEM, and the certificate is also parsed and re-encoded to
// DER, so all three forms are filled from the two files written by the cert mode.
zl::state::TlsCertificate load(const std::string& dir) {
  zl::state::TlsCertificate c;
  c.certPem = slurp(dir + "/cert.pem");
  c.keyPem = slurp(dir + "/key.pem");
  BIO* b = BIO_new_mem_buf(c.certPem.data(), static_cast<int>(c.certPem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  // If the PEM does not parse, x is null, n stays 0 and certDer is left empty.
  int n = x ? i2d_X509(x, &der) : 0;
  // Because der starts out null, i2d_X509 allocates the DER buffer itself, and the bytes are
  // copied into certDer before that buffer is freed.
  if (n > 0) c.certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // OPENSSL_free and X509_free do nothing when given null, so this cleanup also works when parsing
  // failed.
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(b);
  return c;
}

// It returns 1 so that a failing branch can write return die(...) directly.
int die(const zl::Error& e) {
  std::fprintf(stderr, "tls_stream_bench: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "cert") {
    auto c = zl::state::GenerateCertificate();
    if (!c) return die(c.error());
    // These temporary streams write and close at once; if DIR does not exist, nothing is written
    // and nothing is reported.
    std::ofstream(args[1] + "/cert.pem") << c->certPem;
    std::ofstream(args[1] + "/key.pem") << c->keyPem;
    return 0;
  }
  auto root = zl::Context::Background();
  if (args.size() == 4 && args[0] == "server") {
    auto l = zl::net::DirectListener::New(load(args[1]), std::atoi(args[2].c_str()));
    if (!l) return die(l.error());
    std::printf("listening %d\n", (*l)->Port());
    // The flush pushes the port line out before Accept blocks, which matters when stdout is a
    // pipe.
    std::fflush(stdout);
    auto conn = (*l)->Accept(root);
    if (!conn) return die(conn.error());
    zl::net::OptimizeTCPConn(**conn);
    std::uint64_t want = std::strtoull(args[3].c_str(), nullptr, 10);
    std::vector<std::uint8_t> buf(1 << 20, 0x5a);
    // The last write is shorter when N is not a whole number of MiB; for example, 2.5 MiB is sent
    // as 1, 1 and 0.5 MiB.
    for (std::uint64_t sent = 0; sent < want;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - sent));
      if (auto w = (*conn)->Write(std::span(buf).first(n)); !w) return die(w.error());
      sent += n;
    }
    (*conn)->Close();
    return 0;
  }
  if (args.size() == 3 && args[0] == "client") {
    auto conn = zl::net::DirectConnect(root, args[2], load(args[1]));
    if (!conn) return die(conn.error());
    zl::net::OptimizeTCPConn(**conn);
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t total = 0;
    // The clock starts after DirectConnect has returned, so dialing is not included in the figure.
    auto start = zl::Clock::now();
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n) {
        // End of stream is the normal way out of the loop; any other read error fails the run.
        if (!n.error().is(zl::ErrorKind::kEof)) return die(n.error());
        break;
      }
      total += *n;
    }
    double secs = std::chrono::duration<double>(zl::Clock::now() - start).count();
    // The rate uses MB of 10^6 bytes; for example, 10^9 bytes in 2 s prints 500.0 MB/s.
    std::printf("%s %s %llu bytes %.1f MB/s\n", (*conn)->Version().c_str(),
                (*conn)->Cipher().c_str(), static_cast<unsigned long long>(total),
                static_cast<double>(total) / secs / 1e6);
    return 0;
  }
  // Any other mode, or a known mode with the wrong number of arguments, ends up here.
  std::fprintf(stderr,
               "usage: tls_stream_bench cert DIR | server DIR PORT BYTES | client DIR ADDR\n");
  return 2;
}
