// The shared rule for secrets, and every place of the settings record that
// logs or quotes one: the rc file, the component settings file, the command
// line, additional sources and source URLs.
#include "system/secrets.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/saved_args.h"
#include "system/source_url.h"
#include "tests/system/options_fixture.h"

namespace {
namespace secrets_test {

using optest::Args;
using optest::text;

namespace {

TEST(Secrets, NamesThatLookSecret) {
    for (const char* name : {"PROXY_PASSWORD", "PROXY_PASS", "admin_pass", "db_passwd", "Passphrase", "api_token",
                             "client_secret", "mysql_pwd", "api_key", "LICENSE_KEY", "apikey", "SshKeyFile",
                             "access-token", "SECRET"}) {
        EXPECT_TRUE(secrets::looks_secret(name)) << name;
    }
    for (const char* name : {"PROXY_USER", "port", "admin_name", "SOURCE", "TARGET"}) {
        EXPECT_FALSE(secrets::looks_secret(name)) << name;
    }
}

TEST(Secrets, UrlCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pw@host/path", "http://user:********@host/path"},
        {"ftp://token@host:21/", "ftp://********@host:21/"},
        {"https://u:p@ss@host/a@b", "https://u:********@host/a@b"},
        {"http://host/path?x=a@b", "http://host/path?x=a@b"},
        {"see http://a:1@h/ and ftp://b:2@k/", "see http://a:********@h/ and ftp://b:********@k/"},
        {"/local/path@x", "/local/path@x"},
        {"http://", "http://"},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets::mask_url_credentials(c.first), c.second) << c.first;
}

TEST(Secrets, UrlCredentialsSplitFromTheirUrl) {
    struct Case {
        std::string url, bare, user, password, scheme, host, path;
    } cases[] = {
        {"http://u:p@h/a/b/", "http://h/a/b/", "u", "p", "http", "h", "/a/b/"},
        {"https://u%40x:p%3Aq%25@h:8443/a?x=1", "https://h:8443/a?x=1", "u@x", "p:q%", "https", "h:8443", "/a"},
        {"ftp://token@h", "ftp://h", "token", "", "ftp", "h", ""},
        {"http://u:p@ss@h/a@b", "http://h/a@b", "u", "p@ss", "http", "h", "/a@b"},
        {"http://h/a?u=x@y", "http://h/a?u=x@y", "", "", "http", "h", "/a"},
        {"http://u:%zz@h/", "http://h/", "u", "%zz", "http", "h", "/"},
        {"/local/dir@x/", "/local/dir@x/", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const secrets::UrlCredentials got = secrets::split_url_credentials(c.url);
        EXPECT_EQ(got.bare, c.bare);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.password, c.password);
        EXPECT_EQ(got.present(), !c.user.empty() || !c.password.empty());
        if (c.scheme.empty()) continue;
        EXPECT_EQ(got.scheme, c.scheme);
        EXPECT_EQ(got.host, c.host);
        EXPECT_EQ(got.path, c.path);
    }
}

TEST(Secrets, SourceSpecificationsMaskedFromTheirFields) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"yum,10,http://r/", "yum,10,http://r/"},
        {"yum,10,http://r/,alice,Secret5", "yum,10,http://r/,alice,********"},
        // A quote in the user field once hid the separator before the password.
        {"yum,10,http://r/,\"al\\\"ice\",Secret5", "yum,10,http://r/,\"al\\\"ice\",********"},
        {"yum,10,http://r/,al\\\"ice,Secret5", "yum,10,http://r/,\"al\\\\\"ice\",********"},
        {"yum,10,http://r/,Secret4", "yum,10,http://r/,********"},
        {"yum,10,http://r/,alice,Secret5,Secret6", "yum,10,http://r/,alice,********,********"},
        {"yum,10,http://bob:Secret@r/,alice,\"Secret 5\"", "yum,10,http://bob:********@r/,alice,********"},
        // Unreadable as a list: nothing after the third comma is shown.
        {"yum,10,http://r/,alice,Sec ret", "yum,10,http://r/,********"},
        {"yum, 1 0,http://r/", "yum, 1 0,http://r/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secrets::mask_source_spec(c.first), c.second) << c.first;
        EXPECT_EQ(secrets::mask_source_spec(c.first).find("Secret"), std::string::npos) << c.first;
    }
}

TEST(Secrets, WholeSettingLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SOURCE : x", "SOURCE : x"},
        {"PROXY_PASSWORD : hunter2", "PROXY_PASSWORD ********"},
        {"  admin_pass hunter2 # note", "  admin_pass ********"},
        {"SOURCE http://u:hunter2@h/", "SOURCE http://u:********@h/"},
        {"my token is hunter2", "my ********"},
        {"api_key = hunter2", "api_key ********"},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets::mask_setting_line(c.first), c.second) << c.first;
}

// Every way a secret of the settings reaches the log, the summary or an
// error text, with the secret's text checked absent.
TEST(Secrets, SettingsNeverShowThemInTheClear) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        std::string rc;                  // rc file content
        std::vector<std::string> args;   // command line
        bool fails;
    };
    const std::vector<Row> rows = {
        {"PROXY_PASS = Hunter1\n", {}, false},
        {"SOURCE = http://bob:Hunter2@mirror.example/\nFREEBSD_PORTS_URL = ftp://x:Hunter2@p/\n", {}, false},
        {"PROXY_PASSWORD : Hunter3\n", {}, true},
        {"ADDITIONAL_SOURCE = yum,10,http://r/,\"a\\\"b\",Hunter4\n", {}, false},
        {"ADDITIONAL_SOURCE = yum,0,http://r/,\"a\\\"b\",Hunter5\n", {}, true},
        {"ADDITIONAL_SOURCE = yum,10,http://r/,Hunter6\n", {}, true},
        {"ADDITIONAL_SOURCE = yum,10,http://u:Hunter7@r/\n", {}, false},
        {"", {"--set-option", "admin_pass Hunter8"}, true},
        {"", {"--set-option", "admin_pass = Hunter9"}, false},
        {"", {"--set-option", "api_key=Hunter12"}, false},
        {"", {"--set-option=license_key=Hunter13"}, false},
        {"", {"--set-option", "access_token = Hunter14"}, false},
        {"", {"--source", "http://bob:Hunter10@mirror.example/"}, false},
    };
    for (const Row& row : rows) {
        int status = optest::run_with_home([&] {
            if (!row.rc.empty()) testsupport::write_file("/root/.velocamprc", row.rc);
            ::mkdir("/root/.velocamp", 0700);
            testsupport::write_file("/root/.velocamp/options.ini", "[p]\nadmin_pass = Hunter11\napi_key = Hunter15\n");
            error e;
            bool failed = false;
            optest::build(Args(row.args), &e, &failed);
            EXPECT_EQ(row.fails, failed) << e.message();
            const std::string seen = optest::logged() + Log::summary.str() + e.message() +
                                     Options::maskedArguments(Args(row.args).argc(), Args(row.args).argv());
            EXPECT_EQ(std::string::npos, seen.find("Hunter")) << seen;
        });
        EXPECT_EQ(0, status) << row.rc << (row.args.empty() ? "" : row.args.back());
    }
}

// A copy of the installer started in the background gets the secrets of the
// command line through its environment, never through its argv.
TEST(Secrets, CopyOfTheInstallerGetsSecretsThroughTheEnvironment) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        Args args{"--proxy-password", "Hunter1", "--proxy-port", "8080", "--set-option=admin_pass=Hunter2",
                  "--set-option", "name=plain", "--source", "http://u:Hunter3@h.example/", "--proxy-pass=Hunter4"};
        save_arguments(args.argc(), args.argv());
        Options parent;
        const std::string quoted = parent.getQuotedArguments();
        EXPECT_EQ(std::string::npos, quoted.find("Hunter")) << quoted;
        EXPECT_EQ("'prog' '--proxy-port' '8080' '--set-option' 'name=plain' ", quoted);
        const char* passed = std::getenv(Options::secret_arguments_variable);
        ASSERT_NE(nullptr, passed);
        EXPECT_EQ(std::string::npos, std::string(passed).find("Hunter"));

        // The copy: the quoted words plus the inherited variable.
        auto child = optest::build(Args{"--proxy-port", "8080", "--set-option", "name=plain"});
        ASSERT_TRUE(child);
        EXPECT_EQ(nullptr, std::getenv(Options::secret_arguments_variable));
        EXPECT_EQ("Hunter4", child->proxy.password);
        EXPECT_EQ(8080, child->proxy.port);
        EXPECT_EQ("Hunter2", child->componentSettings.at("torvi").at("admin_pass"));
        EXPECT_EQ("plain", child->componentSettings.at("torvi").at("name"));
        EXPECT_EQ("http://u:Hunter3@h.example/", child->source.url);
        EXPECT_EQ(std::string::npos, optest::logged().find("Hunter")) << optest::logged();

        // A copy started again from the copy passes them on the same way.
        Args none{};
        save_arguments(none.argc(), none.argv());
        EXPECT_EQ("'prog' ", child->getQuotedArguments());
        ASSERT_NE(nullptr, std::getenv(Options::secret_arguments_variable));
        auto grandchild = optest::build(Args{});
        ASSERT_TRUE(grandchild);
        EXPECT_EQ("Hunter4", grandchild->proxy.password);
    });
    EXPECT_EQ(0, status);
}

// A password that looks like an option reaches the copy as the value it
// is: the copy takes the words its parent passed as they are, while the
// same two words typed on its command line are refused.
TEST(Secrets, InheritedValuesMayLookLikeOptions) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        Options::passSecretArguments({"--proxy-password", "--debug"});
        auto child = optest::build(Args{"--proxy-port", "8080"});
        ASSERT_TRUE(child);
        EXPECT_EQ("--debug", child->proxy.password);
        EXPECT_FALSE(child->debug);

        error e;
        bool failed = false;
        optest::build(Args{"--proxy-password", "--debug"}, &e, &failed);
        EXPECT_TRUE(failed);
    });
    EXPECT_EQ(0, status);
}

} // namespace

}  // namespace secrets_test
}  // namespace
