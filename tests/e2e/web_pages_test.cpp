// The web interface's pages in a headless browser: the real installer
// started by service mode in a throw-away root, its web server spoken to
// over HTTPS by Chromium through tests/e2e/data/web_browser.py. A failed
// scenario leaves a screenshot and the page's source below the build tree
// (the failure message names the folder).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/man_in_the_middle.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"
#include "tests/e2e/source_server.h"
#include "tests/support/tree_paths.h"

namespace {
namespace web_pages_test {

namespace {

using e2e::contains;
using e2e::FailingSource;
using e2e::Root;
using e2e::tail;

const int web_port = 8447;
const std::string python = "/usr/bin/python3";
const std::string script = std::string(QV_TEST_DATA_DIR) + "/web_browser.py";
// The root's password for the PAM logins.
const std::string rootPassword = "Browser-pass 1";

bool browserPresent() {
    return testsupport::present("/usr/bin/chromium") && testsupport::present("/usr/bin/chromedriver") &&
           testsupport::shell(python + " -c 'import selenium' 2>&1; echo $?") == "0\n";
}

#define NEEDS_BROWSER()                                                                          \
    do {                                                                                         \
        if (!browserPresent()) GTEST_SKIP() << "needs chromium, chromedriver and python3-selenium"; \
    } while (0)

// Whether something accepts connections on the web port.
bool listening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(web_port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts the web interface by service mode (from the update source
// `source`, the root's when empty); returns the secret it printed.
std::string startService(Root& root, const std::string& source = std::string()) {
    std::vector<std::string> words = root.args({"--service-mode"});
    if (!source.empty()) words[1] = source;
    const e2e::Run run = root.run(words);
    EXPECT_EQ(run.status, 0) << run.out << tail(run.err);
    const size_t at = run.out.find("Secret: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "service mode printed no secret: " << run.out << tail(run.err);
        return "";
    }
    const std::string secret = run.out.substr(at + 8, 20);
    EXPECT_TRUE(e2e::waitFor(listening)) << "the web server does not listen" << tail(root.log());
    return secret;
}

// The folder of a test's failure files, below the build tree.
std::string artifactsDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(QV_BUILD_DIR) + "/web-pages-failures/" + info->test_suite_name() + "." + info->name();
}

// Runs one scenario of the browser script; a failure names the saved files.
void browse(Root& root, const std::string& scenario, const std::vector<std::string>& values) {
    const std::string home = root.scratch() + "/browser-home";
    testsupport::shell("mkdir -p " + shell_quote(home));
    std::vector<std::string> words = {script, scenario, "https://127.0.0.1:" + std::to_string(web_port),
                                      root.scratch(), artifactsDir()};
    words.insert(words.end(), values.begin(), values.end());
    // QV_WEB_SCREENSHOTS names a folder for a screenshot of every page shown.
    if (const char* shots = std::getenv("QV_WEB_SCREENSHOTS"))
        words.push_back("screenshots=" + std::string(shots) + "/" + scenario);
    const e2e::Run run = root.wait(root.start(words, {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"},
                                                      {"XDG_CACHE_HOME", home + "/.cache"}},
                                              python),
                                   // The script's own waits end a stuck
                                   // scenario first, with what it saw.
                                   e2e::run_seconds + 2 * testsupport::patience_seconds);
    EXPECT_EQ(run.status, 0) << "scenario " << scenario << ": " << tail(run.out) << tail(run.err)
                             << "\nfailure files (if saved): " << artifactsDir() << "\ninstaller log:\n"
                             << tail(root.log());
    EXPECT_TRUE(contains(run.out, "PASS")) << run.out;
}

std::string text(const char* key) { return Messages::get(key); }

// Whether the password login can be tried: pam_unix.so calls through a null
// function pointer under the sanitizer runtime, so only the secret is tried
// there.
bool pamUsable() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#endif
#endif
    return true;
}

// Gives the throw-away root's root the password the login tests type.
void setRootPassword() {
    int rc = 0;
    testsupport::shell("echo " + shell_quote("root:" + rootPassword) + " | chpasswd 2>&1", &rc);
    ASSERT_EQ(rc, 0);
}

} // namespace

// Summary with Torvi's icon, Custom, a component whose requirement is
// missing accepted, a refused setting then accepted, the progress to its end
// and the log; the packages are then installed.
TEST(WebPages, WholeInstallation) {
    NEEDS_BROWSER();
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        // The confirmation's first line, as the dialog shows it (the root's
        // installer speaks English).
        Messages::setLocale("C");
        const std::string confirm = text("web_iup_cancel_confirm");
        browse(root, "whole_installation",
               {"secret=" + secret, "password=secret-1", "confirm=" + confirm.substr(0, confirm.find('\\'))});
        EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status};' torvi-core torvi-web 2>&1"),
                  "install ok installed;install ok installed;");
        // The password typed into the page never reaches the log.
        EXPECT_FALSE(contains(root.log(), "secret-1")) << tail(root.log());
        // Nor the settings file: the sample marks it secure.
        EXPECT_FALSE(contains(testsupport::read_file("/root/.velocamp/options.ini"), "secret-1"));
    });
}

// A wrong secret and a wrong password are refused; the secret's link opened
// again says it was used, and the login form never shows while the link's
// login takes effect; a browser whose session is lost logs in again and
// comes back to the page the installer is on.
TEST(WebPages, RefusedLoginsAndLostSession) {
    NEEDS_BROWSER();
    const bool pam = pamUsable();
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        setRootPassword();
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        std::string wrong = secret;
        wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
        Messages::setLocale("it_IT");
        const std::string heading = text("web_short_or_intro");
        Messages::setLocale("C");
        browse(root, "refused_logins",
               {"secret=" + secret, "wrong_secret=" + wrong, "password=" + rootPassword,
                "bad_login=" + text("web_bad_login"), "used=" + text("web_secret_used"),
                std::string("pam=") + (pam ? "yes" : "no"),
                "heading=" + heading});
        EXPECT_FALSE(contains(root.log(), rootPassword)) << tail(root.log());
    });
}

// Neither the login's answer nor the browser's history holds the session's
// key, after the secret's login and the password's; a window that a page of
// another site opens gets no key, while the tab keeps its own.
TEST(WebPages, KeyInNoAddress) {
    NEEDS_BROWSER();
    const bool pam = pamUsable();
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        setRootPassword();
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "key_in_no_address",
               {"secret=" + secret, "password=" + rootPassword, std::string("pam=") + (pam ? "yes" : "no")});
    });
}

namespace {

// The markup a catalogue text tries to bring into the pages.
const std::string marker = "qv-marker";
const std::string payload = "<script>window.qvInjected=1</script>\"'" + marker;

using e2e::xmlEscaped;

// A signed copy of the sample whose Torvi 10.0 has a release name, a
// component description and a details address that try to run a script.
class HostileSample {
public:
    HostileSample() {
        source_ = e2e::copySample(dir_);
        const std::string product = source_ + "torvi/torvi.inf3";
        std::string text = testsupport::read_file(product);
        EXPECT_TRUE(contains(text, "name=\"Torvi 10.0\"")) << text;
        text = e2e::replaced(text, "name=\"Torvi 10.0\"", "name=\"Torvi 10.0 " + xmlEscaped(payload) + "\"");
        text = e2e::replaced(text, "details_url=\"https://torvi.example/releases/10.0\"",
                             "details_url=\"javascript:window.qvInjected=2\"");
        testsupport::write_file(product, text);
        const std::string build = source_ + "torvi/10.0/debian-12-x86_64.inf3";
        std::string description = testsupport::read_file(build);
        EXPECT_TRUE(contains(description, "description=\"Classic theme\"")) << description;
        description = e2e::replaced(description, "description=\"Classic theme\"",
                                    "description=\"Classic theme " + xmlEscaped(payload) + "\"");
        testsupport::write_file(build, description);
        runs::signSource(source_);
    }
    const std::string& source() const { return source_; }

private:
    testsupport::TempDir dir_;
    std::string source_;
};

} // namespace

// Catalogue texts that hold markup, quotes and a "javascript:" address are
// shown as text: no script of theirs runs and no link takes that address.
TEST(WebPages, CatalogueTextsStayText) {
    NEEDS_BROWSER();
    const HostileSample sample;
    e2e::Options options;
    options.source = sample.source();
    E2E_ROOT(options, [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "catalogue_texts", {"secret=" + secret, "marker=" + marker, "release=torvi-10.0"});
    });
}

// The language chosen on the preferences page is the pages' language.
TEST(WebPages, ItalianPages) {
    NEEDS_BROWSER();
    Messages::setLocale("it_IT");
    const std::string heading = text("web_short_intro"), action = text("web_ins_upg_product"),
                      next = text("web_continue");
    Messages::setLocale("C");
    ASSERT_NE(heading, text("web_short_intro"));
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "italian", {"secret=" + secret, "heading=" + heading, "action=" + action, "continue=" + next});
    });
}

// From a source without a signed index, served over plain HTTP, the summary
// and the product selection say that the source is not authenticated,
// naming it, in the pages' language; from the same source signed they do
// not.
TEST(WebPages, UnauthenticatedSourceIsSaid) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    const std::string notice = text("web_source_unauthenticated");
    for (const bool signedIndex : {true, false}) {
        SCOPED_TRACE(signedIndex ? "signed" : "without a signed index");
        testsupport::TempDir dir;
        e2e::Options options;
        options.http = true;
        if (!signedIndex) {
            options.source = e2e::copySample(dir);
            ASSERT_EQ(::unlink((options.source + "checksums.asc").c_str()), 0);
        }
        E2E_ROOT(options, [&](Root& root) {
            const std::string secret = startService(root);
            ASSERT_FALSE(secret.empty());
            browse(root, "source_trust",
                   {"secret=" + secret, "notice=" + (signedIndex ? "" : e2e::replaced(notice, "%s", root.source()))});
        });
    }
}

// A signed source whose index a man in the middle withholds, once an index
// of it was accepted, is told on the summary as the refusal it is, with the
// refusal's words and no reconnecting: not as a source that does not
// answer.
TEST(WebPages, WithheldIndexIsToldAsARefusal) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        testsupport::TempDir nothing;
        e2e::ManInTheMiddle mitm(root, "none/", nothing.path(), false);
        const e2e::Run listed = root.run(runs::debian({"--source", mitm.source(), "--show-releases"}));
        ASSERT_EQ(listed.status, 0) << listed.out << tail(listed.err);
        mitm.attack("none/", nothing.path(), true);
        const std::string secret = startService(root, mitm.source());
        ASSERT_FALSE(secret.empty());
        browse(root, "source_refused",
               {"secret=" + secret, "notice=" + text("web_source_refused"),
                "refusal=The update source " + mitm.source() + " has no signed index now"});
    });
}

namespace {

std::string dpkgStatus(const std::string& packages) {
    return testsupport::shell("dpkg-query -W -f '${Version};' " + packages + " 2>&1");
}

} // namespace

// Torvi 10.0 installed: the upgrade to 10.1 with the type the page offers
// first upgrades the installed components; the package manager's files are
// back as they were once the job has ended, also on the summary after it.
TEST(WebPages, UpgradeWithThePreselectedType) {
    NEEDS_BROWSER();
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const e2e::Run installed =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        ASSERT_EQ(installed.status, 0) << installed.out << tail(installed.err);
        ASSERT_EQ(dpkgStatus("torvi-core"), "10.0-1;");
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "upgrade_with_typical", {"secret=" + secret});
        EXPECT_EQ(dpkgStatus("torvi-core"), "10.1-1;");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// Torvi 10.0 installed from the sample's catalogue: no update is claimed;
// the catalogue of a later state of the source has a newer tools package,
// which the update page offers and installs; then a component is added.
TEST(WebPages, UpdateAndAddComponents) {
    NEEDS_BROWSER();
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const e2e::Run installed =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core",
                                "--install-component", "tools", "--no-daemon"}));
        ASSERT_EQ(installed.status, 0) << installed.out << tail(installed.err);
        ASSERT_EQ(dpkgStatus("torvi-tools"), "10.0-1;");
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        Messages::setLocale("C");
        browse(root, "update_and_add_components",
               {"secret=" + secret, "later_source=" + e2e::sampleDir + "products-update.inf3",
                "none_added=" + text("components_atleast_one"), "upgrade=" + text("web_progress_upgrade"),
                "upgraded=" + text("web_progress_upgraded")});
        EXPECT_EQ(dpkgStatus("torvi-tools"), "10.0.1-1;");
        EXPECT_EQ(dpkgStatus("torvi-web"), "10.0-1;");
        // The password typed into the page is not kept in clear.
        EXPECT_FALSE(contains(testsupport::read_file("/root/.velocamp/options.ini"), "added-pass-1"));
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A job held by a package script, with the pages in Russian: the running
// product's bar beside its percentage, then the cancel, which the page
// takes at once (it says that the job stops, the link goes) while the
// script is still held; the page names the failure and its reason in the
// pages' language, and the package manager's files are back at once. dpkg
// finished the package: the end and the summary say that the last steps (a
// "post" action, a patch) were not run, and the summary's offer runs them.
TEST(WebPages, CancelledInstallation) {
    NEEDS_BROWSER();
    // The "post" action waits for the test's word once it has begun: the
    // page is looked at while the last steps run.
    const e2e::ExtraPackageSample sample(
        "qv-held", e2e::waitingPreinst(), "",
        {"touch " + e2e::gateDir + "/post-started; while [ ! -e " + e2e::gateDir +
             "/post-go ]; do sleep 0.1; done; echo done >> " + e2e::gateDir + "/configured",
         "echo done >> " + e2e::gateDir + "/patched"});
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    Messages::setLocale("ru_RU");
    const std::string failed = text("process_failed"), reason = text("user_canceled"),
                      stopping = text("web_install_stopping"), steps = text("web_install_steps_not_run"),
                      stepsRun = text("web_install_steps_run"), installed = text("err_deb_stop_installed"),
                      install = text("web_progress_install"), upgrade = text("web_progress_upgrade"),
                      waiting = text("web_progress_waiting"), rowInstalled = text("web_progress_installed");
    Messages::setLocale("C");
    ASSERT_NE(failed, text("process_failed"));
    E2E_ROOT(options, [&](Root& root) {
        const std::string deb =
            trim(testsupport::shell("find " + shell_quote(sample.repoRoot()) + " -name 'qv-held_*.deb'"));
        ASSERT_FALSE(deb.empty());
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "cancelled_installation",
               {"secret=" + secret, "locale=ru_RU", "gate=" + e2e::gateDir, "failed=" + failed, "reason=" + reason,
                "stopping=" + stopping, "steps=" + steps, "steps_run=" + stepsRun, "deb=" + deb,
                "installed=" + installed, "install=" + install, "upgrade=" + upgrade, "waiting=" + waiting,
                "row_installed=" + rowInstalled});
    });
}

// The administrator's dpkg holds the package locks when the pages start a
// job, and the operator leaves the page meanwhile (the browser's table of
// rows): "Cancel installation" confirmed on the settings page of a new
// installation, "Cancel modifying" confirmed on Add Components of the
// product installed since, and a confirmed "Exit Installer" there. Each
// stops the start before the page leaves; the summary says that nothing
// was installed, and the tool's end starts nothing. The exit ends the
// installer. The one job that ran is the installation between the rows.
TEST(WebPages, CancelStopsAPendingStart) {
    NEEDS_BROWSER();
    const e2e::ExtraPackageSample sample("qv-admin", e2e::waitingPreinst());
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    Messages::setLocale("C");
    E2E_ROOT(options, [&](Root& root) {
        const std::string deb =
            trim(testsupport::shell("find " + shell_quote(sample.repoRoot()) + " -name 'qv-admin_*.deb'"));
        ASSERT_FALSE(deb.empty());
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "cancel_pending_start",
               {"secret=" + secret, "gate=" + e2e::gateDir, "deb=" + deb, "cancelled=" + text("web_start_cancelled")});
        EXPECT_TRUE(e2e::waitFor([] { return !listening(); })) << "the installer still serves" << tail(root.log());
        EXPECT_FALSE(contains(dpkgStatus("torvi-tools"), "-1;")) << dpkgStatus("torvi-tools");
        const std::string log = root.log();
        const size_t started = log.find("Installation started in background");
        EXPECT_NE(started, std::string::npos) << tail(log);
        EXPECT_EQ(log.find("Installation started in background", started + 1), std::string::npos) << tail(log);
    });
}

namespace {

// The status query as the browser's scenario runs it: the installer and its
// words, separated by tabs.
std::string queryWords(const Root& root) {
    std::string words = QV_INSTALLER_BINARY;
    for (const std::string& word : root.args({"--query-status"})) words += "\t" + word;
    return words;
}

// The end of a formatted text after its last value.
std::string afterLastValue(const char* key) {
    const std::string whole = text(key);
    return whole.substr(whole.rfind("%s") + 2);
}

} // namespace

// Loomsmith with the extra component through Russian pages, its "post"
// action running and its patch failing: the job's end page says at once
// that it failed, names the patch and offers "Run the last steps"; run from
// there (the patch alone, every entry of the progress failed) they end the
// same way, told as such, also after a reload; the summary then opens and
// offers them again, and once the patch is mended they run.
TEST(WebPages, FailedPatchIsToldAsItself) {
    NEEDS_BROWSER();
    const std::string patchMended = e2e::gateDir + "/patch-mended";
    const e2e::TracedLastStepsSample traced("qv-held", "", "", {"", "[ -e " + patchMended + " ] || exit 3; "});
    Messages::setLocale("ru_RU");
    const std::string failed = text("process_failed"), steps = text("web_install_steps_not_run"),
                      patchesLeft = text("err_mu_patches_left"), patchFailed = afterLastValue("err_mu_patch_failed");
    Messages::setLocale("C");
    ASSERT_NE(patchesLeft, text("err_mu_patches_left"));
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "failed_patch",
               {"secret=" + secret, "locale=ru_RU", "gate=" + e2e::gateDir, "failed=" + failed, "steps=" + steps,
                "patches_left=" + patchesLeft, "patch=loomsmith-5.0~patch", "patch_failed=" + trim(patchFailed),
                "patch_mended=" + patchMended});
        EXPECT_FALSE(contains(root.log(), "ProductsProgress, line")) << tail(root.log());
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// Torvi's core installed, Loomsmith's installation blocked by a failed
// postinst: Add Components and another product are refused, and the
// summary keeps its products. Once the operator has mended the script, a
// job's start and the summary's last steps, each ended by the wait's bound
// for another tool (a stand-in holding dpkg's lock), are answered with the
// bound's own text; the session stays as it was, the status query never
// says busy, and each goes on once the tool has ended.
TEST(WebPages, RefusedOrBoundedStartKeepsTheSession) {
    NEEDS_BROWSER();
    const std::string mended = e2e::gateDir + "/mended";
    const e2e::TracedLastStepsSample traced("qv-failing", "", "[ -e " + mended + " ] || exit 3\n");
    Messages::setLocale("C");
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const e2e::Run core =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        ASSERT_EQ(core.status, 0) << core.out << tail(core.err);
        const e2e::Run blocked =
            root.run(root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}));
        ASSERT_EQ(blocked.status, 1) << blocked.out << tail(blocked.err);
        // Long enough for the page to name the tool, short for the test.
        testsupport::write_file("/root/.velocamprc", "PACKAGE_TOOLS_WAIT = 8\n");
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "refused_start_keeps_session",
               {"secret=" + secret, "remedy=dpkg --configure -a", "bound=" + afterLastValue("web_tool_wait_bound"),
                "mended=" + mended, "gate=" + e2e::gateDir, "query=" + queryWords(root),
                "upgraded=" + text("web_progress_upgraded")});
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// The preinst of Loomsmith's key package fails once loomsmith-core is
// unpacked: the summary shows Loomsmith not installed, and in its row that
// the installation is not finished, with dpkg's remedy. Without the
// installer's note of that installation, the start is refused all the
// same, and the summary says so above the list.
TEST(WebPages, SummaryTellsABlockedInstallation) {
    NEEDS_BROWSER();
    const e2e::TracedLastStepsSample traced("qv-failing", "exit 3\n");
    const std::string product = traced.sample.source() + "loomsmith/loomsmith.inf3";
    std::string keyed = testsupport::read_file(product);
    const std::string key = "<keypackage>loomsmith-core</keypackage>";
    ASSERT_NE(keyed.find(key), std::string::npos) << keyed;
    keyed.replace(keyed.find(key), key.size(), "<keypackage>qv-failing</keypackage>");
    testsupport::write_file(product, keyed);
    runs::signSource(traced.sample.source());
    Messages::setLocale("C");
    E2E_ROOT(traced.options, [&](Root& root) {
        const e2e::Run failed =
            root.run(root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}));
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        const std::string core = testsupport::shell("dpkg-query -W -f '${Status}' loomsmith-core 2>&1");
        ASSERT_TRUE(contains(core, "unpacked")) << core;
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "blocked_summary",
               {"secret=" + secret, "remedy=dpkg --configure -a", "note=/root/quorvance/.unfinished-installation"});
    });
}

// The job's start waits for another tool (a stand-in holding dpkg's lock)
// on the settings page, and the operator leaves the page by Back, a reload
// or closing the tab: each cancels the start, and the tool's end installs
// nothing. "Exit Installer" while the end page's "Run the last steps" waits
// for the tool closes the page and ends the installer at once; the last
// steps are not run.
TEST(WebPages, LeftPageCancelsItsStart) {
    NEEDS_BROWSER();
    const e2e::TracedLastStepsSample traced("qv-held", e2e::waitingPreinst());
    Messages::setLocale("C");
    E2E_ROOT(traced.options, [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "left_start", {"secret=" + secret, "gate=" + e2e::gateDir, "log=" + e2e::logPath});
        EXPECT_TRUE(e2e::waitFor([] { return !listening(); })) << "the installer still serves" << tail(root.log());
        EXPECT_FALSE(contains(dpkgStatus("torvi-core"), "-1;")) << dpkgStatus("torvi-core");
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A package script that fails: the progress page names apt's own error as
// the job's reason.
TEST(WebPages, FailedJobGivesAptsReason) {
    NEEDS_BROWSER();
    const e2e::ExtraPackageSample sample("qv-broken", "echo 'qv-broken cannot be set up' >&2; exit 1\n");
    e2e::Options options;
    options.source = sample.source();
    options.system = sample.system();
    Messages::setLocale("C");
    E2E_ROOT(options, [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "failed_job",
               {"secret=" + secret, "reason=E: Sub-process /usr/bin/dpkg returned an error code (1)",
                "advice=" + text("error_supp_none")});
    });
}

// Service mode with a product installed, nobody logged in: apt's files stay
// as they were, looked at every second for 20 seconds; then the summary
// leaves them so too, and the footer's link ends the installer.
TEST(WebPages, IdleServiceLeavesAptAloneThenExits) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const e2e::Run installed =
            root.run(root.args({"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"}));
        ASSERT_EQ(installed.status, 0) << installed.out << tail(installed.err);
        ASSERT_EQ(root.aptDiff(), "");
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        for (int second = 0; second < 20; ++second) {
            ASSERT_EQ(root.aptDiff(), "") << "after " << second << " s\n" << tail(root.log());
            ::sleep(1);
        }
        browse(root, "summary_then_exit", {"secret=" + secret, "done=" + text("web_exit_done")});
        EXPECT_TRUE(e2e::waitFor([] { return !listening(); })) << "the web server still listens" << tail(root.log());
        EXPECT_EQ(root.aptDiff(), "");
    });
}

// A source that is not there at first: the summary's warning, then "Try
// reconnecting" once it is; a proxy port that is no number is refused in
// its field. The source's files are moved aside rather than the folder
// itself: a source in a path with a blank reaches the root through a bind
// mount, which follows the folder wherever it is renamed to.
TEST(WebPages, ReconnectAndRefusedProxyPort) {
    NEEDS_BROWSER();
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    const std::string source = options.source.substr(0, options.source.size() - 1);
    const std::filesystem::path away = source + ".away";
    Messages::setLocale("C");
    E2E_ROOT(options, [&](Root& root) {
        std::filesystem::create_directory(away);
        for (const auto& entry : std::filesystem::directory_iterator(source))
            std::filesystem::rename(entry.path(), away / entry.path().filename());
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "reconnect_and_proxy",
               {"secret=" + secret, "source=" + source, "away=" + away.string(), "refusal=" + text("err_non_digit"),
                "bad_fields=" + text("web_bad_fields_values")});
    });
}

// While the installer works on the page's request (its download held by the
// source's server), the page says so, and after a few seconds names the
// source it waits for.
TEST(WebPages, WaitNotice) {
    NEEDS_BROWSER();
    e2e::Options options;
    options.http = true;
    options.holdSuffix = "/torvi/10.1/debian-12-x86_64.inf3";
    options.holdGate = e2e::gateDir + "/open";
    Messages::setLocale("C");
    const std::string notice = text("web_wait_note");
    E2E_ROOT(options, [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "wait_notice",
               {"secret=" + secret, "held=" + options.holdGate + ".held", "gate=" + options.holdGate,
                "notice=" + notice, "waiting=" + text("web_wait_source") + " " + root.source()});
    });
}

// The catalogue requires a newer installer: the summary's screens while it
// downloads (held by the source's server) and once it is ready, then the
// summary of the restarted installer, without a new login.
TEST(WebPages, SelfUpgradeScreens) {
    NEEDS_BROWSER();
    testsupport::TempDir dir;
    const e2e::Options options = e2e::selfUpgradeOptions(dir, true);
    E2E_ROOT(options, [&](Root& root) {
        const std::string secret = startService(root);
        ASSERT_FALSE(secret.empty());
        browse(root, "self_upgrade", {"secret=" + secret, "gate=" + options.holdGate});
        EXPECT_TRUE(contains(root.log(), " 3.10.1 (built on ")) << tail(root.log());
    });
}

// Nothing holds the new build's download: the secret link opened at once
// (the download still running, or the restart coming while the page asks)
// and once the build has long been ready. The page goes through the
// screens to the summary of the restarted installer, without a bare
// failure and without a new login.
TEST(WebPages, SelfUpgradeUnheld) {
    NEEDS_BROWSER();
    for (const char* delay : {"0", "20"}) {
        SCOPED_TRACE(std::string("link opened after ") + delay + " s");
        testsupport::TempDir dir;
        const e2e::Options options = e2e::selfUpgradeOptions(dir, false);
        E2E_ROOT(options, [&](Root& root) {
            const std::string secret = startService(root);
            ASSERT_FALSE(secret.empty());
            browse(root, "self_upgrade_unheld", {"secret=" + secret, std::string("delay=") + delay});
            EXPECT_TRUE(contains(root.log(), " 3.10.1 (built on ")) << tail(root.log());
        });
    }
}

namespace {

// Runs one scenario with the service started from a FailingSource that
// serves at first: the scenario gets the secret, the source's state file and
// its address, and the values `more` makes of the source.
void browseFromFailingSource(Root& root, const std::string& scenario,
                             const std::function<std::vector<std::string>(const FailingSource&)>& more) {
    const FailingSource source(root, "");
    const std::string secret = startService(root, source.url());
    ASSERT_FALSE(secret.empty());
    std::vector<std::string> values = {"secret=" + secret, "state=" + source.state(), "url=" + source.url()};
    for (const std::string& value : more(source)) values.push_back(value);
    browse(root, scenario, values);
}

std::vector<std::string> nothingMore(const FailingSource&) { return {}; }

} // namespace

// The source goes away after the login: stopped, answering 503, answering
// 404. Each time the summary says the source cannot be reached, with "Try
// reconnecting", never that it has no products; once the source serves
// again, "Try reconnecting" brings the summary back.
TEST(WebPages, SourceFailingAfterLogin) {
    NEEDS_BROWSER();
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const FailingSource source(root, "");
        const std::string secret = startService(root, source.url());
        ASSERT_FALSE(secret.empty());
        browse(root, "source_failing_after_login", {"secret=" + secret, "state=" + source.state()});
    });
}

// The source does not answer at the first visit: the page with its wait
// notice comes while the installer still waits for the source (after a few
// seconds the notice names the source), the warning
// once it gives up, and again at once when "Try reconnecting" finds the
// source still away; with the source back, the summary.
TEST(WebPages, SourceAwayAtTheFirstVisit) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    const std::string notice = text("web_wait_note");
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const FailingSource source(root, "hold");
        const std::string secret = startService(root, source.url());
        ASSERT_FALSE(secret.empty());
        browse(root, "source_away_at_first_visit",
               {"secret=" + secret, "state=" + source.state(), "notice=" + notice,
                "waiting=" + text("web_wait_source") + " " + source.url()});
    });
}

// The source stops while the operator is on the summary: "Install or Upgrade
// Product" shows the summary's warning, whose links read as one sentence,
// with "Try reconnecting" (which offers the products once the source is
// back) and the way back to the summary. Then it stops as Continue is
// clicked on that page: the page offers "Try reconnecting"; "Cancel
// installation" leads to the summary's warning, never to a summary without
// products, and a reload lists them once the source is back; Continue with
// the source back goes on.
TEST(WebPages, ProductPageWithTheSourceStopped) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    const std::string line = text("web_try_reconnect") + text("web_warn_server_or") + " " +
                             text("web_check_settings") + text("web_warn_server_end");
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        const FailingSource source(root, "");
        const std::string secret = startService(root, source.url());
        ASSERT_FALSE(secret.empty());
        browse(root, "product_page_source_stopped",
               {"secret=" + secret, "state=" + source.state(), "url=" + source.url(), "line=" + line});
    });
}

// The source stops once the components page shows: the job fails, and its
// page names the source, offers "Try reconnecting" and leaves the machine's
// package list to the log file.
TEST(WebPages, JobFailedByTheSourceOffersReconnecting) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        browseFromFailingSource(root, "job_source_stopped", [](const FailingSource&) {
            return std::vector<std::string>{"remedy=" + text("err_apt_source_remedy"),
                                            "listing=Desired=Unknown/Install/Remove/Purge/Hold",
                                            "failed=" + text("process_failed")};
        });
    });
}

// The source holds its answers once the settings page shows: all of them
// (the job's start waits for the product's lines) or its package files
// alone (the job starts). The page the operator looks at, the settings
// page or the job's progress page, names the source while apt-get waits for
// it, and the job ends installed once the source answers.
TEST(WebPages, JobNamesTheHeldSource) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    for (const char* hold : {"hold", "hold-debs"}) {
        SCOPED_TRACE(hold);
        E2E_ROOT(e2e::Options(), [&](Root& root) {
            browseFromFailingSource(root, "job_source_held", [&](const FailingSource& source) {
                return std::vector<std::string>{std::string("hold=") + hold,
                                                "waiting=" + text("web_wait_source") + " " + source.url()};
            });
        });
    }
}

// The service ends under the progress page of a running job (SIGTERM to
// its web server): the page says that the installer stopped and how to
// start it again, and nothing of the ended interface stays to click.
TEST(WebPages, PageSaysTheServiceStopped) {
    NEEDS_BROWSER();
    Messages::setLocale("C");
    E2E_ROOT(e2e::Options(), [&](Root& root) {
        browseFromFailingSource(root, "service_stopped", [](const FailingSource&) {
            return std::vector<std::string>{"stopped=" + text("service_stopped")};
        });
        EXPECT_TRUE(e2e::waitFor([] { return !listening(); })) << "the web server still listens" << tail(root.log());
    });
}

// The source holds the products' icons: the summary's wait notice goes as
// soon as its table is drawn, the icons coming later.
TEST(WebPages, SummaryNoticeGoesWithTheTableDrawn) {
    NEEDS_BROWSER();
    E2E_ROOT(e2e::Options(), [&](Root& root) { browseFromFailingSource(root, "summary_drawn_while_icons_held", nothingMore); });
}

// Torvi's core installed, Loomsmith's installation blocked by a failed
// postinst, all from the source over HTTP: Add Components of Torvi and
// Torvi's upgrade are refused with dpkg's remedy before the installer asks
// the source anything, and the page stays.
TEST(WebPages, BlockedStartAsksNothingOfTheSource) {
    NEEDS_BROWSER();
    const e2e::TracedLastStepsSample traced("qv-failing", "", "exit 3\n");
    Messages::setLocale("C");
    E2E_ROOT(traced.options, [&](Root& root) {
        const FailingSource source(root, "", traced.sample.source());
        const std::vector<std::vector<std::string>> runs = {
            {"--select-release-id", "torvi-10.0", "--install-component", "core", "--no-daemon"},
            {"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}};
        for (size_t i = 0; i < runs.size(); ++i) {
            std::vector<std::string> words = root.args(runs[i]);
            words[1] = source.url();
            const e2e::Run run = root.run(words);
            ASSERT_EQ(run.status, i == 0 ? 0 : 1) << run.out << tail(run.err);
        }
        const std::string secret = startService(root, source.url());
        ASSERT_FALSE(secret.empty());
        browse(root, "blocked_start_asks_nothing",
               {"secret=" + secret, "remedy=dpkg --configure -a", "requests=" + source.requests()});
    });
}

}  // namespace web_pages_test
}  // namespace
#undef NEEDS_BROWSER
