/*
 * Checks the argument vector that SelfUpgrade::get_arguments_with_state builds to re-run the
 * installer with the choices made so far. The expected vectors start with the program's own words,
 * continue with options such as target, proxy and releases, and end with two fixed flags and the
 * user interface. Each case runs in a child process, since the calls work on the process
 * environment, and the parent reads the verdict from the exit status. Releases supplies the
 * selected releases, words() turns the vector back into comparable strings, and hex() spells
 * secrets the way they appear in the environment.
 */
#include "updates/self_upgrade.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"
#include "tests/updates/upgrade_fixture.h"

namespace {
namespace self_upgrade_arguments_test {

namespace {

// Plays back (product, release) pairs in the order given, repeats included, because the expected
// arguments depend on which product came before.
class Releases : public SelfUpgrade::SelectedReleases {
public:
    explicit Releases(std::vector<std::pair<std::string, std::string>> list) : list_(std::move(list)) {}
    void walk(const std::function<void(const std::string&, const std::string&)>& release) const override {
        for (const auto& r : list_) release(r.first, r.second);
    }

private:
    std::vector<std::pair<std::string, std::string>> list_;
};

std::vector<std::string> words(char** argv) {
    std::vector<std::string> out;
    for (; *argv; ++argv) out.push_back(*argv);
    return out;
}

// Two lower-case digits per byte, high half first, so "pw" becomes "7077". The unsigned loop
// variable matters: a negative char would index outside the digit table.
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(SelfUpgradeArguments, CarryTheCurrentChoices) {
    typedef std::vector<std::string> W;
    const W own{"/usr/sbin/quorvance_installer", "--debug"};
    const W tail{"--disable-browser", "--set-user-interaction-mode"};
    struct Row {
        const char* name;
        Downloader::Proxy proxy;
        const Releases* releases;
        W middle;  // between --target's value and --disable-browser
    };
    // A product id is written only when the product changes, and "torvi" needs none while it is
    // the first. Thus (lms, l1), (torvi, t1) names both products, while (torvi, t1), (lms, l1),
    // (lms, l2) names lms once and torvi not at all.
    const Releases panel_then_other({{"torvi", "t1"}, {"lms", "l1"}, {"lms", "l2"}});
    const Releases other_then_panel({{"lms", "l1"}, {"torvi", "t1"}});
    const Releases two_panels({{"torvi", "t1"}, {"torvi", "t2"}});
    const Releases none({});
    Downloader::Proxy no_proxy;
    Downloader::Proxy host_only;
    host_only.host = "proxy.example";
    host_only.port = 3128;
    // A proxy user and password mean nothing without a host, so this proxy must add no argument
    // and leave no secret in the environment.
    Downloader::Proxy user_without_host;
    user_without_host.user = "u";
    user_without_host.password = "p";
    const Row rows[] = {
        {"no catalogue", no_proxy, nullptr, {}},
        {"nothing selected", no_proxy, &none, {}},
        {"panel first, then another product twice", no_proxy, &panel_then_other,
         {"--select-release-id", "t1", "--select-product-id", "lms", "--select-release-id", "l1",
          "--select-release-id", "l2"}},
        {"another product first, then the panel", no_proxy, &other_then_panel,
         {"--select-product-id", "lms", "--select-release-id", "l1", "--select-product-id", "torvi",
          "--select-release-id", "t1"}},
        {"two panel releases", no_proxy, &two_panels, {"--select-release-id", "t1", "--select-release-id", "t2"}},
        {"proxy host and port", host_only, nullptr, {"--proxy-host", "proxy.example", "--proxy-port", "3128"}},
        {"proxy user without host", user_without_host, nullptr, {}},
    };
    for (const Row& row : rows) {
        int status = testsupport::run_in_child([&] {
            ::unsetenv("VELOCAMP_SECRET_ARGS");
            upgradetest::Args args(own);
            W want = own;
            for (const char* w : {"--source", "http://updates.example/", "--target", "/var/tmp/t"}) want.push_back(w);
            want.insert(want.end(), row.middle.begin(), row.middle.end());
            want.insert(want.end(), tail.begin(), tail.end());
            want.push_back("textUI");
            // Twice: each call starts the vector afresh.
            for (int i = 0; i < 2; ++i) {
                char** argv = SelfUpgrade::get_arguments_with_state(
                    "textUI", SourceUrl("http://updates.example/"), "/var/tmp/t", row.proxy, row.releases);
                CHILD_ASSERT(words(argv) == want);
                CHILD_ASSERT(argv[0] == args.argv()[0]);  // the program's own words are not copied
            }
            CHILD_ASSERT(!std::getenv("VELOCAMP_SECRET_ARGS"));
        });
        EXPECT_EQ(status, 0) << row.name;
    }
}

// Credentials inside the source address move the whole --source pair into VELOCAMP_SECRET_ARGS,
// together with the proxy password; the proxy user stays visible on the command line.
TEST(SelfUpgradeArguments, SecretsTravelInTheEnvironment) {
    int status = testsupport::run_in_child([] {
        ::unsetenv("VELOCAMP_SECRET_ARGS");
        upgradetest::Args args({"prog"});
        Downloader::Proxy proxy;
        proxy.host = "proxy.example";
        proxy.port = 8080;
        proxy.user = "alice";
        proxy.password = "hunter2";
        char** argv = SelfUpgrade::get_arguments_with_state("webUI", SourceUrl("http://bob:pw@updates.example/"),
                                                            "/t", proxy, nullptr);
        const std::vector<std::string> want{"prog",         "--target",     "/t",
                                            "--proxy-host", "proxy.example", "--proxy-port",
                                            "8080",         "--proxy-user", "alice",
                                            "--disable-browser", "--set-user-interaction-mode", "webUI"};
        CHILD_ASSERT(words(argv) == want);
        const char* hidden = std::getenv("VELOCAMP_SECRET_ARGS");
        CHILD_ASSERT(hidden);
        // Names and values are encoded one by one and joined with single spaces; hex digits
        // contain no space, so the separators stay unambiguous whatever a value holds.
        CHILD_ASSERT(std::string(hidden) == hex("--source") + " " + hex("http://bob:pw@updates.example/") + " " +
                                                hex("--proxy-password") + " " + hex("hunter2"));
    });
    EXPECT_EQ(status, 0);
}

TEST(SelfUpgradeArguments, EmptyProductIdIsAnInternalError) {
    int status = testsupport::run_in_child([] {
        upgradetest::Args args({"prog"});
        // The first pair is valid, so the error has to come from the second one, whose product id
        // is empty, and it must carry the class for internal errors.
        const Releases broken({{"lms", "l1"}, {"", "x1"}});
        try {
            SelfUpgrade::get_arguments_with_state("textUI", SourceUrl("http://u.example/"), "/t",
                                                  Downloader::Proxy(), &broken);
            CHILD_ASSERT(false);
        } catch (const error& e) {
            CHILD_ASSERT(e.e_class == class_internal);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace self_upgrade_arguments_test
}  // namespace
