// Patches and command items: names, preparing, applying in order, taking
// back a failed patch, and recording.

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "system/fileops.h"
#include "system/progress.h"
#include "common/stop.h"
#include "tests/support/patience.h"
#include "tests/updates/mu_fixture.h"
#include "updates/mu_entity_file.h"
#include "updates/mu_installed_db.h"
#include "updates/mu_patch.h"

namespace {
namespace mu_patch_test {

namespace {

using mutest::Env;

// The name joins the id, "-", the product version, "~patch" and the patch version as they are;
// "1:2" shows that a colon in the version is carried over unchanged.
TEST(MUPatch, Names) {
    struct Row {
        std::string id, product, version, name;
    };
    for (const Row& r : std::vector<Row>{{"a", "1.0", "2-1", "a-1.0~patch2-1"},
                                         {"torvi", "10.1.0", "3", "torvi-10.1.0~patch3"},
                                         {"a", "1.0", "1:2", "a-1.0~patch1:2"}})
        EXPECT_EQ(MUPatch(r.id, r.product, r.version, "").getName(), r.name);
    // The constructor itself has to throw, so the failure line after it is reached only if an
    // empty version was accepted. A one-line error's message() ends with a newline, hence the "\n"
    // added to the expected text.
    try {
        MUPatch("a", "1.0", "", "");
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message(), testsupport::formatted("err_empty_version", "") + "\n");
    }
}

// The text is octal with a leading zero, except that zero itself stays a single "0". Bits above
// the permissions are kept, so 0100755 comes out with its file type part.
TEST(MUPatch, TextForms) {
    EXPECT_EQ(modeText(0644), "0644");
    EXPECT_EQ(modeText(0), "0");
    EXPECT_EQ(modeText(0100755), "0100755");
}

boost::shared_ptr<MUEntity> cmd(const std::string& text) {
    return boost::make_shared<MUEntityCmd>(text);
}

// A patch counts as installed once applyItems() ends without an error, even if no item did
// anything. The summary tells the two cases apart: 0 applied and 0 skipped for the patch without
// items, 0 applied and 1 skipped for the one whose only target is absent.
TEST(MUPatch, EmptyAndSkippedPatchesAreRecorded) {
    mutest::run([](Env& env) {
        const FileFetcher fetcher = env.fetcher();
        MUPatch empty("a", "1.0", "1", "t1");
        empty.prepare();
        empty.applyItems();
        MUPatch skipped("b", "1.0", "1", "t1");
        // The target does not exist and the last argument, which lets an item create its file, is
        // false, so the item is skipped. Nothing is served under "n", and prepare() still
        // succeeds, so the skip does not depend on a fetch.
        skipped.addEntity(boost::make_shared<MUEntityFile>(&fetcher, "n", env.tree + "/missing", "x", false));
        skipped.prepare();
        skipped.applyItems();
        const std::string log = mutest::logged();
        EXPECT_NE(log.find("Patch a-1.0~patch1 installation summary: 0 items applied, 0 items skipped.\n"),
                  std::string::npos);
        EXPECT_NE(log.find("Patch b-1.0~patch1 installation summary: 0 items applied, 1 items skipped.\n"),
                  std::string::npos);
        EXPECT_TRUE(MUInstalledDB::instance().isInstalled(empty));
        EXPECT_TRUE(MUInstalledDB::instance().isInstalled(skipped));
    });
}

// Both commands append to one file, so its exact content proves their order and that each ran just
// once, with prepare() leaving them unrun.
TEST(MUPatch, CommandsRunInOrderUnderTheShell) {
    mutest::run([](Env& env) {
        const std::string out = env.tree + "/out";
        MUPatch patch("a", "1.0", "1", "");
        patch.addEntity(cmd("echo one >> '" + out + "'; echo to-stdout; echo to-stderr >&2"));
        // Here read gets an empty input at once, so a command that asks a question does not hold
        // up the run, and LANG and LC_ALL are both C whatever the caller's locale is.
        patch.addEntity(cmd("read x; echo \"input=[$x] lang=$LANG lc=$LC_ALL\" >> '" + out + "'"));
        patch.prepare();
        EXPECT_EQ(patch.getItems()[0]->getState(), MUEntity::state_prepared);
        patch.applyItems();
        EXPECT_EQ(testsupport::read_file(out), "one\ninput=[] lang=C lc=C\n");
        EXPECT_NE(Log::pending.str().find("to-stdout\nto-stderr\n\n"), std::string::npos);
        EXPECT_NE(mutest::logged().find("2 items applied, 0 items skipped."), std::string::npos);
    });
}

// A failing command fails its patch: nothing recorded, the files of the
// patch back as they were, its status and output in a level-0 line.
TEST(MUPatch, FailingCommandFailsThePatch) {
    struct Row {
        const char* what;
        std::string command;
        std::string says;
    };
    // Both commands print before they fail, so that there is output to report. In the second, $$
    // is the process id of the shell itself, so the shell dies of the signal instead of returning
    // a status.
    const std::vector<Row> rows = {
        {"non-zero status", "echo broken-output; exit 3", "exited with status 3"},
        {"killed", "echo dying; kill -9 $$", "was killed by signal 9"},
    };
    mutest::run([&](Env& env) {
        int n = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            const std::string target = env.tree + "/conf" + std::to_string(n);
            testsupport::write_file(target, "old");
            const std::string md5 = env.serve("n", "new");
            const FileFetcher fetcher = env.fetcher();
            MUPatch patch("a", "1.0", std::to_string(++n), "");
            // The file item goes first, so the target has already been replaced when the command
            // fails, and reading "old" afterwards proves that it was put back.
            patch.addEntity(boost::make_shared<MUEntityFile>(&fetcher, "n", target, md5, false));
            patch.addEntity(cmd(r.command));
            patch.prepare();
            const size_t start = Log::summary.str().size();
            try {
                patch.applyItems();
                ADD_FAILURE() << "no error";
            } catch (const MUCommandFailed& e) {
                EXPECT_EQ(e.lines.back(), "can't apply patch " + patch.getName());
                EXPECT_NE(e.message().find("Patch command " + r.command + " " + r.says + "."), std::string::npos)
                    << e.message();
                // The failing command is itself listed as not undone, since whatever it did before
                // failing stays.
                EXPECT_NE(e.message().find("that already ran were not undone: [" + r.command + "]"),
                          std::string::npos)
                    << e.message();
            }
            const std::string errors = Log::summary.str().substr(start);
            EXPECT_NE(errors.find("Patch command " + r.command + " " + r.says), std::string::npos) << errors;
            // Skipping the five characters of "echo " leaves the start of the printed word:
            // "broke" in the first row, "dying" in the second.
            EXPECT_NE(errors.find(r.command.substr(5, 5)), std::string::npos) << errors;
            EXPECT_EQ(testsupport::read_file(target), "old");
            EXPECT_FALSE(MUInstalledDB::instance().isInstalled(patch));
            EXPECT_EQ(mutest::listing(env.tree).find(".mukeep"), std::string::npos);
        }
    });
}

// A stop of the run while a command runs ends the command and stops the
// patch: its files go back, nothing is recorded, and the stop goes on as it
// came, not as a failed patch.
TEST(MUPatch, StopWhileACommandRuns) {
    mutest::run([](Env& env) {
        const std::string target = env.tree + "/conf";
        const std::string started = env.tree + "/started", finished = env.tree + "/finished";
        testsupport::write_file(target, "old");
        const std::string md5 = env.serve("n", "new");
        const FileFetcher fetcher = env.fetcher();
        MUPatch patch("a", "1.0", "1", "");
        patch.addEntity(boost::make_shared<MUEntityFile>(&fetcher, "n", target, md5, false));
        // The first touch signals that the command is under way; the last one could only happen if
        // the shell survived the stop and outlasted the sleep.
        patch.addEntity(cmd("touch '" + started + "'; sleep 600; touch '" + finished + "'"));
        patch.prepare();
        // The stop is requested only after the marker file shows up, so it hits a running command
        // and not the file item before it.
        std::thread stopper([&] {
            if (testsupport::wait_until([&] { return testsupport::present(started); }, testsupport::patience_seconds))
                requestTermination(SIGTERM);
        });
        try {
            stop_answered([&] { patch.applyItems(); });
            ADD_FAILURE() << "no error";
        } catch (const MUCommandFailed& e) {
            ADD_FAILURE() << "a failed patch instead of the stop: " << e.message();
        } catch (const error& e) {
            EXPECT_EQ(e.message(), terminationText(SIGTERM) + "\n");
            EXPECT_TRUE(isTerminated());
        }
        // The thread uses local variables by reference, and a std::thread must not be destroyed
        // while joinable, so it is joined before the scope ends.
        stopper.join();
        EXPECT_FALSE(testsupport::present(finished));
        EXPECT_EQ(testsupport::read_file(target), "old");
        EXPECT_FALSE(MUInstalledDB::instance().isInstalled(patch));
        // The stop is process-wide state; left set, it would be seen by whatever runs next in this
        // process.
        resetTermination();
    });
}

// The second of three items fails: the first goes back (a command cannot),
// the third is not touched, nothing is recorded, and no temporary or kept file stays.
TEST(MUPatch, SecondOfThreeItemsFailing) {
    mutest::run([](Env& env) {
        const std::string first = env.tree + "/first";
        const std::string created = env.tree + "/created";
        const std::string directory = env.tree + "/dir";
        const std::string marker = env.tree + "/marker";
        testsupport::write_file(first, "old");
        ::chmod(first.c_str(), 0600);
        ::mkdir(directory.c_str(), 0755);
        const std::string md5 = env.serve("n", "new");
        const FileFetcher fetcher = env.fetcher();

        struct Row {
            const char* what;
            std::string first;  // "replace", "create" or "command"
        };
        int n = 0;
        // The command row has to stay last: it leaves the marker file behind, while the rows
        // before it expect none.
        for (const Row& r : {Row{"a replaced file first", "replace"}, Row{"a created file first", "create"},
                             Row{"a command first", "command"}}) {
            SCOPED_TRACE(r.what);
            MUPatch patch("a", "1.0", std::to_string(++n), "");
            if (r.first == "command")
                patch.addEntity(cmd("echo ran >> '" + marker + "'"));
            else
                patch.addEntity(boost::make_shared<MUEntityFile>(&fetcher, "n", r.first == "create" ? created : first,
                                                                 md5, r.first == "create"));
            // A file cannot replace a directory, which makes this second item fail, and it does so
            // while applying: prepare() below is outside the try block and has to succeed.
            patch.addEntity(boost::make_shared<MUEntityFile>(&fetcher, "n", directory, md5, false));
            patch.addEntity(cmd("echo third >> '" + marker + "'"));
            patch.prepare();
            try {
                patch.applyItems();
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                EXPECT_EQ(e.lines.back(), "can't apply patch " + patch.getName());
                EXPECT_NE(e.message().find("Can't overwrite " + directory), std::string::npos);
                EXPECT_EQ(e.message().find("not undone") != std::string::npos, r.first == "command") << e.message();
            }
            // An item taken back loses state_applied, while a command that ran keeps it because
            // its effect remains.
            EXPECT_EQ(patch.getItems()[0]->getState() == MUEntity::state_applied, r.first == "command");
            EXPECT_EQ(testsupport::read_file(first), "old");
            EXPECT_EQ(mutest::mode_of(first), 0600u);
            EXPECT_FALSE(fileops::exists(created));
            EXPECT_TRUE(fileops::is_directory(directory));
            // "ran" without "third" shows that the item after the failing one was not started.
            EXPECT_EQ(fileops::exists(marker) ? testsupport::read_file(marker) : "",
                      r.first == "command" ? "ran\n" : "");
            EXPECT_FALSE(MUInstalledDB::instance().isInstalled(patch));
            EXPECT_EQ(mutest::listing(env.tree), r.first == "command" ? "dir first marker " : "dir first ");
        }
    });
}

TEST(MUPatch, PrepareFailureNamesThePatch) {
    mutest::run([](Env& env) {
        testsupport::write_file(env.tree + "/t", "old");
        const FileFetcher fetcher = env.fetcher();
        MUPatch patch("a", "1.0", "1", "");
        // The target exists, so the item is not skipped, and the fetch of "absent", which was not
        // served, is attempted and fails.
        patch.addEntity(boost::make_shared<MUEntityFile>(&fetcher, "absent", env.tree + "/t", "x", false));
        patch.addEntity(cmd("true"));
        try {
            patch.prepare();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.lines.back(), "error during prepare patch a-1.0~patch1");
            EXPECT_NE(e.e_class, 0);
        }
        // Preparing stops at the first failure, so the command behind it is still in its initial
        // state.
        EXPECT_EQ(patch.getItems()[1]->getState(), MUEntity::state_new);
    });
}

} // namespace

}  // namespace mu_patch_test
}  // namespace
