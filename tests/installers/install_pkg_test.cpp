// The FreeBSD ports back-end: the INDEX reader, resolution and the port by
// port installation, run against the stand-in FreeBSD tools of the
// configurator tests.
#include "installers/install_pkg.h"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/version.h"
#include "sources/source_sys_pkg.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/valueline.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/installers/installer_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace install_pkg_test {

namespace {

using testsupport::contains;

// GTEST_SKIP returns from this helper only, not from the test that called it. Statements a test
// places after isolated() therefore still run when namespaces are missing, so checks that depend
// on the body belong inside the body.
void isolated(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    EXPECT_EQ(testsupport::run_isolated(body), 0);
}

// "name version type" of a record.
std::string describe(const Package* p) {
    return p->getName().str() + " " + p->getVersion()->toString() + " " + static_cast<char>(p->getType());
}

// Walks the indices until getRequire gives null, so the result keeps the order in which the
// requirements were added. The keys carry the name without the version: a run-depend field "b-2
// c-3" comes out as "b", "c".
std::vector<std::string> requirements(const Package* p) {
    std::vector<std::string> names;
    for (unsigned i = 0; const Dependency* d = p->getRequire(i); ++i) names.push_back(d->getKey());
    return names;
}

// The provides a record holds, as "key" texts.
std::vector<std::string> provides(const Package* p) {
    std::vector<std::string> keys;
    for (unsigned i = 0; const Dependency* d = p->getProvide(i); ++i) keys.push_back(d->getKey());
    return keys;
}

// An INDEX line of 13 fields.
std::string line(const std::string& nameVersion, const std::string& dir, const std::string& depends = "") {
    // The separators are counted so that depends lands in field 12 and "www" in field 13: five
    // bars follow "cat", which leaves fields 8 to 11 empty. Adding or dropping a bar here moves
    // the dependencies to another field or makes the line too short to be read.
    return nameVersion + "|" + dir + "|/usr/local|comment|descr|maint|cat|||" + "|" + "|" + depends + "|www\n";
}

// Frees the packages of one case. The repository is handed plain pointers, so whatever a case puts
// in or gets back has to be listed in exactly one of the two vectors; a pointer in both would be
// deleted twice.
struct Records {
    ~Records() {
        for (Package* p : made) delete p;
        for (Package* p : owned) delete p;
    }
    // The records the reader added, in the repository's order.
    std::vector<Package*> added(const Repository& repository) const {
        // Tells the reader's records from the test's own by pointer, not by name, so an installed
        // package of the same name as an INDEX line is still left out.
        std::vector<Package*> result;
        for (Package* p : repository.pkgList)
            if (std::find(owned.begin(), owned.end(), p) == owned.end()) result.push_back(p);
        return result;
    }
    // Packages the test itself put into the repository before reading.
    std::vector<Package*> owned;
    // Packages readIndex created, collected from added() so that they are deleted with the case.
    std::vector<Package*> made;
};

} // namespace

// Table test: each case feeds one INDEX text to readIndex and compares the records, their
// requirements and the warnings. Names split at the last '-', so "a-b-1.0_2" is name "a-b" with
// version "1.0_2". The type follows the origin's first part: "kestro/tvx-web" gives 'b', "misc/a"
// gives 'u'. Texts with a NUL are built with an explicit length, as a plain literal would end at
// the NUL.
TEST(PortsIndexReader, Lines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> added;                            // "name version type"
        std::map<std::string, std::vector<std::string>> requires;  // by name: the requirement keys
        // Texts that must occur in the log. An empty list checks nothing: it does not demand a
        // silent log.
        std::vector<std::string> logged;
        std::string installed;  // an installed package "name version" already held
    } const cases[] = {
        {"12 fields skipped", "a-1|/usr/ports/x/a|2|3|4|5|6|7|8|9|10|11\n", {}, {},
         {"Warning: line 1 contains 12 fields, less than 13, skip it\n"}, ""},
        {"empty line is one field", "\n" + line("a-1.0", "/usr/ports/misc/a"), {"a 1.0 u"}, {{"a", {}}},
         {"Warning: line 1 contains 1 fields, less than 13, skip it\n"}, ""},
        {"14 fields read", "a-1.0|/usr/ports/misc/a|2|3|4|5|6|7|8|9|10|b-2 c-3|12|13\n", {"a 1.0 u"},
         {{"a", {"b", "c"}}}, {}, ""},
        {"names with '-'", line("a-b-1.0_2", "/usr/ports/graphics/a-b", "p5-Foo-Bar-1.2 libx-3"), {"a-b 1.0_2 u"},
         {{"a-b", {"p5-Foo-Bar", "libx"}}}, {}, ""},
        {"kestro gives b", line("tvx-web-2.1", "/usr/ports/kestro/tvx-web"), {"tvx-web 2.1 b"}, {{"tvx-web", {}}}, {}, ""},
        {"directory sharing a prefix", line("k-1", "/usr/portsXkestro/k") + line("m-1", "/usr/portsXmisc/m"),
         // The origin starts one character after the ports directory.
         {"k 1 b", "m 1 u"}, {{"k", {}}, {"m", {}}}, {}, ""},
        {"directory outside the tree", line("a-1", "/usr/local/a"), {}, {},
         {"Warning: ports dir of a-1 not in /usr/ports, skip\n"}, ""},
        {"the ports directory itself", line("a-1", "/usr/ports") + line("b-1", "/usr/ports/"), {}, {},
         {"Warning: line 1: port directory of a-1 is the ports directory itself, skip\n",
          "Warning: line 2: port directory of b-1 is the ports directory itself, skip\n"}, ""},
        {"two lines of one name", line("a-1.0", "/usr/ports/misc/a", "old-1") + line("a-2.0", "/usr/ports/misc/a", "new-1"),
         // Both versions get a record; the newer one the later dependencies.
         {"a 1.0 u", "a 2.0 u"}, {{"a", {"new"}}}, {}, ""},
        {"bad run-depend word", line("a-1", "/usr/ports/misc/a", "nodash b-1 -1"), {"a 1 u"}, {{"a", {"b"}}},
         {"Warning: name-ver field in run-depend of a broken: nodash, skip\n",
          "Warning: name-ver field in run-depend of a broken: -1, skip\n"}, ""},
        {"name-ver without a name", line("nodash", "/usr/ports/misc/a") + line("-1", "/usr/ports/misc/b"), {}, {},
         {"Warning: line 1: name-ver field broken: nodash, skip\n", "Warning: line 2: name-ver field broken: -1, skip\n"}, ""},
        {"installed name gets no record", line("perl-5.8", "/usr/ports/lang/perl5.8", "gdbm-1"), {}, {{"perl", {"gdbm"}}},
         {}, "perl 5.6"},
        {"NUL or '/' in a name", line(std::string("a\0b-1", 5), "/usr/ports/misc/a", std::string("x\0y-1 c-1", 10)) +
                              line("d-1", "/usr/ports/misc/d", std::string("x\0y-1 c-1", 10)) +
                              line("www/e-1", "/usr/ports/www/e"),
         {"d 1 u"}, {{"d", {"c"}}},
         {"Warning: line 1: name-ver field broken: a", "Warning: line 3: name-ver field broken: www/e-1, skip\n"}, ""},
        {"last line without a line end", "a-1|/usr/ports/misc/a|2|3|4|5|6|7|8|9|10|b-1|12", {"a 1 u"}, {{"a", {"b"}}}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the repository, so it is destroyed after it: the packages outlive the
        // repository that points to them.
        Records records;
        Repository repository;
        if (!c.installed.empty()) {
            // Splits at the first blank: "perl 5.6" becomes name "perl" and version "5.6".
            const std::string::size_type blank = c.installed.find(' ');
            Package* p = new Package(c.installed.substr(0, blank), c.installed.substr(blank + 1));
            p->setType('s');
            records.owned.push_back(p);
            repository.addPackage(p, nullptr);
        }
        // Created anew for each case and before the reading, so a warning from an earlier case
        // cannot satisfy this one.
        fixture::LogCapture log;
        std::istringstream in(c.text);
        InstallPkg::readIndex(in, "/usr/ports", repository);
        std::vector<std::string> added;
        for (Package* p : records.added(repository)) {
            // Handed over for deletion before the checks below, because a failing ASSERT leaves
            // the test at once.
            records.made.push_back(p);
            added.push_back(describe(p));
        }
        EXPECT_EQ(added, c.added);
        for (const auto& r : c.requires) {
            // With two versions of one name this picks the newer: "a-1.0" and "a-2.0" give the 2.0
            // record, whose only requirement is "new". In the installed case no record was added,
            // so the package found is the installed perl 5.6 itself, which must have received the
            // requirement "gdbm" from the line for 5.8.
            Package* p = repository.findNewestByName(r.first);
            ASSERT_NE(p, nullptr) << r.first;
            EXPECT_EQ(requirements(p), r.second) << r.first;
            // Exactly one provide is expected, the package's own name; a second entry would fail
            // as much as a missing one.
            EXPECT_EQ(provides(p), std::vector<std::string>{r.first}) << r.first;
        }
        for (const std::string& text : c.logged) EXPECT_TRUE(contains(log.text(), text)) << text << log.text();
    }
}

// One repository serves all the refused readings in turn, so a record left behind by any of them
// would show up in the next emptiness check as well.
TEST(PortsIndexReader, RefusedVersionAndPortsDirectory) {
    // A field 1 ending in '-' has an empty version: the reading stops with
    // the version's error and nothing is added, not even earlier lines.
    Repository repository;
    std::istringstream in(line("a-1", "/usr/ports/misc/a") + line("b-", "/usr/ports/misc/b"));
    EXPECT_THROW(InstallPkg::readIndex(in, "/usr/ports", repository), error);
    EXPECT_TRUE(repository.pkgList.empty());

    // A name a package tool would take for an option: refused the same way.
    std::istringstream dashed(line("a-1", "/usr/ports/misc/a") + line("--eval-1", "/usr/ports/misc/e"));
    // The split at the last '-' gives name "--eval" and version "1". The version is valid here, so
    // it is the leading dash of the name that causes the refusal.
    EXPECT_THROW(InstallPkg::readIndex(dashed, "/usr/ports", repository), error);
    EXPECT_TRUE(repository.pkgList.empty());

    std::istringstream again(line("a-1", "/usr/ports/misc/a"));
    try {
        // An empty ports directory is refused even though the INDEX text is valid. The call sits
        // in a try block, not in EXPECT_THROW, because the message is checked too.
        InstallPkg::readIndex(again, "", repository);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_TRUE(contains(e.message(), "An internal error occured")) << e.message();
    }
    EXPECT_TRUE(repository.pkgList.empty());
    // Each '/' turns into '_' while '-' stays. The portupgrade test below relies on this to
    // predict the names of the results files.
    EXPECT_EQ(InstallPkg::flattenOrigin("kestro/tvx-spamassassin"), "kestro_tvx-spamassassin");
    EXPECT_EQ(InstallPkg::flattenOrigin("a/b/c"), "a_b_c");
}

namespace {

// Origin of the product's main port. The preparatory targets and the check for ks-install run in
// this port's directory, and its build is the one that gets no PACKAGE_BUILDING.
const char* const main_origin = "kestro/torvi";

// The back-end over the stand-in tools: a ports tree with the product's
// ports, components whose packages are port records, and the ports
// configurator of the configurator tests.
class PortsBackEnd : public ports::ConfiguratorTest {
protected:
    PortsBackEnd() : ConfiguratorTest("http://127.0.0.1:9/tvx/", true) {}
    void SetUp() override {
        ConfiguratorTest::SetUp();
        // Options is a singleton, so arguments set by another test would otherwise carry over.
        // Empty means that the back-end uses its default portupgrade arguments.
        Options::instance().portupgradeArgs.clear();
        // The last entry, "kestro", is the category directory and not a port of the selection: the
        // back-end runs "make clean" there, so it has to exist as a place where make works.
        for (const char* origin : {main_origin, "kestro/tvx-spamassassin", "www/apache22", "kestro"})
            tree.port(origin);
    }

    // A port record of a component, held by the repository.
    Package* port(const std::string& name, const std::string& origin) {
        PkgPackage* p = new PkgPackage(name, "1.0");
        // The origin travels in the file name field; it is what the back-end turns into the port's
        // directory and the portupgrade argument. A record without it counts as having no port.
        p->setFileName(origin);
        // Every record gets 'b', the system port www/apache22 included. Differences between the
        // ports in the expected commands therefore do not come from the type.
        p->setType('b');
        run.owned.push_back(p);
        run.repository.addPackage(p, nullptr);
        return p;
    }
    boost::shared_ptr<VcComponent> component(const std::string& name, const std::vector<Package*>& packages,
                                             const std::string& actions = std::string()) {
        auto c = catalogue.component(name);
        for (Package* p : packages) c->packages.push_back(p);
        fixture::ComponentXml xml("<component>" + actions + "</component>");
        // The actions pass through the product's own XML reader instead of being filled in by
        // hand. An empty actions text yields an empty component element and thus no actions.
        Bootstrapper::readComponentActions(c->actions, xml.element());
        c->setRequired();
        run.components.nodes().push_back(c);
        return c;
    }
    // The usual selection: the product's main port, a port built with
    // PACKAGE_BUILDING and a system port.
    void threePorts(const std::string& actions = std::string()) {
        // The order of this list is the order in which the tests expect the ports to be built:
        // main port, tvx-spamassassin, apache22. SecondOfThreePortsFails depends on it.
        component("base", {port("torvi", main_origin), port("tvx-spamassassin", "kestro/tvx-spamassassin"),
                           port("apache", "www/apache22")},
                  actions);
    }
    // Gives a new back-end per call. It is built from pointers to the fixture's members, so it
    // must not outlive the fixture, and a test that resolves needs a fresh one because resolveAll
    // refuses a second run.
    std::unique_ptr<InstallPkg> backEnd() {
        return std::unique_ptr<InstallPkg>(
            new InstallPkg(&run.repository, &run.components, configurator.get(), &run.sources));
    }
    // The calls of the port commands: make in a port directory (targets
    // only) and portupgrade, with BATCH and PACKAGE_BUILDING.
    std::vector<std::string> portCalls() const {
        std::vector<std::string> result;
        for (const ports::Call& call : standins.calls()) {
            // Keeps only the front of the recorded environment:
            // "BATCH=yes;PACKAGE_BUILDING=;PACKAGESITE=..." becomes "BATCH=yes;PACKAGE_BUILDING=".
            // Without ";PACKAGESITE" the find gives npos and the whole text stays.
            const std::string env = call.env.substr(0, call.env.find(";PACKAGESITE"));
            // Drops the "make -V" queries, which only read variables, and make calls outside the
            // ports tree. The directory is then cut to the origin, with one more character for the
            // slash.
            if (call.tool == "make" && call.args.front() != "-V" && call.cwd.compare(0, tree.dir.size(), tree.dir) == 0)
                result.push_back("make " + call.cwd.substr(tree.dir.size() + 1) + ": " + call.line() + " [" + env + "]");
            else if (call.tool == "portupgrade")
                result.push_back("portupgrade " + call.line() + " [" + env + "]");
        }
        return result;
    }
    // An unreadable file counts as empty text, so "no action has run" can be compared like any
    // other outcome instead of throwing.
    std::string marker() const {
        try {
            return testsupport::read_file(markerFile);
        } catch (...) {
            return std::string();
        }
    }

    fixture::Catalogue catalogue{"torvi", "FreeBSD"};
    testsupport::TempDir scratch;
    // Initialised from scratch, so it has to stay declared after it; members are initialised in
    // declaration order.
    std::string markerFile = scratch.file("marker");
};

} // namespace

// The qualified call to BSDPortsConfigurator::createInstaller bypasses virtual dispatch; a plain
// call would reach the test configurator's override.
TEST_F(PortsBackEnd, CreatedByTheConfigurator) {
    // The test configurator hands out none; the real one an InstallPkg on
    // its repository and source manager.
    std::unique_ptr<Installer> installer(configurator->BSDPortsConfigurator::createInstaller(&run.components));
    ASSERT_NE(dynamic_cast<InstallPkg*>(installer.get()), nullptr);

    // Another kind of configurator: every use of it fails with the
    // null-pointer error.
    fixture::StandInConfigurator other;
    threePorts();
    // Built outside the try block: the constructor must accept the foreign configurator, and the
    // error is due only when checkInstallTarget needs it.
    InstallPkg wrong(&run.repository, &run.components, &other, &run.sources);
    try {
        wrong.checkInstallTarget();
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_TRUE(contains(e.message(), "Try of use NULL pointer: ")) << e.message();
    }
}

TEST_F(PortsBackEnd, MakeTargetsWhenTheMainPortOffersThem) {
    threePorts();
    // An older apache is installed so that the log checks below can show that this path makes no
    // difference between installing and upgrading.
    run.installed("apache", "0.9");
    for (const bool systemOnly : {false, true}) {
        SCOPED_TRACE(systemOnly);
        isolated([&] {
            standins.clearCalls();
            auto installer = backEnd();
            // Throws away what was logged so far, so that the later takeLog() holds only the
            // output of install().
            ports::takeLog();
            installer->install(systemOnly);
            const std::string flag = systemOnly ? " -DSYSTEM_ONLY" : "";
            const std::string env = "BATCH=yes;PACKAGE_BUILDING=";
            // The full sequence matters. The first clean runs before BATCH is set, everything
            // after it with BATCH=yes. Conflict check, pre-command and target check come before
            // any build, and a last clean follows the builds. PACKAGE_BUILDING stays empty
            // throughout, also for tvx-spamassassin, unlike in the portupgrade path. SYSTEM_ONLY
            // reaches just the ks-install calls.
            EXPECT_EQ(portCalls(), (std::vector<std::string>{
                                       "make kestro: clean [BATCH=;PACKAGE_BUILDING=]",
                                       "make kestro: clean [" + env + "]",
                                       "make kestro/torvi: all-conflicts [" + env + "]",
                                       "make kestro/torvi: product-pre-cmd [" + env + "]",
                                       "make kestro/torvi: ks-install-check [" + env + "]",
                                       "make kestro/torvi:" + flag + " ks-install [" + env + "]",
                                       "make kestro/tvx-spamassassin:" + flag + " ks-install [" + env + "]",
                                       "make www/apache22:" + flag + " ks-install [" + env + "]",
                                       "make kestro: clean [" + env + "]",
                                   }));
            const std::string log = ports::takeLog();
            // Every port is announced as installed, the installed one too.
            EXPECT_TRUE(contains(log, Messages::get("install_install_port") + "www/apache22\n")) << log;
            EXPECT_FALSE(contains(log, Messages::get("install_upgrade_port")));
            EXPECT_TRUE(contains(log, "Make target ks-install-check success\n"));
        });
    }
}

TEST_F(PortsBackEnd, PortupgradeWhenTheTargetCheckFails) {
    threePorts();
    tree.port("kestro/tvx-tomcat-configurator");
    component("tomcat", {port("tvx-tomcat-configurator", "kestro/tvx-tomcat-configurator")});
    run.installed("apache", "0.9");
    // Makes the check target fail with status 2. That alone switches the back-end from ks-install
    // to portupgrade; the rest of the selection is set up as before.
    standins.makeTarget(tree.path(main_origin), "ks-install-check", 2);
    struct Case {
        const char* name;
        bool systemOnly;
        std::string args;  // PORTUPGRADE_ARGS
    } const cases[] = {{"defaults", false, ""}, {"system only", true, ""}, {"own arguments", false, "-v -P"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isolated([&] {
            Options::instance().portupgradeArgs = c.args;
            standins.clearCalls();
            auto installer = backEnd();
            ports::takeLog();
            installer->install(c.systemOnly);
            const std::string log = ports::takeLog();

            // The run's directory for portupgrade's files: made for the run,
            // root's only, named in the log.
            const std::string::size_type at = log.find("portupgrade logs and results files go to ");
            ASSERT_NE(at, std::string::npos) << log;
            // 41 is the length of the searched text including its final blank, so rest starts with
            // the directory name. Changing the log message means changing this number too.
            const std::string rest = log.substr(at + 41);
            const std::string dir = rest.substr(0, rest.find('\n'));
            struct stat st;
            // lstat does not follow links, so a symbolic link at this path would fail the
            // directory check below.
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);

            // The user's arguments replace the defaults completely, --log-file included. The
            // "%s::%s" is expected to reach portupgrade literally.
            const std::string args =
                c.args.empty() ? " --verbose --use-packages -w --log-file " + dir + "/vc3_port_%s::%s.log" : c.args;
            // Splitting and joining again evens out the blanks: the defaults start with one, while
            // the recorded call has single blanks between its words.
            std::vector<std::string> words;
            for (const std::string& w : SpaceSeparatedValues(args)) words.push_back(w);
            std::string head;
            for (const std::string& w : words) head += (head.empty() ? "" : " ") + w;
            const std::string exclude = c.systemOnly ? " --exclude kestro/*" : "";
            // Builds one expected call. For www/apache22 the results file is
            // "vc3_portupgrade_www_apache22.log"; an unflattened origin would name a subdirectory.
            // The "--" ends the options before the origin.
            const auto upgrade = [&](const std::string& origin, const std::string& mode, const std::string& building) {
                return "portupgrade " + head + " --results-file " + dir + "/vc3_portupgrade_" +
                       InstallPkg::flattenOrigin(origin) + ".log" + exclude + mode + " -- " + origin +
                       " [BATCH=yes;PACKAGE_BUILDING=" + building + "]";
            };
            std::vector<std::string> calls = portCalls();
            // Five make calls come first, from the two cleans to the target check, then four
            // portupgrade calls and one closing call. The ASSERT also keeps the iterators below
            // within the vector.
            ASSERT_EQ(calls.size(), 10u);
            // "-N" goes to the ports that are not installed; apache 0.9 is, so its call has none.
            // PACKAGE_BUILDING=yes is set for the kestro ports except the main one. The port of
            // the second component follows those of the first.
            EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.begin() + 9),
                      (std::vector<std::string>{upgrade(main_origin, " -N", ""),
                                                upgrade("kestro/tvx-spamassassin", " -N", "yes"),
                                                upgrade("www/apache22", "", ""),
                                                upgrade("kestro/tvx-tomcat-configurator", " -N", "yes")}));
            EXPECT_TRUE(contains(log, "Make target ks-install-check failed\n"));
            EXPECT_TRUE(contains(log, Messages::get("install_upgrade_port") + "www/apache22\n"));
            EXPECT_TRUE(contains(log, Messages::get("install_install_port") + "kestro/tvx-spamassassin\n"));
            // PACKAGE_BUILDING is gone once the port is built.
            EXPECT_EQ(getenv("PACKAGE_BUILDING"), nullptr);
            // The directory still exists after install() has returned, so the test removes it.
            fileops::remove_all(dir);
        });
    }
}

TEST_F(PortsBackEnd, SecondOfThreePortsFails) {
    using fixture::action;
    // Three actions that write to one marker file: one before the packages, one for rolling them
    // back and one for the end. Which of them ran, and in what order, can then be read from the
    // file.
    threePorts(action(markerFile, "prep", "sequence='prep'") +
               action(markerFile, "pkgsrollback", "sequence='pkgs' stage='rollback'") +
               action(markerFile, "post", "sequence='post'"));
    standins.makeTarget(tree.path("kestro/tvx-spamassassin"), "ks-install", 1);
    // The installed packages are read again after each port built.
    SourceSysPkg system(&run.repository);
    isolated([&] {
        auto installer = backEnd();
        try {
            installer->install(false);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message(), testsupport::formatted("err_port_inst", "kestro/tvx-spamassassin") + "\n");
            // Compared as one vector so that a mismatch prints all four codes of the error
            // together.
            EXPECT_EQ(std::vector<int>({e.e_class, e.e_rep, e.e_sys, e.e_supp}), std::vector<int>({5, 1, 3, 2}));
        }
        // The rollback action ran after the preparation, and "post" is absent: a failed port ends
        // the run before the final actions.
        EXPECT_EQ(marker(), "prep\npkgsrollback\n");
        std::vector<std::string> tools;
        for (const ports::Call& call : standins.calls())
            if (call.tool == "pkg_info" || (call.tool == "make" && call.line().find("ks-install") != std::string::npos))
                tools.push_back(call.args.empty() ? call.tool : call.tool + " " + call.line());
        // The filter also matches "ks-install-check", hence the first entry. pkg_info appears
        // once, after the first port succeeded; the failing second port triggers no re-reading,
        // and the third is not started.
        EXPECT_EQ(tools, (std::vector<std::string>{"make ks-install-check", "make ks-install", "pkg_info",
                                                   "make ks-install"}));
        // No cleaning after the failure: the last make call is the failed port.
        EXPECT_EQ(portCalls().back(), "make kestro/tvx-spamassassin: ks-install [BATCH=yes;PACKAGE_BUILDING=]");
    });
}

TEST_F(PortsBackEnd, TerminationBetweenPorts) {
    threePorts();
    // The first port's build asks the installer to stop.
    const std::string wrapper = standins.bin() + "/make";
    const std::string original = standins.bin() + "/make.standin";
    ASSERT_EQ(::rename(wrapper.c_str(), original.c_str()), 0);
    testsupport::write_file(wrapper, "#!/bin/sh\ncase \"$*\" in *ks-install) [ \"$PWD\" = " +
                                         shell_quote(tree.path(main_origin)) +
                                         " ] && kill -USR1 \"$QV_TEST_PID\";; esac\nexec " + shell_quote(original) +
                                         " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    isolated([&] {
        // Without a handler SIGUSR1 would kill the process; here it just passes the signal number
        // to requestTermination.
        std::signal(SIGUSR1, [](int signo) { requestTermination(signo); });
        // Taken inside the body, so the number is that of the process running the installer. The
        // environment carries it to the wrapper script.
        setenv("QV_TEST_PID", std::to_string(getpid()).c_str(), 1);
        auto installer = backEnd();
        try {
            stop_answered([&] { installer->install(false); });
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // The first port's build itself went through, so the error must not blame it, nor the
            // second port, which was not begun.
            EXPECT_FALSE(contains(e.message(), testsupport::formatted("err_port_inst_exec", main_origin)))
                << e.message();
            EXPECT_FALSE(contains(e.message(), "kestro/tvx-spamassassin")) << e.message();
        }
        EXPECT_TRUE(isTerminated());
        for (const std::string& call : portCalls()) EXPECT_FALSE(contains(call, "tvx-spamassassin")) << call;
    });
}

TEST_F(PortsBackEnd, PortlessListInstallsNothing) {
    // A plain Package instead of the PkgPackage that port() makes, and no file name is set, so the
    // back-end finds no origin for it.
    Package* plain = new Package("torvi", "1.0");
    plain->setType('b');
    run.owned.push_back(plain);
    run.repository.addPackage(plain, nullptr);
    component("base", {plain});
    isolated([&] {
        auto installer = backEnd();
        // The target check runs in the main "port", then nothing else.
        cpkgs_t list{plain};
        EXPECT_NO_THROW(installer->installPackages(list, false));
        std::vector<std::string> calls;
        for (const ports::Call& call : standins.calls())
            if (call.tool == "make" && call.args.front() != "-V") calls.push_back(call.cwd + ": " + call.line());
        // Counts make calls in any directory, unlike portCalls(), which looks only inside the
        // ports tree: no make target may have run anywhere, the target check included.
        EXPECT_EQ(calls, std::vector<std::string>{});
        // An empty main component cannot tell its port.
        run.components.nodes().clear();
        component("base", {});
        // The list still holds the plain package, so the error comes from the main component
        // having no packages and not from the list.
        testsupport::expect_error([&] { installer->installPackages(list, false); },
                                  "Main component is empty!", 0, 0, 0, 0);
    });
}

TEST_F(PortsBackEnd, ResolveAllOverTheIndex) {
    // The main port needs a port of the INDEX, which needs one that no line
    // offers: the resolver's failure is only logged.
    Package* main = port("torvi", main_origin);
    main->addRequire("tvx-web");
    component("base", {main}, "");
    auto opts = component("web", {});
    // Keyed by origin first, then by option name. The value "on" is what ends up as
    // "WITH_SSL=true" in the options file.
    opts->portsOptions["www/apache22"]["SSL"] = "on";
    const std::string optionsFile = tree.path("db/www/apache22/options");
    // SetUp has already made this port; here it gets the variables that make reports. OPTIONSFILE
    // points into the test's tree, so the options are written there.
    tree.port("www/apache22",
              {{"PORTNAME", "apache"}, {"PORTVERSION", "2.2"}, {"PKGNAME", "apache-2.2"}, {"OPTIONSFILE", optionsFile}});
    // tvx-web satisfies the main port's requirement but needs "missing" itself, which breaks the
    // chain one step further down. The directories are built from the tree's path because
    // readIndex skips ports outside the ports directory.
    testsupport::write_file(tree.path("INDEX-7"), line("tvx-web-2.1", tree.path("kestro/tvx-web"), "missing-1") +
                                                      line("apache-2.2", tree.path("www/apache22")));
    isolated([&] {
        auto installer = backEnd();
        ports::takeLog();
        cpkgs_t& resolved = installer->resolveAll();
        const std::string log = ports::takeLog();
        EXPECT_TRUE(contains(log, "set component specific option for web\n")) << log;
        EXPECT_TRUE(contains(log, "DEBUG: InstallPkg::getPackagesFromIndex(): out\n"));
        // The resolver's error, as a warning line.
        EXPECT_TRUE(contains(log, "Warning: Unable to install the \"torvi-1.0\" package.")) << log;
        ASSERT_FALSE(resolved.empty());
        // The main package stays in the list although its resolution failed, as the failure is
        // merely a warning.
        EXPECT_EQ(resolved.front(), main);
        Package* web = run.repository.findNewestByName("tvx-web");
        ASSERT_NE(web, nullptr);
        EXPECT_EQ(web->getType(), 'b');
        EXPECT_EQ(requirements(web), std::vector<std::string>{"missing"});
        // The options were written for the component's port.
        EXPECT_TRUE(contains(testsupport::read_file(optionsFile), "WITH_SSL=true")) << log;
        // A second resolution is an internal error.
        EXPECT_THROW(installer->resolveAll(), error);
    });
}

TEST_F(PortsBackEnd, MissingIndexAddsNothing) {
    component("base", {port("torvi", main_origin)});
    isolated([&] {
        auto installer = backEnd();
        const std::size_t before = run.repository.pkgList.size();
        ports::takeLog();
        // Called directly and without a guard: the test writes no INDEX file, and an exception
        // from here would fail it.
        installer->getPackagesFromIndex();
        EXPECT_EQ(run.repository.pkgList.size(), before);
        // The entry line proves that the reading was really attempted, so the unchanged package
        // count above is not due to a call that did nothing.
        EXPECT_EQ(ports::takeLog().find("DEBUG: InstallPkg::getPackagesFromIndex(): entry\n") != std::string::npos,
                  true);
    });
}

}  // namespace install_pkg_test
}  // namespace
