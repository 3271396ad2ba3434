#include "state/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace zl::state {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Certificate, GeneratedCertificateHasTheDeviceFields) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert) << cert.error().message();
  ASSERT_EQ(cert->keyPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << cert->keyPem;
  ASSERT_EQ(cert->certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  BIO* bio = BIO_new_mem_buf(cert->certPem.data(), static_cast<int>(cert->certPem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);

  // DER in memory is the PEM's content, and the identity is its digest.
  unsigned char* der = nullptr;
  int derLen = i2d_X509(x, &der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLen)),
            cert->certDer);
  OPENSSL_free(der);
  auto id = DeviceIDFromCert(*cert);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, DeviceID::FromDer(cert->certDer));

  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char curve[64] = {};
  size_t curveLen = 0;
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &curveLen), 1);
  EXPECT_STREQ(curve, "prime256v1");

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "zephlark");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, pub), 1) << "self-signed with its own key";

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x)), 0);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_LE(BN_num_bits(bn), 128);
  BN_free(bn);

  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);

  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr), nullptr);
  X509_free(x);

  // Two certificates never share a key or a serial.
  auto other = GenerateCertificate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->keyPem, cert->keyPem);
  EXPECT_NE(*DeviceIDFromCert(*other), *id);
}

TEST(Certificate, EmptyCertificateHasNoIdentity) {
  auto id = DeviceIDFromCert(TlsCertificate{});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "no certificate");
}

TEST(CertificateStore, CreatesOnceThenReloadsTheSameIdentity) {
  zl::testing::TempDir home;
  auto first = LoadOrCreateCertificate(home.str());
  ASSERT_TRUE(first) << first.error().message();
  const std::string dir = home.str() + "/.config/zephlark";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/cert.pem"), 0600u);
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
  EXPECT_EQ(readFile(dir + "/cert.pem"), first->certPem);
  EXPECT_EQ(readFile(dir + "/key.pem"), first->keyPem);

  auto second = LoadOrCreateCertificate(home.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certDer, first->certDer);
  EXPECT_EQ(second->keyPem, first->keyPem);
}

TEST(CertificateStore, UnusableFilesAreReplacedByANewIdentity) {
  zl::testing::TempDir home;
  auto original = LoadOrCreateCertificate(home.str());
  ASSERT_TRUE(original);
  const std::string dir = home.str() + "/.config/zephlark";
  auto unrelated = GenerateCertificate();
  ASSERT_TRUE(unrelated);

  // Each breakage is applied to a good pair; the next load must give a working new identity.
  const std::pair<const char*, std::function<void()>> breakages[] = {
      {"key deleted", [&] { fs::remove(dir + "/key.pem"); }},
      {"cert truncated", [&] { writeFile(dir + "/cert.pem", original->certPem.substr(0, 40)); }},
      {"key truncated", [&] { writeFile(dir + "/key.pem", original->keyPem.substr(0, 60)); }},
      {"key of another device", [&] { writeFile(dir + "/key.pem", unrelated->keyPem); }},
      {"binary junk", [&] { writeFile(dir + "/cert.pem", std::string("\0\xff\x01-----", 9)); }},
      {"key is a directory",
       [&] {
         fs::remove(dir + "/key.pem");
         fs::create_directory(dir + "/key.pem");
       }},
  };
  for (const auto& [what, breakIt] : breakages) {
    fs::remove_all(dir);
    auto good = LoadOrCreateCertificate(home.str());
    ASSERT_TRUE(good);
    breakIt();
    auto next = LoadOrCreateCertificate(home.str());
    if (std::string(what) == "key is a directory") {
      // The key file cannot be replaced: an error, not a crash and not a half identity.
      EXPECT_FALSE(next) << what;
      continue;
    }
    ASSERT_TRUE(next) << what << ": " << next.error().message();
    EXPECT_NE(next->certDer, good->certDer) << what;
    auto reloaded = LoadOrCreateCertificate(home.str());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->certDer, next->certDer) << what << ": the new pair was saved";
  }
}

TEST(CertificateStore, ExistingFilesKeepTheirMode) {
  zl::testing::TempDir home;
  const std::string dir = home.str() + "/.config/zephlark";
  fs::create_directories(dir);
  writeFile(dir + "/cert.pem", "junk");
  ::chmod((dir + "/cert.pem").c_str(), 0640);
  ASSERT_TRUE(LoadOrCreateCertificate(home.str()));
  EXPECT_EQ(modeOf(dir + "/cert.pem"), 0640u);
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
}

TEST(CertificateStore, UnwritableHomeIsAnError) {
  zl::testing::TempDir home;
  const std::string blocked = home.str() + "/blocked";
  writeFile(blocked, "a file where a directory should be");
  auto cert = LoadOrCreateCertificate(blocked);
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().message().rfind("failed to create config dir: mkdir ", 0), 0u)
      << cert.error().message();
}

TEST(CertificateStore, KeyPairRejectsMismatchAndGarbage) {
  auto a = GenerateCertificate();
  auto b = GenerateCertificate();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(X509KeyPair(a->certPem, a->keyPem));
  EXPECT_FALSE(X509KeyPair(a->certPem, b->keyPem));
  EXPECT_FALSE(X509KeyPair("", ""));
  EXPECT_FALSE(X509KeyPair(a->keyPem, a->certPem));
  EXPECT_FALSE(X509KeyPair(std::string(2 << 20, 'A'), a->keyPem));
}

}  // namespace
}  // namespace zl::state
