#pragma once

#include <string>

#include <openssl/ssl.h>

namespace kelvam::testing {

// A TLS server context holding the process's self-signed test certificate;
// the caller frees it with SSL_CTX_free. Throws std::runtime_error on failure.
SSL_CTX* NewServerTlsContext();

// The self-signed certificate, PEM encoded.
std::string ServerCertificatePem();

}  // namespace kelvam::testing
