// Port installation and the FreeBSD package tools of the ports configurator,
// run against the stand-in tools.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "sources/source_sys_pkg.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace bsd_ports_tools_test {

using ports::PortsTree;
using ports::Objects;
using ports::Standins;

namespace {

const char* const updates_url = "http://127.0.0.1:9/tvx/";

// Gives every test here the same update source, on which the PACKAGESITE expected of pkg_add
// depends.
class PortsTools : public ports::ConfiguratorTest {
protected:
    PortsTools() : ConfiguratorTest(updates_url, true) {}
};

using testsupport::contains;

} // namespace

// The port offers 1.5. An installed 1.5 (equal) and an installed 2.0 (newer) must both end in a
// skip, so the comparison is "same or newer", not plain equality.
TEST_F(PortsTools, InstallPortSkipsAnInstalledSameOrNewerPackage) {
    tree.port("www/p5-Torvi-Web", {{"PORTNAME", "p5-Torvi-Web"}, {"PORTVERSION", "1.5"}, {"PKGNAME", "p5-Torvi-Web-1.5"}});
    for (const char* version : {"1.5", "2.0"}) {
        SCOPED_TRACE(version);
        // New objects for each version, so the package recorded as installed in the first pass is
        // not still there in the second.
        Objects fresh(updates_url);
        fresh.installed("p5-Torvi-Web", version);
        auto c = fresh.make();
        // Calls and log text left by the setup or the previous pass are dropped, so the checks
        // below cover `installPort` alone.
        standins.clearCalls();
        ports::takeLog();
        c->installPort("www/p5-Torvi-Web");
        const std::string log = ports::takeLog();
        // The messages name the installed version, not the port's: the second pass expects
        // p5-Torvi-Web-2.0 although the port would give 1.5.
        const std::string printed = std::string("p5-Torvi-Web-") + version;
        EXPECT_TRUE(contains(log, "Installing  port 'www/p5-Torvi-Web'...\n")) << log;
        EXPECT_TRUE(contains(log, "Seems package is already installed: " + printed + " from port www/p5-Torvi-Web\n"));
        EXPECT_TRUE(contains(log, "Package " + printed + " is already installed, skip installation of port www/p5-Torvi-Web\n"));
        // Only make's reading of the port ran.
        for (const ports::Call& call : standins.calls()) {
            EXPECT_EQ(call.tool, "make");
            // With `-V`, BSD make prints a variable instead of building a target, so this check
            // rules out any build or install.
            EXPECT_EQ(call.args.front(), "-V");
        }
    }
}

// Upgrade path: 1.9 is installed and the port offers 2.0, so the binary package is added and
// nothing is built.
TEST_F(PortsTools, InstallPortAddsThePackageOfAnOlderOneFromTheUpdateSource) {
    tree.port("www/torvi", {{"PORTNAME", "torvi"}, {"PORTVERSION", "2.0"}, {"PKGNAME", "torvi-2.0"}});
    standins.answer("pkg_info", 0, "torvi-1.9           Torvi panel\n");
    SourceSysPkg system(&run.repository);
    // Loads torvi 1.9 into the repository before the install. This is the first of the two
    // pkg_info runs counted at the end; the second is the re-read after pkg_add.
    system.getBrief();
    // What pkg_info tells once the package is added.
    standins.answer("pkg_info", 0, "torvi-2.0           Torvi panel\n");
    configurator->installPort("www/torvi");
    // The installed packages were read again.
    Package* now = run.repository.getInstalledPackage(InternedString("torvi"));
    ASSERT_NE(now, nullptr);
    // pkg_info gave no release part, and the version then prints with release 0: "2.0" becomes
    // "2.0-0".
    EXPECT_EQ(now->getVersion()->toString(), "2.0-0");
    const std::vector<ports::Call> calls = standins.calls();
    // Must stop the test if it fails: with fewer than two calls the unsigned `size() - 2` below
    // would wrap around.
    ASSERT_GE(calls.size(), 2u);
    // The add is the last call but one, because the re-read of the installed packages follows it.
    const ports::Call& add = calls[calls.size() - 2];
    EXPECT_EQ(add.tool, "pkg_add");
    // `-r` has pkg_add fetch the package from the remote site, and `--` ends the options, so a
    // package name cannot be taken for one.
    EXPECT_EQ(add.line(), "-r -- torvi-2.0");
    // The package site is built from the fixture's update URL with upd/packages/All/ appended.
    EXPECT_TRUE(contains(add.env, "PACKAGESITE=http://127.0.0.1:9/tvx/upd/packages/All/;")) << add.env;
    EXPECT_EQ(standins.callsOf("make").size(), 1u);  // the reading only
    EXPECT_EQ(standins.callsOf("pkg_info").size(), 2u);
    EXPECT_FALSE(contains(ports::takeLog(), "install binary package failed"));
}

// Covers both ways to a source build: a binary package that cannot be added, and a port whose
// package name cannot be read.
TEST_F(PortsTools, InstallPortBuildsFromSourcesWhenThePackageFails) {
    // Not installed at all; a package name that the shell must not read.
    tree.port("www/torvi", {{"PORTNAME", "torvi"}, {"PORTVERSION", "2.0"}, {"PKGNAME", "torvi-2.0;touch pwned"}});
    standins.answer("pkg_add", 1, "no such package\n");
    configurator->installPort("www/torvi");
    // The whole name, semicolon included, reaches pkg_add as an argument. Had a shell split it,
    // the recorded line would end at torvi-2.0.
    EXPECT_EQ(standins.argsOf("pkg_add"), std::vector<std::string>{"-r -- torvi-2.0;touch pwned"});
    const std::vector<std::string> makes = standins.callsOf("make");
    ASSERT_FALSE(makes.empty());
    // Only the last make call is compared, since the reading of the port's variables is recorded
    // as a make call too.
    EXPECT_EQ(makes.back(), tree.path("www/torvi") + ": all install clean");
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "install binary package failed, installing from sources\n"));
    EXPECT_TRUE(contains(log, Messages::get("process_done") + "\n"));

    // A port that cannot be read goes straight to the sources; their
    // failure carries the port's line.
    testsupport::shell("mkdir -p " + shell_quote(tree.path("www/broken")));
    // The directory exists but holds no port, and its `all` target exits with 2, so the source
    // build fails as well.
    standins.makeTarget(tree.path("www/broken"), "all", 2);
    standins.clearCalls();
    try {
        configurator->installPort("www/broken");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // The error's lines run from cause to context: the failed command first, the port it was
        // run for last.
        EXPECT_EQ(e.lines.back(), "Can't install  port 'www/broken'");
        EXPECT_EQ(e.lines.size(), 2u);
        EXPECT_TRUE(contains(e.lines.front(), "exited with non-zero status")) << e.lines.front();
    }
    EXPECT_TRUE(standins.callsOf("pkg_add").empty());
    // The exact list also shows that no `-V` reading was started in the bare directory; it would
    // appear here as a further make call.
    EXPECT_EQ(standins.callsOf("make"), std::vector<std::string>{tree.path("www/broken") + ": all install clean"});
}

// Three outcomes, told apart by `ports_common_reinstalled`: a missing port and a failed install
// leave it false, and only a completed reinstall sets it.
TEST_F(PortsTools, ReinstallPortsCommon) {
    // Without the common port only a warning.
    configurator->reinstallPortsCommon();
    EXPECT_FALSE(configurator->ports_common_reinstalled);
    EXPECT_TRUE(standins.calls().empty());
    EXPECT_TRUE(contains(ports::takeLog(), "Warning: port kestro/ports-common not found\n"));

    tree.port("kestro/ports-common");
    const std::string dir = tree.path("kestro/ports-common");
    configurator->reinstallPortsCommon();
    EXPECT_TRUE(configurator->ports_common_reinstalled);
    // The version is a pattern, so the removal does not depend on which version of ports-common is
    // installed.
    EXPECT_EQ(standins.argsOf("pkg_delete"), std::vector<std::string>{"ports-common-*"});
    EXPECT_EQ(standins.callsOf("make"), std::vector<std::string>{dir + ": clean install"});
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "Re-installing port 'kestro/ports-common'..."));
    EXPECT_TRUE(contains(log, Messages::get("process_done") + "\n"));

    // A failed package removal falls back to make deinstall; a failed
    // install carries the package's line.
    Objects again(updates_url);
    // `configurator` already has its flag set by the successful run, so the check that a failure
    // leaves it false needs a configurator that has not run yet.
    auto c = again.make();
    standins.clearCalls();
    standins.answer("pkg_delete", 1);
    // Failing `install` is enough to fail the combined `clean install` command, while the
    // `deinstall` before it still succeeds.
    standins.makeTarget(dir, "install", 1);
    try {
        c->reinstallPortsCommon();
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.lines.back(), testsupport::formatted("err_inst_shpkg", "ports-common"));
    }
    EXPECT_FALSE(c->ports_common_reinstalled);
    // Order matters: the old package has to go before the new install. The successful run above
    // had no `deinstall`, so that step belongs to the fallback only.
    EXPECT_EQ(standins.callsOf("make"), (std::vector<std::string>{dir + ": deinstall", dir + ": clean install"}));
}

// A target is run only where the port's directory exists, and neither a missing directory nor a
// failing target is an error to the caller.
TEST_F(PortsTools, ExecuteTarget) {
    configurator->executeTarget("kestro/torvi", "all-conflicts");
    EXPECT_TRUE(standins.calls().empty());
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "Execute target 'all-conflicts' in kestro/torvi port\n"));
    EXPECT_TRUE(contains(log, "Warning: not executed, directory not exist\n"));

    tree.port("kestro/torvi");
    configurator->executeTarget("kestro/torvi", "all-conflicts");
    EXPECT_EQ(standins.callsOf("make"), std::vector<std::string>{tree.path("kestro/torvi") + ": all-conflicts"});
    EXPECT_FALSE(contains(ports::takeLog(), "Warning"));

    // Exit status 3 from the target must end as a warning in the log, not as an exception.
    standins.makeTarget(tree.path("kestro/torvi"), "product-pre-cmd", 3);
    EXPECT_NO_THROW(configurator->executeTarget("kestro/torvi", "product-pre-cmd"));
    EXPECT_TRUE(contains(ports::takeLog(), "Warning: ignore non-success result of 'make product-pre-cmd' target\n"));
}

TEST_F(PortsTools, RemovePackageAndBinaryIndexes) {
    const int status = testsupport::run_isolated([&] {
        // An empty list starts no tool and does not even log the heading.
        configurator->removePackage({});
        EXPECT_TRUE(standins.calls().empty());
        EXPECT_EQ(ports::takeLog(), "");

        standins.answer("pkg_delete", 1, "pkg_delete: no such package installed\n");
        configurator->removePackage({"apache-1.3", "it's"});
        // Each package gets its own pkg_delete, and the failure on the first does not keep the
        // second from being tried. The apostrophe in the second name must survive the shell
        // quoting.
        EXPECT_EQ(standins.argsOf("pkg_delete"), (std::vector<std::string>{"-- apache-1.3", "-- it's"}));
        const std::string done = Messages::get("process_done");
        const std::string log = ports::takeLog();
        EXPECT_TRUE(contains(log, Messages::get("freebsd_configurator_remove_packages") + "\n")) << log;
        EXPECT_TRUE(contains(log, "Remove package apache-1.3 if it installed..."));
        EXPECT_TRUE(contains(log, "Remove package it's if it installed..."));
        // The closing message is logged even though both removals exited with 1.
        EXPECT_TRUE(contains(log, done + "\n"));

        standins.clearCalls();
        // Only portsdb fails. pkgdb must still run afterwards, and only the ports index error may
        // be logged, not the one for the package database.
        standins.answer("portsdb", 1);
        BSDPortsConfigurator::updateBinaryIndexes();
        EXPECT_EQ(standins.callsOf("portsdb").size(), 1u);
        EXPECT_EQ(standins.argsOf("pkgdb"), std::vector<std::string>{"--update"});
        const std::string index_log = ports::takeLog();
        EXPECT_TRUE(contains(index_log, Messages::get("err_update_ports_binindex") + "\n"));
        EXPECT_TRUE(contains(index_log, Messages::get("updating_pkg_dbase") + "\n"));
        EXPECT_FALSE(contains(index_log, Messages::get("err_update_pkg_dbase")));
        EXPECT_TRUE(contains(index_log, "(It takes "));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortsTools, CleanProductPorts) {
    testsupport::shell("mkdir -p " + shell_quote(tree.path("kestro")));
    configurator->cleanProductPorts();
    // A single `clean` in the category directory is expected, not one for each port below it.
    EXPECT_EQ(standins.callsOf("make"), std::vector<std::string>{tree.path("kestro") + ": clean"});
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, Messages::get("process_clean_space")));
    EXPECT_TRUE(contains(log, Messages::get("process_done") + "\n"));
    // A failed clean-up is reported in the log and does not stop the caller.
    standins.makeTarget(tree.path("kestro"), "clean", 1);
    EXPECT_NO_THROW(configurator->cleanProductPorts());
    EXPECT_TRUE(contains(ports::takeLog(), "\nError: "));
}

// Walks through the order of choice: the file make names in INDEXFILE if it exists, then a
// versioned INDEX found in the ports directory, then the last result.
TEST_F(PortsTools, GetIndexFileProbes) {
    // Nothing at all: the previous result, which may be empty.
    const std::string before = configurator->getIndexFile();
    EXPECT_EQ(configurator->getIndexFile(), before);

    testsupport::write_file(tree.path("INDEX-6"), "");
    testsupport::write_file(tree.path("INDEX"), "");
    // Both files exist here, and the versioned INDEX-6 wins over plain INDEX.
    EXPECT_EQ(configurator->getIndexFile(), tree.path("INDEX-6"));
    EXPECT_TRUE(contains(ports::takeLog(), "Notice: try to find index file in portsdir\n"));

    // make now names a file that is not there yet: the probe falls back to INDEX-6 with a warning,
    // and switches to INDEX-7 once that file is created.
    standins.makeVars(tree.dir, {{"INDEXFILE", "INDEX-7"}});
    EXPECT_EQ(configurator->getIndexFile(), tree.path("INDEX-6"));
    EXPECT_TRUE(contains(ports::takeLog(), "Warning: index filename from make is INDEX-7 but it does not exist in " +
                                               tree.dir + "\n"));
    testsupport::write_file(tree.path("INDEX-7"), "");
    EXPECT_EQ(configurator->getIndexFile(), tree.path("INDEX-7"));

    // A tree without any INDEX keeps the last result.
    testsupport::TempDir other;
    configurator->portsdir = other.path();
    // The result still points into the old tree although `portsdir` has changed, so callers can
    // get a path outside the current ports directory.
    EXPECT_EQ(configurator->getIndexFile(), tree.path("INDEX-7"));
}

TEST_F(PortsTools, RemoveIndexDatabases) {
    testsupport::OverlayOptions options;
    options.dirs = {"/var"};
    const int status = testsupport::run_overlaid(options, [&](const std::string&) {
        testsupport::shell("mkdir -p /var/db/pkg");
        testsupport::write_file("/var/db/pkg/pkgdb.db", "db");
        testsupport::write_file(tree.path("INDEX-7"), "");
        testsupport::write_file(tree.path("INDEX-7.db"), "");
        configurator->removeIndexDatabases();
        struct stat st;
        EXPECT_NE(::stat("/var/db/pkg/pkgdb.db", &st), 0);
        EXPECT_NE(::stat(tree.path("INDEX-7.db").c_str(), &st), 0);
        // Only the databases derived from the index go; the INDEX file itself stays.
        EXPECT_EQ(::stat(tree.path("INDEX-7").c_str(), &st), 0);
        // Missing databases are no failure.
        EXPECT_NO_THROW(configurator->removeIndexDatabases());
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortsTools, PortupgradeAndUsePerl) {
    testsupport::expect_error([&] { configurator->getPortupgradeOrigin(); }, Messages::get("err_pupgr_no_port"), 4, 1,
                              1, 2);
    tree.port("sysutils/portupgrade");
    EXPECT_EQ(configurator->getPortupgradeOrigin(), "sysutils/portupgrade");
    tree.port("ports-mgmt/portupgrade");
    // sysutils/portupgrade still exists in the tree, so this shows that ports-mgmt is preferred
    // when both are there.
    EXPECT_EQ(configurator->getPortupgradeOrigin(), "ports-mgmt/portupgrade");

    EXPECT_FALSE(configurator->isPortupgradeInstalled());
    // The -devel variant counts as portupgrade too, and the same configurator sees the package
    // added after its first answer.
    run.installed("portupgrade-devel", "2.4");
    EXPECT_TRUE(configurator->isPortupgradeInstalled());

    testsupport::OverlayOptions options;
    options.dirs = {"/usr/local"};
    const int status = testsupport::run_overlaid(options, [&](const std::string&) {
        configurator->runUsePerl();  // absent: nothing
        EXPECT_TRUE(standins.calls().empty());
        testsupport::shell("mkdir -p /usr/local/bin");
        testsupport::write_file("/usr/local/bin/use.perl", Standins::script("use.perl"));
        chmod("/usr/local/bin/use.perl", 0755);
        // A failing use.perl must not raise an error: an exception from `runUsePerl` would keep
        // the check of its arguments from being reached.
        standins.answer("use.perl", 1);
        configurator->runUsePerl();
        EXPECT_EQ(standins.argsOf("use.perl"), std::vector<std::string>{"port"});
    });
    EXPECT_EQ(status, 0);
}

// Three states of the backup in turn: none, a usable one, and one that cannot be put in place.
// Each step starts from the make.conf the previous one left.
TEST_F(PortsTools, RestoreMakeConf) {
    testsupport::OverlayOptions options;
    options.dirs = {"/etc"};
    const int status = testsupport::run_overlaid(options, [&](const std::string&) {
        ::unlink("/etc/make.conf");
        ::unlink("/etc/make.conf.vcbackup");
        testsupport::write_file("/etc/make.conf", "CURRENT=1\n");
        configurator->restore_make_conf();
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), "CURRENT=1\n");
        const std::string quiet = ports::takeLog();
        // `rfind` with position 0 matches only at the start, so the entry line must be the first
        // thing logged.
        EXPECT_EQ(quiet.rfind("BSDPortsConfigurator::restore_make_conf: entry\n", 0), 0u) << quiet;
        EXPECT_FALSE(contains(quiet, "Notice")) << quiet;
        EXPECT_FALSE(contains(quiet, "Warning")) << quiet;

        testsupport::write_file("/etc/make.conf.vcbackup", "SAVED=1\n");
        configurator->restore_make_conf();
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), "SAVED=1\n");
        struct stat st;
        // The backup is used up by the restore, so a later call cannot put it over newer changes
        // to make.conf.
        EXPECT_NE(::stat("/etc/make.conf.vcbackup", &st), 0);
        EXPECT_TRUE(contains(ports::takeLog(), "Notice: make.conf was restored from previous velocamp's backup.\n"));

        // A backup that cannot take make.conf's place leaves make.conf.
        testsupport::shell("mkdir -p /etc/make.conf.vcbackup/x");
        // The backup path is now a non-empty directory, which cannot be renamed over a regular
        // file. The failure becomes a warning, and SAVED=1 from the previous step remains.
        EXPECT_NO_THROW(configurator->restore_make_conf());
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), "SAVED=1\n");
        EXPECT_TRUE(contains(ports::takeLog(), "Warning: Can't restore make.conf from previous velocamp's backup: "));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace bsd_ports_tools_test
}  // namespace
