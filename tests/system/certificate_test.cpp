#include "system/certificate.h"

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/error.h"
#include "common/log.h"
#include "system/utils.h"
#include "tests/support/test_support.h"

namespace {
namespace certificate_test {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr read_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return X509Ptr();
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

std::string name_entry(X509_NAME* name, int nid) {
    char text[256] = {0};
    if (X509_NAME_get_text_by_NID(name, nid, text, sizeof text) < 0) return "(missing)";
    return text;
}

mode_t file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(Certificate, GeneratedFileLayoutAndContent) {
    testsupport::TempDir dir;
    const std::string path = dir.file("velocamp.pem");
    const mode_t old_mask = ::umask(0);
    EXPECT_EQ(path, generate_ssl_cert(path));
    EXPECT_EQ(0u, ::umask(old_mask));
    EXPECT_EQ(0600u, file_mode(path));

    // Text dump of the key, text dump of the certificate, key PEM, certificate PEM.
    const std::string text = testsupport::read_file(path);
    const size_t key_dump = text.find("Private-Key: (2048 bit");
    const size_t cert_dump = text.find("Certificate:\n");
    const size_t key_pem = text.find("-----BEGIN PRIVATE KEY-----");
    const size_t cert_pem = text.find("-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(0u, key_dump);
    EXPECT_LT(key_dump, cert_dump);
    EXPECT_LT(cert_dump, key_pem);
    EXPECT_LT(key_pem, cert_pem);
    EXPECT_EQ(std::string::npos, text.find("ENCRYPTED"));

    X509Ptr cert = read_cert(path);
    ASSERT_TRUE(cert);
    EXPECT_EQ(2, X509_get_version(cert.get()));
    // Its own random serial of 16 bytes.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    EXPECT_EQ(16, serial->length);
    EXPECT_EQ(0, serial->type & V_ASN1_NEG);
    // The subject names this machine.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(2, X509_NAME_entry_count(subject));
    EXPECT_EQ("Quorvance", name_entry(subject, NID_organizationName));
    EXPECT_EQ(web_host_names().front(), name_entry(subject, NID_commonName));
    EXPECT_EQ(0, X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())));

    int days = 0, seconds = 0;
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    EXPECT_EQ(365, days);
    EXPECT_EQ(0, seconds);
    EXPECT_EQ(0, X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0);

    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_base_id(key));
    EXPECT_EQ(2048, EVP_PKEY_bits(key));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert.get()));
    EXPECT_EQ(1, X509_verify(cert.get(), key));

    // A server's certificate, as browsers take one: no authority, for TLS
    // servers, for the machine's names and addresses.
    ASSERT_EQ(5, X509_get_ext_count(cert.get()));
    const int nids[] = {NID_basic_constraints, NID_key_usage, NID_ext_key_usage, NID_subject_key_identifier,
                        NID_subject_alt_name};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(nids[i], OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), i))));
    EXPECT_EQ(1, X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 0)));
    EXPECT_EQ(1, X509_EXTENSION_get_critical(X509_get_ext(cert.get(), 1)));
    EXPECT_EQ(0, X509_check_ca(cert.get()));
    EXPECT_EQ(1, X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0));
    EXPECT_EQ(uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT), X509_get_key_usage(cert.get()));
    EXPECT_EQ(uint32_t(XKU_SSL_SERVER), X509_get_extended_key_usage(cert.get()));
    EXPECT_NE(nullptr, X509_get0_subject_key_id(cert.get()));
    EXPECT_EQ(1, X509_check_host(cert.get(), web_host_names().front().c_str(), 0, 0, nullptr));
    EXPECT_EQ(1, X509_check_host(cert.get(), "localhost", 0, 0, nullptr));
    EXPECT_EQ(1, X509_check_ip_asc(cert.get(), "127.0.0.1", 0));
    EXPECT_TRUE(ssl_cert_fit_for_browsers(path));
    // The same as openssl shows it.
    const std::string shown = testsupport::shell("openssl x509 -noout -text -in " + shell_quote(path) + " 2>&1");
    EXPECT_NE(std::string::npos, shown.find("X509v3 Basic Constraints: critical\n                CA:FALSE")) << shown;
    EXPECT_NE(std::string::npos, shown.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"))
        << shown;
    EXPECT_NE(std::string::npos, shown.find("DNS:localhost")) << shown;
    EXPECT_NE(std::string::npos, shown.find("IP Address:127.0.0.1")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Netscape")) << shown;

    // A second certificate gets its own key and serial.
    const std::string other = dir.file("other.pem");
    generate_ssl_cert(other);
    X509Ptr second = read_cert(other);
    ASSERT_TRUE(second);
    EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(second.get())));
    EXPECT_NE(1, EVP_PKEY_eq(X509_get0_pubkey(cert.get()), X509_get0_pubkey(second.get())));
}

TEST(Certificate, MakeSelfSignedCertFillsGivenObjects) {
    X509* cert = X509_new();
    EVP_PKEY* key = EVP_PKEY_new();
    X509* given_cert = cert;
    EVP_PKEY* given_key = key;
    ASSERT_EQ(1, make_self_signed_cert(&cert, &key, 1024, 42, 1));
    EXPECT_EQ(given_cert, cert);
    EXPECT_EQ(given_key, key);
    EXPECT_EQ(42, ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
    EXPECT_EQ(1024, EVP_PKEY_bits(key));
    EXPECT_EQ(1, X509_verify(cert, key));
    EXPECT_EQ(0, add_cert_extension(cert, NID_basic_constraints, "no such setting"));
    EXPECT_EQ(5, X509_get_ext_count(cert));
    X509_free(cert);
    EVP_PKEY_free(key);

    // Fresh objects when none are given.
    X509* made = nullptr;
    EVP_PKEY* made_key = nullptr;
    ASSERT_EQ(1, make_self_signed_cert(&made, &made_key, 2048, 7, 365));
    EXPECT_NE(nullptr, made);
    EXPECT_NE(nullptr, made_key);
    X509_free(made);
    EVP_PKEY_free(made_key);
}

TEST(Certificate, ExistingUsableFileIsReusedUnchanged) {
    testsupport::TempDir dir;
    const std::string path = dir.file("velocamp.pem");
    generate_ssl_cert(path);
    const std::string before = testsupport::read_file(path);
    int status = testsupport::run_in_child([&] {
        Log::pending.str(std::string());
        CHILD_ASSERT(ssl_cert_exists(path));
        CHILD_ASSERT(ssl_cert_usable(path));
        CHILD_ASSERT(use_existing_ssl_cert(path) == path);
        CHILD_ASSERT(testsupport::read_file(path) == before);
        CHILD_ASSERT(Log::pending.str().find("Generate self-signed certificate") == std::string::npos);
    });
    EXPECT_EQ(0, status);
}

// Beside the RSA file, a file of its own holds an ECDSA key on P-256 and its
// certificate, private and browser-fit alike; taking an existing RSA file
// remakes only an ECDSA file that is missing or unfit. A certificate this
// process neither made nor took has no ECDSA file to serve.
TEST(Certificate, EcdsaPairBesideTheRsaOne) {
    testsupport::TempDir dir;
    const std::string path = dir.file("velocamp.pem");
    const std::string ecdsa = dir.file("velocamp-ecdsa.pem");
    EXPECT_EQ(ecdsa_ssl_cert_file(path), ecdsa);
    int status = testsupport::run_in_child([&] {
        CHILD_ASSERT(ecdsa_ssl_cert_for(path).empty());
        CHILD_ASSERT(generate_ssl_cert(path) == path);
        CHILD_ASSERT(ecdsa_ssl_cert_for(path) == ecdsa);
        CHILD_ASSERT(ecdsa_ssl_cert_for(dir.file("other.pem")).empty());
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ(0600u, file_mode(ecdsa));
    EXPECT_TRUE(ssl_cert_usable(ecdsa));
    EXPECT_TRUE(ssl_cert_fit_for_browsers(ecdsa));
    FILE* in = std::fopen(ecdsa.c_str(), "r");
    ASSERT_NE(in, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char curve[64] = {0};
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_group_name(key, curve, sizeof curve, &length), 1);
    EXPECT_EQ(std::string(curve), "prime256v1");
    EVP_PKEY_free(key);
    EXPECT_NE(ssl_cert_fingerprint(ecdsa), ssl_cert_fingerprint(path));

    const std::string rsa_before = testsupport::read_file(path);
    const struct {
        const char* name;
        std::function<void()> damage;
        bool remade;
    } cases[] = {
        {"both fit", [] {}, false},
        {"ECDSA file missing", [&] { ::unlink(ecdsa.c_str()); }, true},
        {"ECDSA file readable by others", [&] { ::chmod(ecdsa.c_str(), 0644); }, true},
        {"ECDSA file garbage", [&] { testsupport::write_file(ecdsa, "not a certificate\n"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const std::string kept = testsupport::present(ecdsa) ? testsupport::read_file(ecdsa) : std::string();
        status = testsupport::run_in_child([&] {
            CHILD_ASSERT(use_existing_ssl_cert(path) == path);
            CHILD_ASSERT(ecdsa_ssl_cert_for(path) == ecdsa);
            CHILD_ASSERT(web_cert_fingerprints(path) ==
                         "ECDSA " + ssl_cert_fingerprint(ecdsa) + ", RSA " + ssl_cert_fingerprint(path));
        });
        EXPECT_EQ(0, status);
        EXPECT_EQ(testsupport::read_file(path), rsa_before);
        EXPECT_EQ(testsupport::read_file(ecdsa) != kept, c.remade);
        EXPECT_EQ(0600u, file_mode(ecdsa));
        EXPECT_TRUE(ssl_cert_usable(ecdsa));
    }
    // Not this process's own: the RSA fingerprint alone.
    EXPECT_EQ(web_cert_fingerprints(path), ssl_cert_fingerprint(path));
}

// A usable key that others may read, or that another user owns, is no
// secret any more: it is replaced by a new private file, with a warning.
TEST(Certificate, KeyAccessibleToOthersIsReplaced) {
    testsupport::TempDir dir;
    const std::string path = dir.file("velocamp.pem");
    struct Case {
        mode_t mode;
        uid_t owner;
    };
    std::vector<Case> cases = {{0644, 0}, {0604, 0}, {0640, 0}, {0620, 0}};
    if (::geteuid() == 0) cases.push_back({0600, 65534});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        generate_ssl_cert(path);
        const std::string before = testsupport::read_file(path);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.owner != ::geteuid()) {
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        }
        int status = testsupport::run_in_child([&] {
            Log::summary.str(std::string());
            CHILD_ASSERT(use_existing_ssl_cert(path) == path);
            CHILD_ASSERT(Log::summary.str().find("Warning: the certificate file " + path) != std::string::npos);
        });
        EXPECT_EQ(0, status);
        EXPECT_NE(testsupport::read_file(path), before);
        EXPECT_TRUE(ssl_cert_usable(path));
        EXPECT_EQ(0600u, file_mode(path));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// Files that do not hold a key and a matching certificate the TLS library
// takes, or whose certificate browsers refuse for a server, are replaced by
// a new certificate.
TEST(Certificate, UnusableFilesAreReplaced) {
    testsupport::TempDir dir;
    const std::string a = dir.file("a.pem"), b = dir.file("b.pem");
    generate_ssl_cert(a);
    generate_ssl_cert(b);
    const std::string text_a = testsupport::read_file(a), text_b = testsupport::read_file(b);
    const std::string key_a = text_a.substr(text_a.find("-----BEGIN PRIVATE KEY-----"));
    const std::string cert_b = text_b.substr(text_b.find("-----BEGIN CERTIFICATE-----"));
    const std::string cert_only = cert_b;
    const std::string mismatched = key_a.substr(0, key_a.find("-----BEGIN CERTIFICATE-----")) + cert_b;

    int rc = 0;
    const std::string legacy_key = dir.file("legacy.key"), legacy_cert = dir.file("legacy.crt");
    testsupport::shell("openssl req -x509 -newkey rsa:512 -md5 -nodes -days 30 -subj /CN=old -keyout " +
                           shell_quote(legacy_key) + " -out " + shell_quote(legacy_cert) + " 2>&1",
                       &rc);
    ASSERT_EQ(0, rc);
    const std::string legacy = testsupport::read_file(legacy_key) + testsupport::read_file(legacy_cert);

    struct Case {
        const char* what;
        std::string content;
    };
    // Certificates browsers refuse for a server, as older builds made them.
    auto made = [&dir, &rc](const std::string& name, const std::string& extensions) {
        const std::string key = dir.file(name + ".key"), cert = dir.file(name + ".crt");
        testsupport::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=old " + extensions +
                               " -keyout " + shell_quote(key) + " -out " + shell_quote(cert) + " 2>&1",
                           &rc);
        EXPECT_EQ(0, rc) << name;
        return testsupport::read_file(key) + testsupport::read_file(cert);
    };
    const std::string authority =
        made("authority", "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    const std::string client_only = made("client", "-addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=clientAuth");

    const Case cases[] = {
        {"a certificate authority", authority},
        {"a certificate for clients only", client_only},
        {"empty file", ""},
        {"garbage", "not a certificate\n"},
        {"certificate without key", cert_only},
        {"key of another certificate", mismatched},
        {"truncated", text_a.substr(0, text_a.size() / 2 + 200)},
        {"512-bit key signed with MD5", legacy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("velocamp.pem");
        testsupport::write_file(path, c.content);
        ::chmod(path.c_str(), 0600);
        EXPECT_FALSE(ssl_cert_usable(path) && ssl_cert_fit_for_browsers(path));
        int status = testsupport::run_in_child([&] {
            CHILD_ASSERT(use_existing_ssl_cert(path) == path);
            CHILD_ASSERT(Log::pending.str().find("Generate self-signed certificate for access to web interface to " +
                                                 path + "\n") != std::string::npos);
        });
        EXPECT_EQ(0, status);
        EXPECT_TRUE(ssl_cert_usable(path));
        EXPECT_TRUE(ssl_cert_fit_for_browsers(path));
        EXPECT_EQ(0600u, file_mode(path));
    }
}

TEST(Certificate, FileThatCannotBeCreated) {
    testsupport::TempDir dir;
    const std::string path = dir.file("no/such/dir/velocamp.pem");
    const mode_t old_mask = ::umask(022);
    try {
        generate_ssl_cert(path);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ("Unable to create the file " + path + "\n", e.message());
        EXPECT_EQ(4, e.e_class);
        EXPECT_EQ(2, e.e_rep);
        EXPECT_EQ(1, e.e_sys);
        EXPECT_EQ(2, e.e_supp);
    }
    EXPECT_EQ(022u, ::umask(old_mask));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("no")));
}

// The default file under the home directory, with a private tmpfs over /root.
TEST(Certificate, DefaultPathUnderHome) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int status = testsupport::run_isolated([] {
        CHILD_ASSERT(testsupport::mount_tmpfs("/root", "mode=0700"));
        const std::string path = default_ssl_cert_path();
        CHILD_ASSERT(path == "/root/.velocamp/velocamp.pem");
        CHILD_ASSERT(boost::filesystem::is_directory("/root/.velocamp"));
        CHILD_ASSERT(file_mode("/root/.velocamp") == 0700);
        CHILD_ASSERT(!ssl_cert_exists(path));
        CHILD_ASSERT(generate_ssl_cert(path) == path);
        CHILD_ASSERT(ssl_cert_exists(path));
        CHILD_ASSERT(file_mode(path) == 0600);
        CHILD_ASSERT(default_ssl_cert_path() == path);
    });
    EXPECT_EQ(0, status);
}

// A real TLS handshake on loopback, the server using the generated file as
// its certificate and key.
TEST(Certificate, ServesATlsHandshake) {
    testsupport::TempDir dir;
    const std::string path = dir.file("velocamp.pem");
    generate_ssl_cert(path);

    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(nullptr, server_ctx);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(server_ctx, path.c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(server_ctx, path.c_str(), SSL_FILETYPE_PEM));

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(listener, 1));
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&sa), &len));

    int server_result = 0;
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(server_ctx);
        SSL_set_fd(ssl, fd);
        server_result = SSL_accept(ssl);
        if (server_result == 1) {
            char c = 0;
            if (SSL_read(ssl, &c, 1) == 1) SSL_write(ssl, &c, 1);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    });

    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa));
    SSL* ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, fd);
    const int connected = SSL_connect(ssl);
    EXPECT_EQ(1, connected) << ERR_error_string(ERR_get_error(), nullptr);
    if (connected == 1) {
        X509Ptr peer(SSL_get1_peer_certificate(ssl));
        X509Ptr mine = read_cert(path);
        ASSERT_TRUE(peer && mine);
        EXPECT_EQ(0, X509_cmp(peer.get(), mine.get()));
        char c = 'q', back = 0;
        EXPECT_EQ(1, SSL_write(ssl, &c, 1));
        EXPECT_EQ(1, SSL_read(ssl, &back, 1));
        EXPECT_EQ('q', back);
    }
    SSL_free(ssl);
    ::close(fd);
    server.join();
    EXPECT_EQ(1, server_result);
    ::close(listener);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
}

} // namespace

}  // namespace certificate_test
}  // namespace
