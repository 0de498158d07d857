// The yum back-end against a recording stand-in of the yum helper script at
// its fixed path (an overlay over /usr/local in a private mount namespace):
// the command lines it forms, how it reads the dry run, and its failures.

#include "installers/install_yum.h"

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/stop.h"
#include "components/system_specific_configurator.h"
#include "installers/yum_repositories.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/installers/installer_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace install_yum_test {

using testsupport::expect_error;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Records its arguments (one per line, each call ended by "--"), prints the
// prepared output and errors, then exits with the prepared status or kills
// itself with the prepared signal. A perform run ("-p") that ends well
// notes each package it was asked for ("-i") as installed at 1.0-1 for
// x86_64 in "rpmdb" (as rpm lists it), unless "installs-nothing" is there.
const char* const standin_script = R"SH(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >> "$QV_YUM_DIR/calls"
echo -- >> "$QV_YUM_DIR/calls"
[ -f "$QV_YUM_DIR/out" ] && cat "$QV_YUM_DIR/out"
[ -f "$QV_YUM_DIR/err" ] && cat "$QV_YUM_DIR/err" >&2
[ -f "$QV_YUM_DIR/signal" ] && kill -s "$(cat "$QV_YUM_DIR/signal")" $$
[ -f "$QV_YUM_DIR/status" ] && exit "$(cat "$QV_YUM_DIR/status")"
case " $* " in *" -p "*)
  [ -f "$QV_YUM_DIR/installs-nothing" ] && exit 0
  prev=
  for a in "$@"; do [ "$prev" = -i ] && echo "$a 0 1.0 1 x86_64" >> "$QV_YUM_DIR/rpmdb"; prev=$a; done ;;
esac
exit 0
)SH";

// rpm's answer to a query of installed packages: the stand-in's "rpmdb".
const char* const rpm_standin = "#!/bin/sh\ncat \"$QV_YUM_DIR/rpmdb\" 2>/dev/null\n";

class YumConfiguratorStandIn : public SystemSpecificConfigurator, public YumRepositories {
public:
    std::set<std::string> ids;
    const std::set<std::string>& repositoryIds() const override { return ids; }
    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }

protected:
    Package* queryPackage(const std::string&) override { return nullptr; }
    void doConfigure() override {}
    void doRestore() override {}
};

class OtherConfigurator : public fixture::StandInConfigurator {};

class TestYum : public InstallYum {
public:
    using InstallYum::InstallYum;
    cpkgs_t& resolved() { return resolvedList; }
};

// The run's objects: components whose actions leave marks, packages, the
// back-end over a yum configurator with two repositories.
struct Scene {
    explicit Scene(const std::string& dir) : marker(dir + "/marker") {
        using fixture::action;
        tree.add("a", action(marker, "prep", "sequence='prep'") +
                          action(marker, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
                          action(marker, "post", "sequence='post'"));
        configurator.ids = {"repo2", "repo1"};
        installer.reset(new TestYum(&repository, &tree.manager, &configurator));
    }
    const Package* package(const std::string& name, Package::type_t type = 'u') {
        Package* p = packages.add(name, "1.0-1");
        p->setType(type);
        return p;
    }
    std::string marks() const {
        try {
            return read_file(marker);
        } catch (...) {
            return std::string();
        }
    }

    std::string marker;
    Repository repository;
    fixture::Tree tree;
    fixture::Packages packages;
    YumConfiguratorStandIn configurator;
    std::unique_ptr<TestYum> installer;
};

// The body runs with the stand-in at the script's path, its state in
// `dir`, and the log file open at a path with a blank.
void with_standin(const std::function<void(const std::string& dir)>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = {"/usr/local"};
    options.tools["rpm"] = rpm_standin;
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        testsupport::shell("mkdir -p /usr/local/tvx/bin");
        write_file(yum_install_path, standin_script);
        ::chmod(yum_install_path, 0755);
        const std::string dir = scratch + "/state dir";
        testsupport::shell("mkdir -p " + shell_quote(dir));
        ::setenv("QV_YUM_DIR", dir.c_str(), 1);
        Log::open_file(dir + "/the log", true);
        body(dir);
    });
    EXPECT_EQ(status, 0);
}

// The calls of the stand-in, each as its arguments joined by blanks.
std::vector<std::string> calls(const std::string& dir) {
    std::vector<std::string> out;
    std::string text;
    try {
        text = read_file(dir + "/calls");
    } catch (...) {
        return out;
    }
    std::string current;
    std::string::size_type start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        const std::string arg = text.substr(start, end - start);
        start = end + 1;
        if (arg == "--") {
            out.push_back(current);
            current.clear();
        } else {
            current += (current.empty() ? "" : " ") + arg;
        }
    }
    return out;
}

std::vector<std::string> names(const cpkgs_t& list) {
    std::vector<std::string> out;
    for (const Package* p : list) {
        const Dependency* gone = p->getType() == 'd' ? p->getObsolete(0) : nullptr;
        out.push_back(gone ? "-" + gone->getKey() : p->getName().str());
    }
    return out;
}

} // namespace

TEST(InstallYum, CommandLines) {
    testsupport::TempDir dir;
    Scene s(dir.path());
    const std::string log = shell_quote(Log::get_file_name());
    s.installer->resolved() = {s.package("perl"), s.package("mysql"), s.repository.addRemoverFor("bind"),
                               s.package("perl")};
    std::set<std::string> install, remove;
    InstallYum::splitPackageList(s.installer->resolved(), install, remove);
    EXPECT_EQ(s.installer->getCommand("-p", install, remove),
              "/usr/local/tvx/bin/yum_install -e 'repo1' -e 'repo2' -p -l " + log +
                  " -i 'mysql' -i 'perl' -r 'bind'");

    // Every word the shell could misread is quoted.
    s.configurator.ids = {"it's"};
    EXPECT_EQ(s.installer->getCommand("-s", {"a b;c"}, {}),
              "/usr/local/tvx/bin/yum_install -e 'it'\\''s' -s -l " + log + " -i 'a b;c'");
    // No repositories, nothing to name.
    s.configurator.ids.clear();
    EXPECT_EQ(s.installer->getCommand("-s", {}, {}), "/usr/local/tvx/bin/yum_install -s -l " + log);

    // A removal request without an obsoletes entry is a name to install.
    Package* bare = s.packages.add("bare", "1-1");
    bare->setType('d');
    install.clear();
    remove.clear();
    InstallYum::splitPackageList({bare, s.package("dist", 'b')}, install, remove, true);
    EXPECT_EQ(install, std::set<std::string>({"bare"}));
    EXPECT_TRUE(remove.empty());

    // The configurator must be a yum configurator.
    OtherConfigurator other;
    TestYum wrongKind(&s.repository, &s.tree.manager, &other);
    expect_error([&] { wrongKind.getCommand("-s", {}, {}); },
                 "An internal error occured in velocamp, rev." + std::to_string(QV_BUILD_REVISION) +
                     " InstallYum, line 115.",
                 3, 1, 1, 3);
    TestYum none(&s.repository, &s.tree.manager, nullptr);
    try {
        none.getCommand("-s", {}, {});
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message().compare(0, 25, "Try of use NULL pointer: "), 0) << e.message();
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_supp, 3);
    }
}

TEST(InstallYum, DryRunAddsARemoverPerMinusLine) {
    with_standin([](const std::string& dir) {
        Scene s(dir);
        const Package* bind = s.repository.addRemoverFor("bind");
        s.installer->resolved() = {s.package("perl"), bind};
        write_file(dir + "/out", "+ php\n- bind\n[ok]\n-bind\n -x\n- zlib");
        write_file(dir + "/err", "warnings\n");
        testing::internal::CaptureStdout();
        cpkgs_t& list = s.installer->resolveAll();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(&list, &s.installer->resolved());
        // The requested packages stay; one remover per name in name order,
        // the one asked for already included again.
        EXPECT_EQ(names(list), std::vector<std::string>({"perl", "-bind", "-bind", "-zlib"}));
        EXPECT_EQ(list[1], list[2]);
        const std::string log = dir + "/the log";
        EXPECT_EQ(calls(dir), std::vector<std::string>({"-e repo1 -e repo2 -s -l " + log + " -i perl -r bind"}));
        EXPECT_TRUE(s.marks().empty());
    });
}

TEST(InstallYum, FailedDryRunReportsAndKeepsTheRequest) {
    struct Case {
        const char* name;
        const char* file;
        const char* value;
    } cases[] = {{"status 1", "status", "1"}, {"killed", "signal", "KILL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_standin([&](const std::string& dir) {
            Scene s(dir);
            s.installer->resolved() = {s.package("php")};
            write_file(dir + "/out", "- bind\n");
            write_file(dir + "/err", "Exception: no way\n");
            write_file(dir + "/" + c.file, c.value);
            testing::internal::CaptureStdout();
            expect_error([&] { s.installer->resolveAll(); }, Messages::get("err_pkginst_yum"), 6, 1, 3, 3);
            const std::string command = "/usr/local/tvx/bin/yum_install -e 'repo1' -e 'repo2' -s -l " +
                                        shell_quote(dir + "/the log") + " -i 'php'";
            // A killed script may leave a note of its shell after its own output.
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string head = "Yum failed to resolve packages:\nError: " + Messages::get("err_pkginst_yum") +
                                     "\n\nCommand line: " + command + "\nInput:\n\nOutput:\n- bind\nException: no way\n";
            EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
            EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
            EXPECT_EQ(names(s.installer->resolved()), std::vector<std::string>({"php"}));
        });
    }
}

TEST(InstallYum, InstallRunsOnePerformRunBetweenTheActions) {
    with_standin([](const std::string& dir) {
        Scene s(dir);
        s.installer->resolved() = {s.package("php"), s.package("torvi-core", 'b'), s.repository.addRemoverFor("bind")};
        s.installer->install(false);
        const std::string log = dir + "/the log";
        EXPECT_EQ(calls(dir), std::vector<std::string>({"-e repo1 -e repo2 -p -l " + log +
                                                        " -i php -i torvi-core -r bind"}));
        EXPECT_EQ(s.marks(), "prep\npost\n");
    });
    // Installing the system only: no actions, no build packages.
    with_standin([](const std::string& dir) {
        Scene s(dir);
        s.installer->resolved() = {s.package("php"), s.package("torvi-core", 'b'), s.repository.addRemoverFor("bind")};
        s.installer->install(true);
        EXPECT_EQ(calls(dir),
                  std::vector<std::string>({"-e repo1 -e repo2 -p -l " + dir + "/the log -i php -r bind"}));
        EXPECT_EQ(s.marks(), "");
    });
}

// yum's success counts once rpm lists what it was asked to install: a
// script that ends well having installed nothing fails the run, naming the
// first package missing, with the rollback actions.
TEST(InstallYum, SuccessWithoutThePackagesFails) {
    with_standin([](const std::string& dir) {
        Scene s(dir);
        s.installer->resolved() = {s.package("php"), s.package("torvi-core", 'b'), s.repository.addRemoverFor("bind")};
        write_file(dir + "/installs-nothing", "");
        write_file(dir + "/rpmdb", "php 0 1.0 1 x86_64\npackage torvi-core is not installed\n");
        testing::internal::CaptureStdout();
        expect_error([&] { s.installer->install(false); },
                     Messages::get("err_pkginst_yum_exec") + "\n" +
                         (message_format("err_pkg_not_installed") % "torvi-core" % "1.0-1.x86_64").str(),
                     6, 1, 3, 3);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Yum failed to install packages:\n"), std::string::npos);
        EXPECT_EQ(s.marks(), "prep\npkgsrollback\n");
    });
}

TEST(InstallYum, FailedPerformRunReportsAndRollsBack) {
    struct Case {
        const char* name;
        const char* file;
        const char* value;
    } cases[] = {{"status 1", "status", "1"}, {"killed", "signal", "KILL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_standin([&](const std::string& dir) {
            Scene s(dir);
            s.installer->resolved() = {s.package("php")};
            write_file(dir + "/out", "Installing: php [1/1]\n");
            write_file(dir + "/err", "Exception: scriptlet\n");
            write_file(dir + "/" + c.file, c.value);
            testing::internal::CaptureStdout();
            const std::string expected =
                Messages::get("err_pkginst_yum_exec") + "\n" + Messages::get("err_pkginst_yum") + "\n";
            try {
                s.installer->install(false);
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                EXPECT_EQ(e.message(), expected);
                EXPECT_EQ(e.e_class, 6);
                EXPECT_EQ(e.e_rep, 1);
                EXPECT_EQ(e.e_sys, 3);
                EXPECT_EQ(e.e_supp, 3);
            }
            const std::string command = "/usr/local/tvx/bin/yum_install -e 'repo1' -e 'repo2' -p -l " +
                                        shell_quote(dir + "/the log") + " -i 'php'";
            const std::string out = testing::internal::GetCapturedStdout();
            // Both streams were collected into one text, in arrival order.
            const std::string head = "Yum failed to install packages:\nError: " + expected +
                                     "\nCommand line: " + command + "\nInput:\n\nOutput:\n";
            EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
            EXPECT_EQ(out.substr(out.size() - 1), "\n");
            EXPECT_NE(out.find("Installing: php [1/1]\n"), std::string::npos);
            EXPECT_NE(out.find("Exception: scriptlet\n"), std::string::npos);
            EXPECT_EQ(out.find("Return code"), std::string::npos);
            EXPECT_EQ(s.marks(), "prep\npkgsrollback\n");
        });
    }
}

TEST(InstallYum, TerminatedRunPassesWithoutReport) {
    with_standin([](const std::string& dir) {
        Scene s(dir);
        s.installer->resolved() = {s.package("php")};
        write_file(dir + "/signal", "TERM");
        requestTermination(SIGTERM);
        testing::internal::CaptureStdout();
        try {
            stop_answered([&] { s.installer->installPackages(s.installer->resolved(), false); });
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().find(Messages::get("err_pkginst_yum_exec")), std::string::npos) << e.message();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(isTerminated());
    });
}

}  // namespace install_yum_test
}  // namespace
