/*
 * Checks how component actions are read from XML and then run as real shell commands, stage by
 * stage. The reading tests look at the list, the thrown error and the log. The running tests build
 * a tree of components whose commands append a label to a marker file, so the file's text shows
 * which actions ran and in what order. The timeout test also changes process-wide settings and
 * puts them back at its end.
 */
#include "installers/bootstrapper.h"

#include <algorithm>
#include <string>

#include "common/tinybind.h"
#include "messages/messages.h"
#include "system/options.h"
#include "system/runner.h"
#include "tests/installers/installer_fixture.h"

namespace {
namespace bootstrapper_test {

using testsupport::read_file;

namespace {

// Scratch file the action commands write to. dir has to stay declared before path, because path is
// initialised from it. text() turns a failed read into an empty string, so a run in which no
// action wrote anything compares equal to "".
struct Marker {
    testsupport::TempDir dir;
    std::string path = dir.file("marker");
    std::string text() const {
        std::string t;
        try {
            t = read_file(path);
        } catch (...) {
        }
        return t;
    }
};

} // namespace

TEST(BootstrapperRead, AttributesDefaultsAndLog) {
    // The first action leaves out stage, order and operation to show the defaults execute, 0 and
    // install; the second sets them all. The text x and the element other must not add to the
    // list.
    fixture::ComponentXml xml(
        "<component><action sequence='prep' exec-cmd='true'/>"
        "<action sequence='post' stage='commit' sequence-order='-5' operation='remove' exec-cmd='ls /'>x</action>"
        "<other/></component>");
    fixture::LogCapture log;
    Bootstrapper::component_actions_t list;
    Bootstrapper::readComponentActions(list, xml.element());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->sequence, "prep");
    EXPECT_EQ(list[0]->stage, "execute");
    EXPECT_EQ(list[0]->sequenceOrder, 0);
    EXPECT_EQ(list[0]->operation, "install");
    EXPECT_EQ(list[1]->stage, "commit");
    EXPECT_EQ(list[1]->sequenceOrder, -5);
    EXPECT_EQ(list[1]->operation, "remove");
    EXPECT_EQ(dynamic_cast<const Bootstrapper::Action_ExecCmd&>(*list[1]).command, "ls /");
    EXPECT_NE(log.text().find(" add action sequence: post, sequence_order:-5, operation:remove, stage:commit, "
                              "exec_cmd: ls /\n"),
              std::string::npos);
}

TEST(BootstrapperRead, FaultsStopTheReadingAndKeepEarlierActions) {
    struct Case {
        const char* second;
        const char* text;  // empty: the number error
    } cases[] = {
        {"<action sequence='prep'/>", "There is no attribute 'exec-cmd' in element action (row:2 col:1)"},
        {"<action exec-cmd='true'/>", "There is no attribute 'sequence' in element action (row:2 col:1)"},
        {"<action sequence='prep' sequence-order='1a' exec-cmd='true'/>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        // The faulty action sits between two good ones, so a list of size 1 shows both that the
        // first was kept and that the third was not read. The newline puts the faulty element on
        // row 2, column 1, the position the messages quote.
        fixture::ComponentXml xml(std::string("<component><action sequence='prep' exec-cmd='true'/>\n") + c.second +
                                  "<action sequence='prep' exec-cmd='true'/></component>");
        Bootstrapper::component_actions_t list;
        if (*c.text) {
            try {
                Bootstrapper::readComponentActions(list, xml.element());
                ADD_FAILURE() << "no error";
            } catch (const tinybind::err& e) {
                EXPECT_EQ(e.code, 1);
                EXPECT_EQ(e.text, c.text);
            }
        } else {
            EXPECT_THROW(Bootstrapper::readComponentActions(list, xml.element()), error);
        }
        EXPECT_EQ(list.size(), 1u);
    }
}

// Execute actions run by rising sequence-order, and equal orders keep the order of the tree: -5,
// 0, a10 before b10, b20, a30. A failure at b20 skips a30 and the commit actions and runs the
// rollback one, with result false. A failing commit1 skips commit2 but leaves the result true and
// starts no rollback.
TEST(BootstrapperRun, StagesAsRealCommands) {
    using fixture::action;
    struct Case {
        const char* name;
        bool failAt20;        // the execute action of order 20 fails
        bool failCommit;      // the first commit action fails
        const char* sequence;
        bool result;
        const char* marker;
    } cases[] = {
        {"all succeed", false, false, "prep", true, "neg\nzero\na10\nb10\nb20\na30\ncommit1\ncommit2\n"},
        {"execute fails", true, false, "prep", false, "neg\nzero\na10\nb10\nb20\nrollback\n"},
        {"commit fails", false, true, "prep", true, "neg\nzero\na10\nb10\nb20\na30\ncommit1\n"},
        {"other sequence", false, false, "post", true, "postonly\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Marker m;
        fixture::Tree tree;
        tree.add("a",
                 action(m.path, "a30", "sequence='prep' sequence-order='30'") +
                     action(m.path, "a10", "sequence='prep' sequence-order='10'") +
                     action(m.path, "zero", "sequence='prep'") +
                     action(m.path, "commit1", "sequence='prep' stage='commit'", c.failCommit ? 1 : 0) +
                     action(m.path, "commit2", "sequence='prep' stage='commit'") +
                     action(m.path, "rollback", "sequence='prep' stage='rollback'") +
                     action(m.path, "validate", "sequence='validate'") +
                     action(m.path, "remove", "sequence='prep' operation='remove'") +
                     action(m.path, "postonly", "sequence='post'") +
                     action(m.path, "pkgsrollback", "sequence='pkgs' stage='rollback'"));
        // The false leaves this component unchecked. Its actions match the sequences prep and
        // post, so its label in the marker would mean the check was ignored.
        tree.add("unchecked", action(m.path, "unchecked", "sequence='prep'") +
                                  action(m.path, "unchecked", "sequence='post'"),
                 false);
        tree.add("b", action(m.path, "b20", "sequence='prep' sequence-order='20'", c.failAt20 ? 3 : 0) +
                          action(m.path, "b10", "sequence='prep' sequence-order='10'") +
                          action(m.path, "neg", "sequence='prep' sequence-order='-5'"));
        EXPECT_EQ(Bootstrapper::performStageActions(tree.manager, c.sequence), c.result);
        EXPECT_EQ(m.text(), c.marker);
        // The failure told is the execute stage's action with its status.
        const std::string& told = Bootstrapper::lastFailure();
        if (c.failAt20) {
            EXPECT_EQ(told.rfind("The \"prep\" action ", 0), 0u) << told;
            EXPECT_NE(told.find("b20"), std::string::npos) << told;
            // The expected ending is 22 characters long. std::min keeps the start at 0 for a
            // shorter text, where size() - 22 would wrap round and make substr throw.
            EXPECT_EQ(told.substr(told.size() - std::min<size_t>(told.size(), 22)), " exited with status 3.") << told;
        } else {
            EXPECT_EQ(told, "");
        }
    }
}

// A "post" action that runs past POST_ACTION_WAIT is stopped and fails,
// named with the seconds it had; a quick one after it is untouched.
TEST(BootstrapperRun, AHangingPostActionIsStoppedAtItsBound) {
    // Both settings are shared by the whole process, so they are saved here and restored in the
    // last two lines. The checks between are EXPECT, which do not return early, so a failed one
    // does not skip the restoring.
    const long wait = Options::instance().postActionWait;
    const int grace = runner::stop_grace_ms;
    Options::instance().postActionWait = 1;
    runner::stop_grace_ms = 50;
    // The shell ignores SIGTERM, so that signal alone does not end it; the short grace keeps the
    // wait small.
    const std::string hang = "trap '' TERM; while :; do sleep 0.02; done";
    Marker m;
    fixture::Tree tree;
    tree.add("a", "<action sequence='post' sequence-order='1' exec-cmd=\"" + hang + "\"/>" +
                      fixture::action(m.path, "later", "sequence='post' sequence-order='2'"));
    EXPECT_FALSE(Bootstrapper::performStageActions(tree.manager, "post"));
    EXPECT_EQ(Bootstrapper::lastFailure(), (message_format("err_action_timeout") % "post" % hang % "1").str());
    EXPECT_EQ(m.text(), "");

    // A bound of 0 does not cut an action off at once: the quick one runs and succeeds.
    Options::instance().postActionWait = 0;
    fixture::Tree quick;
    quick.add("a", fixture::action(m.path, "quick", "sequence='post'"));
    EXPECT_TRUE(Bootstrapper::performStageActions(quick.manager, "post"));
    EXPECT_EQ(m.text(), "quick\n");
    Options::instance().postActionWait = wait;
    runner::stop_grace_ms = grace;
}

TEST(BootstrapperRun, PkgsFailureActionsAndEmptyTrees) {
    using fixture::action;
    Marker m;
    fixture::Tree tree;
    EXPECT_TRUE(Bootstrapper::performStageActions(tree.manager, "prep"));
    EXPECT_TRUE(Bootstrapper::performPkgsFailureActions(tree.manager));
    tree.add("plain", "");
    // r0 runs before r1 because of its lower order, fails with 1 and ends the run, so r1 writes
    // nothing. x has the default stage execute and is not picked for a failure.
    tree.add("a", action(m.path, "r1", "sequence='pkgs' stage='rollback' sequence-order='2'") +
                      action(m.path, "r0", "sequence='pkgs' stage='rollback' sequence-order='1'", 1) +
                      action(m.path, "x", "sequence='pkgs'"));
    EXPECT_FALSE(Bootstrapper::performPkgsFailureActions(tree.manager));
    EXPECT_EQ(m.text(), "r0\n");
}

TEST(BootstrapperRun, SelectorCopyAndStepNames) {
    const std::vector<std::string> names(Bootstrapper::step_names, Bootstrapper::step_names + 9);
    EXPECT_EQ(names, (std::vector<std::string>{"validate", "prep", "pkgs", "post", "install", "remove", "execute",
                                               "rollback", "commit"}));
    fixture::Tree tree;
    tree.add("a", "<action sequence='prep' exec-cmd='true'/>");
    // The action has the default operation install, yet a selector that asks for remove finds it,
    // and the caller's selector still says remove afterwards.
    Bootstrapper::SequenceMatch selector{"prep", "execute", "remove"};
    Bootstrapper::actions_t out;
    Bootstrapper::getActionsSequence(tree.manager, selector, out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(selector.operation, "remove");
}

}  // namespace bootstrapper_test
}  // namespace
