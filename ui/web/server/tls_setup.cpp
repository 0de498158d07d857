#include "ui/web/server/web_request.h"

#include <openssl/ssl.h>

#include "common/error.h"
#include "system/certificate.h"

namespace webserver {

namespace {

// TLS 1.2: forward secrecy and authenticated encryption only (TLS 1.3 has
// nothing else).
const char* const tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

} // namespace

std::unique_ptr<ssl::context> makeTlsContext(const std::string& certificate) {
    std::unique_ptr<ssl::context> context(new ssl::context(ssl::context::tls_server));
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << "The TLS library has no suite to offer\n";
    // The context holds one certificate and key of each kind: beside the
    // RSA one, the ECDSA one the installer made for it, which the handshake
    // picks for every client that takes it (a far cheaper signature).
    for (const std::string& file : {certificate, ecdsa_ssl_cert_for(certificate)}) {
        if (file.empty()) continue;
        beast::error_code ec;
        context->use_certificate_chain_file(file, ec);
        if (!ec) context->use_private_key_file(file, ssl::context::pem, ec);
        if (ec)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << "Can't use the certificate " << file << ": " << ec.message();
    }
    return context;
}

} // namespace webserver
