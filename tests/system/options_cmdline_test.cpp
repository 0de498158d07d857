// The settings record: defaults, the command line and its conflicts, the
// singleton's failure rule and the re-execution command line.

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/report_settings.h"
#include "system/saved_args.h"
#include "system/opsys.h"
#include "system/utils.h"
#include "tests/system/options_fixture.h"

namespace {
namespace options_cmdline_test {

using optest::Args;
using optest::text;

namespace {

// The callback gets the built record by const reference, so a row can inspect it but not change
// it. Values that live outside the record, such as ReportSettings::statusPrefix, are read from
// their statics inside the callback.
typedef std::function<void(const Options&)> Check;

// One command line and what must hold after it. The words leave out the program name, which Args
// puts at index 0 itself, so args[0] here is the first real option.
struct EffectRow {
    std::vector<std::string> args;
    Check check;
};

// Every row in a child of its own: the parser and several of the values it
// writes are process-wide.
void run_effect_rows(const std::vector<EffectRow>& rows) {
    // The lambda captures by reference, which is fine because rows is used before run_with_home
    // returns. A failed check inside is seen out here through the returned status, so dropping the
    // assertion on it would make the rows pass silently.
    int status = optest::run_with_home([&] {
        for (const EffectRow& row : rows) {
            std::string line;
            for (const std::string& w : row.args) line += w + " ";
            // The checks run in the same child as the build. A static or an environment variable
            // set by the parser is lost when the child ends, so the row that expects an empty
            // statusPrefix is not disturbed by an earlier one that set "query_".
            int s = testsupport::run_in_child([&] {
                auto o = optest::build(Args(row.args));
                if (o) row.check(*o);
            });
            // EXPECT rather than ASSERT: a failing row is reported with its words and the loop
            // goes on, so one run shows each broken option instead of just the first.
            EXPECT_EQ(0, s) << "arguments: " << line;
        }
    });
    ASSERT_EQ(0, status);
}

} // namespace

// Builds one record through the parser with an empty command line and one with the plain
// constructor, then holds both to the same list. A new field with a default belongs in this list,
// or a difference between the two ways of construction goes unnoticed.
TEST(OptionsRecord, DefaultsWithoutAnySource) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        auto o = optest::build(Args{});
        // A fatal assertion returns from the enclosing function only, here the lambda, which must
        // therefore return void. It stops the null pointer from reaching the loop below; the outer
        // status then has to carry the failure to the test.
        ASSERT_TRUE(o);
        Options d;  // the default record must agree with the full construction
        for (const Options* r : {o.get(), &d}) {
            EXPECT_EQ(Options::wm_console, r->workMode);
            EXPECT_EQ(Options::cmd_none, r->command);
            EXPECT_TRUE(r->componentSettings.empty());
            EXPECT_TRUE(r->releaseSelections.empty());
            EXPECT_TRUE(r->componentSelections.empty());
            // The expected value goes through SourceUrl as well, so the comparison is between two
            // processed addresses and does not depend on how the constant itself is written.
            EXPECT_EQ(SourceUrl(Options::default_source_url).url, r->source.url);
            EXPECT_FALSE(r->source.url.empty());
            EXPECT_EQ('/', r->source.url.back());
            // The maker's server is reached over HTTPS only.
            EXPECT_EQ(r->source.url.compare(0, 8, "https://"), 0) << r->source.url;
            EXPECT_TRUE(r->useTorviUpdates);
            EXPECT_TRUE(r->additionalSources.empty());
            EXPECT_EQ("", r->freebsdPortsUrl);
            EXPECT_EQ("", r->freebsdPortsIndexUrl);
            EXPECT_EQ("", r->freebsdMasterSite);
            EXPECT_EQ("", r->freebsdPkgSites);
            EXPECT_EQ("", r->cvsupHost);
            EXPECT_EQ("", r->systemPackageCacheFile);
            EXPECT_EQ("", r->portupgradeArgs);
            EXPECT_EQ("/root/quorvance", r->target);
            EXPECT_EQ("", r->proxy.host);
            EXPECT_EQ(0, r->proxy.port);
            EXPECT_EQ("", r->proxy.user);
            EXPECT_EQ("", r->proxy.password);
            EXPECT_FALSE(r->truncateLog);
            EXPECT_FALSE(r->separateLogs);
            EXPECT_EQ("", r->notifyEmail);
            EXPECT_FALSE(r->debug);
            EXPECT_TRUE(r->checkDiskSpace);
            EXPECT_FALSE(r->noDaemon);
            EXPECT_EQ("", r->webUiDefaultPage);
            EXPECT_FALSE(r->skipCleanup);
            EXPECT_TRUE(r->allowSelfUpgrade);
            EXPECT_FALSE(r->allowUnauthenticated);
            EXPECT_TRUE(r->holdPackages.empty());
            EXPECT_FALSE(r->allowKernelInstall);
            EXPECT_FALSE(r->disableMajorUpdates);
            EXPECT_FALSE(r->installSystemOnly);
            EXPECT_TRUE(r->allowToUseUp2date);
            EXPECT_TRUE(r->allowToUseQzAgent);
            EXPECT_FALSE(r->upgradeSystemPackages);
            EXPECT_FALSE(r->showOptions);
            EXPECT_FALSE(r->useYum);
            EXPECT_EQ("", r->sslCert);
            EXPECT_FALSE(r->withoutSsl);
            EXPECT_TRUE(r->openBrowser);
            EXPECT_TRUE(r->mirrors.empty());
            EXPECT_FALSE(r->reinstallPatch);
            EXPECT_EQ("", r->statusCookie);
            EXPECT_FALSE(r->userInteractionModeSet);
            EXPECT_FALSE(r->noClear);
        }
        // These are process-wide statics and not fields, so they are checked once after the loop
        // and not for both records.
        EXPECT_FALSE(ReportSettings::xml_output);
        EXPECT_EQ("", ReportSettings::statusPrefix);
    });
    ASSERT_EQ(0, status);
}

// The default target is the home directory from the password entry plus "quorvance", joined by
// exactly one slash: "/" gives "/quorvance" and "/tmp/h/" gives "/tmp/h/quorvance". Both cases use
// the plain constructor, so the target does not depend on a command line.
TEST(OptionsRecord, TargetFollowsTheHomeDirectory) {
    SKIP_UNLESS_ISOLATED();
    EXPECT_EQ(0, optest::run_with_passwd_home("/", [] { EXPECT_EQ("/quorvance", Options().target); }));
    // The directory is made before the record is constructed. The result of mkdir is not checked,
    // so a directory left by an earlier run does not fail the test.
    EXPECT_EQ(0, optest::run_with_passwd_home("/tmp/h/", [] {
                  ::mkdir("/tmp/h", 0755);
                  EXPECT_EQ("/tmp/h/quorvance", Options().target);
              }));
}

// One row per option, plus rows for options that work together or depend on their order. For
// --set-option the table also fixes the splitting: "name = \"a b\" c" becomes the key "name" and
// the value "a b c", without the spaces around the equals sign and without the quotes.
TEST(OptionsCommandLine, EachOptionsEffect) {
    SKIP_UNLESS_ISOLATED();
    typedef const Options& O;
    std::vector<EffectRow> rows = {
        {{"--source-type", "anything"}, [](O o) { EXPECT_EQ(Options::wm_console, o.workMode); }},
        {{"--source", "http://mirror.example/dist"},
         [](O o) { EXPECT_EQ("http://mirror.example/dist/", o.source.url); }},
        {{"--target", "/var/tmp/dl"}, [](O o) { EXPECT_EQ("/var/tmp/dl", o.target); }},
        {{"--add-source", "directory,500,/srv/pkgs"},
         [](O o) {
             // The size is asserted before the element is read, since indexing an empty vector is
             // undefined. The value is split at its commas into type, priority and address, so
             // "directory,500,/srv/pkgs" gives the number 500 in the middle.
             ASSERT_EQ(1u, o.additionalSources.size());
             EXPECT_EQ("directory", o.additionalSources[0].type);
             EXPECT_EQ(500, o.additionalSources[0].priority);
             EXPECT_EQ("/srv/pkgs", o.additionalSources[0].url);
         }},
        {{"--disable-torvi-sys-updates"}, [](O o) { EXPECT_FALSE(o.useTorviUpdates); }},
        {{"--proxy-host", "proxy.local"}, [](O o) { EXPECT_EQ("proxy.local", o.proxy.host); }},
        {{"--proxy-port", "3128"}, [](O o) { EXPECT_EQ(3128, o.proxy.port); }},
        {{"--proxy-port", "65535"}, [](O o) { EXPECT_EQ(65535, o.proxy.port); }},
        // A relative directory lies below the current one, not below /.
        {{"--target", "dl/here"}, [](O o) { EXPECT_EQ(testsupport::shell("pwd | tr -d '\\n'") + "/dl/here", o.target); }},
        {{"--proxy-user", "bob"}, [](O o) { EXPECT_EQ("bob", o.proxy.user); }},
        {{"--proxy-password", "s3cret"}, [](O o) { EXPECT_EQ("s3cret", o.proxy.password); }},
        {{"--query-status"},
         [](O o) {
             // The option writes to two places, the mode in the record and the prefix in a static,
             // and a change to one of them alone would be caught here.
             EXPECT_EQ(Options::wm_query_status, o.workMode);
             EXPECT_EQ("query_", ReportSettings::statusPrefix);
         }},
        {{"--check-updates"},
         [](O o) {
             EXPECT_EQ(Options::wm_command, o.workMode);
             EXPECT_EQ(Options::cmd_check_updates, o.command);
             // With no product named, the command adds a release selection itself: product
             // "torvi", current release, empty release id. The --show-releases row further down
             // shows that a product selected beforehand takes that place.
             ASSERT_EQ(1u, o.releaseSelections.size());
             EXPECT_EQ("torvi", o.releaseSelections[0].productId);
             EXPECT_EQ(Options::release_current, o.releaseSelections[0].kind);
             EXPECT_EQ("", o.releaseSelections[0].releaseId);
         }},
        {{"--show-all-releases"}, [](O o) { EXPECT_EQ(Options::cmd_show_all_releases, o.command); }},
        {{"--show-os-list"}, [](O o) { EXPECT_EQ(Options::cmd_show_os_list, o.command); }},
        {{"--select-product-id", "sb", "--show-releases"},
         [](O o) {
             EXPECT_EQ(Options::cmd_show_releases, o.command);
             ASSERT_EQ(1u, o.releaseSelections.size());
             EXPECT_EQ("sb", o.releaseSelections[0].productId);
             EXPECT_EQ(Options::release_current, o.releaseSelections[0].kind);
         }},
        {{"--show-installation-types"},
         [](O o) { EXPECT_EQ(Options::cmd_show_installation_types, o.command); }},
        {{"--show-components", "--show-options"},
         [](O o) {
             EXPECT_EQ(Options::cmd_show_components, o.command);
             EXPECT_TRUE(o.showOptions);
         }},
        {{"--show-packages"}, [](O o) { EXPECT_EQ(Options::cmd_show_packages, o.command); }},
        {{"--show-additional-source-types"}, [](O o) { EXPECT_EQ(Options::wm_show_source_types, o.workMode); }},
        {{"--show-additional-sources"}, [](O o) { EXPECT_EQ(Options::wm_show_sources, o.workMode); }},
        {{"--select-release-id", "10", "--mirror-os", "a", "--mirror-os", "b"},
         [](O o) {
             EXPECT_EQ(Options::wm_mirror, o.workMode);
             // --mirror-os can be repeated and each use adds a pair of release id and system, in
             // command-line order. The release id comes from the --select-release-id given before;
             // without one the option is refused, as the conflict table shows.
             ASSERT_EQ(2u, o.mirrors.size());
             EXPECT_EQ(std::make_pair(std::string("10"), std::string("a")), o.mirrors[0]);
             EXPECT_EQ(std::make_pair(std::string("10"), std::string("b")), o.mirrors[1]);
         }},
        {{"--select-product-id", "p", "--installation-type", "Typical"},
         [](O o) {
             EXPECT_EQ(Options::cmd_install, o.command);
             // at() throws on a missing key instead of inserting an empty entry, so a selection
             // filed under another product fails the row. The reference stays valid because the
             // record outlives the callback.
             const Options::component_selection_t& s = o.componentSelections.at("p");
             EXPECT_EQ(Options::components_by_type, s.kind);
             EXPECT_EQ("Typical", s.installationType);
             // Selecting by type leaves the prefix empty, while --install-component and
             // --install-everything set it to "install_". All three lead to cmd_install, so the
             // prefix cannot be derived from the command.
             EXPECT_EQ("", ReportSettings::statusPrefix);
         }},
        {{"--install-component", "a", "--install-component", "b"},
         [](O o) {
             EXPECT_EQ(Options::cmd_install, o.command);
             // Component selections do not fall back to the default product.
             const Options::component_selection_t& s = o.componentSelections.at("");
             EXPECT_EQ(Options::components_listed, s.kind);
             // Repeated uses add to one list in the order given, rather than the later one
             // replacing the earlier as it does for --target.
             EXPECT_EQ((std::vector<std::string>{"a", "b"}), s.componentIds);
             EXPECT_EQ("install_", ReportSettings::statusPrefix);
         }},
        {{"--install-everything"},
         [](O o) {
             EXPECT_EQ(Options::components_all, o.componentSelections.at("").kind);
             EXPECT_EQ("install_", ReportSettings::statusPrefix);
         }},
        {{"--upgrade-installed-components"},
         [](O o) {
             EXPECT_EQ(Options::cmd_install, o.command);
             EXPECT_EQ(Options::components_upgrade, o.componentSelections.at("").kind);
         }},
        {{"--set-option", "port=8443"},
         [](O o) { EXPECT_EQ("8443", o.componentSettings.at("torvi").at("port")); }},
        {{"--select-product-id", "p", "--set-option", "name = \"a b\" c"},
         [](O o) { EXPECT_EQ("a b c", o.componentSettings.at("p").at("name")); }},
        {{"--select-release-id", "10"},
         [](O o) {
             ASSERT_EQ(1u, o.releaseSelections.size());
             // A release chosen by id keeps an empty product id when none was selected. That
             // differs from --select-release-latest and --select-release-current, which fill in
             // "torvi" in the same situation.
             EXPECT_EQ("", o.releaseSelections[0].productId);
             EXPECT_EQ(Options::release_by_id, o.releaseSelections[0].kind);
             EXPECT_EQ("10", o.releaseSelections[0].releaseId);
         }},
        {{"--select-release-latest", "--select-product-id", "sb", "--select-release-current"},
         [](O o) {
             // Options act in the order they are written. "latest" comes before any product is
             // named and goes to "torvi"; "current" follows --select-product-id and goes to "sb".
             // Two different products make two entries.
             ASSERT_EQ(2u, o.releaseSelections.size());
             EXPECT_EQ("torvi", o.releaseSelections[0].productId);
             EXPECT_EQ(Options::release_latest, o.releaseSelections[0].kind);
             EXPECT_EQ("sb", o.releaseSelections[1].productId);
             EXPECT_EQ(Options::release_current, o.releaseSelections[1].kind);
         }},
        {{"--enable-xml-output"}, [](O) { EXPECT_TRUE(ReportSettings::xml_output); }},
        {{"--override-os-name", "n", "--override-os-vendor", "v", "--override-os-version", "7",
          "--override-os-arch", "x86_64", "--override-environment", "vz"},
         [](O) {
             // The overrides go to statics of Opsys and not into the record, which is why the
             // callback leaves its parameter unnamed.
             EXPECT_EQ("n", Opsys::override_os_name);
             EXPECT_EQ("v", Opsys::override_os_vendor);
             EXPECT_EQ("7", Opsys::override_os_version);
             EXPECT_EQ("x86_64", Opsys::override_os_arch);
             EXPECT_EQ("vz", Opsys::override_environment);
         }},
        {{"--install-system-only"}, [](O o) { EXPECT_TRUE(o.installSystemOnly); }},
        {{"--allow-kernel-install"}, [](O o) { EXPECT_TRUE(o.allowKernelInstall); }},
        {{"--disable-major-updates"}, [](O o) { EXPECT_TRUE(o.disableMajorUpdates); }},
        {{"--upgrade-system-packages"}, [](O o) { EXPECT_TRUE(o.upgradeSystemPackages); }},
        {{"--use-existing-ports"}, [](O o) { EXPECT_EQ(Options::wm_console, o.workMode); }},
        {{"--no-cvsup", "--supfile-or-url", "x"},
         [](O o) {
             // Deprecated options are still accepted and leave the mode alone; the trace they
             // leave is one warning in the log, naming the option without its dashes. "x" is
             // consumed as the value of --supfile-or-url, or it would be refused as a stray word.
             EXPECT_EQ(Options::wm_console, o.workMode);
             EXPECT_NE(std::string::npos, optest::logged().find(text("warn_deprecated_option", "no-cvsup")));
             EXPECT_NE(std::string::npos,
                       optest::logged().find(text("warn_deprecated_option", "supfile-or-url")));
         }},
        {{"--cvsup-host", "cvsup.example"}, [](O o) { EXPECT_EQ("cvsup.example", o.cvsupHost); }},
        {{"--web-interface", "--without-ssl"},
         [](O o) {
             EXPECT_EQ(Options::wm_web, o.workMode);
             EXPECT_TRUE(o.withoutSsl);
         }},
        {{"--ssl-cert", "/etc/hostname"}, [](O o) { EXPECT_EQ("/etc/hostname", o.sslCert); }},
        {{"--without-ssl", "--with-ssl"}, [](O o) { EXPECT_FALSE(o.withoutSsl); }},
        {{"--console-interface"}, [](O o) { EXPECT_EQ(Options::wm_console, o.workMode); }},
        {{"--disable-browser"}, [](O o) { EXPECT_FALSE(o.openBrowser); }},
        {{"--reinstall-patch"}, [](O o) { EXPECT_TRUE(o.reinstallPatch); }},
        {{"--no-clear"}, [](O o) { EXPECT_TRUE(o.noClear); }},
        {{"--truncate-log"}, [](O o) { EXPECT_TRUE(o.truncateLog); }},
        {{"--separate-logs"}, [](O o) { EXPECT_TRUE(o.separateLogs); }},
        {{"--no-daemon"}, [](O o) { EXPECT_TRUE(o.noDaemon); }},
        {{"--notify-email", "ops@example.com"}, [](O o) { EXPECT_EQ("ops@example.com", o.notifyEmail); }},
        {{"--version"}, [](O o) { EXPECT_EQ(Options::wm_version, o.workMode); }},
        {{"-v"}, [](O o) { EXPECT_EQ(Options::wm_version, o.workMode); }},
        {{"--print-version-of-this-binary"},
         [](O o) { EXPECT_EQ(Options::wm_print_binary_version, o.workMode); }},
        {{"--set-user-interaction-mode=webUI"},
         [](O o) {
             EXPECT_EQ(Options::wm_web, o.workMode);
             // The flag records that the mode was given through this option. It is set for both
             // webUI and textUI, so it tells an explicit textUI apart from the console mode that
             // is the default anyway.
             EXPECT_TRUE(o.userInteractionModeSet);
         }},
        {{"--set-user-interaction-mode", "textUI"},
         [](O o) {
             EXPECT_EQ(Options::wm_console, o.workMode);
             EXPECT_TRUE(o.userInteractionModeSet);
         }},
        {{"--skip-cleanup"}, [](O o) { EXPECT_TRUE(o.skipCleanup); }},
        {{"--disable-self-upgrade"}, [](O o) { EXPECT_FALSE(o.allowSelfUpgrade); }},
        {{"--allow-unauthenticated"}, [](O o) { EXPECT_TRUE(o.allowUnauthenticated); }},
        {{"--usage"}, [](O o) { EXPECT_EQ(Options::wm_help, o.workMode); }},
        {{"--help"}, [](O o) { EXPECT_EQ(Options::wm_help, o.workMode); }},
        {{"-h"}, [](O o) { EXPECT_EQ(Options::wm_help, o.workMode); }},
        {{"--debug"}, [](O o) { EXPECT_TRUE(o.debug); }},
        {{"--no-space-check"}, [](O o) { EXPECT_FALSE(o.checkDiskSpace); }},
        // GNU rules: unambiguous prefixes and "=" arguments.
        {{"--targ=/x", "--no-spa"},
         [](O o) {
             // "--targ" and "--no-spa" are shortened names. A prefix works as long as one option
             // alone starts with it; "--proxy-p" fits two and is refused in the table of bad
             // input.
             EXPECT_EQ("/x", o.target);
             EXPECT_FALSE(o.checkDiskSpace);
         }},
        // A later option overrides an earlier one for the same field.
        {{"--target", "/a", "--target", "/b"}, [](O o) { EXPECT_EQ("/b", o.target); }},
        // Component selection after --install-everything in the other order.
        {{"--install-component", "x", "--install-everything"},
         [](O o) {
             const Options::component_selection_t& s = o.componentSelections.at("");
             // The later option changes the kind to components_all but the listed component stays
             // in componentIds, so code that reads the list has to look at the kind first. The
             // opposite order is refused with err_comp_sel.
             EXPECT_EQ(Options::components_all, s.kind);
             EXPECT_EQ(std::vector<std::string>{"x"}, s.componentIds);
         }},
    };
    run_effect_rows(rows);
}

// The value of --service-mode is optional and counts only when joined by "=". "update" and
// "components" choose a start page and also export it in an environment variable; another value or
// none still gives service mode, but without a page.
TEST(OptionsCommandLine, ServiceMode) {
    SKIP_UNLESS_ISOLATED();
    typedef const Options& O;
    std::vector<EffectRow> rows = {
        {{"--service-mode=update"},
         [](O o) {
             EXPECT_EQ(Options::wm_service, o.workMode);
             EXPECT_EQ("update_components", o.webUiDefaultPage);
             EXPECT_STREQ("update_components", std::getenv("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE"));
         }},
        {{"--service-mode=components"},
         [](O o) {
             EXPECT_EQ("components", o.webUiDefaultPage);
             EXPECT_STREQ("components", std::getenv("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE"));
         }},
        {{"--service-mode=other"},
         [](O o) {
             EXPECT_EQ(Options::wm_service, o.workMode);
             EXPECT_EQ("", o.webUiDefaultPage);
             // Relies on the row having its own process: the two rows before it export this
             // variable, and in a shared process their value would still be there.
             EXPECT_EQ(nullptr, std::getenv("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE"));
         }},
        {{"--service-mode"}, [](O o) { EXPECT_EQ(Options::wm_service, o.workMode); }},
    };
    run_effect_rows(rows);

    // The background copy runs with WEB_SECRET set: only the page changes.
    int status = optest::run_with_home([] {
        ::setenv("WEB_SECRET", "abcdefghijklmnopqrst", 1);
        // WEB_SECRET is put in the environment before the build because the parser looks at it
        // while reading --service-mode. The option then leaves the work mode alone, so the
        // --web-interface after it can set wm_web, while the page and its variable are still set.
        auto o = optest::build(Args{"--service-mode=update", "--web-interface", "--without-ssl"});
        ASSERT_TRUE(o);
        EXPECT_EQ(Options::wm_web, o->workMode);
        EXPECT_EQ("update_components", o->webUiDefaultPage);
        EXPECT_STREQ("update_components", std::getenv("VC_WEB_UI_DEFAULT_PAGE_OVERRIDE"));
        // The log line is matched letter for letter, so its wording here and in the parser must be
        // changed together.
        EXPECT_NE(std::string::npos,
                  optest::logged().find("DEBUG: ignore option --service-mode because environment variable "
                                        "WEB_SECRET is allready contains value.\n"));
    });
    ASSERT_EQ(0, status);
}

namespace {

// One command line with one of two outcomes, chosen by whether failure is empty. Mode and command
// are written as 0 in the failing rows and are not read there.
struct ConflictRow {
    std::vector<std::string> args;
    // Empty: the parse succeeds with this mode and command.
    std::string failure;
    int workMode;
    int command;
};

} // namespace

// The order of the words decides. --web-interface then --check-updates succeeds, because a command
// may replace an interface mode; the reverse fails with err_cmd_override, which names the new
// option first and the one already in force second. Showing packages wins over installing in
// either order. Repeating --check-updates is accepted, repeating --help is not. Short forms are
// reported by their long name, so "-h" appears as "help".
TEST(OptionsCommandLine, WorkModeAndCommandConflicts) {
    SKIP_UNLESS_ISOLATED();
    std::vector<ConflictRow> rows = {
        {{"--web-interface", "--check-updates"}, "", Options::wm_command, Options::cmd_check_updates},
        {{"--check-updates", "--web-interface"},
         text("err_cmd_override", "web-interface", "check-updates"), 0, 0},
        {{"--install-component", "a", "--show-packages"}, "", Options::wm_command, Options::cmd_show_packages},
        {{"--show-packages", "--install-everything"}, "", Options::wm_command, Options::cmd_show_packages},
        {{"--show-releases", "--check-updates"},
         text("err_cmd_override", "check-updates", "show-releases"), 0, 0},
        {{"--console-interface", "--web-interface"}, "", Options::wm_web, Options::cmd_none},
        {{"--web-interface", "--console-interface"},
         text("err_cmd_override", "console-interface", "web-interface"), 0, 0},
        {{"--web-interface", "--web-interface"}, text("err_cmd_override", "web-interface", "web-interface"), 0, 0},
        {{"--help", "--help"}, text("err_cmd_override", "help", "help"), 0, 0},
        {{"-h", "--version"}, text("err_cmd_override", "version", "help"), 0, 0},
        {{"--usage", "-v"}, text("err_cmd_override", "version", "usage"), 0, 0},
        {{"--check-updates", "--check-updates"}, "", Options::wm_command, Options::cmd_check_updates},
        {{"--set-user-interaction-mode=webUI", "--web-interface"},
         text("err_cmd_override", "web-interface", "set-user-interaction-mode"), 0, 0},
        {{"--set-user-interaction-mode=textUI", "--web-interface"}, "", Options::wm_web, Options::cmd_none},
        {{"--mirror-os", "x"}, text("err_mirror_order"), 0, 0},
        {{"--install-everything", "--install-everything"}, text("err_comp_sel"), 0, 0},
        {{"--install-everything", "--install-component", "a"}, text("err_comp_sel"), 0, 0},
        {{"--select-product-id", "p", "--install-everything", "--select-product-id", "q", "--install-component", "a"},
         "", Options::wm_command, Options::cmd_install},
        {{"--show-os-list", "--show-components"},
         text("err_cmd_override", "show-components", "show-os-list"), 0, 0},
        {{"--version", "--check-updates"}, "", Options::wm_command, Options::cmd_check_updates},
        {{"--query-status", "--service-mode"}, text("err_cmd_override", "service-mode", "query-status"), 0, 0},
    };
    int status = optest::run_with_home([&] {
        for (const ConflictRow& row : rows) {
            std::string line;
            for (const std::string& w : row.args) line += w + " ";
            int s = testsupport::run_in_child([&] {
                error e;
                bool failed = false;
                auto o = optest::build(Args(row.args), &e, &failed);
                // On success the fatal check on failed comes before the record is read, since o
                // holds no usable record after a failed parse.
                if (row.failure.empty()) {
                    ASSERT_FALSE(failed) << e.message();
                    EXPECT_EQ(row.workMode, o->workMode);
                    EXPECT_EQ(row.command, o->command);
                } else {
                    ASSERT_TRUE(failed);
                    // The table holds the bare catalogue text; the error adds a newline at its
                    // end, so it is appended here and not in each row.
                    EXPECT_EQ(row.failure + "\n", e.message());
                    // The four classifications are the same for each conflict and are therefore
                    // fixed here, while the table of bad input carries them per row.
                    EXPECT_EQ(class_user, e.e_class);
                    EXPECT_EQ(rep_none, e.e_rep);
                    EXPECT_EQ(sys_stable, e.e_sys);
                    EXPECT_EQ(supp_maybe, e.e_supp);
                }
            });
            EXPECT_EQ(0, s) << "arguments: " << line;
        }
    });
    ASSERT_EQ(0, status);
}

namespace {

// Builds the expected text when an option stands where a value belongs. It takes just the name of
// the option that lacks its value; the word found there is deliberately no parameter. Callers pass
// the full name without dashes.
std::string value_is_option(const std::string& option) {
    return "The option --" + option + " requires a value. The word after it is an option; write --" + option +
           "=VALUE for a value that starts with \"-\".\n";
}

// Shared by two rows: no product at all, and a product named after the type. Both get the same
// answer because the parser looks at what was selected up to that point.
const std::string installation_type_without_product =
    "The option --installation-type needs a product: give --select-product-id <product id> before it "
    "(--show-installation-types lists the types of a selected product).\n";

} // namespace

// Values that look like options but are not, or are given after "=".
TEST(OptionsCommandLine, ValuesThatStartWithADash) {
    // A separate word is refused as a value only if it would be read as an option. "-1", "-" and
    // "--no-such-word" match none and are taken, while "--show-rel" and "--s" in the table of bad
    // input begin known options and are refused. After "=" even "--show-releases" and "-h" are
    // plain values.
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        struct Row {
            std::vector<std::string> args;
            std::string target;
        } rows[] = {
            {{"--target=--show-releases"}, "--show-releases"},
            {{"--target", "-1"}, "-1"},
            {{"--target", "-"}, "-"},
            {{"--target", "--no-such-word"}, "--no-such-word"},
            {{"--target=-h"}, "-h"},
        };
        // Each is a directory below the current one.
        const std::string here = testsupport::shell("pwd | tr -d '\\n'") + "/";
        // These rows are built one after another inside a single run_with_home call, without a
        // child per row, so they also need the parser to start afresh on each build.
        for (const Row& row : rows) {
            error e;
            bool failed = false;
            auto o = optest::build(Args(row.args), &e, &failed);
            ASSERT_FALSE(failed) << row.args[0] << ": " << e.message();
            // The values are relative paths, so the current directory is put in front: "-1" is
            // expected as the current directory, a slash and "-1".
            EXPECT_EQ(here + row.target, o->target);
        }
        auto typed = optest::build(Args{"--select-product-id", "p", "--installation-type", "Full"});
        ASSERT_TRUE(typed);
        EXPECT_EQ("Full", typed->componentSelections.at("p").installationType);
        // A password may begin with dashes, and the "=" form is the way to pass one that reads
        // like an option. With a space instead, the same two words are refused in the table below.
        auto password = optest::build(Args{"--proxy-password=--debug"});
        ASSERT_TRUE(password);
        EXPECT_EQ("--debug", password->proxy.password);
    });
    ASSERT_EQ(0, status);
}

// The answer to an option the parser does not take: what is wrong with the
// word, then where the options are listed.
std::string unknown_option(const std::string& what) {
    // No space is added between the parts, so what has to end with its own, as in "--debug takes
    // no value. ". The first line is the general catalogue text, the second is specific to the
    // word.
    return text("err_unkn_option") + "\n" + what + "quorvance_installer --help lists the options.\n";
}

// Expected for a word that is no number ("abc"), a number with letters after it ("81x") and
// numbers outside the range ("0" and "99999"). 65535 is the highest accepted value and is covered
// by the effects table.
std::string port_refused(const std::string& value) {
    return "The port \"" + value +
           "\" is not a port number: give --proxy-port a number from 1 to 65535 (such as --proxy-port 3128).\n";
}

// Covers a path without a leading slash that does not exist. The rows use names that must not be
// present in the directory the tests run from, otherwise the parser would give a different answer.
std::string relative_source(const std::string& value) {
    return "The source \"" + value +
           "\" is a relative path, and nothing of that name is in the current directory: give the absolute path of "
           "the directory or .inf3 file, or a URL with its scheme (such as http://updates.example.com/).\n";
}

// The whole value is repeated in the message. The rows cover a missing domain, a leading dash and
// two addresses in one value.
std::string mail_refused(const std::string& value) {
    return "The value \"" + value + "\" of --notify-email is not an e-mail address: write it as name@example.com.\n";
}

// Each row gives the exact text and the four classifications of the error. Stray words are
// collected before failing: "a --debug b" reports "a" and "b" on lines of their own, although an
// option stands between them. An empty message in a row means the internal-error text is expected
// instead.
TEST(OptionsCommandLine, BadInputFailsWithItsText) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        std::vector<std::string> args;
        std::string message;
        // In the order e_class, e_rep, e_sys, e_supp, as compared at the end of the loop. A wrong
        // value such as port "abc" differs from a missing value in the last number, 1 against 2.
        int classes[4];
    };
    std::vector<Row> rows = {
        // An unknown option is named, with where the options are listed.
        {{"--no-such-option"}, unknown_option("--no-such-option is not an option of the installer. "), {2, 1, 1, 2}},
        {{"-x"}, unknown_option("-x is not an option of the installer. "), {2, 1, 1, 2}},
        {{"--no-such=secret"}, unknown_option("--no-such is not an option of the installer. "), {2, 1, 1, 2}},
        // A missing value names its option, also when shortened.
        {{"--target"}, "The option --target requires a value.\n", {2, 1, 1, 2}},
        {{"--debug", "--targ"}, "The option --target requires a value.\n", {2, 1, 1, 2}},
        {{"--select-release-latest", "--install-component"}, "The option --install-component requires a value.\n",
         {2, 1, 1, 2}},
        // An option where the value belongs is not taken for the value; the
        // word itself is not shown (it may stand for a password).
        {{"--source", "--show-releases"}, value_is_option("source"), {2, 1, 1, 2}},
        {{"--select-release-id", "--install-everything"}, value_is_option("select-release-id"), {2, 1, 1, 2}},
        {{"--proxy-password", "--debug"}, value_is_option("proxy-password"), {2, 1, 1, 2}},
        {{"--target", "-h"}, value_is_option("target"), {2, 1, 1, 2}},
        {{"--target", "--show-rel"}, value_is_option("target"), {2, 1, 1, 2}},
        {{"--target", "--s"}, value_is_option("target"), {2, 1, 1, 2}},
        {{"--target", "--web-interface=x"}, value_is_option("target"), {2, 1, 1, 2}},
        // An installation type belongs to a product selected before it.
        {{"--installation-type", "Full"}, installation_type_without_product, {2, 1, 1, 2}},
        {{"--installation-type", "Full", "--select-product-id", "p"}, installation_type_without_product,
         {2, 1, 1, 2}},
        // --proxy-p is ambiguous: --proxy-port and --proxy-password.
        {{"--proxy-p", "1"},
         unknown_option("--proxy-p is the start of more than one option: write the option's whole name. "),
         {2, 1, 1, 2}},
        {{"--debug=yes"}, unknown_option("--debug takes no value. "), {2, 1, 1, 2}},
        // A value written wrong says what to type.
        {{"--proxy-port", "abc"}, port_refused("abc"), {2, 1, 1, 1}},
        {{"--proxy-port=81x"}, port_refused("81x"), {2, 1, 1, 1}},
        {{"--proxy-port", "99999"}, port_refused("99999"), {2, 1, 1, 1}},
        {{"--proxy-port", "0"}, port_refused("0"), {2, 1, 1, 1}},
        {{"--source="}, "The option --source requires a value.\n", {2, 1, 1, 2}},
        {{"--target="}, "The option --target requires a value.\n", {2, 1, 1, 2}},
        {{"--source", "http//mirror.example/dist/"},
         "The source \"http//mirror.example/dist/\" is not a well-formed address: write the scheme with a colon and "
         "two slashes, as in http://host/path/.\n",
         {2, 1, 1, 1}},
        {{"--source", "HTTPS:/mirror.example/"},
         "The source \"HTTPS:/mirror.example/\" is not a well-formed address: write the scheme with a colon and "
         "two slashes, as in https://host/path/.\n",
         {2, 1, 1, 1}},
        {{"--source", "updates/products.inf3"}, relative_source("updates/products.inf3"), {2, 1, 1, 1}},
        {{"--source", "../no-such-updates/"}, relative_source("../no-such-updates/"), {2, 1, 1, 1}},
        {{"--notify-email", "ops"}, mail_refused("ops"), {2, 1, 1, 1}},
        {{"--notify-email", "ops@"}, mail_refused("ops@"), {2, 1, 1, 1}},
        {{"--notify-email", "-f@example.com"}, mail_refused("-f@example.com"), {2, 1, 1, 1}},
        {{"--notify-email", "a@example.com b@example.com"}, mail_refused("a@example.com b@example.com"),
         {2, 1, 1, 1}},
        {{"foo", "--debug"}, text("err_unkn_arg") + "foo\n\n", {0, 0, 0, 0}},
        {{"a", "--debug", "b"}, text("err_unkn_arg") + "a\nb\n\n", {0, 0, 0, 0}},
        {{"--service-mode", "update"}, text("err_unkn_arg") + "update\n\n", {0, 0, 0, 0}},
        {{"--set-user-interaction-mode=webui"},
         "Invalid argument for option --set-user-interaction-mode=webui\n",
         {3, 1, 1, 2}},
        {{"--select-release-id="}, "", {3, 1, 1, 3}},
        {{"--set-option", "=x"}, text("err_rc_param") + "\n", {2, 1, 1, 2}},
        {{"--set-option", ""}, text("err_rc_line", "") + "\n", {2, 1, 1, 2}},
        {{"--add-source", "a,b"}, text("err_src_args", "a,b") + "\n" + text("err_bad_src_nargs") + "\n", {2, 1, 1, 2}},
    };
    int status = optest::run_with_home([&] {
        for (const Row& row : rows) {
            std::string line;
            for (const std::string& w : row.args) line += w + " ";
            int s = testsupport::run_in_child([&] {
                error e;
                bool failed = false;
                // The returned record is not used; the outcome is taken from failed and e, which
                // build fills in through the pointers.
                optest::build(Args(row.args), &e, &failed);
                ASSERT_TRUE(failed);
                // Only part of the internal-error text is searched for, so the rest of that
                // message can change without breaking the row.
                if (!row.message.empty()) EXPECT_EQ(row.message, e.message());
                else EXPECT_NE(std::string::npos, e.message().find("An internal error occured in velocamp"));
                EXPECT_EQ(row.classes[0], e.e_class);
                EXPECT_EQ(row.classes[1], e.e_rep);
                EXPECT_EQ(row.classes[2], e.e_sys);
                EXPECT_EQ(row.classes[3], e.e_supp);
            });
            EXPECT_EQ(0, s) << "arguments: " << line;
        }
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsRecord, SelectionQueries) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        // Set before the first query, because the checks below look for the lines that
        // isProdIDSelected writes to the log.
        Log::file_level = 3;
        auto o = optest::build(Args{"--select-product-id", "p", "--install-everything", "--select-release-latest"});
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->isProdIDSelected("p"));
        EXPECT_NE(std::string::npos, optest::logged().find("Options::isProdIDSelected: p true\n"));

        auto c = optest::build(Args{"--select-product-id", "p", "--install-everything"});
        ASSERT_TRUE(c);
        // A component selection alone does not select the product.
        EXPECT_FALSE(c->isProdIDSelected("p"));
        // The earlier query logged "p true", so this line can come only from the second record
        // even though both write to the same log.
        EXPECT_NE(std::string::npos, optest::logged().find("Options::isProdIDSelected: p false\n"));

        Options d;
        // The same empty product is treated differently by kind: "latest" is stored under "torvi",
        // while a selection by id keeps the empty product. The second call therefore adds an entry
        // instead of replacing the first, which gives the two checked below.
        d.setReleaseSelection(Options::release_latest, "", "");
        d.setReleaseSelection(Options::release_by_id, "", "11");
        ASSERT_EQ(2u, d.releaseSelections.size());
        EXPECT_EQ("torvi", d.releaseSelections[0].productId);
        EXPECT_EQ("", d.releaseSelections[1].productId);
        // Selecting by id without an id is refused both by the setter and by the constructor of
        // the selection. The size check after it shows that the failed call left the list as it
        // was.
        EXPECT_THROW(d.setReleaseSelection(Options::release_by_id, "p", ""), error);
        EXPECT_THROW(Options::release_selection_t("p", Options::release_by_id), error);
        EXPECT_EQ(2u, d.releaseSelections.size());
    });
    ASSERT_EQ(0, status);
}

// The first call of instance() parses the saved command line and throws on bad input. Later calls
// do not parse again or throw; they return a record with the defaults, so code that reports the
// error can still ask for settings.
TEST(OptionsRecord, InstanceFailureInstallsTheDefaultRecord) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        Args args{"foo", "--debug", "--target", "/elsewhere"};
        char** argv = args.argv();
        // The words must be saved before the first instance() call, which takes no parameters and
        // reads the saved copy.
        save_arguments(args.argc(), argv);
        try {
            Options::instance();
            ADD_FAILURE() << "no error for a stray word";
        } catch (const error& e) {
            EXPECT_EQ(text("err_unkn_arg") + "foo\n\n", e.message());
        }
        // The parser reorders words; the saved command line stays as it was.
        EXPECT_STREQ("foo", saved_argv[1]);
        EXPECT_STREQ("--debug", saved_argv[2]);

        Options* first = nullptr;
        // --debug and --target are valid by themselves, yet neither may survive the failure: debug
        // is false and the target is the default one, not "/elsewhere". The equal addresses show
        // that the replacement record is kept and not made anew per call.
        EXPECT_NO_THROW(first = &Options::instance());
        EXPECT_EQ(first, &Options::instance());
        EXPECT_FALSE(first->debug);
        EXPECT_EQ("/root/quorvance", first->target);
    });
    ASSERT_EQ(0, status);

    // A second process is needed because the instance lasts as long as its process; in the first
    // one the default record is already in place and "--debug" would have no effect.
    status = optest::run_with_home([] {
        Args args{"--debug"};
        save_arguments(args.argc(), args.argv());
        Options& o = Options::instance();
        EXPECT_TRUE(o.debug);
        EXPECT_EQ(&o, &Options::instance());
    });
    ASSERT_EQ(0, status);
}

TEST(OptionsRecord, QuotedArgumentsReachTheShellUnchanged) {
    SKIP_UNLESS_ISOLATED();
    int status = optest::run_with_home([] {
        testsupport::TempDir dir;
        const std::string marker = dir.file("ran");
        // Words that a shell would act on if the quoting failed: both forms of command
        // substitution, a variable, both kinds of quotes, a tab, a newline, a control byte, bytes
        // above 127 and an empty word. The two substitutions would create the marker file.
        Args args{"--service-mode", "$(touch " + marker + ")", "`touch " + marker + "`", "$HOME \"q\" 'x'",
                  std::string("tab\there\nnl\x01\xc3\xa9"), ""};
        save_arguments(args.argc(), args.argv());
        // The record is built with defaults, so the words in the result come from the saved
        // arguments and not from parsed options.
        Options o;
        std::string quoted = o.getQuotedArguments();
        ASSERT_FALSE(quoted.empty());
        // The trailing blank lets a caller append further words directly.
        EXPECT_EQ(' ', quoted.back());
        EXPECT_EQ(0u, quoted.find("'prog' '--service-mode' "));

        // Each word arrives as one argument, byte for byte.
        const std::string script = dir.file("echo.sh");
        // "$@" in double quotes keeps the argument boundaries and printf with %s prints the bytes
        // as they are. The brackets make boundaries visible, so a split word or a lost empty one
        // changes the output.
        testsupport::write_file(script, "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
        std::string got = testsupport::shell("/bin/sh " + shell_quote(script) + " " + quoted);
        std::string want;
        // Starts at 0 because the quoted line includes the program name, which the script receives
        // as its first argument. The empty last word must appear as "[]".
        for (int i = 0; i < args.argc(); ++i) want += std::string("[") + saved_argv[i] + "]";
        EXPECT_EQ(want, got);
        struct stat st;
        EXPECT_NE(0, ::stat(marker.c_str(), &st)) << "a quoted argument ran a command";
    });
    ASSERT_EQ(0, status);
}

// Needs no child or home directory: the function is static and works on the words passed to it,
// without building a record. The input covers a secret as a separate word, after "=", behind a
// shortened option name and inside a --set-option value.
TEST(OptionsRecord, MaskedArgumentsHideSecrets) {
    Args args{"--proxy-password", "pw1", "--proxy-password=pw2", "--proxy-pass=pw3", "--proxy-port", "8080",
              "--set-option", "admin_password=pw4", "--set-option=port=1", "--proxy-user", "bob"};
    std::string masked = Options::maskedArguments(args.argc(), args.argv());
    for (const char* secret : {"pw1", "pw2", "pw3", "pw4"}) {
        EXPECT_EQ(std::string::npos, masked.find(secret)) << masked;
    }
    // Masking must not reach too far. --proxy-port shares its first letters with --proxy-password
    // but its value stays readable, as do a setting that is no password and the user name.
    EXPECT_NE(std::string::npos, masked.find("'8080'"));
    EXPECT_NE(std::string::npos, masked.find("'--set-option=port=1'"));
    EXPECT_NE(std::string::npos, masked.find("'bob'"));
    // The name in front of "=" is kept and the value becomes eight asterisks whatever its length,
    // so "pw2" does not give away that it has three characters.
    EXPECT_NE(std::string::npos, masked.find("'--proxy-password=********'"));
    EXPECT_NE(std::string::npos, masked.find("'admin_password=********'"));
}

}  // namespace options_cmdline_test
}  // namespace
