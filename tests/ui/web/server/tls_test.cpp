// The server's TLS: the protocol versions and suites it takes.
#include "system/certificate.h"
#include "tests/ui/web/server/server_fixture.h"

namespace {
namespace tls_test {

using namespace webtest;

namespace {

// The SHA-256 fingerprint of the certificate the server shows a client that
// offers only these signature algorithms over this TLS version; empty when
// the handshake fails.
std::string servedFingerprint(const std::string& sigalgs, const std::string& version) {
    const std::string printed = testsupport::shell(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -" + version + " -sigalgs " + sigalgs +
        " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
    const size_t eq = printed.find('=');
    if (eq == std::string::npos || printed.back() != '\n') return std::string();
    return printed.substr(eq + 1, printed.size() - eq - 2);
}

const struct {
    const char* sigalgs;
    const char* version;
    bool ecdsa;
} signature_cases[] = {
    {"ECDSA+SHA256", "tls1_3", true},
    {"ECDSA+SHA256", "tls1_2", true},
    {"RSA-PSS+SHA256:RSA+SHA256", "tls1_3", false},
    {"RSA-PSS+SHA256:RSA+SHA256", "tls1_2", false},
};


TEST(WebServer, OnlyTls12AndLater) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        struct Case {
            const char* tls_max;
            bool served;
        } cases[] = {{"TLSv1", false}, {"TLSv1_1", false}, {"TLSv1_2", true}, {"TLSv1_3", true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tls_max);
            const Answer a = server.fetch("GET", "/", nobody, "", {}, c.tls_max);
            EXPECT_EQ(a.status == 200, c.served) << a.error;
        }
    });
}

// A browser sent to http:// of the TLS port gets a plain answer, not a
// closed connection: the same page over https:// when the request names this
// machine, a short refusal otherwise; TLS is served as before.
TEST(WebServer, PlainHttpOnTheTlsPort) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        const std::string at = "127.0.0.1:" + std::to_string(port);
        const struct {
            const char* path;
            std::string host;  // "" for the address's own
            int status;
            std::string location;
        } cases[] = {
            {"/summary.html?lang=de", "", 301, "https://" + at + "/summary.html?lang=de"},
            {"/", "localhost:" + std::to_string(port), 301, "https://localhost:" + std::to_string(port) + "/"},
            {"//evil.example/x", "", 301, "https://" + at + "/"},
            {"/", "evil.example:" + std::to_string(port), 400, ""},
            {"/", "127.0.0.1:1", 400, ""},
            // Brackets hold an IPv6 address, never a name or an IPv4 one.
            {"/", "[localhost]:" + std::to_string(port), 400, ""},
            {"/", "[127.0.0.1]:" + std::to_string(port), 400, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " " + c.host);
            std::string command = "python3 " + client() + " request " + quoted("http://" + at + c.path) + " GET '' '' ''";
            if (!c.host.empty()) command += " " + quoted("host=" + c.host);
            const std::string out = testsupport::shell(command);
            EXPECT_EQ(out.substr(0, 4), std::to_string(c.status) + "\n") << out;
            EXPECT_EQ(contains(out, "location: " + c.location + "\n"), !c.location.empty()) << out;
            EXPECT_TRUE(contains(out, "This port speaks HTTPS only")) << out;
        }
        EXPECT_EQ(server.fetch("GET", "/").status, 200);
    });
}

// The one-time secret sent to http:// of the TLS port crossed the network in
// clear: the answer, the same for a wrong secret, says to open the https://
// address, links to it without the secret (at the host the request named
// when it is this machine's at this port, else at the machine's own name:
// never at a host nobody checked), says what a server whose root has no
// password needs, and sends nobody there by itself; the right secret no
// longer logs in.
TEST(WebServer, SecretOverPlainHttpIsSpent) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment("abcdefghijklmnopqrst", nullptr);
        ServerChild server(true, dir.path());
        const std::string at = "http://127.0.0.1:" + std::to_string(port);
        const std::string spent = Messages::get("web_secret_plain");
        const std::string own = "https://" + web_host_names().front() + ":" + std::to_string(port) + "/";
        const struct {
            const char* secret;
            std::string host;  // "" for the address's own
            std::string link;
        } cases[] = {
            {"abcdefghijklmnopqrsX", "", "https://127.0.0.1:" + std::to_string(port) + "/"},
            {"abcdefghijklmnopqrsX", "LocalHost:" + std::to_string(port), "https://localhost:" + std::to_string(port) + "/"},
            {"abcdefghijklmnopqrsX", "evil.example:" + std::to_string(port), own},
            {"abcdefghijklmnopqrsX", "localhost:1", own},
            {"abcdefghijklmnopqrsX", "\"><script>x</script>", own},
            {"abcdefghijklmnopqrst", "", "https://127.0.0.1:" + std::to_string(port) + "/"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.secret) + " " + c.host);
            std::string command =
                "python3 " + client() + " request " + quoted(at + "/summary.html?secret=" + c.secret) + " GET '' '' ''";
            if (!c.host.empty()) command += " " + quoted("host=" + c.host);
            const std::string out = testsupport::shell(command);
            EXPECT_EQ(out.substr(0, 4), "403\n") << out;
            EXPECT_FALSE(contains(out, "location: ")) << out;
            EXPECT_TRUE(contains(out, spent)) << out;
            EXPECT_TRUE(contains(out, Messages::get("web_secret_plain_restart"))) << out;
            EXPECT_TRUE(contains(out, "<a id=\"https-address\" href=\"" + c.link + "\">" + c.link + "</a>")) << out;
            EXPECT_FALSE(contains(out, "evil") || contains(out, "<script>") || contains(out, c.secret)) << out;
        }
        server.trade = false;
        const Answer again = server.fetch("GET", "/?secret=abcdefghijklmnopqrst");
        EXPECT_EQ(again.status, 403);
        EXPECT_TRUE(again.code().empty());
        EXPECT_TRUE(contains(again.body, Messages::get("web_secret_used"))) << again.body;
        EXPECT_TRUE(contains(server.log(), "WARNING: the one-time secret came over plain HTTP")) << server.log();
    });
}

// TLS 1.2 offers forward secrecy with authenticated encryption only.
TEST(WebServer, OnlyStrongTlsSuites) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        struct Case {
            const char* offer;
            bool taken;
        } cases[] = {
            {"-tls1_2 -cipher AES128-SHA", false},
            {"-tls1_2 -cipher AES256-GCM-SHA384", false},
            {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
            {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", false},
            {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},
            {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
            {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
            {"-tls1_3", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.offer);
            const std::string out = testsupport::shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                                       " " + c.offer + " </dev/null 2>&1");
            EXPECT_EQ(!contains(out, "Cipher is (NONE)") && contains(out, "Cipher is "), c.taken) << out;
        }
    });
}

} // namespace

// The generated certificate comes as an ECDSA and an RSA pair: a client that
// takes ECDSA signatures gets the ECDSA certificate (the cheap handshake),
// one that takes only RSA gets the RSA one, and the printed fingerprints are
// the ones each client sees.
TEST(WebServer, EcdsaCertificateForClientsThatTakeIt) {
    isolated([] {
        testsupport::TempDir dir;
        setEnvironment(nullptr, nullptr);
        ServerChild server(true, dir.path());
        const std::string rsa = ssl_cert_fingerprint(dir.path() + "/web.pem");
        const std::string ecdsa = ssl_cert_fingerprint(dir.path() + "/web-ecdsa.pem");
        ASSERT_EQ(rsa.size(), 95u);
        ASSERT_EQ(ecdsa.size(), 95u);
        EXPECT_EQ(web_cert_fingerprints(dir.path() + "/web.pem"), "ECDSA " + ecdsa + ", RSA " + rsa);
        for (const auto& c : signature_cases) {
            SCOPED_TRACE(std::string(c.sigalgs) + " " + c.version);
            EXPECT_EQ(servedFingerprint(c.sigalgs, c.version), c.ecdsa ? ecdsa : rsa);
        }
        // A client that takes both gets the ECDSA one.
        EXPECT_EQ(servedFingerprint("ECDSA+SHA256:RSA-PSS+SHA256:RSA+SHA256", "tls1_3"), ecdsa);
    });
}

// The operator's own certificate is served alone, also with a file named
// like an ECDSA one beside it: RSA clients get it, ECDSA-only ones no ECDSA
// certificate, and its fingerprint is printed alone.
TEST(WebServer, OperatorCertificateServedAlone) {
    isolated([] {
        testsupport::TempDir dir;
        testsupport::TempDir made;
        setEnvironment(nullptr, nullptr);
        const std::string own = dir.path() + "/own.pem";
        int status = testsupport::run_in_child([&] { generate_ssl_cert(made.path() + "/x.pem"); });
        ASSERT_EQ(status, 0);
        testsupport::write_file(own, testsupport::read_file(made.path() + "/x.pem"));
        testsupport::write_file(dir.path() + "/own-ecdsa.pem", testsupport::read_file(made.path() + "/x-ecdsa.pem"));
        ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
        const std::string rsa = ssl_cert_fingerprint(own);
        const std::string ecdsa = ssl_cert_fingerprint(dir.path() + "/own-ecdsa.pem");
        EXPECT_EQ(web_cert_fingerprints(own), rsa);
        ServerChild server(true, dir.path(), own);
        for (const auto& c : signature_cases) {
            SCOPED_TRACE(std::string(c.sigalgs) + " " + c.version);
            const std::string seen = servedFingerprint(c.sigalgs, c.version);
            if (c.ecdsa)
                EXPECT_NE(seen, ecdsa);
            else
                EXPECT_EQ(seen, rsa);
        }
    });
}

}  // namespace tls_test
}  // namespace
