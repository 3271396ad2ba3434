// The device certificate: a self-signed ECDSA P-256 certificate stored as two PEM files.
#pragma once

#include <string>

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
// A new certificate (not saved).
[[nodiscard]] Result<TlsCertificate> GenerateCertificate();
// SHA-256 of the certificate's DER bytes; an empty certificate gives "no certificate".
[[nodiscard]] Result<DeviceID> DeviceIDFromCert(const TlsCertificate& cert);

}  // namespace zl::state
