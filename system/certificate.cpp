#include "system/certificate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/fileops.h"

namespace {

const int cert_key_bits = 2048;
const int cert_days = 365;

// Puts the process umask back when the scope ends, however it ends.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t previous_;
};

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

error file_create_error(const std::string& path) {
    return error(class_system, rep_again, sys_stable, supp_maybe)
           << boost::format(Messages::get("err_file_create")) % path;
}

// A positive random serial of 16 bytes; false when no random bytes came.
bool set_random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7f;  // positive
    bytes[0] |= 0x01;  // and of its full length
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!number) return false;
    const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);
    return ok;
}

// Writes the four parts of the certificate file; false when a write fails.
bool write_cert_file(FILE* out, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new_fp(out, BIO_NOCLOSE);
    if (!bio) return false;
    bool ok = EVP_PKEY_print_private(bio, key, 0, nullptr) == 1 && X509_print(bio, cert) == 1 &&
              BIO_flush(bio) == 1;
    BIO_free(bio);
    ok = ok && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = ok && PEM_write_X509(out, cert) == 1;
    return ok;
}

// The ECDSA certificate beside each RSA one this process made or took as
// its own (never beside a certificate the operator named).
std::map<std::string, std::string>& ecdsa_pairs() {
    static std::map<std::string, std::string> pairs;
    return pairs;
}

// Writes a new key and certificate, RSA or ECDSA, to the path: beside it
// first, then renamed over it, so a failure never leaves a broken file in
// its place. The umask keeps the file for its owner alone.
void write_new_cert(const std::string& path, bool ecdsa) {
    Log(2) << "Generate self-signed certificate for access to web interface to " << path << "\n";
    UmaskGuard umask_guard(077);

    X509* raw_cert = nullptr;
    EVP_PKEY* raw_key = nullptr;
    const int made = ecdsa ? make_self_signed_ecdsa_cert(&raw_cert, &raw_key, 0, cert_days)
                           : make_self_signed_cert(&raw_cert, &raw_key, cert_key_bits, 0, cert_days);
    if (!made) {
        Log(0) << "Can't make the self-signed certificate: "
               << ERR_error_string(ERR_get_error(), nullptr) << std::endl;
        ERR_clear_error();
        throw file_create_error(path);
    }
    std::unique_ptr<X509, X509Free> cert(raw_cert);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);

    std::string temp_name = path + ".XXXXXX";
    std::vector<char> temp(temp_name.begin(), temp_name.end());
    temp.push_back('\0');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw file_create_error(path);
    temp_name = temp.data();
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        ::unlink(temp_name.c_str());
        throw file_create_error(path);
    }
    bool ok = ::fchmod(fd, 0600) == 0 && write_cert_file(out, cert.get(), key.get());
    ok = std::fflush(out) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    ok = ok && std::rename(temp_name.c_str(), path.c_str()) == 0;
    ERR_clear_error();
    if (!ok) {
        ::unlink(temp_name.c_str());
        throw file_create_error(path);
    }
}

// Whether the file can be served as it is; logs why not.
bool reusable_cert(const std::string& path) {
    // The file holds the private key in clear: one that others may read or
    // change, or that another user owns, is no secret any more.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
        Log(1) << "Warning: the certificate file " << path
               << " is accessible to other users; a new private key and certificate are generated." << std::endl;
        return false;
    }
    if (!ssl_cert_usable(path)) {
        Log(1) << "Warning: the certificate file " << path
               << " holds no usable key and certificate; a new one is generated." << std::endl;
        return false;
    }
    if (!ssl_cert_fit_for_browsers(path)) {
        Log(1) << "Warning: the certificate file " << path
               << " holds a certificate that browsers refuse for a server; a new one is generated." << std::endl;
        return false;
    }
    return true;
}

int make_cert(X509** cert_out, EVP_PKEY** key_out, int bits, int serial, int days);

} // namespace

std::string default_ssl_cert_path() {
    const std::string dir = get_home_dir() + "/.velocamp";
    if (!fileops::exists(dir)) {
        // The directory holds the private key: for its owner only. Missing
        // parents come first, the directory itself is made 0700.
        const std::string parent = fileops::dirname(dir);
        if (!parent.empty() && !fileops::exists(parent)) fileops::create_directory(parent);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;  // the catalogue lookup may log and change errno
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_mkdir") % dir % std::strerror(err));
        }
    }
    return dir + "/velocamp.pem";
}

bool ssl_cert_exists(const std::string& path) {
    return fileops::exists(path);
}

bool ssl_cert_usable(const std::string& path) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    bool ok = ctx && SSL_CTX_use_certificate_file(ctx.get(), path.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx.get(), path.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

std::string use_existing_ssl_cert(const std::string& path) {
    if (!reusable_cert(path)) return generate_ssl_cert(path);
    // The ECDSA certificate beside it is checked the same way; a missing
    // or unfit one is made anew, the RSA one staying as it is.
    const std::string ecdsa = ecdsa_ssl_cert_file(path);
    if (!ssl_cert_exists(ecdsa) || !reusable_cert(ecdsa)) write_new_cert(ecdsa, true);
    ecdsa_pairs()[path] = ecdsa;
    return path;
}

std::string generate_ssl_cert(const std::string& path) {
    write_new_cert(path, false);
    const std::string ecdsa = ecdsa_ssl_cert_file(path);
    write_new_cert(ecdsa, true);
    ecdsa_pairs()[path] = ecdsa;
    return path;
}

std::string ecdsa_ssl_cert_file(const std::string& path) {
    const std::string suffix = ".pem";
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return path.substr(0, path.size() - suffix.size()) + "-ecdsa.pem";
    return path + "-ecdsa";
}

std::string ecdsa_ssl_cert_for(const std::string& path) {
    const auto found = ecdsa_pairs().find(path);
    return found == ecdsa_pairs().end() ? std::string() : found->second;
}

int make_self_signed_cert(X509** cert_out, EVP_PKEY** key_out, int bits, int serial, int days) {
    return bits > 0 ? make_cert(cert_out, key_out, bits, serial, days) : 0;
}

int make_self_signed_ecdsa_cert(X509** cert_out, EVP_PKEY** key_out, int serial, int days) {
    return make_cert(cert_out, key_out, 0, serial, days);
}

namespace {

// The key and certificate of make_self_signed_cert: an RSA key of `bits`,
// or an ECDSA key on P-256 when `bits` is 0.
int make_cert(X509** cert_out, EVP_PKEY** key_out, int bits, int serial, int days) {
    const bool own_key = !(key_out && *key_out);
    const bool own_cert = !(cert_out && *cert_out);
    EVP_PKEY* key = own_key ? nullptr : *key_out;
    X509* cert = own_cert ? X509_new() : *cert_out;
    if (!cert) return 0;

    bool ok = false;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(bits ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr);
    if (kctx && EVP_PKEY_keygen_init(kctx) == 1 &&
        (bits ? EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, bits)
              : EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1)) == 1 &&
        EVP_PKEY_keygen(kctx, &key) == 1) {
        ok = true;
    }
    EVP_PKEY_CTX_free(kctx);

    if (ok) {
        ok = X509_set_version(cert, 2) == 1 &&
             (serial > 0 ? ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 : set_random_serial(cert)) &&
             X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400) != nullptr &&
             X509_set_pubkey(cert, key) == 1;
    }
    // The machine's names: the subject names the host, the alternative
    // names every name and address the browser may have been given.
    const std::vector<std::string> names = web_host_names();
    if (ok) {
        X509_NAME* name = X509_get_subject_name(cert);
        const std::string host = names.front().substr(0, 64);  // the longest common name
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvance"),
                                        -1, -1, 0) == 1 &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1 &&
             X509_set_issuer_name(cert, name) == 1;
    }
    if (ok) {
        std::string alternatives;
        for (const std::string& n : names) {
            unsigned char address[16];
            const bool ip = ::inet_pton(AF_INET, n.c_str(), address) == 1 || ::inet_pton(AF_INET6, n.c_str(), address) == 1;
            // A name that is neither an address nor a DNS name stays out.
            if (!ip && (n.empty() || n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos))
                continue;
            alternatives += (alternatives.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
        }
        // A server's certificate: no authority, for TLS servers only.
        // An ECDSA key only signs.
        ok = add_cert_extension(cert, NID_basic_constraints, "critical,CA:FALSE") == 1 &&
             add_cert_extension(cert, NID_key_usage,
                                bits ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature") == 1 &&
             add_cert_extension(cert, NID_ext_key_usage, "serverAuth") == 1 &&
             add_cert_extension(cert, NID_subject_key_identifier, "hash") == 1 &&
             add_cert_extension(cert, NID_subject_alt_name, alternatives.c_str()) == 1;
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    ERR_clear_error();
    if (!ok) {
        if (own_cert) X509_free(cert);
        if (own_key) EVP_PKEY_free(key);
        return 0;
    }
    if (cert_out)
        *cert_out = cert;
    else
        X509_free(cert);
    if (key_out)
        *key_out = key;
    else
        EVP_PKEY_free(key);
    return 1;
}

} // namespace

int add_cert_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
        ERR_clear_error();
        return 0;
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return 1;
}

bool ssl_cert_fit_for_browsers(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "re");
    if (!in) return false;
    // The certificate after the key: the first certificate of the file.
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    ERR_clear_error();
    if (!cert) return false;
    const bool fit = X509_check_ca(cert.get()) == 0 && X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0) == 1 &&
                     X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
    ERR_clear_error();
    return fit;
}

std::vector<std::string> web_host_names() {
    std::vector<std::string> names;
    auto add = [&names](std::string name) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) add(host);
    if (names.empty()) names.push_back("localhost");
    add("localhost");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {0};
            if (i->ifa_addr->sa_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;  // needs a zone no address bar takes
                ::inet_ntop(AF_INET6, &a, text, sizeof text);
            } else {
                continue;
            }
            add(text);
        }
        ::freeifaddrs(list);
    }
    return names;
}

std::string ssl_cert_fingerprint(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::string();
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::string text;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (cert && X509_digest(cert, EVP_sha256(), digest, &size) == 1) {
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < size; ++i) {
            if (i) text += ':';
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 15];
        }
    }
    X509_free(cert);
    ERR_clear_error();
    return text;
}

std::string web_cert_fingerprints(const std::string& path) {
    const std::string rsa = ssl_cert_fingerprint(path);
    const std::string ecdsa_file = ecdsa_ssl_cert_for(path);
    const std::string ecdsa = ecdsa_file.empty() ? std::string() : ssl_cert_fingerprint(ecdsa_file);
    if (ecdsa.empty() || rsa.empty()) return rsa;
    return "ECDSA " + ecdsa + ", RSA " + rsa;
}
