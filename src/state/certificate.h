// The device certificate: a self-signed ECDSA P-256 certificate stored as two PEM files.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "state/device_id.h"

namespace zl::state {

// The device's TLS certificate in memory: one DER certificate (the whole chain) and its key.
struct TlsCertificate {
  std::string certDer;  // DER bytes of the certificate
  std::string certPem;  // PEM block "CERTIFICATE"
  std::string keyPem;   // PEM block "EC PRIVATE KEY" (SEC 1)
};

// Loads ~/.config/zephlark/cert.pem and key.pem, or generates and saves a new pair when they
// are missing or unusable. Reads the files again on every call.
[[nodiscard]] Result<TlsCertificate> LoadOrCreateCertificate();
// The same with an explicit home directory: the files live in home/.config/zephlark.
[[nodiscard]] Result<TlsCertificate> LoadOrCreateCertificate(const std::string& home);
// A new certificate (not saved).
[[nodiscard]] Result<TlsCertificate> GenerateCertificate();
// ~/.config/zephlark, created with its parents (mode 0700) when missing.
[[nodiscard]] Result<std::string> getConfigDir();
// home/.config/zephlark, created with its parents (mode 0700) when missing.
[[nodiscard]] Result<std::string> getConfigDir(const std::string& home);
// Writes the certificate and then the key as PEM files. A file that is created gets mode
// 0600; an existing file is truncated and keeps its mode. The key must be an EC key.
[[nodiscard]] Result<void> saveCertificate(const std::string& certPath, const std::string& keyPath,
                                           const TlsCertificate& cert);
// Parses and checks a PEM certificate and its PEM private key (the key must match the
// certificate) and returns them in canonical form.
[[nodiscard]] Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem);
// SHA-256 of the certificate's DER bytes; an empty certificate gives "no certificate".
[[nodiscard]] Result<DeviceID> DeviceIDFromCert(const TlsCertificate& cert);

}  // namespace zl::state
