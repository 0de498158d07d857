/*
 * Drives the up2date installer along its two ways of installing. Up2dateRun works in an overlay
 * where up2date-nox and rpm are scripts: packages go out by name, and calls, exit statuses and
 * installed packages pass between scripts and test through files in one scratch directory.
 * FilesRun works on a real rpm root: the product's files install with rpm, and a scripted up2date
 * is asked for capabilities from outside. Either way a test sets up packages and script files
 * first, then calls resolveAll and install, and last compares the recorded calls.
 */
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "installers/install_up2date.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "sources/source_trust.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "system/error_report.h"
#include "system/utils.h"
#include "components/component_manager.h"
#include "sources/source_directory.h"
#include "sources/source_sys_rpm.h"
#include "tests/components/component_fixture.h"
#include "tests/installers/installer_fixture.h"
#include "tests/installers/rpm_root_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace install_up2date_test {

namespace {

typedef std::vector<std::string> Lines;

// The component carries three actions that each leave their mark in one file, so the file shows
// which ran and in what order. The rollback action is there to show up if a failure were to run
// it.
struct Up2dateRun {
    explicit Up2dateRun(const std::string& state) : state(state), marker(state + "/marker") {
        using fixture::action;
        base = tree.add("base", action(marker, "prep", "sequence='prep'") +
                                    action(marker, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
                                    action(marker, "post", "sequence='post'"));
    }
    // The same object goes into the repository and into the component's list, so a type set here
    // holds for both.
    Package* add(const std::string& name, char type = 'b') {
        Package* p = packages.add(name, "1.0-1");
        p->setType(type);
        repository.addPackage(p, nullptr);
        base->packages.push_back(p);
        return p;
    }
    Lines calls() const {
        Lines lines;
        // No file means that up2date was not called, which counts as an empty list and not as an
        // error.
        if (::access((state + "/calls").c_str(), F_OK) != 0) return lines;
        std::istringstream in(testsupport::read_file(state + "/calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string actions() const {
        return ::access(marker.c_str(), F_OK) == 0 ? testsupport::read_file(marker) : std::string();
    }
    // Exit statuses of the first, second, ... call.
    void statuses(const std::string& lines) { testsupport::write_file(state + "/status", lines); }

    std::string state;
    std::string marker;
    Repository repository;
    fixture::Tree tree;
    fixture::Packages packages;
    boost::shared_ptr<VcComponent> base;
};

// The run's source is the sample, whose index vouches for its signed
// repositories: the product's packages go to up2date by name.
void with_up2date(const std::function<void(Up2dateRun&)>& body) {
    // GTEST_SKIP returns from this helper alone, so a caller must put nothing after it that relies
    // on the body having run.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.tools["up2date-nox"] =
        testsupport::read_file(std::string(QV_SOURCE_DIR) + "/tests/configurators/standins/up2date-nox");
    // rpm's answer to a query of installed packages: what the stand-in
    // noted as installed.
    options.tools["rpm"] = "cat \"$QV_UP2DATE_STATE/rpmdb\" 2>/dev/null\n";
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        ::setenv("QV_UP2DATE_STATE", scratch.c_str(), 1);
        const std::string sample = std::string(QV_SAMPLE_SOURCE_DIR) + "/";
        const std::string keys = scratch + "/keys";
        testsupport::shell("mkdir -m 755 " + shell_quote(keys) + " && cp " +
                           shell_quote(sample + "debian/quorvance-bookworm/quorvance-sample-archive.asc") + " " +
                           shell_quote(keys));
        SourceTrust::keyring_directory = keys;
        SourceTrust::establish(SourceUrl(sample), keys);
        // The tests built on this helper rest on this kind: under another the product's files
        // would go to rpm, and up2date would not get them by name.
        CHILD_ASSERT(SourceTrust::kind() == SourceTrust::signed_index);
        Up2dateRun run(scratch);
        body(run);
    });
    EXPECT_EQ(status, 0);
}

} // namespace

// tvx-hotfix1 and tvx-updates-base count as update packages by how their names begin;
// my-tvx-updates has the text further in and goes with the others. Names are quoted for the shell
// and followed by a space, so it's comes out as 'it'\''s'.
TEST(InstallUp2date, PackageListsSplitUpdatePackagesByPrefix) {
    fixture::Packages packages;
    cpkgs_t list = {packages.add("tvx-hotfix1", "1-1"), packages.add("bind", "1-1"),
                    packages.add("tvx-updates-base", "1-1"), packages.add("my-tvx-updates", "1-1"),
                    packages.add("it's", "1-1")};
    EXPECT_EQ(InstallUp2date::getPackageList(list, InstallUp2date::other_packages), "'bind' 'my-tvx-updates' 'it'\\''s' ");
    EXPECT_EQ(InstallUp2date::getPackageList(list, InstallUp2date::update_packages), "'tvx-hotfix1' 'tvx-updates-base' ");
    // The list holds pointers to const, so the type is changed through a cast. With the third
    // argument true, build packages are left out, and bind disappears from the next result.
    const_cast<Package*>(list[1])->setType('b');
    EXPECT_EQ(InstallUp2date::getPackageList(list, InstallUp2date::other_packages, true), "'my-tvx-updates' 'it'\\''s' ");
    // A name with a leading dash is refused outright, as quoting would not keep a program from
    // reading it as an option.
    cpkgs_t dash = {packages.add("--help", "1-1")};
    EXPECT_THROW(InstallUp2date::getPackageList(dash, InstallUp2date::other_packages), error);
}

// The order of adding does not decide the order of calls: in the first case tvx-hotfix1 is added
// before bind, yet bind is called first and both update packages follow in one call. A kind
// without packages causes no call.
TEST(InstallUp2date, RunsOtherPackagesFirstThenUpdatePackages) {
    struct Case {
        const char* name;
        std::vector<const char*> packages;
        Lines calls;
    } cases[] = {
        {"both", {"tvx-hotfix1", "bind", "tvx-updates-base"},
         {"-- bind", "-- tvx-hotfix1 tvx-updates-base"}},
        {"updates only", {"tvx-updates-base"}, {"-- tvx-updates-base"}},
        {"others only", {"bind", "perl"}, {"-- bind perl"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_up2date([&](Up2dateRun& run) {
            for (const char* name : c.packages) run.add(name);
            InstallUp2date installer(&run.repository, &run.tree.manager, nullptr);
            installer.resolveAll();
            installer.install(false);
            EXPECT_EQ(run.calls(), c.calls);
            // Holds for the empty case too: the actions run even when there is nothing to install.
            EXPECT_EQ(run.actions(), "prep\npost\n");
            // Resolving is done once.
            if (!c.packages.empty())
                testsupport::expect_error([&] { installer.resolveAll(); },
                                      "An internal error occured in velocamp, rev.300417 InstallUp2date, line 29.", 3,
                                      1, 1, 3);
            // An EXPECT only notes its failure and goes on; this turns a noted one into a failed
            // body.
            CHILD_ASSERT(!::testing::Test::HasFailure());
        });
    }
}

// install(true) drops the packages of type 'b' as well as the prep and post actions. If torvi-core
// were kept, the one call would read "-- torvi-core bind".
TEST(InstallUp2date, SystemOnlyLeavesOutActionsAndBuildPackages) {
    with_up2date([](Up2dateRun& run) {
        run.add("torvi-core", 'b');
        run.add("bind", 'u');
        InstallUp2date installer(&run.repository, &run.tree.manager, nullptr);
        installer.resolveAll();
        installer.install(true);
        EXPECT_EQ(run.calls(), (Lines{"-- bind"}));
        CHILD_ASSERT(run.actions().empty());
    });
}

TEST(InstallUp2date, AFailedRunStopsWithItsReport) {
    // statuses holds one exit status per call. With 0 and 3 the bind call passes and the
    // tvx-hotfix1 call fails with 3, so both are recorded; with 1 the run stops before the second
    // call.
    struct Case {
        const char* name;
        const char* statuses;
        Lines calls;
        // The command line as reported, with the space that the package list leaves after its last
        // name.
        std::string line;
        int code;
        std::string output;
    } cases[] = {
        {"first run fails", "1\n", {"-- bind"}, "up2date-nox -- 'bind' ", 1,
         "up2date call 1: -- bind\n"},
        {"second run fails", "0\n3\n", {"-- bind", "-- tvx-hotfix1"}, "up2date-nox -- 'tvx-hotfix1' ",
         3, "up2date call 2: -- tvx-hotfix1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_up2date([&](Up2dateRun& run) {
            run.add("tvx-hotfix1");
            run.add("bind");
            run.statuses(c.statuses);
            InstallUp2date installer(&run.repository, &run.tree.manager, nullptr);
            installer.resolveAll();
            // Cleared after resolveAll, so the exact comparison below sees the output of install
            // alone.
            ConsoleLog::transcript.str("");
            testsupport::expect_error([&] { installer.install(false); }, Messages::get("err_pkginst_up2date"), 6, 1,
                                      3, 3);
            EXPECT_EQ(run.calls(), c.calls);
            CHILD_ASSERT(ConsoleLog::transcript.str() ==
                         "Up2data failed to install packages:\nError: " + Messages::get("err_pkginst_up2date") +
                             "\n\nCommand line: " + c.line + "\nReturn code: " + std::to_string(c.code) +
                             "\nOutput:\n" + c.output + "\n");
            // No rollback actions here, and no POST.
            EXPECT_EQ(run.actions(), "prep\n");
            CHILD_ASSERT(!::testing::Test::HasFailure());
        });
    }
}

// up2date's success counts once rpm lists what it was asked to install:
// an up2date that ends well having installed nothing, or an older release,
// fails the run naming the first package missing, before the POST actions.
TEST(InstallUp2date, SuccessWithoutThePackagesFails) {
    // rpmdb is what the rpm script prints. The packages are expected as 1.0-1.x86_64, so a bind at
    // 0.9 or for i686 counts as missing. When both are missing, tvx-hotfix1 is named although bind
    // was asked for first: the check follows the order of the list, not that of the calls.
    struct Case {
        const char* name;
        const char* rpmdb;
        const char* missing;
    } cases[] = {
        {"nothing installed", "package tvx-hotfix1 is not installed\npackage bind is not installed\n", "tvx-hotfix1"},
        {"an older release left", "tvx-hotfix1 0 1.0 1 x86_64\nbind 0 0.9 1 x86_64\n", "bind"},
        {"another architecture", "tvx-hotfix1 0 1.0 1 x86_64\nbind 0 1.0 1 i686\n", "bind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_up2date([&](Up2dateRun& run) {
            run.add("tvx-hotfix1");
            run.add("bind");
            testsupport::write_file(run.state + "/installs-nothing", "");
            testsupport::write_file(run.state + "/rpmdb", c.rpmdb);
            InstallUp2date installer(&run.repository, &run.tree.manager, nullptr);
            installer.resolveAll();
            testsupport::expect_error([&] { installer.install(false); },
                                      (message_format("err_pkg_not_installed") % c.missing % "1.0-1.x86_64").str(), 6, 1, 3,
                                      3);
            // Both calls are made before the check, since each of them ends well.
            EXPECT_EQ(run.calls(), (Lines{"-- bind", "-- tvx-hotfix1"}));
            EXPECT_EQ(run.actions(), "prep\n");
            CHILD_ASSERT(!::testing::Test::HasFailure());
        });
    }
}

// From a source trusted otherwise than by its index (here a directory, with
// no trust decided), the product's package files install with rpm into a
// real database, and up2date, its checks on, is asked only for what they
// need that neither the machine nor the product's repository has.
namespace {

// Needs its steps in order: make the product's files, select them, then build an installer. The
// sources do not exist before select has run.
struct FilesRun {
    FilesRun() {
        sys.preinstall({sys.build("unrelated", "1")});
        // The machine's channel, reached by up2date alone.
        testsupport::shell("mkdir -p " + shell_quote(channel.path() + "/bin"));
        // sys-lib lies in the channel and not in the product directory, so a package that needs it
        // forces the installer to turn to up2date.
        const std::string file = sys.build("sys-lib", "2.0", "Provides: libsys.so.2\n");
        testsupport::shell("cp " + shell_quote(file) + " " + shell_quote(channel.path()));
        // Records each call; "--solvedeps=a,b" installs each capability's
        // file of the channel, unless the call's status (line N of
        // "status") says otherwise.
        const std::string standin = channel.file("bin/up2date-nox");
        // The call is logged before its status is read, so n is the number of this call and picks
        // line n of the status file; a missing file or line means 0. Anything but --solvedeps=
        // ends with 2, which would expose a call by package name. For --solvedeps=libsys.so.2 the
        // loop maps the capability to sys-lib and installs sys-lib-*.rpm from the channel.
        testsupport::write_file(standin,
                                "#!/bin/sh\n"
                                "echo \"$*\" >> " + shell_quote(channel.file("calls")) + "\n"
                                "n=$(wc -l < " + shell_quote(channel.file("calls")) + ")\n"
                                "status=$(sed -n \"${n}p\" " + shell_quote(channel.file("status")) + " 2>/dev/null)\n"
                                "[ \"${status:-0}\" = 0 ] || { echo 'up2date says no'; exit \"$status\"; }\n"
                                "case \"$1\" in --solvedeps=*) ;; *) exit 2 ;; esac\n"
                                "for c in $(echo \"${1#--solvedeps=}\" | tr , ' '); do\n"
                                "  [ \"$c\" = libsys.so.2 ] && c=sys-lib\n"
                                "  rpm -U " + shell_quote(channel.path()) + "/\"$c\"-*.rpm || exit 1\n"
                                "done\n");
        ::chmod(standin.c_str(), 0755);
        ::setenv("PATH", (channel.file("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    }
    void make(const std::string& name, const std::string& header = "") {
        const std::string file = sys.build(name, "1.0", header, "", "");
        testsupport::shell("cp " + shell_quote(file) + " " + shell_quote(product.path()));
    }
    // The product's repository over the installed packages, and a checked
    // component listing `listed` (and the bootstrapper packages `first`).
    void select(const std::vector<std::string>& listed, const std::vector<std::string>& first = {}) {
        installed.reset(new SourceSysRPM(&repository));
        build.reset(new SourceDirectory(&repository, product.path()));
        auto c = fixture::with_state(catalogue.component("base"), 1);
        // Records get version 1.0-1 and noarch to agree with the files that make builds.
        const auto record = [&](const std::string& name) {
            Package* r = owned.add(name, "1.0-1");
            r->setArch("noarch");
            return r;
        };
        for (const std::string& name : listed) c->packages.push_back(record(name));
        for (const std::string& name : first) c->bootstrapper_packages.push_back(record(name));
        c->setChecked(true);
        manager.nodes().push_back(c);
        repository.getFull();
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (::access(channel.file("calls").c_str(), F_OK) != 0) return lines;
        std::istringstream in(testsupport::read_file(channel.file("calls")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fixture::RpmRoot sys;
    testsupport::TempDir channel;
    testsupport::TempDir product;
    // Declared before the two sources that take its address, so it outlives them.
    Repository repository;
    std::unique_ptr<SourceSysRPM> installed;
    std::unique_ptr<SourceDirectory> build;
    fixture::Catalogue catalogue;
    fixture::Packages owned;
    ComponentManager manager;
};

void isolated(const std::function<void()>& body) { fixture::isolated_system(body, "RedHat", "el4"); }

} // namespace

TEST(InstallUp2date, FilesOfASourceTrustedOtherwiseInstallWithRpm) {
    struct Case {
        const char* name;
        // The need is passed on without its version: sys-lib >= 2.0 goes out as
        // --solvedeps=sys-lib. prod-helper does not reach up2date, because the product's
        // repository has it, and with no extra need up2date is not run at all.
        const char* baseNeeds;  // prod-base's extra requirement
        Lines calls;
        const char* installed;
    } cases[] = {
        {"the machine has all", "", {}, "prod-base-1.0 prod-boot-1.0 prod-helper-1.0 shell-1 tvx-updates-base-1.0 unrelated-1 "},
        {"a library of the machine's channel", "Requires: sys-lib >= 2.0\n", {"--solvedeps=sys-lib"},
         "prod-base-1.0 prod-boot-1.0 prod-helper-1.0 shell-1 sys-lib-2.0 tvx-updates-base-1.0 unrelated-1 "},
        {"a capability of it", "Requires: libsys.so.2\n", {"--solvedeps=libsys.so.2"},
         "prod-base-1.0 prod-boot-1.0 prod-helper-1.0 shell-1 sys-lib-2.0 tvx-updates-base-1.0 unrelated-1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            FilesRun run;
            // prod-helper is the repository's, listed by no component.
            run.make("prod-base", std::string("Requires: prod-helper\n") + c.baseNeeds);
            run.make("prod-helper");
            // Requires prod-base, so it can install only once the group that brings prod-base is
            // in.
            run.make("tvx-updates-base", "Requires: prod-base\n");
            // Installed first, and not again with the whole list.
            run.make("prod-boot");
            run.select({"prod-base", "tvx-updates-base"}, {"prod-boot"});
            InstallUp2date installer(&run.repository, &run.manager, nullptr);
            fixture::LogCapture log;
            installer.resolveAll();
            installer.install(false);
            EXPECT_EQ(run.calls(), c.calls);
            EXPECT_EQ(run.sys.installed(), c.installed);
            // The status record tells of the installation, not of the
            // download of prod-helper that came within it.
            {
                StatusShm shm;
                EXPECT_EQ(shm.record()->stage, 4u);
                EXPECT_STREQ(shm.record()->stage_id, "inst");
            }
            // The other packages first, then the update packages.
            const std::string text = log.text();
            // prod-helper joins prod-base in one rpm command, since prod-base cannot install
            // without it. prod-boot is not named there, as it is already installed by then.
            const size_t base = text.find("Execute command rpm -U  --test -- '" + run.product.path() + "/prod-base-1.0-1.noarch.rpm' '" +
                                          run.product.path() + "/prod-helper-1.0-1.noarch.rpm' \n");
            const size_t updates =
                text.find("Execute command rpm -U  --test -- '" + run.product.path() + "/tvx-updates-base-1.0-1.noarch.rpm' \n");
            EXPECT_NE(base, std::string::npos) << text;
            EXPECT_LT(base, updates);
            CHILD_ASSERT(!::testing::Test::HasFailure());
        });
    }
}

// up2date is asked before a product file installs, so its failure leaves the root as it was, with
// shell and unrelated.
TEST(InstallUp2date, WhatUp2dateCannotSolveStopsBeforeTheProductInstalls) {
    isolated([] {
        FilesRun run;
        run.make("prod-base", "Requires: sys-lib\n");
        run.select({"prod-base"});
        testsupport::write_file(run.channel.file("status"), "1\n");
        InstallUp2date installer(&run.repository, &run.manager, nullptr);
        installer.resolveAll();
        ConsoleLog::transcript.str("");
        testsupport::expect_error([&] { installer.install(false); }, Messages::get("err_pkginst_up2date"), 6, 1, 3, 3);
        EXPECT_EQ(run.calls(), (Lines{"--solvedeps=sys-lib"}));
        EXPECT_EQ(run.sys.installed(), "shell-1 unrelated-1 ");
        CHILD_ASSERT(ConsoleLog::transcript.str() ==
                     "Up2data failed to install packages:\nError: " + Messages::get("err_pkginst_up2date") +
                         "\n\nCommand line: up2date-nox --solvedeps='sys-lib'\nReturn code: 1\nOutput:\n"
                         "up2date says no\n\n");
    });
}

// A capability is taken from a line that starts with a tab and says "is needed by"; the version
// condition is cut off at the white space, and a repeat such as the second sys-lib is dropped. The
// conflicts line and the line without a tab give nothing. The control byte in the last name is
// kept, as refusing it is left to solvedepsArgument.
TEST(InstallUp2date, MissingCapabilitiesAreReadFromRpmsReport) {
    const std::string report = "error: Failed dependencies:\n"
                               "\tsys-lib >= 2.0 is needed by prod-base-1.0-1.noarch\n"
                               "\tlibsys.so.2()(64bit) is needed by prod-base-1.0-1.noarch\n"
                               "\tsys-lib is needed by prod-extra-1.0-1.noarch\n"
                               "\tother conflicts with prod-base-1.0-1.noarch\n"
                               "sys-lib2 is needed by a line without its tab\n"
                               "\tsys-lib3\t>= 2.0 is needed by prod-base-1.0-1.noarch\n"
                               "\t\t sys-lib4 \t< 3 is needed by prod-base-1.0-1.noarch\n"
                               "\tsys\x01lib5 is needed by prod-base-1.0-1.noarch\n";
    EXPECT_EQ(InstallUp2date::missingCapabilities(report),
              (Lines{"sys-lib", "libsys.so.2()(64bit)", "sys-lib3", "sys-lib4", "sys\x01lib5"}));
    EXPECT_EQ(InstallUp2date::missingCapabilities(""), Lines{});
}

// What goes to up2date to solve is one word of printable bytes per
// capability: anything else is refused before up2date runs.
TEST(InstallUp2date, SolvedepsTakesOnlyPrintableWords) {
    // The names are joined by commas inside one pair of quotes, so the brackets of (64bit) do not
    // reach the shell bare.
    EXPECT_EQ(InstallUp2date::solvedepsArgument({"sys-lib", "libsys.so.2()(64bit)"}),
              "--solvedeps='sys-lib,libsys.so.2()(64bit)'");
    // a,b is refused because its comma would split it into two capabilities, and -x for its
    // leading dash. The NUL is built with a count, as the literal "\0" would give an empty string.
    // The hex escapes end where they should because l is no hex digit.
    for (const std::string& bad : {std::string("sys\x01lib"), std::string("sys\tlib"), std::string("sys lib"),
                                   std::string("sys\x7flib"), std::string("a,b"), std::string("-x"), std::string(""),
                                   std::string("x\n"), std::string(1, '\0')}) {
        SCOPED_TRACE(bad);
        // One bad word after a good one refuses the whole argument instead of being left out.
        EXPECT_THROW(InstallUp2date::solvedepsArgument({"sys-lib", bad}), error);
    }
}

}  // namespace install_up2date_test
}  // namespace
