// The micro-update manager: the choice of patches, marking components, the
// decision after an installation run, applying with the control panel's
// restart, failing commands and preparation, the container agent's version
// check, progress entries, and the database at the end.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/build_manager.h"
#include "catalogue/products_progress.h"
#include "installers/install_qz_agent.h"
#include "packages/repository_source.h"
#include "system/fileops.h"
#include "system/saved_args.h"
#include "sources/source_trust.h"
#include "tests/installers/micro_update_fixture.h"
#include "updates/mu_installed_db.h"

namespace {
namespace micro_update_manager_test {

namespace {

using mutest::Env;
using mufix::catalogue;

// A catalogue for the product with one patch of these items.
std::string one_patch(const std::string& id, const std::string& version, const std::string& patch,
                      const std::string& items) {
    // The items go in unescaped. A ">" is legal inside an attribute value, so "echo ran > file"
    // can be written as it is; an ampersand, a "<" or a double quote in a command would need its
    // XML entity.
    return catalogue("<product id=\"" + id + "\" version=\"" + version + "\"><patch version=\"" + patch +
                     "\" timestamp=\"stamp\"><package>" + items + "</package></patch></product>");
}

std::string file_item(const std::string& name, const std::string& md5, const std::string& target) {
    return "<file md5=\"" + md5 + "\" name=\"" + name + "\" target=\"" + target + "\"/>";
}

// Stand-ins for the control panel's service scripts: each records its
// arguments in /tmp/panel.record.
void panel_script(const std::string& path) {
    // The parent directory may not exist yet. The single quotes keep the path one shell word.
    testsupport::shell("mkdir -p \"$(dirname '" + path + "')\"");
    // The path is fixed now, while $* is expanded when the script runs, giving for example
    // "/etc/init.d/tvx restart". Because it appends, a second restart would add a second line and
    // fail the comparison.
    testsupport::write_file(path, "#!/bin/sh\necho \"" + path + " $*\" >> /tmp/panel.record\n");
    ::chmod(path.c_str(), 0755);
}
std::string panel_record() {
    // No record file means no script ran, so callers can compare with an empty string instead of
    // handling a missing file.
    return fileops::exists("/tmp/panel.record") ? testsupport::read_file("/tmp/panel.record") : "";
}

// A body in a child of its own, with no installed-patches database and no
// records of earlier rows; its errors are reported as failures.
int in_child(const std::function<void()>& body) {
    // What a body changes in memory, such as the MUInstalledDB singleton, ends with the child
    // process. Files outlive it, hence the deletions before the body. The caller must compare the
    // returned status with 0, or the row's failures go unnoticed.
    return testsupport::run_in_child([&] {
        ::unlink(MUInstalledDB::getDbPath().c_str());
        // Results are ignored on purpose of the first row, where there is nothing to delete yet.
        for (const char* f : {"/tmp/panel.record", "/etc/init.d/tvx", "/usr/local/etc/rc.d/tvx.sh"}) ::unlink(f);
        try {
            body();
        } catch (const error& e) {
            // An exception is turned into a test failure inside the child, so its message is
            // printed with the row that caused it.
            ADD_FAILURE() << "error: " << e.message();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
    });
}

// Passed to mutest::run by the tests whose manager goes on to apply the chosen patches. The panel
// scripts live below the first and the last of these directories.
const std::vector<std::string> overlaid = {"/etc", "/usr/sbin", "/usr/local/etc"};

TEST(MicroUpdateManager, NoPatches) {
    mutest::run([](Env& env) {
        mufix::ProductTree torvi("torvi", "10.0", {});
        ComponentManager components;
        // The component is up to date by default, so the main component's state is settled and the
        // lack of patches decides. With an unknown state the same call throws, as
        // UndeterminedMainComponent shows.
        auto base = torvi.base(components);
        const FileFetcher fetcher = env.fetcher();
        MicroUpdateManager manager(&fetcher, &components);
        manager.addBuild(torvi.build);
        EXPECT_FALSE(manager.needsPatch());
        manager.markComponentsWithMicroUpdates();
        EXPECT_FALSE(base->isMicroUpdateAvailable());
        EXPECT_NE(Log::pending.str().find("No any patches\n"), std::string::npos);
        // Having nothing to install is an ordinary result: false and a line in the summary,
        // without an exception.
        EXPECT_FALSE(manager.installPatches(nullptr, nullptr));
        EXPECT_NE(Log::summary.str().find("Patch will not be installed since there are no patches available.\n"),
                  std::string::npos);
    });
}

// Which patches accept chooses: the database, the force flag and the
// loaded release decide.
TEST(MicroUpdateManager, Choice) {
    // Each row offers patch 2 and varies one thing around it: the recorded patch, the force flag
    // or the release that the catalogue belongs to.
    struct Row {
        const char* what;
        std::string recorded;  // patch version recorded for torvi-10.0, or ""
        bool force;
        std::string catalogueVersion;  // the build the catalogue came with
        bool chosen;
        std::string logged;
    };
    // A recorded patch covers its own version and the lower ones: with 3 recorded, patch 2 counts
    // as installed, and with 1 recorded it does not. The force flag overrides the record. A
    // catalogue for 9.0 is passed over while the loaded component belongs to 10.0, although
    // nothing is recorded.
    const std::vector<Row> rows = {
        {"not installed", "", false, "10.0", true, "DEBUG: patch torvi-10.0~patch2 not installed, accept.\n"},
        {"installed", "2", false, "10.0", false, "DEBUG: patch torvi-10.0~patch2 is allready installed, skip it.\n"},
        {"a higher one installed", "3", false, "10.0", false, "is allready installed"},
        {"a lower one installed", "1", false, "10.0", true, "not installed, accept."},
        {"installed, forced", "3", true, "10.0", true,
         "DEBUG: accept patch torvi-10.0~patch2 because force_reinstall flag.\n"},
        {"for another loaded release", "", false, "9.0", false,
         "Skip patches for product torvi-9.0because loaded components for release version 10.0\n"},
    };
    mutest::run([&](Env& env) {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            // Each row in a child of its own: a fresh database.
            const int status = in_child([&] {
                // Recorded before the manager exists, so that the choice made further down already
                // finds it.
                if (!r.recorded.empty()) {
                    MUInstalledDB::instance().setInstalled(MUPatch("torvi", "10.0", r.recorded, ""));
                }
                // One tree supplies the loaded component, the other the build with the catalogue.
                // They are separate objects even when both are 10.0, so a patch can be chosen only
                // if the match goes by id and version and not by the Build object.
                mufix::ProductTree loaded("torvi", "10.0", {"cat/p.xml"});
                mufix::ProductTree other("torvi", r.catalogueVersion, {"cat/p.xml"});
                // A patch without items is enough, since this test looks at the choice and applies
                // nothing.
                env.serve("cat/p.xml", one_patch("torvi", r.catalogueVersion, "2", ""));
                ComponentManager components;
                auto base = loaded.base(components);
                const FileFetcher fetcher = env.fetcher();
                MicroUpdateManager manager(&fetcher, &components);
                // Must come before needsPatch is asked, because the flag takes part in the choice.
                if (r.force) manager.setForceReinstall();
                manager.addBuild(other.build);
                EXPECT_EQ(manager.needsPatch(), r.chosen);
                manager.markComponentsWithMicroUpdates();
                EXPECT_EQ(base->isMicroUpdateAvailable(), r.chosen);
                // Despite its name, this is expected to be true in each 10.0 row, also where
                // nothing is recorded and nothing was applied. It is false only for the catalogue
                // of the other release.
                EXPECT_EQ(manager.hasAppliedPatch(), r.catalogueVersion == "10.0");
                EXPECT_NE(Log::pending.str().find(r.logged), std::string::npos) << Log::pending.str();
            });
            // The child's status is what carries its failed expectations to this process.
            EXPECT_EQ(status, 0);
        }
    });
}

TEST(MicroUpdateManager, ForceReinstallFromTheOptions) {
    mutest::run([](Env& env) {
        // The arguments are passed as non-const char pointers, so they point into writable strings
        // that live until the end of the test. The array ends with a null pointer, as argv does.
        std::string words[] = {"quorvance_installer", "--reinstall-patch"};
        char* argv[] = {&words[0][0], &words[1][0], nullptr};
        // Saved before the manager is constructed: the flag is expected right after construction,
        // with no call to setForceReinstall.
        save_arguments(2, argv);
        ComponentManager components;
        const FileFetcher fetcher = env.fetcher();
        MicroUpdateManager manager(&fetcher, &components);
        EXPECT_TRUE(manager.isForceReinstall());
        EXPECT_NE(Log::pending.str().find("DEBUG: set force reinstall patches flag\n"), std::string::npos);
    });
}

// installPatches after a run: the main component decides.
TEST(MicroUpdateManager, InstallPatchesDecision) {
    // The rows vary the state of the main component while the patch stays the same, so the outcome
    // depends on that state alone.
    struct Row {
        const char* what;
        bool checked;
        std::string available;  // the build package's version; installed 10.0-1
        bool applies;
        std::string warning;
    };
    // Patches go in if the component was selected for this run or if its installed version equals
    // the build's. With 10.0-1 installed, 10.0-2 available and no selection, the patch is held
    // back with a warning.
    const std::vector<Row> rows = {
        {"checked", true, "10.0-2", true, ""},
        {"current", false, "10.0-1", true, ""},
        {"neither checked nor current", false, "10.0-2", false,
         "Patch will not be installed since it is already applied.\n"},
    };
    mutest::run(
        [&](Env& env) {
            for (const Row& r : rows) {
                SCOPED_TRACE(r.what);
                const int status = in_child([&] {
                    const std::string target = env.tree + "/conf";
                    testsupport::write_file(target, "old");
                    // The file is served before the catalogue is written, because the catalogue
                    // needs its md5. The name "new.conf" there is relative to cat/, which leads
                    // back to this file.
                    const std::string md5 = env.serve("cat/new.conf", "new");
                    env.serve("cat/p.xml", one_patch("torvi", "10.0", "1", file_item("new.conf", md5, target)));
                    mufix::ProductTree torvi("torvi", "10.0", {"cat/p.xml"});
                    ComponentManager components;
                    // Starts as unknown so that checkInstalled below has to settle the state from
                    // the package versions. Left unknown, it would make installPatches throw.
                    auto base = torvi.base(components, VcComponent::status_unknown);
                    fixture::Packages owned;
                    base->packages = {owned.add("torvi-core", r.available)};
                    Repository repository;
                    // The installed side of the comparison is 10.0-1; the row's available version
                    // is the other side.
                    fixture::load(repository, fixture::record("torvi-core", "10.0", "1"), 's');
                    // Sets the component's state by comparing versions, so the selection for the
                    // "checked" row has to follow it and not precede it.
                    base->checkInstalled(&repository, nullptr);
                    if (r.checked) {
                        base->setStatus(VcComponent::status_install);
                        base->setChecked(true);
                    }
                    const FileFetcher fetcher = env.fetcher();
                    MicroUpdateManager manager(&fetcher, &components);
                    manager.addBuild(torvi.build);
                    // Empties the summary so that the checks below see just what installPatches
                    // writes.
                    Log::summary.str("");
                    EXPECT_EQ(manager.installPatches(nullptr, &repository), r.applies);
                    // The content tells whether the patch really ran, independently of the
                    // returned value.
                    EXPECT_EQ(testsupport::read_file(target), r.applies ? "new" : "old");
                    if (!r.warning.empty()) { EXPECT_NE(Log::summary.str().find(r.warning), std::string::npos); }
                    // The success line has to be there exactly when the patch was applied, so both
                    // its absence and its presence are checked.
                    EXPECT_EQ(Log::summary.str().find("Patches were installed successfully.") != std::string::npos,
                              r.applies);
                });
                EXPECT_EQ(status, 0);
            }
        },
        overlaid);
}

// The build has no patches either, yet this must throw and not return false as in NoPatches: the
// state of the main component is judged before the lack of patches.
TEST(MicroUpdateManager, UndeterminedMainComponent) {
    mutest::run([](Env& env) {
        mufix::ProductTree torvi("torvi", "10.0", {});
        ComponentManager components;
        torvi.base(components, VcComponent::status_unknown);
        const FileFetcher fetcher = env.fetcher();
        MicroUpdateManager manager(&fetcher, &components);
        try {
            manager.installPatches(nullptr, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // Only the form is checked, a message that carries a source line number, so moving
            // code in the manager does not break the test.
            EXPECT_NE(e.message().find(", line "), std::string::npos) << e.message();
            EXPECT_EQ(e.e_class, 3);
        }
    });
}

// Applying: the files, the database record, the panel's restart (whichever
// script exists first), the closing line.
TEST(MicroUpdateManager, ApplyAndRestartThePanel) {
    // The scripts present at the start decide which one gets the restart. The record is compared
    // in full, so a second call or a wrong argument fails the row.
    struct Row {
        const char* what;
        std::vector<std::string> scripts;
        std::string record;
    };
    const std::vector<Row> rows = {
        {"no script", {}, ""},
        {"init.d", {"/etc/init.d/tvx"}, "/etc/init.d/tvx restart\n"},
        {"rc.d", {"/usr/local/etc/rc.d/tvx.sh"}, "/usr/local/etc/rc.d/tvx.sh restart\n"},
        {"both: only the first", {"/etc/init.d/tvx", "/usr/local/etc/rc.d/tvx.sh"}, "/etc/init.d/tvx restart\n"},
    };
    mutest::run(
        [&](Env& env) {
            for (const Row& r : rows) {
                SCOPED_TRACE(r.what);
                const int status = in_child([&] {
                    // Written after in_child has deleted the scripts of the row before, so exactly
                    // this row's scripts exist.
                    for (const std::string& s : r.scripts) panel_script(s);
                    const std::string target = env.tree + "/conf";
                    testsupport::write_file(target, "old");
                    const std::string md5 = env.serve("cat/new.conf", "new");
                    // Two items, a file and a command, which gives the "2 items applied" in the
                    // summary checked below.
                    env.serve("cat/p.xml",
                              one_patch("torvi", "10.0", "3",
                                        file_item("new.conf", md5, target) + "<shell cmd=\"echo ran > " + env.tree +
                                            "/ran\"/>"));
                    mufix::ProductTree torvi("torvi", "10.0", {"cat/p.xml"});
                    ComponentManager components;
                    torvi.base(components);
                    // Created before the manager applies anything and not handed to it; the entry
                    // read at the end still appears here.
                    ProductsProgress progress;
                    {
                        const FileFetcher fetcher = env.fetcher();
                        // The inner block ends the manager's life before the database file is
                        // read, since its destructor writes what is still unsaved.
                        MicroUpdateManager manager(&fetcher, &components);
                        manager.addBuild(torvi.build);
                        manager.apply(nullptr, nullptr);
                        // The patch just applied is now recorded, so the same manager no longer
                        // chooses it.
                        EXPECT_FALSE(manager.needsPatch());
                    }
                    EXPECT_EQ(testsupport::read_file(target), "new");
                    // The file exists only if the command ran, which shows that the second item
                    // was carried out after the file item as well.
                    EXPECT_EQ(testsupport::read_file(env.tree + "/ran"), "ran\n");
                    EXPECT_EQ(panel_record(), r.record);
                    const std::string errors = Log::summary.str();
                    EXPECT_NE(errors.find("Installing patches...\n"), std::string::npos);
                    EXPECT_NE(errors.find("Patch torvi-10.0~patch3 installation summary: 2 items applied, 0 items "
                                          "skipped.\n"),
                              std::string::npos);
                    EXPECT_NE(errors.find("Patches were installed successfully.\n"), std::string::npos);
                    // A separate object reads the file from disk. Asking the singleton would show
                    // the record in memory even if it had not been written.
                    MUInstalledDB written(MUInstalledDB::getDbPath());
                    EXPECT_TRUE(written.isInstalled(MUPatch("torvi", "10.0", "3", "")));
                    // Inside the child body this name hides the outer table of test rows.
                    std::vector<ProductsProgress::release_progress_t> rows;
                    progress.get_progress(rows);
                    // The size is checked first, because rows[0] on an empty vector is undefined
                    // behaviour.
                    CHILD_ASSERT(rows.size() == 1);
                    EXPECT_EQ(rows[0].release, torvi.release);
                    EXPECT_EQ(rows[0].percent, 100);
                });
                EXPECT_EQ(status, 0);
            }
        },
        overlaid);
}

// A failing command fails only its patch: its files go back, it is not
// recorded and is chosen again, the other patch goes on, the panel is
// restarted, the closing line is not written, and the run fails naming the
// patch left out and why.
TEST(MicroUpdateManager, FailingCommandLeavesThePatchForTheNextRun) {
    mutest::run(
        [](Env& env) {
            panel_script("/etc/init.d/tvx");
            const std::string a = env.tree + "/a.conf";
            const std::string b = env.tree + "/b.conf";
            testsupport::write_file(a, "old");
            testsupport::write_file(b, "old");
            const std::string md5 = env.serve("cat/new.conf", "new");
            // The file item comes before the failing command, so a.conf has already been replaced
            // when the command ends with 4 and has to be put back.
            env.serve("cat/torvi.xml", one_patch("torvi", "10.0", "1",
                                                  file_item("new.conf", md5, a) + "<shell cmd=\"echo oops; exit 4\"/>"));
            // The second product gets a sound patch for another file, which shows whether the run
            // goes on after the first one failed.
            env.serve("cat/loom.xml", one_patch("loomsmith", "5.0", "1", file_item("new.conf", md5, b)));
            mufix::ProductTree torvi("torvi", "10.0", {"cat/torvi.xml"});
            mufix::ProductTree loom("loomsmith", "5.0", {"cat/loom.xml"});
            ComponentManager components;
            torvi.base(components);
            loom.base(components);
            ProductsProgress progress;
            const FileFetcher fetcher = env.fetcher();
            {
                // The block again ends the manager before the database file is read below.
                MicroUpdateManager manager(&fetcher, &components);
                manager.addBuild(torvi.build);
                manager.addBuild(loom.build);
                try {
                    // The exception comes at the end of the run and not at the first failure:
                    // b.conf is patched and the panel restarted by the time it is caught.
                    manager.apply(nullptr, nullptr);
                    ADD_FAILURE() << "a failed patch passed for applied";
                } catch (const error& e) {
                    // Compared in full: the failed patch is listed with its reason, and the
                    // loomsmith patch, which succeeded, must not appear.
                    EXPECT_EQ(e.message(), "Not all patches were applied; the next run tries them again:\n"
                                           "  torvi-10.0~patch1: its command failed; the log holds the "
                                           "command and its output.\n");
                    EXPECT_EQ(e.e_sys, sys_unsure);
                }
                // Still true, in contrast to a complete run, because the failed patch was not
                // recorded and so remains chosen.
                EXPECT_TRUE(manager.needsPatch());
            }
            // The two files show the outcome per patch: a.conf is back to its old content, b.conf
            // keeps the new one.
            EXPECT_EQ(testsupport::read_file(a), "old");
            EXPECT_EQ(testsupport::read_file(b), "new");
            const std::string errors = Log::summary.str();
            // The exit status and the captured output both reach the summary, so "exit 4" shows as
            // status 4 followed by "oops".
            EXPECT_NE(errors.find("Patch command echo oops; exit 4 exited with status 4; its output:\noops\n"),
                      std::string::npos)
                << errors;
            EXPECT_NE(errors.find("can't apply patch torvi-10.0~patch1\n"), std::string::npos) << errors;
            EXPECT_EQ(errors.find("Patches were installed successfully."), std::string::npos);
            // A single line: one restart for the whole run, even though one patch failed.
            EXPECT_EQ(panel_record(), "/etc/init.d/tvx restart\n");
            MUInstalledDB written(MUInstalledDB::getDbPath());
            EXPECT_FALSE(written.isInstalled(MUPatch("torvi", "10.0", "1", "")));
            EXPECT_TRUE(written.isInstalled(MUPatch("loomsmith", "5.0", "1", "")));
            // Both entries are named "base patches": the second moves the
            // entry to its own release.
            std::vector<ProductsProgress::release_progress_t> rows;
            progress.get_progress(rows);
            CHILD_ASSERT(rows.size() == 1);
            EXPECT_EQ(rows[0].release, loom.release);
            // The progress reaches 100 percent although a patch was left out, so it measures the
            // end of the run and not its success.
            EXPECT_EQ(rows[0].percent, 100);
        },
        overlaid);
}

// From a source that is not authenticated no patch item runs: no file is
// replaced, no command runs, nothing is recorded, and the operator is told
// how to authenticate the source.
TEST(MicroUpdateManager, UnauthenticatedSourceAppliesNothing) {
    mutest::run(
        [](Env& env) {
            const std::string a = env.tree + "/a.conf";
            testsupport::write_file(a, "old");
            const std::string md5 = env.serve("cat/new.conf", "new");
            env.serve("cat/torvi.xml", one_patch("torvi", "10.0", "1",
                                                  file_item("new.conf", md5, a) + "<shell cmd=\"echo ran > " +
                                                      env.tree + "/ran\"/>"));
            mufix::ProductTree torvi("torvi", "10.0", {"cat/torvi.xml"});
            ComponentManager components;
            torvi.base(components);
            ProductsProgress progress;
            const FileFetcher fetcher = env.fetcher();
            // The other tests apply patches from the same harness without this call, so this is
            // what makes the source count as not authenticated. It has to come before apply.
            SourceTrust::forget();
            MicroUpdateManager manager(&fetcher, &components);
            manager.addBuild(torvi.build);
            try {
                manager.apply(nullptr, nullptr);
                ADD_FAILURE() << "applied";
            } catch (const error& e) {
                // Just a fragment is compared; the text before it is left open.
                EXPECT_NE(e.message().find("so patch items from it will not run as root. Sign the source"),
                          std::string::npos)
                    << e.message();
            }
            // The refused patch stays chosen, so a later run can take it up once the source is
            // authenticated.
            EXPECT_TRUE(manager.needsPatch());
            EXPECT_EQ(testsupport::read_file(a), "old");
            // The command would have created this file. Together with the unchanged a.conf it
            // covers both kinds of item.
            EXPECT_FALSE(testsupport::present(env.tree + "/ran"));
            EXPECT_FALSE(MUInstalledDB(MUInstalledDB::getDbPath()).isInstalled(MUPatch("torvi", "10.0", "1", "")));
        },
        overlaid);
}

// A patch that cannot be prepared stops everything before any file changes.
TEST(MicroUpdateManager, PreparationFailsBeforeAnyChange) {
    mutest::run(
        [](Env& env) {
            panel_script("/etc/init.d/tvx");
            const std::string a = env.tree + "/a.conf";
            testsupport::write_file(a, "old");
            const std::string md5 = env.serve("cat/new.conf", "new");
            // This patch is sound and comes first. If patches were prepared and applied one at a
            // time, a.conf would already be new when the second one fails.
            env.serve("cat/torvi.xml", one_patch("torvi", "10.0", "1", file_item("new.conf", md5, a)));
            env.serve("cat/loom.xml",
                      one_patch("loomsmith", "5.0", "1", file_item("new.conf", std::string(32, 'f'), a)));
            mufix::ProductTree torvi("torvi", "10.0", {"cat/torvi.xml"});
            mufix::ProductTree loom("loomsmith", "5.0", {"cat/loom.xml"});
            ComponentManager components;
            torvi.base(components);
            loom.base(components);
            const FileFetcher fetcher = env.fetcher();
            MicroUpdateManager manager(&fetcher, &components);
            manager.addBuild(torvi.build);
            manager.addBuild(loom.build);
            try {
                manager.apply(nullptr, nullptr);
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                // The error holds several lines, and the last one names the patch that could not
                // be prepared.
                EXPECT_EQ(e.lines.back(), "error during prepare patch loomsmith-5.0~patch1");
            }
            EXPECT_EQ(testsupport::read_file(a), "old");
            // Nothing was changed, so the panel is not restarted, unlike after a failing command.
            EXPECT_EQ(panel_record(), "");
            EXPECT_EQ(Log::summary.str().find("Patches were installed successfully."), std::string::npos);
        },
        overlaid);
}

// A system source that answers one installed version for every package.
class InstalledVersion : public RepositorySource {
public:
    explicit InstalledVersion(const std::string& v) : version(v) {}
    void getBrief() override {}
    void getFull() override {}
    bool needDownload() const override { return false; }
    void downloadPackage(Package*) const override {}
    bool readsSystemPackageDatabase() const override { return true; }
    // The package name is ignored. An empty version stands for a package that is not installed.
    std::string getPkgVersionFromSystemDirectly(const std::string&) const override { return version; }
    std::string version;
};

TEST(MicroUpdateManager, ContainerAgentInstallerChecksTheInstalledVersion) {
    // The agent flag says whether the InstallQZAgent is passed to apply; without it a null pointer
    // is passed instead.
    struct Row {
        const char* what;
        std::string installed;
        bool agent;
        bool applied;
    };
    // The patch is for 10.0. With the agent, the installed version must be equal, so both "9.0"
    // and an empty version skip the patch. Without it the empty version does not matter and the
    // patch is applied.
    const std::vector<Row> rows = {
        {"same version", "10.0", true, true},
        {"another version", "9.0", true, false},
        {"not installed", "", true, false},
        {"another installer asks nothing", "", false, true},
    };
    mutest::run([&](Env& env) {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            const int status = in_child([&] {
                // The marker lies in the tree shared by the rows, so it is deleted first;
                // otherwise one created by the first row would make the later ones look applied.
                const std::string marker = env.tree + "/marker";
                ::unlink(marker.c_str());
                mufix::ProductTree torvi("torvi", "10.0", {});
                ComponentManager components;
                auto base = torvi.base(components);
                Repository repository;
                InstalledVersion source(r.installed);
                repository.registerSource(&source);
                InstallQZAgent agent(&repository, &components, nullptr);
                // Built by hand, with no catalogue or manager involved, so the test calls the
                // patch's own version check directly.
                MUPatch patch("torvi", "10.0", "1", "");
                // The patch shares ownership of the item through the pointer. The command leaves a
                // file behind as proof that it ran.
                patch.addEntity(boost::shared_ptr<MUEntity>(new MUEntityCmd("touch '" + marker + "'")));
                // Items are prepared before they are applied, the same order the manager keeps for
                // its patches.
                patch.prepare();
                patch.apply(base.get(), r.agent ? &agent : nullptr, &repository);
                EXPECT_EQ(fileops::exists(marker), r.applied);
                // A skipped patch must not be recorded, or it would count as installed in later
                // runs.
                EXPECT_EQ(MUInstalledDB::instance().isInstalled(patch), r.applied);
                // For the "not installed" row the version in this message is empty, so the
                // expected text ends with a blank before the line break.
                if (r.agent && !r.applied) {
                    EXPECT_NE(Log::pending.str().find("INFO: skip applying patch torvi-10.0~patch1 because currently "
                                                      "in system installed product version " +
                                                      r.installed + "\n"),
                              std::string::npos);
                }
                if (r.agent && r.applied) {
                    EXPECT_NE(Log::pending.str().find("DEBUG: MUPatch::apply: version of patch and installed into "
                                                      "system product is match (10.0), apply patch.\n"),
                              std::string::npos);
                }
                // The source is declared after the repository and therefore destroyed before it.
                // Unregistering keeps the repository from holding a pointer to a destroyed object.
                repository.unregisterSource(&source);
            });
            EXPECT_EQ(status, 0);
        }
    });
}

// The destructor writes the database; a failure is logged, never thrown.
TEST(MicroUpdateManager, DestructorFlushes) {
    mutest::run([](Env& env) {
        ComponentManager components;
        const FileFetcher fetcher = env.fetcher();
        {
            MicroUpdateManager manager(&fetcher, &components);
            // Recorded directly in the singleton while the manager is alive, so the file checked
            // after the block can come only from the manager's destructor.
            MUInstalledDB::instance().setInstalled(MUPatch("torvi", "10.0", "1", ""));
        }
        EXPECT_TRUE(fileops::exists("/root/.velocamp/microupdates.xml"));
        // A second record marks the database as changed again, which gives the next destructor
        // something to write.
        MUInstalledDB::instance().setInstalled(MUPatch("torvi", "10.0", "2", ""));
        // A read-only mount stops root as well, which permission bits would not do. Remounting
        // requires /root to be a mount point of its own.
        CHILD_ASSERT(::mount(nullptr, "/root", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        Log::summary.str("");
        {
            // Constructed and destroyed at once: the failing write in the destructor is the whole
            // point of this block.
            MicroUpdateManager manager(&fetcher, &components);
        }
        EXPECT_NE(Log::summary.str().find("Unable to save the installed patches database: Can't generate unique file "
                                          "name with mkstemp: "),
                  std::string::npos)
            << Log::summary.str();
        // The change stays marked as unsaved, so a failed write is not taken for a successful one.
        EXPECT_TRUE(MUInstalledDB::instance().isChanged());
    });
}

} // namespace

namespace {

// cleanInstalledMUDB: an entry for each selected release, then the file;
// the newer entry without patches hides the older product version's records.
TEST(MicroUpdateManager, CleanInstalledDatabase) {
    mutest::run([](Env& env) {
        // The product list refers to torvi.inf3, where the releases are, so both documents have to
        // be served before the BuildManager is made.
        env.serve("products.inf3", "<vendors><vendor><products><product id=\"torvi\" name=\"torvi\" "
                                   "reference=\"torvi.inf3\"/></products></vendor></vendors>");
        std::string releases;
        // Makes two releases with the ids t9.0 and t10.0, which differ only in their version.
        for (const char* v : {"9.0", "10.0"})
            releases += std::string("<release id=\"t") + v + "\" name=\"\" version=\"" + v +
                        "\" upgrade_allowed_from=\"0.1\"><build os_name=\"Linux\" os_vendor=\"Debian\" "
                        "os_version=\"12\" os_arch=\"x86_64\" config=\"t.inf3\"/></release>";
        env.serve("torvi.inf3", "<product id=\"torvi\"><keypackages><keypackage>torvi-core</keypackage>"
                                "</keypackages>" + releases + "</product>");
        FileFetcher fetcher = env.fetcher();
        BuildManager catalogue(&fetcher, "");
        // Selects only the newer release, so cleaning adds an entry for 10.0 and leaves 9.0 as it
        // was recorded.
        catalogue.selectRelease("torvi", "t10.0");
        MUInstalledDB::instance().setInstalled(MUPatch("torvi", "9.0", "4", "old"));
        // Puts the 9.0 record on disk first. The final check on the file then shows that it was
        // rewritten without that record.
        MUInstalledDB::instance().flush();
        ComponentManager components;
        {
            MicroUpdateManager manager(&fetcher, &components);
            manager.cleanInstalledMUDB(&catalogue);
        }
        std::string entries;
        for (const auto& e : MUInstalledDB::instance().entries())
            entries += e.id + "-" + e.version + ":" + std::to_string(e.patches.size()) + " ";
        // In memory the old entry still has its one patch, and the selected release has a new
        // entry with none.
        EXPECT_EQ(entries, "torvi-9.0:1 torvi-10.0:0 ");
        EXPECT_FALSE(MUInstalledDB::instance().isChanged());
        // The file differs from memory here: neither the empty 10.0 entry nor the older 9.0 record
        // it hides is written.
        EXPECT_EQ(testsupport::read_file(MUInstalledDB::getDbPath()).find("<product"), std::string::npos);
    });
}

} // namespace

}  // namespace micro_update_manager_test
}  // namespace
