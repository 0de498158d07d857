// The server's TLS: the protocol versions and suites it takes.
#include "tests/ui/web/server/server_fixture.h"

using namespace webtest;

namespace {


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
