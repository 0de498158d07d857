#ifndef QV_SYSTEM_CERTIFICATE_H
#define QV_SYSTEM_CERTIFICATE_H

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

// The web interface's self-signed certificate: key and certificate in one
// PEM file, "<home>/.velocamp/velocamp.pem" by default.

// The default certificate file; its directory is created when missing.
std::string default_ssl_cert_path();
// Whether something is at the path.
bool ssl_cert_exists(const std::string& path);
// The path, when the file there holds a key and a matching certificate that
// the TLS library accepts and that browsers take for a server (not a CA,
// meant for servers, not expired); otherwise a new certificate is generated
// there.
std::string use_existing_ssl_cert(const std::string& path);
// Writes a new RSA key and self-signed certificate to the path (mode 0600)
// and a new ECDSA pair to its ECDSA file beside it. Returns the path.
// Throws `error` (err_file_create) when it cannot.
std::string generate_ssl_cert(const std::string& path);

// The web interface's ECDSA key and certificate (P-256) live in a file of
// their own beside the RSA one, in the same form: "velocamp-ecdsa.pem" for
// "velocamp.pem". The file for a certificate file's path.
std::string ecdsa_ssl_cert_file(const std::string& path);
// The ECDSA file to serve beside the RSA certificate file: set once this
// process generated the file or took it as its own (use_existing_ssl_cert
// checks the ECDSA file as well and replaces an unfit one); empty for any
// other certificate, such as one the operator named.
std::string ecdsa_ssl_cert_for(const std::string& path);

// Makes an RSA key of `bits` and a self-signed server certificate for it,
// valid for `days`, naming this machine (web_host_names) in its subject and
// its alternative names; a `serial` of 0 or less gets a random serial of 16
// bytes. Objects passed in through the pointers are filled and used; new
// ones are made otherwise. Returns 1 and stores both on success, 0 when the
// key or the certificate cannot be made or signed.
int make_self_signed_cert(X509** cert, EVP_PKEY** key, int bits, int serial, int days);
// The same with an ECDSA key on the P-256 curve.
int make_self_signed_ecdsa_cert(X509** cert, EVP_PKEY** key, int serial, int days);
// Adds one X.509 v3 extension; 1 when added, 0 when the text is refused.
int add_cert_extension(X509* cert, int nid, const char* value);

// Whether the file holds a private key and a certificate that matches it,
// both accepted by the TLS library for a server.
bool ssl_cert_usable(const std::string& path);
// Whether the file's certificate is one browsers take for a server: no CA,
// no key or extended key usage that leaves out a TLS server, not expired.
bool ssl_cert_fit_for_browsers(const std::string& path);

// The names this machine answers to: its host name in lower case first,
// then "localhost", then the address of each interface (loopback included,
// IPv6 without brackets or zone), each once.
std::vector<std::string> web_host_names();

// The SHA-256 fingerprint of the certificate in the file, as browsers show
// it: the digest of its DER form in upper-case hexadecimal pairs joined by
// colons. Empty when the file holds no certificate.
std::string ssl_cert_fingerprint(const std::string& path);
// The fingerprints the operator compares for the web certificate file:
// "ECDSA <fingerprint>, RSA <fingerprint>" when an ECDSA certificate is
// served beside it (ecdsa_ssl_cert_for), its own fingerprint alone
// otherwise.
std::string web_cert_fingerprints(const std::string& path);

#endif
