// The FreeBSD ports configurator's settings: construction, the decision
// whether the product's ports archive replaces the installed tree, the
// readers of make variables and of the tree's date mark, the distfile
// sites, the web interface's override and the port queries.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "configurators/operator_question.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace bsd_ports_settings_test {

using ports::PortsTree;
using ports::Objects;
using ports::Standins;

namespace {

// Stands for the archive address in the build's record; the checks compare it as plain text with
// ports_tarball and build_ports_tarball.
const char* const build_archive = "http://127.0.0.1:9/ports/build-ports.tgz";
// The date the record gives for its ports archive. The mark in PortsTarballDecision and the one in
// DistfilesFromRecordOrMake repeat this date, so the three have to change together.
const char* const current_date = "2026-11-30";

// Options is shared by the whole process, so the fixture saves workMode before a test changes it
// and puts it back afterwards, even when the test has failed.
class PortsSettings : public ::testing::Test {
protected:
    void SetUp() override {
        Log::file_level = 3;
        // The result is dropped on purpose: the call empties the log, so a later search cannot hit
        // text from an earlier test.
        ports::takeLog();
        savedMode = Options::instance().workMode;
    }
    void TearDown() override { Options::instance().workMode = savedMode; }

    int savedMode = 0;
};

} // namespace

// Runs the constructor once per row. Without a tree an archive is always due, the custom one if
// the override names it. A marked tree is judged by its date alone: equal keeps it, different
// replaces it, whatever the override says. An unmarked tree stays if the override says system or
// the operator answers yes, and is replaced by the build's archive otherwise.
TEST_F(PortsSettings, PortsTarballDecision) {
    const char* const marked = "VC_EXTRACTED_PORTS_DATE: 2026-11-30\n";
    struct Case {
        const char* name;
        bool tree;
        const char* updating;  // null: no UPDATING file
        // The row names give the meaning of the numbers: 0 is the console, 1 the command line, 2
        // the web interface.
        int workMode;
        // 0 is the default, 1 a custom archive, 2 the system's own ports. The "date longer" row
        // uses 2 with a marked tree to show that this choice does not protect a tree whose date
        // differs.
        int overrideMode;
        const char* overrideTarball;
        // The front end's answer ("yes", "no", or "unset": no front end set
        // the question hook); null when no question is due.
        const char* answer;
        // The archive to install; an empty string means that the installed tree stays.
        // "2026-11-300" against "2026-11-30" gives the build's archive, so the dates are compared
        // whole and not by prefix.
        const char* expected;
    } const cases[] = {
        {"no tree, fresh record", false, nullptr, 1, 0, "", nullptr, build_archive},
        {"no tree, custom archive", false, nullptr, 0, 1, "/srv/custom.tgz", nullptr, "/srv/custom.tgz"},
        {"date equal", true, marked, 0, 0, "", nullptr, ""},
        {"date differs", true, "VC_EXTRACTED_PORTS_DATE: 2026-11-29\n", 0, 0, "", nullptr, build_archive},
        {"date longer", true, "VC_EXTRACTED_PORTS_DATE: 2026-11-300\n", 2, 2, "", nullptr, build_archive},
        {"unmarked, command line", true, "news\n", 1, 0, "", nullptr, build_archive},
        {"unmarked, web", true, "news\n", 2, 0, "", nullptr, build_archive},
        {"unmarked, web, custom", true, nullptr, 2, 1, "/srv/custom.tgz", nullptr, build_archive},
        {"unmarked, web, system", true, "news\n", 2, 2, "", nullptr, ""},
        {"unmarked, command line, system", true, nullptr, 1, 2, "", nullptr, ""},
        {"unmarked, console, yes", true, "news\n", 0, 2, "", "yes", ""},
        {"unmarked, console, no", true, "news\n", 0, 0, "", "no", build_archive},
        {"unmarked, console, nobody to ask", true, nullptr, 0, 0, "", "unset", build_archive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Standins standins;
        PortsTree tree(standins, c.tree);
        // A tree without the file and a tree whose file has no mark both count as unmarked; the
        // rows use either form.
        if (c.updating) tree.updating(c.updating);
        setenv("PORTSDIR", tree.dir.c_str(), 1);
        Objects run;
        run.sources.portsArchiveUrl = build_archive;
        run.sources.portsDate = current_date;
        Options::instance().workMode = c.workMode;
        PortsOverride settings;
        settings.setMode(c.overrideMode, c.overrideTarball);
        // The question hook is process-wide. Setting it in a child keeps it out of the parent,
        // which the "unset" row depends on: it needs a process where no hook was ever set.
        const int status = testsupport::run_in_child([&] {
            const bool nobody = c.answer && std::string(c.answer) == "unset";
            std::vector<std::string> asked;
            // Rows that expect no question get the hook too. An unexpected question is then
            // recorded in asked and fails the comparison below instead of passing unnoticed.
            if (!nobody)
                operator_question::setStrongYesNo([&](const std::string& text) {
                    // The hook holds a reference to the local list, so it may be called only while
                    // this lambda is running.
                    asked.push_back(text);
                    return c.answer && std::string(c.answer) == "yes";
                });
            auto configurator = run.make(settings);
            EXPECT_EQ(configurator->ports_tarball, c.expected);
            // The build's own archive stays recorded in each row, also where a custom archive or
            // the installed tree was chosen.
            EXPECT_EQ(configurator->build_ports_tarball, build_archive);
            EXPECT_EQ(configurator->portsdir, tree.dir);
            // The question is asked of the console only, and only for an
            // unmarked tree.
            const std::vector<std::string> expected_questions =
                c.answer && !nobody ? std::vector<std::string>{Messages::get("ports_dont_touch")}
                                    : std::vector<std::string>{};
            EXPECT_EQ(asked, expected_questions);
            const std::string log = ports::takeLog();
            // The two lines are searched as one string, which also proves that the date found is
            // logged directly before the mismatch with the current one.
            if (std::string(c.name) == "date differs") {
                EXPECT_NE(log.find("VC_EXTRACTED_PORTS_DATE from UPDATING file: 2026-11-29\n"
                                   "system ports version not match with current: 2026-11-30\n"),
                          std::string::npos)
                    << log;
            }
            if (std::string(c.name) == "unmarked, web, system") {
                EXPECT_NE(log.find("do not touch system ports, banned from config options\n"), std::string::npos);
            }
        });
        // The checks above ran in the child, so its exit status is what the parent has to judge
        // the row by.
        EXPECT_EQ(status, 0);
    }
}

// A line counts only if it begins with the exact mark, colon and blank included, and has a value
// after it. Of several such lines the last wins: 2026-02-02 over 2026-01-01. A later mark with an
// empty value does not erase an earlier date, and a leading blank or a missing blank after the
// colon disqualifies the line.
TEST_F(PortsSettings, ReadFileValueTakesTheLastMarkedLine) {
    struct Case {
        const char* content;
        // Empty when no line counts. The last row shows that blanks inside the value are kept and
        // that the line needs no newline at its end.
        const char* date;
    } const cases[] = {
        {"VC_EXTRACTED_PORTS_DATE: 2026-01-01\nnews\nVC_EXTRACTED_PORTS_DATE: 2026-02-02\n", "2026-02-02"},
        {"VC_EXTRACTED_PORTS_DATE: 2026-01-01\nVC_EXTRACTED_PORTS_DATE: \n", "2026-01-01"},
        {"VC_EXTRACTED_PORTS_DATE: \n", ""},
        {" VC_EXTRACTED_PORTS_DATE: 2026-01-01\nVC_EXTRACTED_PORTS_DATE:2026\n", ""},
        {"20260101:\n  Nothing marked here.\n", ""},
        {"VC_EXTRACTED_PORTS_DATE: 2026 03 03", "2026 03 03"},
    };
    Standins standins;
    PortsTree tree(standins);
    setenv("PORTSDIR", tree.dir.c_str(), 1);
    // The tree is still unmarked while the configurator is built. In command line mode this raises
    // no question, so no hook is needed.
    Options::instance().workMode = Options::wm_command;
    Objects run;
    auto configurator = run.make();
    EXPECT_EQ(configurator->readFileValue(), "");  // no UPDATING file
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The same configurator is used for all rows, so readFileValue has to read the file again
        // on each call; a remembered value would fail from the second row on.
        tree.updating(c.content);
        EXPECT_EQ(configurator->readFileValue(), c.date);
    }
}

// The sites are split at blanks and tabs with quotes respected, and joined again with single
// blanks. A site that already contains ${DIST_SUBDIR} is left as it is; any other loses its
// trailing slashes and gains the variable, so "distfiles///" becomes "distfiles/${DIST_SUBDIR}/".
// A quoted site with a blank stays one word, but its quotes are not put back.
TEST_F(PortsSettings, ExpandDistSubdir) {
    struct Case {
        const char* sites;
        const char* expanded;
    } const cases[] = {
        {"", ""},
        {"http://a.example/distfiles", "http://a.example/distfiles/${DIST_SUBDIR}/"},
        {"http://a.example/distfiles///", "http://a.example/distfiles/${DIST_SUBDIR}/"},
        {"ftp://b.example/${DIST_SUBDIR}", "ftp://b.example/${DIST_SUBDIR}"},
        {"  http://a.example/d/ \t ftp://b.example/${DIST_SUBDIR}/x   http://c.example ",
         "http://a.example/d/${DIST_SUBDIR}/ ftp://b.example/${DIST_SUBDIR}/x http://c.example/${DIST_SUBDIR}/"},
        {"'http://a.example/with blank/'", "http://a.example/with blank/${DIST_SUBDIR}/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sites);
        // The function changes its argument in place, so it needs a string of its own rather than
        // the literal.
        std::string sites = c.sites;
        BSDPortsConfigurator::expandDistSubdir(sites);
        EXPECT_EQ(sites, c.expanded);
    }
    // Text that follows a closing quote without a blank is malformed quoting and raises an error;
    // it is not joined to the quoted word.
    std::string broken = "'http://a.example/'joined";
    EXPECT_THROW(BSDPortsConfigurator::expandDistSubdir(broken), error);
}

// The order is the environment, then make's answer, then the fixed default. The steps below go
// from the weakest source to the strongest and back again, so each fallback is seen as well.
TEST_F(PortsSettings, GetPortsDirPrecedence) {
    Standins standins;
    // Without PORTSDIR and without an answer from make: the default.
    EXPECT_EQ(BSDPortsConfigurator::getPortsDir(), "/usr/ports");
    // make's value, asked in "/".
    standins.makeVars("/", {{"PORTSDIR", "/home/ports//"}});
    // The trailing slashes of make's value are dropped just like those of the environment's value.
    EXPECT_EQ(BSDPortsConfigurator::getPortsDir(), "/home/ports");
    // Stops the test here if make was never run, because back() on an empty list is undefined.
    ASSERT_FALSE(standins.calls().empty());
    EXPECT_EQ(standins.calls().back().cwd, "/");
    EXPECT_EQ(standins.calls().back().line(), "-V PORTSDIR .MAIN");
    // The environment wins, its trailing slashes dropped; an empty value
    // counts as unset.
    setenv("PORTSDIR", "/srv/ports tree///", 1);
    // The blank inside the path survives; only the slashes at the end are removed.
    EXPECT_EQ(BSDPortsConfigurator::getPortsDir(), "/srv/ports tree");
    setenv("PORTSDIR", "", 1);
    EXPECT_EQ(BSDPortsConfigurator::getPortsDir(), "/home/ports");
    // A failing make is logged and gives no value.
    standins.makeFails("/");
    // Empties the log so that the error searched for below must come from the next call.
    ports::takeLog();
    EXPECT_EQ(BSDPortsConfigurator::getPortsDir(), "/usr/ports");
    EXPECT_NE(ports::takeLog().find("getMakeVar: ERROR: "), std::string::npos);
}

TEST_F(PortsSettings, GetMakeVarRunsInTheDirectoryQuoted) {
    Standins standins;
    PortsTree tree(standins);
    standins.makeVars(tree.dir, {{"INDEXFILE", "INDEX-7"}});
    EXPECT_EQ(BSDPortsConfigurator::getMakeVar(tree.dir, "INDEXFILE"), "INDEX-7");
    EXPECT_EQ(standins.calls().back().cwd, tree.dir);
    EXPECT_NE(ports::takeLog().find("getMakeVar: INDEXFILE='INDEX-7'\n"), std::string::npos);
    // A missing directory: make runs in "/".
    EXPECT_EQ(BSDPortsConfigurator::getMakeVar(tree.path("missing"), "INDEXFILE"), "");
    // The result above is empty because no INDEXFILE was registered for "/", not because the call
    // was skipped.
    EXPECT_EQ(standins.calls().back().cwd, "/");
    // A directory name cannot add commands.
    testsupport::TempDir odd;
    // Unquoted, the quote in this name would end a quoted argument and the text after the
    // semicolon would run as a separate command.
    const std::string dir = odd.file("x'; touch pwned; '");
    testsupport::shell("mkdir " + shell_quote(dir));
    standins.makeVars(dir, {{"V", "value"}});
    EXPECT_EQ(BSDPortsConfigurator::getMakeVar(dir, "V"), "value");
    // The directory arrived whole, quotes, blanks and semicolons included.
    EXPECT_EQ(standins.calls().back().cwd, dir);
}

// A site list in the override comes before make's MASTER_SITE_OVERRIDE, and both are passed
// through the expansion of ${DIST_SUBDIR}. With neither, distfiles is empty.
TEST_F(PortsSettings, DistfilesFromRecordOrMake) {
    Standins standins;
    PortsTree tree(standins);
    // The mark equals the record's date, so the tree is kept: no archive is chosen and no question
    // is due.
    tree.updating("VC_EXTRACTED_PORTS_DATE: 2026-11-30\n");
    // The added slash has to be gone from portsdir below; the make variables are registered for
    // the path without it.
    setenv("PORTSDIR", (tree.dir + "/").c_str(), 1);
    // One site lacks the variable and one has it, so the expected value shows the first expanded
    // and the second unchanged.
    standins.makeVars(tree.dir, {{"MASTER_SITE_OVERRIDE", "http://m.example/d/ ftp://n.example/${DIST_SUBDIR}"}});
    Objects run;
    run.sources.portsDate = current_date;
    {
        auto configurator = run.make();
        EXPECT_EQ(configurator->portsdir, tree.dir);
        EXPECT_EQ(configurator->distfiles, "http://m.example/d/${DIST_SUBDIR}/ ftp://n.example/${DIST_SUBDIR}");
        EXPECT_EQ(configurator->cvsup_host, "");
        EXPECT_EQ(configurator->ports_tarball, "");
    }
    PortsOverride settings;
    settings.setDistfiles("http://r.example");
    EXPECT_EQ(run.make(settings)->distfiles, "http://r.example/${DIST_SUBDIR}/");
    // With no variables registered any more, make gives an empty answer.
    standins.makeVars(tree.dir, {});
    EXPECT_EQ(run.make()->distfiles, "");
}

// The constructor checks the time zone first and its pointers afterwards; the last part proves
// this order.
TEST_F(PortsSettings, ConstructionFailures) {
    Standins standins;
    PortsTree tree(standins);
    setenv("PORTSDIR", tree.dir.c_str(), 1);
    Objects run;
    testsupport::expect_error(
        [&] { ports::TestConfigurator(nullptr, &run.components, PortsOverride(), &run.sources, run.fetcher); },
        "An internal error occured in velocamp, rev.300417 BSDPortsConfigurator, line 125.", 3, 1, 1, 3);
    // Only the beginning of this message is fixed, so the error is caught by hand and compared as
    // a prefix: rfind with position 0 can match nowhere else.
    try {
        ports::TestConfigurator(&run.repository, &run.components, PortsOverride(), nullptr, run.fetcher);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message().rfind("Try of use NULL pointer: ", 0), 0u);
    }

    // Without /etc/localtime nothing else is looked at, and no question asked.
    testsupport::OverlayOptions options;
    // With /etc overlaid, the unlink below removes the file from the child's view and leaves the
    // host's own copy alone.
    options.dirs = {"/etc"};
    const int status = testsupport::run_overlaid(options, [&](const std::string&) {
        ::unlink("/etc/localtime");
        // Console mode with an unmarked tree would normally lead to a question, and the null
        // pointers would raise other errors. Getting the time zone error shows that it comes
        // before both.
        Options::instance().workMode = Options::wm_console;
        testsupport::expect_error([&] { ports::TestConfigurator(nullptr, nullptr, PortsOverride(), nullptr, run.fetcher); },
                                  Messages::get("err_timezone_not_configured"), 4, 2, 1, 2);
    });
    EXPECT_EQ(status, 0);
}

// The override is applied here to a finished configurator, where it follows other rules than in
// the constructor.
TEST_F(PortsSettings, OverrideConfiguration) {
    Standins standins;
    // The directory exists but holds no ports tree. The constructor therefore picks the build's
    // archive, while overrideConfiguration still finds a directory to keep.
    PortsTree tree(standins, false);
    setenv("PORTSDIR", tree.dir.c_str(), 1);
    Objects run;
    run.sources.portsArchiveUrl = build_archive;
    auto configurator = run.make();
    // Set beforehand so that its clearing by the record's empty value can be seen.
    configurator->cvsup_host = "old.example";

    // An existing ports directory stays; cvsup host and distfiles are
    // always replaced, an empty archive is no archive.
    PortsOverride keep;
    keep.setPortsDir("/elsewhere/");
    ports::takeLog();
    configurator->overrideConfiguration(keep);
    const std::string log = ports::takeLog();
    EXPECT_EQ(configurator->portsdir, tree.dir);
    EXPECT_EQ(configurator->ports_tarball, build_archive);
    EXPECT_EQ(configurator->cvsup_host, "");
    EXPECT_EQ(configurator->distfiles, "");
    // The line reports the values after the override, with an empty one written as ~empty.
    EXPECT_NE(log.find("Ports configuration: override configuration: ports_tarball=" + std::string(build_archive) +
                       ", distfiles=~empty, cvsup_host=~empty, portsdir=" + tree.dir + "\n"),
              std::string::npos)
        << log;

    // A missing ports directory takes the record's, as it stands.
    configurator->portsdir = tree.path("gone");
    PortsOverride custom;
    custom.setMode(PortsOverride::mode_custom, "/srv/custom.tgz");
    custom.setCvsupHost("cvsup.example");
    custom.setDistfiles("http://d.example/");
    custom.setPortsDir("/usr/ports/");
    configurator->overrideConfiguration(custom);
    // The trailing slash is kept here, unlike in getPortsDir.
    EXPECT_EQ(configurator->portsdir, "/usr/ports/");
    EXPECT_EQ(configurator->ports_tarball, "/srv/custom.tgz");
    EXPECT_EQ(configurator->cvsup_host, "cvsup.example");
    // Taken over without the ${DIST_SUBDIR} expansion that the constructor applies to the same
    // setting.
    EXPECT_EQ(configurator->distfiles, "http://d.example/");
}

// Covers the setters that remember or refuse a value depending on what the record already holds,
// so the order of the calls below matters.
TEST_F(PortsSettings, PortsOverrideRecord) {
    PortsOverride record;
    EXPECT_EQ(record.mode, 0);
    // The archive is stored for the custom mode only; with the system mode the argument is
    // ignored.
    record.setMode(PortsOverride::mode_system, "/srv/ignored.tgz");
    EXPECT_EQ(record.mode, 2);
    EXPECT_EQ(record.ports_tarball, "");
    record.setMode(PortsOverride::mode_custom, "/srv/custom.tgz");
    EXPECT_EQ(record.ports_tarball, "/srv/custom.tgz");
    record.setMode(PortsOverride::mode_default, "/srv/other.tgz");
    // Going back to the default mode neither takes the new archive nor clears the one stored
    // earlier.
    EXPECT_EQ(record.ports_tarball, "/srv/custom.tgz");

    testsupport::TempDir existing;
    // An empty record accepts even a path that does not exist. It gives way to an existing
    // directory, and that one is then kept when /usr/ports is offered.
    record.setPortsDir("/no/such/ports");
    EXPECT_EQ(record.portsdir, "/no/such/ports");
    record.setPortsDir(existing.path());
    EXPECT_EQ(record.portsdir, existing.path());
    record.setPortsDir("/usr/ports");
    EXPECT_EQ(record.portsdir, existing.path());
}

// A port is looked up by its origin, category and name, and its data is read by running make in
// its directory.
TEST_F(PortsSettings, QueryPackage) {
    Standins standins;
    PortsTree tree(standins);
    tree.port("www/torvi-web", {{"PORTNAME", "torvi-web"},
                                {"PORTVERSION", "3.2"},
                                {"PORTREVISION", "1"},
                                {"PKGNAME", "torvi-web-3.2_1"}});
    setenv("PORTSDIR", tree.dir.c_str(), 1);
    // The mark and the record's date are both "x". They are compared as text, so this is enough to
    // keep the tree and avoid a question.
    tree.updating("VC_EXTRACTED_PORTS_DATE: x\n");
    Objects run;
    run.sources.portsDate = "x";
    auto configurator = run.make();
    // The bare name without its category is not an origin and gives null rather than an error.
    EXPECT_EQ(configurator->queryPackage("torvi-web"), nullptr);
    Package* p = configurator->queryPackage("www/torvi-web");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getType(), 'u');
    EXPECT_EQ(std::string(p->getName().c_str()), "torvi-web");
    // Built from PORTVERSION 3.2 and PORTREVISION 1 with a hyphen, where PKGNAME has an
    // underscore.
    EXPECT_EQ(p->getVersion()->toString(), "3.2-1");
    // The origin serves as the file name of a package that comes from a port.
    EXPECT_EQ(p->getFileName(), "www/torvi-web");
    EXPECT_EQ(standins.calls().back().cwd, tree.path("www/torvi-web"));
    // A port without a Makefile cannot be read.
    testsupport::shell("mkdir " + shell_quote(tree.path("www/empty")));
    testsupport::expect_error([&] { configurator->queryPackage("www/empty"); },
                              testsupport::formatted("err_port_makefile", tree.path("www/empty")), 1, 1, 1, 2);
}

}  // namespace bsd_ports_settings_test
}  // namespace
