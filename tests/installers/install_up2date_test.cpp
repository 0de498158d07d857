#include <sys/stat.h>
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
#include "system/error_report.h"
#include "tests/installers/installer_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {

typedef std::vector<std::string> Lines;

struct Up2dateRun {
    explicit Up2dateRun(const std::string& state) : state(state), marker(state + "/marker") {
        using fixture::action;
        base = tree.add("base", action(marker, "prep", "sequence='prep'") +
                                    action(marker, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
                                    action(marker, "post", "sequence='post'"));
    }
    Package* add(const std::string& name, char type = 'b') {
        Package* p = packages.add(name, "1.0-1");
        p->setType(type);
        repository.addPackage(p, nullptr);
        base->packages.push_back(p);
        return p;
    }
    Lines calls() const {
        Lines lines;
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

void with_up2date(const std::function<void(Up2dateRun&)>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.tools["up2date-nox"] =
        testsupport::read_file(std::string(QV_SOURCE_DIR) + "/tests/configurators/standins/up2date-nox");
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        ::setenv("QV_UP2DATE_STATE", scratch.c_str(), 1);
        Up2dateRun run(scratch);
        body(run);
    });
    EXPECT_EQ(status, 0);
}

} // namespace

TEST(InstallUp2date, PackageListsSplitUpdatePackagesByPrefix) {
    fixture::Packages packages;
    cpkgs_t list = {packages.add("tvx-hotfix1", "1-1"), packages.add("bind", "1-1"),
                    packages.add("tvx-updates-base", "1-1"), packages.add("my-tvx-updates", "1-1"),
                    packages.add("it's", "1-1")};
    EXPECT_EQ(InstallUp2date::getPackageList(list, InstallUp2date::other_packages), "'bind' 'my-tvx-updates' 'it'\\''s' ");
    EXPECT_EQ(InstallUp2date::getPackageList(list, InstallUp2date::update_packages), "'tvx-hotfix1' 'tvx-updates-base' ");
    const_cast<Package*>(list[1])->setType('b');
    EXPECT_EQ(InstallUp2date::getPackageList(list, InstallUp2date::other_packages, true), "'my-tvx-updates' 'it'\\''s' ");
    cpkgs_t dash = {packages.add("--help", "1-1")};
    EXPECT_THROW(InstallUp2date::getPackageList(dash, InstallUp2date::other_packages), error);
}

TEST(InstallUp2date, RunsOtherPackagesFirstThenUpdatePackages) {
    struct Case {
        const char* name;
        std::vector<const char*> packages;
        Lines calls;
    } cases[] = {
        {"both", {"tvx-hotfix1", "bind", "tvx-updates-base"},
         {"--nosig -- bind", "--nosig -- tvx-hotfix1 tvx-updates-base"}},
        {"updates only", {"tvx-updates-base"}, {"--nosig -- tvx-updates-base"}},
        {"others only", {"bind", "perl"}, {"--nosig -- bind perl"}},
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
            EXPECT_EQ(run.actions(), "prep\npost\n");
            // Resolving is done once.
            if (!c.packages.empty())
                testsupport::expect_error([&] { installer.resolveAll(); },
                                      "An internal error occured in velocamp, rev.300417 InstallUp2date, line 29.", 3,
                                      1, 1, 3);
            CHILD_ASSERT(!::testing::Test::HasFailure());
        });
    }
}

TEST(InstallUp2date, SystemOnlyLeavesOutActionsAndBuildPackages) {
    with_up2date([](Up2dateRun& run) {
        run.add("torvi-core", 'b');
        run.add("bind", 'u');
        InstallUp2date installer(&run.repository, &run.tree.manager, nullptr);
        installer.resolveAll();
        installer.install(true);
        EXPECT_EQ(run.calls(), (Lines{"--nosig -- bind"}));
        CHILD_ASSERT(run.actions().empty());
    });
}

TEST(InstallUp2date, AFailedRunStopsWithItsReport) {
    struct Case {
        const char* name;
        const char* statuses;
        Lines calls;
        std::string line;
        int code;
        std::string output;
    } cases[] = {
        {"first run fails", "1\n", {"--nosig -- bind"}, "up2date-nox --nosig -- 'bind' ", 1,
         "up2date call 1: --nosig -- bind\n"},
        {"second run fails", "0\n3\n", {"--nosig -- bind", "--nosig -- tvx-hotfix1"}, "up2date-nox --nosig -- 'tvx-hotfix1' ",
         3, "up2date call 2: --nosig -- tvx-hotfix1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_up2date([&](Up2dateRun& run) {
            run.add("tvx-hotfix1");
            run.add("bind");
            run.statuses(c.statuses);
            InstallUp2date installer(&run.repository, &run.tree.manager, nullptr);
            installer.resolveAll();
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
