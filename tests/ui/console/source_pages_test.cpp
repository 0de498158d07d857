// The source and proxy pages answered by a scripted operator: what each
// key changes and what the page shows afterwards.
#include "ui/console/text_source_pages.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "system/options.h"
#include "system/source_address.h"
#include "tests/support/test_support.h"
#include "tests/ui/console/console_script.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace source_pages_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;

namespace {

// Both key 2 and an empty address lead to this source, and the page then describes it as
// "source_from_torvi" instead of as a network source.
const std::string server = Options::default_source_url;

// Each drawing starts with five line ends, since the fixture turns screen clearing off and the
// pages follow one another in the output.
std::string header(const char* key) {
    return "\n\n\n\n\n" + msg(key) + "\n" + std::string(79, '=') + "\n\n";
}

// This message waits for Enter, so a refused key takes two lines of input: in "X\n\n7\n\nQ\n" the
// empty lines after X and 7 confirm the messages and do not end the page.
std::string listed_only() {
    return "\n\n" + msg("wizard_listed_only") + "\n" + msg("message_press_enter") + " ";
}

// The source page as drawn for a source of the kind ("source_from_...")
// and, for a network source, the target directory.
std::string source_page(const char* kind, const std::string& target = std::string(), bool local = false) {
    // The kind appears twice because the product source and the system source are the same in all
    // these cases.
    std::string page = header("source_page_hdr") + msg("source_page_body") + "\n\n" + msg("wizard_current_settings") +
                       "\n" + msg("source_product_source") + msg(kind) + "\n" + msg("source_system_source") +
                       msg(kind) + "\n";
    // A local source is shown without the target directory, although the page keeps its value.
    if (!local) page += msg("source_target_dir") + target + "\n";
    return page + "\n" + msg("source_page_bottom");
}

// An empty default leaves out the brackets altogether, while a port default of "3128" is shown as
// " [3128]: " after the text.
std::string prompt(const char* key, const std::string& shown_default) {
    return msg(key) + (shown_default.empty() ? "" : " [" + shown_default + "]") + ": ";
}

struct Pages : ::testing::Test {
    // The options are one shared object, so the setting is made before each test and stays in
    // force afterwards.
    void SetUp() override { Options::instance().noClear = true; }
    std::unique_ptr<DlgMaker> maker{createTextDlgMaker()};
};

} // namespace

TEST_F(Pages, SourceKeys) {
    testsupport::TempDir dir;
    // The space in the name checks that the whole line is taken as the path.
    const std::string existing = dir.path() + "/media dir";
    testsupport::mkdirs(existing);
    // Never created, so that entering it brings the "no such file" line and the same prompt again.
    const std::string missing = dir.path() + "/none";
    const std::string target = dir.path() + "/downloads";
    // The target has to exist, because an empty path makes this directory the local source.
    testsupport::mkdirs(target);
    const std::string choose = "\n" + msg("source_select_source");
    // At the choice of a source, a wrong answer gets just this line and another read, without the
    // wait for Enter that a wrong key on the page brings.
    const std::string refused = msg("wizard_listed_only") + "\n";

    struct Case {
        const char* name;
        std::string input;
        // An empty line ends the page with 200, P with 201 and Q, in either case, with 202.
        int result;
        std::string source;  // after the run
        std::string target;
        std::string shown;  // after the first drawing
    } const cases[] = {
        {"local medium", "S\n1\n" + existing + "\n\n", 200, existing + "/", target,
         choose + prompt("source_enter_path", target) + source_page("source_from_local", "", true)},
        {"missing path asked again", "S\n1\n" + missing + "\n" + existing + "\nn\n", 200, existing + "/", target,
         choose + prompt("source_enter_path", target) + msg("wizard_no_such_file") + "\n" +
             prompt("source_enter_path", target) + source_page("source_from_local", "", true)},
        {"empty path takes the target", "S\n1\n\nP\n", 201, target + "/", target,
         choose + prompt("source_enter_path", target) + source_page("source_from_local", "", true)},
        {"update server", "S\n2\nq\n", 202, server, target,
         choose + source_page("source_from_torvi", target)},
        {"other server", "S\n3\nhttp://mirror.example/torvi\n\n", 200, "http://mirror.example/torvi/", target,
         choose + prompt("source_enter_url", "") + source_page("source_from_network", target)},
        {"address whose host part ends early asked again",
         "S\n3\nhttp://h.example#@other.example/s/\nhttp://other.example/s/\n\n", 200, "http://other.example/s/",
         target,
         choose + prompt("source_enter_url", "") + source_address::authority_fault("http://h.example#@other.example/s/") +
             "\n" + prompt("source_enter_url", "") + source_page("source_from_network", target)},
        {"empty server", "S\n3\n\n\n", 200, server, target,
         choose + prompt("source_enter_url", "") + source_page("source_from_torvi", target)},
        {"letters at the choice", "S\n\nN\n4\n2\n\n", 200, server, target,
         choose + refused + refused + refused + source_page("source_from_torvi", target)},
        {"target", "T\n/srv/new target\n\n", 200, "http://mirror.example/", "/srv/new target",
         prompt("source_enter_target", target) + source_page("source_from_network", "/srv/new target")},
        {"other key refused", "X\n\n7\n\nQ\n", 202, "http://mirror.example/", target,
         listed_only() + source_page("source_from_network", target) + listed_only() +
             source_page("source_from_network", target)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.input);
        std::unique_ptr<DlgSource> page(maker->createSource("http://mirror.example", target));
        // Zero is none of the expected results, so a run that throws cannot pass the check below.
        int result = 0;
        EXPECT_EQ(error_of([&] { result = page->run(); }), "");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(page->source.url, c.source);
        EXPECT_EQ(page->target, c.target);
        // Every case starts from the same source and target, so the first drawing is the same for
        // all and is left out of the table.
        EXPECT_EQ(script.out(), source_page("source_from_network", target) + c.shown);
        EXPECT_EQ(script.rest(), "");
    }
}

TEST_F(Pages, SourceEndOfInputIsTheOperatorLeaving) {
    // The input ends at the page's key, at the choice of a source and at the address prompt in
    // turn; all three must give the same error.
    for (const char* input : {"", "S\n", "S\n3\n"}) {
        SCOPED_TRACE(input);
        Script script(input);
        std::unique_ptr<DlgSource> page(maker->createSource(server, "/var/cache"));
        EXPECT_EQ(error_of([&] { page->run(); }), consoletest::user_lost());
    }
}

namespace {

// Without a host the port and the user are not shown at all, so the page can be drawn as ("", 0,
// "") while it still holds port 8080 and user "joe".
std::string proxy_page(const std::string& host, int port, const std::string& user) {
    std::string page = header("proxy_page_hdr") + msg("proxy_page_body") + "\n\n" + msg("wizard_current_settings") + "\n";
    if (host.empty()) {
        page += msg("proxy_no_proxy") + "\n";
    } else {
        page += msg("proxy_proxy_host") + host + ":" + std::to_string(port) + "\n";
        page += (user.empty() ? msg("proxy_no_auth") : msg("proxy_auth") + user) + "\n";
    }
    return page + "\n" + msg("proxy_page_bottom");
}

} // namespace

TEST_F(Pages, ProxyKeys) {
    // The current host is not offered as a default either, because an empty answer removes the
    // proxy.
    const std::string host_prompt = prompt("proxy_enter_host", "");
    // The port offered is 3128 and not the current 8080, so an empty answer after a new host
    // changes the port to 3128.
    const std::string port_prompt = prompt("proxy_enter_port", "3128");
    const std::string bad_host = msg("err_not_hostname") + "\n";
    const std::string bad_port = msg("wizard_invalid_input") + "\n";
    // The user given before is no default: an empty line means no
    // authentication.
    const std::string user_prompt = prompt("proxy_enter_username", "");
    const std::string password_prompt = msg("proxy_enter_password") + ": ";
    // The text is shown as it stands, with no colon or line end added, so the next expected output
    // follows it directly.
    const std::string retype = msg("retype_password");

    struct Case {
        const char* name;
        std::string input;
        std::string host;
        int port;
        std::string user;
        // The old password stays when the user or the host is removed; it is replaced only once
        // two equal entries are given. After a mismatch the password is asked again, but not the
        // user name.
        std::string password;
        std::string shown;
        // The user the page starts with. It decides the first drawing too, so the one case that
        // begins without authentication sets it to "".
        std::string start_user = "joe";
    } const cases[] = {
        {"empty host removes the proxy", "S\n\n\n", "", 8080, "joe", "old secret",
         host_prompt + proxy_page("", 0, "")},
        {"host without a dot", "S\nproxyhost\nproxy.example\n\n\n", "proxy.example", 3128, "joe", "old secret",
         host_prompt + bad_host + host_prompt + port_prompt + proxy_page("proxy.example", 3128, "joe")},
        {"IPv4 address", "S\n10.0.0.7\n8000\n\n", "10.0.0.7", 8000, "joe", "old secret",
         host_prompt + port_prompt + proxy_page("10.0.0.7", 8000, "joe")},
        {"port with letters", "S\nproxy.example\n80a\n81\n\n", "proxy.example", 81, "joe", "old secret",
         host_prompt + port_prompt + bad_port + port_prompt + proxy_page("proxy.example", 81, "joe")},
        {"empty user keeps the password", "A\n\n\n", "cache.example", 8080, "", "old secret",
         prompt("proxy_enter_username", "") + proxy_page("cache.example", 8080, ""), ""},
        {"empty user ends the authentication", "A\n\n\n", "cache.example", 8080, "", "old secret",
         user_prompt + proxy_page("cache.example", 8080, "")},
        {"user with password", "A\nann\ns3cret\ns3cret\n\n", "cache.example", 8080, "ann", "s3cret",
         user_prompt + password_prompt + retype + proxy_page("cache.example", 8080, "ann")},
        {"mismatched passwords", "A\nann\ns3cret\nother\nright\nright\n\n", "cache.example", 8080, "ann", "right",
         user_prompt + password_prompt + retype + msg("err_passwds_missmatch") + "\n" + password_prompt + retype +
             proxy_page("cache.example", 8080, "ann")},
        {"other key refused", "P\n", "cache.example", 8080, "joe", "old secret", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.input);
        std::unique_ptr<DlgProxy> page(maker->createProxy("cache.example", 8080, c.start_user, "old secret"));
        int result = 0;
        EXPECT_EQ(error_of([&] { result = page->run(); }), "");
        // The input "P\n" leaves with 201; every other input finishes with an empty line at the
        // page, which gives 200.
        EXPECT_EQ(result, c.input == "P\n" ? 201 : 200);
        EXPECT_EQ(page->host, c.host);
        EXPECT_EQ(page->port, c.port);
        EXPECT_EQ(page->user, c.user);
        EXPECT_EQ(page->password, c.password);
        if (!c.shown.empty()) {
            // As the whole output is compared, this also shows that newly typed passwords such as
            // "s3cret" are not printed.
            EXPECT_EQ(script.out(), proxy_page("cache.example", 8080, c.start_user) + c.shown);
        }
        // The password never reaches the screen.
        EXPECT_EQ(script.out().find("secret"), std::string::npos);
        // Proves that each line was read by the prompt it was meant for and that none was left for
        // a page already finished.
        EXPECT_EQ(script.rest(), "");
    }
}

}  // namespace source_pages_test
}  // namespace
