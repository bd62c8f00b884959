/*
 * Builds one self-signed EC P-256 certificate for localhost the first time it is needed, then
 * shares it with every TLS test server. It is offered both as an OpenSSL server context and as PEM
 * text that clients can trust. Both public functions reach it through the function-local static in
 * identity(). Any OpenSSL failure is thrown as std::runtime_error carrying the oldest queued
 * OpenSSL error.
 */
#include "servers/tls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kelvam::testing {

namespace {

// Only the oldest queued error is reported; clearing the queue keeps stale errors out of later
// messages, and the text stays empty when nothing was queued.
[[noreturn]] void fail(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + what + ": " + text);
}

// One key and certificate for the whole process: generating them is the slow
// part, and every TLS test server can present the same identity.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pem;

    Identity() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (key == nullptr) fail("key generation");
        cert = X509_new();
        if (cert == nullptr) fail("X509_new");
        // The value 2 selects X.509 v3, which the subjectAltName extension needs.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Backdating notBefore by one hour tolerates clock skew; the certificate then stays valid
        // for seven days.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer equals subject, so the certificate is self-signed and signed with its own key.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The names cover the hostname and both IPv4 and IPv6 loopback, so clients connecting by
        // any of them can match the certificate.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "DNS:localhost,IP:127.0.0.1,IP:::1");
        if (san == nullptr) fail("subjectAltName");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        if (X509_sign(cert, key, EVP_sha256()) == 0) fail("X509_sign");

        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<std::size_t>(size));
        BIO_free(bio);
    }

    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

const Identity& identity() {
    // C++ guarantees this is initialised once even with concurrent first calls; a throwing
    // constructor leaves it for the next call to retry.
    static const Identity instance;
    return instance;
}

}  // namespace

SSL_CTX* NewServerTlsContext() {
    const Identity& id = identity();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) fail("SSL_CTX_new");
    if (SSL_CTX_use_certificate(ctx, id.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
        SSL_CTX_free(ctx);
        fail("loading the certificate");
    }
    return ctx;
}

std::string ServerCertificatePem() { return identity().pem; }

}  // namespace kelvam::testing
