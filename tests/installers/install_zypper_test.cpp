/*
 * Runs the zypper back-end against a scripted zypper and rpm whose answers lie in a state
 * directory, and against a real zypper over small local repositories. A test builds a Selection,
 * takes an installer from it, resolves the package list by a dry run, installs, and then compares
 * the recorded calls, the marker file of the actions, the console transcript or the packages now
 * installed. The resolved list lives in the installer, so resolveAll has to come before install on
 * the same object. The Selection owns the repository and the component tree that the installer
 * points to, so it has to outlive the installer. The bodies run in an overlay or a harness, where
 * failed checks have to be carried out through the exit status.
 */
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "common/stop.h"
#include "installers/install_zypper.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/version.h"
#include "system/error_report.h"
#include "system/options.h"
#include "system/progress.h"
#include "tests/installers/installer_fixture.h"
#include "tests/installers/zypper_harness.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace install_zypper_test {

using zypperharness::Zypper;

namespace {

typedef std::vector<std::string> Lines;

// The selection of one run: one checked component "base" with build
// packages, removals and actions that append to a marker file.
struct Selection {
    // The constructor forms the marker's path and touches no file, so a caller may create the
    // directory afterwards, as long as it exists before the first action runs.
    explicit Selection(const std::string& dir) : marker(dir + "/marker") {
        using fixture::action;
        // The marker tells the outcomes apart: a good run leaves "prep" and "post", a run whose
        // packages fail leaves "prep" and "pkgsrollback", and a run that stops in the dry run
        // leaves nothing.
        base = tree.add("base", action(marker, "prep", "sequence='prep'") +
                                    action(marker, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
                                    action(marker, "post", "sequence='post'"));
    }
    // One pointer goes to both the repository and the component, which makes the package known and
    // also requested. The architecture is set because it shows up in the errors about missing
    // packages, as in "9.5-1.noarch". Type 'b' marks a build package, which a system-only
    // installation leaves out.
    Package* add(const std::string& name, const std::string& version, char type = 'b') {
        Package* p = packages.add(name, version);
        p->setArch("noarch");
        p->setType(type);
        repository.addPackage(p, nullptr);
        base->packages.push_back(p);
        return p;
    }
    // The package enters the repository with type 's' but not the component's list, so it counts
    // as present without being requested. A name in rmpackages needs such an entry to become a
    // removal.
    void installed(const std::string& name, const std::string& version) {
        Package* p = packages.add(name, version);
        p->setType('s');
        repository.addPackage(p, nullptr);
    }
    // A marker that does not exist means that no action has run, and reads as an empty string.
    std::string actions() const {
        return ::access(marker.c_str(), F_OK) == 0 ? testsupport::read_file(marker) : std::string();
    }
    // Each call gives a fresh installer with a resolved list of its own, while repository and tree
    // are shared. The configurator is null, as these runs need none.
    std::unique_ptr<InstallZypper> installer() {
        return std::unique_ptr<InstallZypper>(new InstallZypper(&repository, &tree.manager, nullptr));
    }

    std::string marker;
    Repository repository;
    fixture::Tree tree;
    fixture::Packages packages;
    boost::shared_ptr<VcComponent> base;
};

// Writes the list as one line for comparison, with a blank after every entry: an ordinary package
// as "libfoo/1.2-3/u ", a remover as "-bind ". Order and duplicates are kept, so the order of the
// resolved list is tested too.
std::string listed(const cpkgs_t& list) {
    std::string out;
    for (const Package* p : list) {
        // A remover is known by type 'd' together with an obsoletes entry, whose key is the name
        // to remove. Type 'd' without such an entry is printed like an ordinary package.
        if (p->getType() == 'd' && p->getObsolete(0)) {
            out += "-" + p->getObsolete(0)->getKey() + " ";
            continue;
        }
        out += p->getName().str() + "/" + p->getVersion()->toString() + "/" + char(p->getType()) + " ";
    }
    return out;
}

// A zypper that prints "$QV_ZYPPER_STATE/answer", records its arguments
// and exits with the status in "$QV_ZYPPER_STATE/status".
const char* const answering =
    "echo \"$*\" >> \"$QV_ZYPPER_STATE/calls\"\n"
    "cat \"$QV_ZYPPER_STATE/answer\" 2>/dev/null\n"
    "exit $(cat \"$QV_ZYPPER_STATE/status\" 2>/dev/null || echo 0)\n";

// An rpm whose database is "$QV_ZYPPER_STATE/rpmdb": it answers every
// query with the file's lines ("name version-release").
const char* const answeringRpm = "cat \"$QV_ZYPPER_STATE/rpmdb\" 2>/dev/null\n";

void with_answering_zypper(const std::function<void(const std::string& state)>& body) {
    // GTEST_SKIP returns from this function and not from the test that called it, so a caller
    // should have no statements after the call.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.tools["zypper"] = answering;
    options.tools["rpm"] = answeringRpm;
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        // The scripts find their files through the exported variable, so the directory and the
        // variable must be in place before the body starts a zypper.
        const std::string state = scratch + "/zypper";
        ::mkdir(state.c_str(), 0700);
        ::setenv("QV_ZYPPER_STATE", state.c_str(), 1);
        Log::file_level = 3;
        body(state);
    });
    EXPECT_EQ(status, 0);
}

// Prepares what zypper prints and its exit status. Both stay in force until the next call, so a
// dry run and the installation after it get the same answer. Without any call zypper prints
// nothing and ends with 0.
void answer(const std::string& state, const std::string& xml, int status) {
    testsupport::write_file(state + "/answer", xml);
    testsupport::write_file(state + "/status", std::to_string(status) + "\n");
}

// One line stands for one run of zypper. The script writes "$*", so the shell has already removed
// the quotes: 'perl' '-bind' on the command line is read here as perl -bind. No file means that
// zypper was never run, and gives an empty list.
Lines calls(const std::string& state) {
    Lines lines;
    std::istringstream in(::access((state + "/calls").c_str(), F_OK) == 0 ? testsupport::read_file(state + "/calls")
                                                                           : std::string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The runs of these tests come from a source that is not signed: no switch
// of the whole command turns zypper's checks off all the same (the
// product's repositories are registered with theirs off).
const std::string unchecked = "";
// The beginnings of the command lines that the failure reports of the real runs have to show,
// without the package names.
const std::string dryRun = "zypper " + unchecked + InstallZypper::dryRunOptions;
const std::string perform = "zypper " + unchecked + InstallZypper::installOptions;

} // namespace

TEST(InstallZypper, CommandLinesQuoteEveryNameAndAddRemovalsOnlyWhenAsked) {
    with_answering_zypper([](const std::string& state) {
        Selection s(state);
        s.installed("mysql", "5.0-1");
        // One name is installed and the other is not, so just "mysql" may turn up as a removal.
        s.base->rmpackages = {"mysql", "notinstalled"};
        std::unique_ptr<RPMPackage> perl(new RPMPackage("perl", "5.8-1"));
        perl->setType('u');
        std::unique_ptr<RPMPackage> core(new RPMPackage("torvi-core", "9.5-1"));
        core->setType('b');
        cpkgs_t list = {perl.get(), s.repository.addRemoverFor("bind")};
        auto installer = s.installer();

        // The debug option puts --verbose into the start of the command. It is a process-wide
        // setting and is reset below, because the recorded call is compared without that switch.
        Options::instance().debug = true;
        CHILD_ASSERT(InstallZypper::commandStart() + InstallZypper::dryRunOptions +
                         installer->getPackageList(list, true) ==
                     "zypper --verbose " + unchecked + InstallZypper::dryRunOptions + "'perl' '-bind' '-mysql' ");
        Options::instance().debug = false;
        // Written before the run, since rpm must list perl at 5.8-1 for zypper's success to be
        // accepted.
        testsupport::write_file(state + "/rpmdb", "perl 0 5.8 1 noarch\n");
        installer->installPackages(list, false);
        // The component still names mysql for removal, yet "-mysql" is absent here:
        // installPackages passes the list it was given and adds no removals of its own.
        EXPECT_EQ(calls(state), (Lines{unchecked + InstallZypper::installOptions + "perl -bind"}));

        // System only: build packages stay out; nothing left, nothing run.
        cpkgs_t build = {core.get(), perl.get()};
        // The second argument asks for the component's removals, the third for the system packages
        // alone. With the third true the 'b' package drops out; with it false both names stay in
        // list order.
        EXPECT_EQ(installer->getPackageList(build, false, true), "'perl' ");
        EXPECT_EQ(installer->getPackageList(build, false, false), "'torvi-core' 'perl' ");
        cpkgs_t onlyBuild = {core.get()};
        installer->installPackages(onlyBuild, true);
        // The count is still 1 from the run above, which shows that an empty package list starts
        // no zypper.
        EXPECT_EQ(calls(state).size(), 1u);

        // A name zypper would read as an option never reaches it.
        std::unique_ptr<RPMPackage> dash(new RPMPackage("-rf", "1-1"));
        // A leading dash is also how a removal is written, so such a package name could not be
        // told from a removal or a switch. The error has to quote the name, and the unchanged call
        // count shows that it came before zypper was started.
        cpkgs_t bad = {dash.get()};
        bool refused = false;
        try {
            installer->installPackages(bad, false);
        } catch (const error& e) {
            refused = e.message().find("'-rf'") != std::string::npos;
        }
        CHILD_ASSERT(refused);
        EXPECT_EQ(calls(state).size(), 1u);
    });
}

TEST(InstallZypper, DryRunSummaryJoinsTheResolvedList) {
    with_answering_zypper([](const std::string& state) {
        Selection s(state);
        s.add("torvi-core", "9.5-1");
        s.add("bind", "9.3-1");
        // The summary mixes entries to take with entries to pass over: a pattern, a package
        // already requested, a second to-install group, a solvable without a name attribute, one
        // with an empty name, and a reinstallation.
        answer(state,
               "<?xml version='1.0'?>\n<stream>\n<message type=\"info\">Loading</message>\n"
               "<install-summary download-size=\"1\">\n"
               "<to-install>\n<solvable type=\"pattern\" name=\"web\" edition=\"1\"/>\n"
               "<solvable type=\"package\" name=\"torvi-core\" edition=\"9.5-1\"/>\n"
               "<solvable type=\"package\" name=\"libfoo\" edition=\"1.2-3\" arch=\"x86_64\"/>\n</to-install>\n"
               "<to-install><solvable type=\"package\" name=\"second-group\" edition=\"1\"/></to-install>\n"
               "<to-upgrade><solvable type=\"package\" name=\"php\" edition=\"5.2.9-1.1\"/></to-upgrade>\n"
               "<to-remove><solvable type=\"package\" name=\"bind\" edition=\"9.2-1\"/>"
               "<solvable type=\"package\" nme=\"x\" edition=\"1\"/></to-remove>\n"
               "<to-upgrade><solvable type=\"package\" name=\"\" edition=\"1\"/></to-upgrade>\n"
               "<to-reinstall><solvable type=\"package\" name=\"libfoo\" edition=\"1.2-3\"/></to-reinstall>\n"
               "</install-summary>\n</stream>\n",
               0);
        auto installer = s.installer();
        // The requested packages come first, then additions from to-install, to-remove and
        // to-upgrade in that order, although the document puts the upgrade before the removal.
        // torvi-core is not repeated and second-group does not appear. bind stands twice, once as
        // a request for 9.3-1 and once as the remover of the old one.
        CHILD_ASSERT(listed(installer->resolveAll()) ==
                     "torvi-core/9.5-1/b bind/9.3-1/b libfoo/1.2-3/u -bind php/5.2.9-1.1/u ");
        // The dry run names packages without versions, and one resolveAll makes one call.
        CHILD_ASSERT(calls(state) ==
                     (Lines{unchecked + InstallZypper::dryRunOptions + "torvi-core bind"}));
        // TinyXML keeps this setting in a static member shared by all documents, so reading an
        // answer has to leave condensing switched on for the other users of the library.
        CHILD_ASSERT(TiXmlBase::IsWhiteSpaceCondensed());
        installer.reset();

        // zypper's success counts once rpm lists every package at the
        // version and architecture resolved (php's is not known); the first
        // one it does not is named.
        struct Case {
            const char* what;
            // The fields are name, epoch, version, release and architecture. The summary gives no
            // arch for php, so i686 in the first case and x86_64 in the others are both accepted,
            // whereas libfoo must be x86_64.
            const char* rpmdb;
            const char* missing;  // null: the installation succeeds
        } cases[] = {
            {"all there", "torvi-core 0 9.5 1 noarch\nbind 0 9.3 1 noarch\nlibfoo 0 1.2 3 x86_64\nphp 0 5.2.9 1.1 i686\n",
             nullptr},
            {"two versions, one resolved",
             "torvi-core 0 9.5 1 noarch\nbind 0 9.2 1 noarch\nbind 0 9.3 1 noarch\nlibfoo 0 1.2 3 x86_64\n"
             "php 0 5.2.9 1.1 x86_64\n",
             nullptr},
            {"nothing installed", "package torvi-core is not installed\n", "torvi-core 9.5-1.noarch"},
            {"another epoch", "torvi-core 1 9.5 1 noarch\nbind 0 9.3 1 noarch\nlibfoo 0 1.2 3 x86_64\n"
                              "php 0 5.2.9 1.1 x86_64\n",
             "torvi-core 9.5-1.noarch"},
            {"an older release left", "torvi-core 0 9.4 1 noarch\nbind 0 9.3 1 noarch\nlibfoo 0 1.2 3 x86_64\n"
                                      "php 0 5.2.9 1.1 x86_64\n",
             "torvi-core 9.5-1.noarch"},
            {"another release number", "torvi-core 0 9.5 2 noarch\nbind 0 9.3 1 noarch\nlibfoo 0 1.2 3 x86_64\n"
                                       "php 0 5.2.9 1.1 x86_64\n",
             "torvi-core 9.5-1.noarch"},
            {"a package zypper added is missing", "torvi-core 0 9.5 1 noarch\nbind 0 9.3 1 noarch\n"
                                                  "php 0 5.2.9 1.1 x86_64\n",
             "libfoo 1.2-3.x86_64"},
            {"zypper's package in another architecture", "torvi-core 0 9.5 1 noarch\nbind 0 9.3 1 noarch\n"
                                                         "libfoo 0 1.2 3 i686\nphp 0 5.2.9 1.1 x86_64\n",
             "libfoo 1.2-3.x86_64"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            testsupport::write_file(state + "/rpmdb", c.rpmdb);
            // The zypper answer from above still holds, with status 0 for the dry run and the
            // installation alike, so the rpm database alone decides how a case ends.
            auto again = s.installer();
            again->resolveAll();
            if (!c.missing) {
                try {
                    again->install(false);
                } catch (const error& e) {
                    ADD_FAILURE() << e.message();
                }
                continue;
            }
            // Splits at the first blank: "libfoo 1.2-3.x86_64" gives the name "libfoo" and the
            // version "1.2-3.x86_64", the two values of the message.
            const std::string name = std::string(c.missing).substr(0, std::string(c.missing).find(' '));
            const std::string version = std::string(c.missing).substr(name.size() + 1);
            testsupport::expect_error([&] { again->install(false); },
                                      (message_format("err_pkg_not_installed") % name % version).str(), 6, 1, 3, 3);
        }
        // The marker is shared by all eight cases and never cleared: two successes leave "prep"
        // and "post", then six failures leave "prep" and "pkgsrollback".
        EXPECT_EQ(s.actions(), "prep\npost\nprep\npost\nprep\npkgsrollback\nprep\npkgsrollback\nprep\npkgsrollback\n"
                               "prep\npkgsrollback\nprep\npkgsrollback\nprep\npkgsrollback\n");
    });
}

TEST(InstallZypper, FailedOrOddDryRunsStopTheInstallation) {
    with_answering_zypper([](const std::string& state) {
        Selection s(state);
        s.add("torvi-core", "9.5-1");
        const std::string line = unchecked + InstallZypper::dryRunOptions + "'torvi-core' ";

        // zypper refuses: its messages and the prompt's description are shown.
        answer(state,
               "<?xml version='1.0'?>\n<stream>\n<message type=\"info\">Loading  repository\n data</message>\n"
               "<prompt id=\"1\"><description>Problem:  nothing provides x</description><option/></prompt>\n"
               "<prompt id=\"2\"/>\n"
               "<message type=\"error\">No provider of 'nosuch' found.</message>\n</stream>\n",
               104);
        // The transcript gathers output across runs, so it is emptied to let the whole text be
        // compared.
        ConsoleLog::transcript.str("");
        auto failing = s.installer();
        testsupport::expect_error([&] { failing->resolveAll(); }, Messages::get("err_installation_stopped"), 5, 1, 1,
                                  3);
        // Messages and descriptions appear in document order. The double blank and the line break
        // inside the first message survive, so the text is read without condensing white space,
        // and the prompt without a description adds nothing.
        CHILD_ASSERT(ConsoleLog::transcript.str() ==
                     "zypper exited with code 104\n\nLoading  repository\n data\nProblem:  nothing provides x\n"
                     "No provider of 'nosuch' found.\n\nZypper failed to resolve packages:\nCommand line: zypper " +
                         line + "\nReturn code: 104\n");
        failing.reset();

        // Status 0 without a summary.
        answer(state, "<?xml version='1.0'?>\n<stream><message type=\"info\">x</message></stream>\n", 0);
        // A readable answer that lacks the summary is treated as an internal error, not as a plan
        // with nothing to do, so the installation cannot go on with an unconfirmed list.
        testsupport::expect_error([&] { s.installer()->resolveAll(); },
                                  "An internal error occured in velocamp, rev.300417 InstallZypper, line 135.", 3, 1,
                                  1, 3);

        // No output at all, a document of another kind, an answer cut
        // short: the run stops saying that zypper's answer is unreadable.
        struct Odd {
            const char* answer;
            // The parser's reason, which becomes part of the second line of the error. The first
            // and last texts are TinyXML's own.
            const char* why;
        } odd[] = {{"", "Error document empty."},
                   {"<other/>", "Root element name not match"},
                   {"<?xml version='1.0'?>\n<stream>\n<install-summary>\n<to-install>\n<solvable type=\"pack",
                    "Error parsing Element."}};
        for (const Odd& o : odd) {
            SCOPED_TRACE(o.answer);
            // The status is 0 in each case, so it is the unreadable text and not the exit code
            // that stops the run.
            answer(state, o.answer, 0);
            testsupport::expect_error([&] { s.installer()->resolveAll(); },
                                      Messages::get("err_installation_stopped") + "\n" +
                                          (message_format("err_zypper_answer") % o.why).str(),
                                      5, 1, 1, 3);
        }
        // The setting must also be restored when reading ends in an error, as it did in the cases
        // above.
        CHILD_ASSERT(TiXmlBase::IsWhiteSpaceCondensed());
        // An EXPECT check records its failure and lets the code go on. This line turns any
        // recorded failure into a failed CHILD_ASSERT.
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

TEST(InstallZypper, EmptySelectionRunsNoZypper) {
    with_answering_zypper([](const std::string& state) {
        Selection s(state);
        auto installer = s.installer();
        // No answer has been prepared, so a zypper started by mistake would print nothing and
        // resolveAll would fail on the empty document.
        CHILD_ASSERT(installer->resolveAll().empty());
        installer->install(true);
        CHILD_ASSERT(calls(state).empty());
        CHILD_ASSERT(s.actions().empty());
    });
}

TEST(InstallZypper, RealDryRunsInstallationAndFailure) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        Log::file_level = 3;
        zypperharness::make_repository(scratch + "/old", {{"lib", "1.0", "1", "", ""}, {"old", "1.0", "1", "", ""}});
        // foo needs bar, which is new, and lib at 2.0 or later, which forces the upgrade from 1.0.
        // broken has a %pre that fails, and as a package with a script it needs /bin/sh, which
        // shell provides.
        zypperharness::make_repository(
            scratch + "/repo",
            {{"foo", "2.0", "1", "Requires: bar\nRequires: lib >= 2.0\n", ""},
             {"bar", "1.5", "2", "", ""},
             {"lib", "2.0", "1", "", ""},
             {"broken", "1.0", "1", "", "%pre\nexit 1\n"}, {"shell", "1.0", "1", "Provides: /bin/sh\n", ""}});
        int status = 0;
        z.direct("addrepo " + shell_quote(scratch + "/old") + " old", &status);
        z.direct("--non-interactive --no-gpg-checks install lib old", &status);
        EXPECT_EQ(status, 0);
        // The packages stay installed when their repository goes, so lib 1.0 and old are now known
        // to zypper just as installed, and whatever is new has to come from r10-dist.
        z.direct("removerepo old", &status);
        z.direct("addrepo --no-gpgcheck " + shell_quote(scratch + "/repo") + " r10-dist", &status);
        EXPECT_EQ(z.installed(), "lib-1.0-1\nold-1.0-1\n");

        // New packages, an upgrade and the removal of an installed package.
        {
            Selection s(scratch);
            s.add("foo", "2.0-1");
            s.installed("old", "1.0-1");
            s.base->rmpackages = {"old"};
            auto installer = s.installer();
            // Requested foo leads, followed by bar as a new package, the removal of old, and lib
            // as an upgrade. This is the same grouping as with the scripted answers.
            EXPECT_EQ(listed(installer->resolveAll()), "foo/2.0-1/b bar/1.5-2/u -old lib/2.0-1/u ");
            installer->install(false);
            EXPECT_EQ(z.installed(), "bar-1.5-2\nfoo-2.0-1\nlib-2.0-1\n");
            EXPECT_EQ(s.actions(), "prep\npost\n");
        }
        // An unknown package: zypper's own messages, then the report.
        {
            Selection s(scratch + "/unknown");
            ::mkdir((scratch + "/unknown").c_str(), 0700);
            s.add("nosuch", "1.0-1");
            ConsoleLog::transcript.str("");
            testsupport::expect_error([&] { s.installer()->resolveAll(); },
                                      Messages::get("err_installation_stopped"), 5, 1, 1, 3);
            // Real zypper prints further messages of its own between these parts, so the beginning
            // and single passages are checked instead of the whole text.
            const std::string shown = ConsoleLog::transcript.str();
            EXPECT_EQ(shown.find("zypper exited with code 104\n\n"), 0);
            CHILD_ASSERT(shown.find("'nosuch' not found in package names. Trying capabilities.\n") != std::string::npos);
            CHILD_ASSERT(shown.find("\nZypper failed to resolve packages:\nCommand line: " + dryRun + "'nosuch' \n"
                                    "Return code: 104\n") != std::string::npos);
        }
        // A failing installation: the report, the rollback actions, and
        // the dry run's file kept.
        {
            Selection s(scratch + "/failing");
            ::mkdir((scratch + "/failing").c_str(), 0700);
            s.add("broken", "1.0-1");
            auto installer = s.installer();
            installer->resolveAll();
            // Emptied after the dry run, so that the transcript holds the failed installation
            // alone and can be compared in full.
            ConsoleLog::transcript.str("");
            testsupport::expect_error([&] { installer->install(false); }, Messages::get("err_pkginst_zypper"), 6, 1,
                                      3, 3);
            // The command names shell as well as broken: the installation passes the resolved
            // list, with what the dry run added, and not just the request.
            EXPECT_EQ(ConsoleLog::transcript.str(),
                      "Zypper failed to install packages:\nError: " + Messages::get("err_pkginst_zypper") +
                          "\n\nCommand line: " + perform + "'broken' 'shell' \nReturn code: 8\n");
            EXPECT_EQ(s.actions(), "prep\npkgsrollback\n");
        }
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

// A stop while zypper installs, sent to the installer alone or to its whole
// process group, while a package's script waits at a gate: the script
// finishes, zypper has ended before the run answers, and the administrator's
// repositories and refresh are as before the run.
TEST(InstallZypper, StopDuringTheInstallationWaitsForZypperAndItsScript) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        // rpm runs the script in the root: it gets a shell there, and names
        // its files as the root sees them.
        zypperharness::run("mkdir -p " + shell_quote(z.root + "/bin") + " && cp /bin/dash " +
                           shell_quote(z.root + "/bin/sh") + " && for lib in $(ldd /bin/dash | grep -o '/[^ ]*'); do "
                           "mkdir -p " + shell_quote(z.root) + "$(dirname $lib) && cp $lib " + shell_quote(z.root) +
                           "$lib; done");
        const std::string gate = z.root + "/gate";
        const std::string started = z.root + "/script-started";
        const std::string done = z.root + "/script-done";
        // The root holds a shell and its libraries but no other tools, so the %post script uses
        // nothing but shell built-ins and waits in a loop without sleep. It appends to its last
        // file, so a second run of the script would show as a second line.
        zypperharness::make_repository(
            scratch + "/repo",
            {{"shell", "1.0", "1", "Provides: /bin/sh\n", ""},
             {"gated", "1.0", "1", "",
              "%post\n: > /script-started\nwhile [ ! -e /gate ]; do :; done\necho finished >> /script-done\n"}});
        int status = 0;
        z.direct("addrepo --no-gpgcheck " + shell_quote(scratch + "/repo") + " r10-dist", &status);
        CHILD_ASSERT(status == 0);
        // Installed ahead of the rounds, so that gated finds its /bin/sh and is the one package
        // left to install.
        z.direct("--non-interactive install shell", &status);
        CHILD_ASSERT(status == 0);
        const std::vector<std::string> repos = z.repos();
        const std::string lockFile = z.state + "/run/zypp.pid";

        for (const bool wholeGroup : {false, true}) {
            SCOPED_TRACE(wholeGroup ? "to the group" : "to the installer alone");
            ::unlink(gate.c_str());
            ::unlink(started.c_str());
            ::unlink(done.c_str());
            // The second round needs this, as the first may have left gated installed and its
            // %post would then not run again. In the first round there is nothing to remove, so
            // the status is not checked.
            z.direct("--non-interactive remove gated", &status);
            const std::string dir = scratch + (wholeGroup ? "/group" : "/alone");
            ::mkdir(dir.c_str(), 0700);
            // A child process keeps the signal handler, the process group and the request for
            // termination out of the test process and out of the next round.
            const int run = testsupport::run_in_child([&] {
                // The child leads a new process group, so a signal sent to group 0 reaches it and
                // the members of its group but not the test process.
                CHILD_ASSERT(::setpgid(0, 0) == 0);
                struct sigaction on_stop;
                std::memset(&on_stop, 0, sizeof on_stop);
                // The handler turns the signal into a request, where the default action would end
                // the installer at once. With the flags at zero SA_RESTART is off, so a blocking
                // call may return early with EINTR.
                on_stop.sa_handler = [](int signo) { requestTermination(signo); };
                ::sigaction(SIGTERM, &on_stop, nullptr);
                Selection s(dir);
                s.add("gated", "1.0-1");
                auto installer = s.installer();
                installer->resolveAll();
                std::thread stopper([&] {
                    // The order matters: the script has started, the signal goes out while it is
                    // held, and the gate opens last. With the gate opened earlier, the script
                    // could finish before the signal arrived.
                    CHILD_ASSERT(testsupport::wait_until([&] { return testsupport::present(started); }));
                    ::kill(wholeGroup ? 0 : ::getpid(), SIGTERM);
                    testsupport::write_file(gate, "");
                });
                bool stopped = false;
                try {
                    stop_answered([&] { installer->install(false); });
                } catch (const error& e) {
                    // The message has to begin with this text; another error, or an installation
                    // that ends normally, leaves the flag false.
                    stopped = e.message().find("Terminated by signal SIGTERM") == 0;
                }
                // Joined before the checks, because destroying a std::thread that is still
                // joinable terminates the process.
                stopper.join();
                CHILD_ASSERT(stopped);
                // zypper has ended, and its lock with it.
                const std::string holder =
                    testsupport::present(lockFile) ? testsupport::read_file(lockFile) : std::string();
                // A missing or empty lock file gives 0. The check below accepts that without
                // calling kill, since kill with pid 0 would ask about the child's own group and
                // succeed.
                const pid_t zypper = std::atoi(holder.c_str());
                // Signal 0 delivers nothing and just tests whether the process exists, so a
                // failing call means that zypper is gone.
                CHILD_ASSERT(zypper <= 0 || ::kill(zypper, 0) != 0);
                // Exactly one line shows that the script was allowed to finish and ran once.
                CHILD_ASSERT(testsupport::read_file(done) == "finished\n");
            });
            EXPECT_EQ(run, 0);
            // Let an orphan of a failed run end before the next round.
            testsupport::write_file(gate, "");
            EXPECT_EQ(z.repos(), repos);
            // A refresh that ends with 0 shows that zypper can still work with the repositories
            // after the stop.
            z.direct("--non-interactive refresh", &status);
            EXPECT_EQ(status, 0);
        }
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

}  // namespace install_zypper_test
}  // namespace
