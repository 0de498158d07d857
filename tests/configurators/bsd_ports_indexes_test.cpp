// The ports INDEX, port options files and the portupgrade check, against
// the stand-in tools.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace bsd_ports_indexes_test {

using ports::Objects;
using ports::PortsTree;
using ports::Standins;

namespace {

using testsupport::contains;

class PortsIndexes : public ports::ConfiguratorTest {
public:
    void checkPortupgradeCases();

protected:
    // A port with its options file in the tree and make's OPTIONS answer.
    std::string port(const std::string& origin, const std::string& options) {
        // The options file is placed inside the test tree and its path is given to the port as
        // OPTIONSFILE, so the configurator writes there. The path is returned for reading the
        // result.
        const std::string file = tree.path("db/" + origin + "/options");
        tree.port(origin, {{"PORTNAME", "x"},
                           {"PORTVERSION", "1.0"},
                           {"PKGNAME", "x-1.0"},
                           {"OPTIONSFILE", file},
                           {"OPTIONS", options}});
        return file;
    }
    // The WITH/WITHOUT lines of an options file.
    static std::string options_of(const std::string& file) {
        // Joins the matching lines with semicolons in file order, so one string comparison checks
        // names, values and order. The four letters compared also match WITHOUT, and other lines
        // are left out.
        std::string result;
        const std::string text = testsupport::read_file(file);
        std::string::size_type start = 0;
        while (start < text.size()) {
            const std::string::size_type end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            if (line.compare(0, 4, "WITH") == 0) result += line + ";";
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return result;
    }

};

} // namespace

// The options written are the port's defaults with the given values laid over them. Trouble with
// one port is logged and doesn't stop the others.
TEST_F(PortsIndexes, OptionsMergeDefaultsAndGivenValues) {
    configurator->setPortsOptions({});
    EXPECT_TRUE(contains(ports::takeLog(), "BSDPortsConfigurator::setPortsOptions: arg 'opts' is empty\n"));
    EXPECT_TRUE(standins.calls().empty());

    // OPTIONS is a row of triples: name, description, default. The descriptions come in double
    // quotes, single quotes and bare, and the defaults in different cases, so DOCS is on, SSL off
    // and X11 on.
    const std::string web = port("www/torvi", "DOCS \"Build docs\" ON SSL 'With SSL' off X11 x On");
    // Two words don't make a full triple, so the defaults of this port can't be read. The given
    // value is still written, which is why its file holds WITHOUT_B alone.
    const std::string bad = port("www/bad", "ONLY two");
    configurator->setPortsOptions({{"www/torvi", {{"SSL", "on"}, {"X11", "off"}}},
                                   {"www/missing", {{"A", "on"}}},
                                   {"www/bad", {{"B", "off"}}}});
    // DOCS keeps its default on, SSL goes from off to on and X11 from on to off, as given.
    EXPECT_EQ(options_of(web), "WITH_DOCS=true;WITH_SSL=true;WITHOUT_X11=true;");
    EXPECT_EQ(options_of(bad), "WITHOUT_B=true;");
    std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "Read default option of " + tree.path("www/torvi") + ": DOCS=on\n")) << log;
    EXPECT_TRUE(contains(log, Messages::get("err_read_port_options") + tree.path("www/bad") + "\n")) << log;
    // A port that isn't in the tree is no failure to set options, so it must not be logged as one.
    EXPECT_FALSE(contains(log, Messages::get("err_set_port_options") + tree.path("www/missing"))) << log;

    // A later call starts again from the defaults.
    configurator->setPortsOptions({{"www/torvi", {{"DOCS", "off"}}}});
    // Only DOCS was given this time. SSL is off and X11 on again, so the values written by the
    // first call weren't read back as a starting point.
    EXPECT_EQ(options_of(web), "WITHOUT_DOCS=true;WITHOUT_SSL=true;WITH_X11=true;");

    // A value that is no "on" or "off" is logged for that port only.
    configurator->setPortsOptions({{"www/bad", {{"B", "maybe"}}}, {"www/torvi", {{"SSL", "on"}}}});
    log = ports::takeLog();
    EXPECT_TRUE(contains(log, Messages::get("err_set_port_options") + tree.path("www/bad") + "\n(")) << log;
    EXPECT_EQ(options_of(web), "WITH_DOCS=true;WITH_SSL=true;WITH_X11=true;");
}

// MYSQL5=on is turned to off only when three things meet: the port is tvx-mysql-configurator,
// mysql-server 4.1 is installed, and the configurator package isn't installed yet. Each row after
// the first breaks one of these and keeps the value on.
TEST_F(PortsIndexes, MysqlRule) {
    struct Case {
        const char* mysql;         // installed mysql-server version, "" for none
        bool configurator;         // tvx-mysql-configurator installed
        const char* origin;
        const char* expected;
    } const cases[] = {
        {"4.1.22", false, "kestro/tvx-mysql-configurator", "WITHOUT_MYSQL5=true;"},
        {"5.0.45", false, "kestro/tvx-mysql-configurator", "WITH_MYSQL5=true;"},
        {"4.1.22", true, "kestro/tvx-mysql-configurator", "WITH_MYSQL5=true;"},
        {"", false, "kestro/tvx-mysql-configurator", "WITH_MYSQL5=true;"},
        {"4.1.22", false, "kestro/other", "WITH_MYSQL5=true;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mysql) + " " + c.origin);
        // New objects for each case, since a package installed for one row would otherwise still
        // count in the next.
        Objects fresh("http://127.0.0.1:9/tvx/");
        if (*c.mysql) fresh.installed("mysql-server", c.mysql);
        if (c.configurator) fresh.installed("tvx-mysql-configurator", "1.0");
        auto conf = fresh.make();
        // The port's own default is off, so a WITH_MYSQL5 in the result comes from the value given
        // below and not from the default.
        const std::string file = port(c.origin, "MYSQL5 'MySQL 5' off");
        ports::takeLog();
        conf->setPortsOptions({{c.origin, {{"MYSQL5", "on"}}}});
        EXPECT_EQ(options_of(file), c.expected);
        const std::string log = ports::takeLog();
        const bool changed = std::string(c.expected) == "WITHOUT_MYSQL5=true;";
        EXPECT_EQ(contains(log, "Notice: set in tvx-mysql-configurator MYSQL5=off because mysql-server-4.1.22 "
                                "currently installed.\n"),
                  changed)
            << log;
        // The "unchanged" line belongs to the configurator's port only. For kestro/other neither
        // of the two messages is logged, because the rule isn't applied to it.
        EXPECT_EQ(contains(log, "debug: options in tvx-mysql-configurator unchanged.\n"),
                  !changed && std::string(c.origin) == "kestro/tvx-mysql-configurator")
            << log;
    }
}

TEST_F(PortsIndexes, PortupgradeVersionCheck) {
    // The upgrade removes the package databases below /var.
    testsupport::OverlayOptions options;
    options.dirs = {"/var"};
    const int status = testsupport::run_overlaid(options, [&](const std::string&) { checkPortupgradeCases(); });
    EXPECT_EQ(status, 0);
}

void PortsIndexes::checkPortupgradeCases() {
    setenv("PATH", (standins.bin() + ":" + getenv("PATH")).c_str(), 1);
    tree.port("ports-mgmt/portupgrade", {{"PORTNAME", "portupgrade"},
                                         {"PORTVERSION", "2.4.6"},
                                         {"PORTEPOCH", "2"},
                                         {"PKGNAME", "portupgrade-2.4.6,2"}});
    struct Case {
        const char* package;
        const char* version;
        const char* word;
        bool upgraded;
    } const cases[] = {
        {"", "", "not installed", false},
        {"portupgrade", "2:2.2.2.0", "version is OK", false},
        {"portupgrade", "2.4.6", "need to update", true},
        {"portupgrade-devel", "1:9.0", "need to update", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + " " + c.version);
        Objects fresh("http://127.0.0.1:9/tvx/");
        if (*c.package) fresh.installed(c.package, c.version);
        auto conf = fresh.make();
        standins.clearCalls();
        ports::takeLog();
        conf->checkPortupgrade();
        const std::string log = ports::takeLog();
        // The repository's own debug lines may come between the two words.
        EXPECT_TRUE(contains(log, "Checking portupgrade version...")) << log;
        EXPECT_TRUE(contains(log, std::string(c.word) + "\n")) << log;
        // Both package names lead to the same command with the same origin, run once. In the other
        // rows the tool must not be started at all.
        EXPECT_EQ(standins.argsOf("portupgrade"),
                  c.upgraded ? std::vector<std::string>{"-P -- ports-mgmt/portupgrade"} : std::vector<std::string>());
    }

    // The tree's portupgrade is too old itself: nothing is run.
    tree.port("ports-mgmt/portupgrade", {{"PORTNAME", "portupgrade"},
                                         {"PORTVERSION", "2.1.0"},
                                         {"PORTEPOCH", "2"},
                                         {"PKGNAME", "portupgrade-2.1.0,2"}});
    // The installed version is too old, so an upgrade is wanted. The tree offers 2:2.1.0, still
    // below the minimum, so upgrading from it would not help.
    run.installed("portupgrade", "2.0");
    standins.clearCalls();
    try {
        configurator->checkPortupgrade();
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // The first version is put together from the port's PORTEPOCH and PORTVERSION, 2 and
        // 2.1.0, and the second is the minimum.
        EXPECT_EQ(e.message(), testsupport::formatted("err_pupgr_port_old", "2:2.1.0", "2.2.2.0") + "\n");
        EXPECT_EQ(e.e_class, 4);
        EXPECT_EQ(e.e_rep, 2);
    }
    EXPECT_TRUE(standins.argsOf("portupgrade").empty());

    // A failing upgrade passes its error out.
    tree.port("ports-mgmt/portupgrade", {{"PORTNAME", "portupgrade"},
                                         {"PORTVERSION", "2.4.6"},
                                         {"PORTEPOCH", "2"},
                                         {"PKGNAME", "portupgrade-2.4.6,2"}});
    // The tree's port is new enough again, so the check gets as far as running the tool, which now
    // exits with 1.
    standins.answer("portupgrade", 1);
    EXPECT_THROW(configurator->checkPortupgrade(), error);
}

// Three tools run for the product ports: make index in the product category, then portsdb and
// pkgdb. A failure of the first ends the update.
TEST_F(PortsIndexes, ProductPortsAddedToTheIndex) {
    const std::string kestro = tree.path("kestro");
    // The index target is run inside this directory, so it has to exist first.
    testsupport::shell("mkdir -p " + shell_quote(kestro));
    configurator->updateIndexes();
    EXPECT_EQ(standins.callsOf("make"), std::vector<std::string>{kestro + ": index"});
    EXPECT_EQ(standins.argsOf("portsdb"), std::vector<std::string>{"-u"});
    EXPECT_EQ(standins.argsOf("pkgdb"), std::vector<std::string>{"--update"});
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, Messages::get("indexing_prod_ports") + "\n")) << log;
    EXPECT_TRUE(contains(log, "(It takes ")) << log;

    standins.makeTarget(kestro, "index", 2);
    standins.clearCalls();
    try {
        configurator->updateIndexes();
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.message().rfind(Messages::get("err_port_idx") + "\n", 0), 0u) << e.message();
        EXPECT_EQ(e.e_supp, 3);
    }
    // portsdb must not run on an index that make failed to build.
    EXPECT_TRUE(standins.argsOf("portsdb").empty());
}

// One stamp goes through its life here: absent, touched by a fetch, 59 minutes old, renewed by a
// build, and left old by a failed build. The steps build on each other and can't be reordered.
TEST_F(PortsIndexes, SystemIndexFetchedOrBuiltHourly) {
    const int status = testsupport::run_isolated([&] {
        const std::string stamp = BSDPortsConfigurator::stampPath("update_freebsd_ports_index");
        // Sets both times of the stamp back by the given seconds. The file must exist already, so
        // this can be used only after the first real update has made it.
        auto age = [&](int seconds) {
            const std::time_t then = std::time(nullptr) - seconds;
            struct timespec times[2] = {{then, 0}, {then, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), times, 0), 0);
        };

        // A system tree marked as current needs no new index: no tool is run and no stamp is made,
        // so the skip doesn't count as an update.
        configurator->system_ports_current = true;
        configurator->updatePortsIndex();
        EXPECT_TRUE(standins.calls().empty());
        EXPECT_FALSE(testsupport::shell("ls " + shell_quote(stamp) + " 2>/dev/null").size());
        configurator->system_ports_current = false;

        // A ready INDEX fetched: no make, the stamp touched.
        configurator->updatePortsIndex();
        EXPECT_EQ(standins.argsOf("portsdb"), std::vector<std::string>{"-F"});
        EXPECT_TRUE(standins.argsOf("make").empty());
        // The result is false for a stamp just touched and, at the end of this test, true for one
        // 61 minutes old. True thus means that the interval has passed and the work is due.
        EXPECT_FALSE(BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600));

        // Within the hour: skipped.
        age(59 * 60);
        standins.clearCalls();
        ports::takeLog();
        configurator->updatePortsIndex();
        EXPECT_TRUE(standins.calls().empty());
        EXPECT_TRUE(contains(ports::takeLog(),
                             "skip update freeBSD system ports index - it was done less than 60 min ago\n"));

        // After the hour, without a ready INDEX: built with make.
        age(61 * 60);
        // From here on fetching a ready INDEX fails, which makes the configurator fall back to
        // building one in the tree's top directory. The answer also holds for the last step.
        standins.answer("portsdb", 1);
        configurator->updatePortsIndex();
        // One call is expected in all, because the skipped run before added none to the cleared
        // record.
        EXPECT_EQ(standins.callsOf("make"), std::vector<std::string>{tree.dir + ": index"});
        const std::string log = ports::takeLog();
        EXPECT_TRUE(contains(log, Messages::get("err_downl_ports_index") + "\n" + Messages::get("no_ports_index") +
                                      "\n" + Messages::get("gen_ports_index") + "\n"))
            << log;
        EXPECT_FALSE(BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600));

        // make failing: the error, and the stamp left alone.
        age(61 * 60);
        standins.makeTarget(tree.dir, "index", 1);
        try {
            configurator->updatePortsIndex();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind(Messages::get("err_make_idx") + "\n", 0), 0u) << e.message();
        }
        // The stamp is still 61 minutes old, so the next run tries again instead of waiting an
        // hour after a failure.
        EXPECT_TRUE(BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace bsd_ports_indexes_test
}  // namespace
