// Certificates for link tests that the device certificate generator does not make.
#pragma once

#include "state/certificate.h"

namespace zl::net::testing {

// A self-signed RSA-2048 certificate, for the RSA suites of the link settings.
state::TlsCertificate RsaCertificate();

}  // namespace zl::net::testing
