// Templates of the product's ports archives, the hourly step stamps, the
// package sites, the sed escaping and the system preparation before an
// installation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "common/log.h"
#include "components/vc_component.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace bsd_ports_templates_test {

using ports::PortsTree;
using ports::Objects;
using ports::Standins;

namespace {

// A path counted from the root of an extracted archive. The lookup appends it to that root or, for
// a reinstalled common port, to "/usr".
const char* const make_conf_template = "/local/etc/make.conf";

// Adds hand-made archive directories to the common configurator fixture. A test puts their paths
// into extracted_product, which getTemplatePath searches in order.
class PortsTemplates : public ports::ConfiguratorTest {
protected:
    PortsTemplates() : ConfiguratorTest(std::string(), true) {}

    // An extracted product archive below `top`: "<top>/<sub>/ports" and,
    // with `local`, "<top>/<sub>/local/etc/make.conf".
    static void archive(const std::string& top, const std::string& sub, bool local) {
        // The "ports" directory marks the place where the search looks for "local" beside it; its
        // parent becomes the templates root.
        testsupport::shell("mkdir -p " + shell_quote(top + "/" + sub + "/ports/kestro"));
        if (local) {
            testsupport::shell("mkdir -p " + shell_quote(top + "/" + sub + "/local/etc"));
            testsupport::write_file(top + "/" + sub + "/local/etc/make.conf", "# template\n");
        }
    }

    testsupport::TempDir archives;
};

using testsupport::contains;

} // namespace

// Tells apart the ways a lookup can fail: an empty name, no archive with templates, and an archive
// that has no "ports" directory.
TEST_F(PortsTemplates, LookupFailures) {
    testsupport::expect_error([&] { configurator->getTemplatePath(""); },
                              "An internal error occured in velocamp, rev.300417 BSDPortsConfigurator, line 1404.", 3, 1,
                              1, 3);
    const std::string none = "Can't find any ports archive in build with 'local' directory (where I can get templates?)";
    // Here extracted_product is still empty; the same message must come below when an archive was
    // searched in vain.
    testsupport::expect_error([&] { configurator->getTemplatePath(make_conf_template); }, none, 1, 1, 1, 3);

    // An archive with "ports" but without "local" is passed over.
    archive(archives.file("only ports"), "x", false);
    configurator->extracted_product = {archives.file("only ports")};
    testsupport::expect_error([&] { configurator->getTemplatePath(make_conf_template); }, none, 1, 1, 1, 3);

    // An archive without "ports" ends the search.
    testsupport::shell("mkdir -p " + shell_quote(archives.file("no ports")));
    // The order matters: the archive without "ports" comes first and ends the search with its own
    // message, so the second one is never reached. If it were passed over, the message in none
    // would appear instead.
    configurator->extracted_product = {archives.file("no ports"), archives.file("only ports")};
    try {
        configurator->getTemplatePath(make_conf_template);
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // The error may carry several lines, and the template is named in the last one.
        EXPECT_EQ(e.lines.back(), testsupport::formatted("err_ports_no_template", make_conf_template));
        EXPECT_EQ(e.e_class, 1);
        EXPECT_EQ(e.e_supp, 3);
    }
    // A failed search leaves no root behind, so the next lookup starts a new search instead of
    // using a half-found place.
    EXPECT_TRUE(configurator->templates_root.empty());
}

// The first successful search stores its root in templates_root, and later lookups only append the
// template's path to it.
TEST_F(PortsTemplates, RootFoundOnceAndKeptByTheConfigurator) {
    // The apostrophe and the blank in the name check that the search copes with paths that need
    // quoting.
    const std::string first = archives.file("first's archive");
    const std::string second = archives.file("second");
    archive(first, "x", false);
    archive(second, "tvx", true);
    // The first archive has "ports" without "local" and is skipped, so the root has to come from
    // the second.
    configurator->extracted_product = {first, second};
    EXPECT_EQ(configurator->getTemplatePath(make_conf_template), second + "/tvx/local/etc/make.conf");
    EXPECT_EQ(configurator->templates_root, second + "/tvx");
    // With the root known, a template absent from it is reported by name; the other archives are
    // not tried.
    testsupport::expect_error([&] { configurator->getTemplatePath("/local/etc/pkgtools.conf"); },
                              "Can't find template for '/local/etc/pkgtools.conf' in product's ports archive", 1, 1, 1,
                              3);

    // The second lookup does not search: it works without the "ports"
    // directory that the search needed.
    testsupport::shell("rm -rf " + shell_quote(second + "/tvx/ports"));
    EXPECT_EQ(configurator->getTemplatePath(make_conf_template), second + "/tvx/local/etc/make.conf");

    // A later configurator of the same process searches its own archives.
    Objects later;
    // Has a templates_root of its own, still empty, although the fixture's configurator has
    // already found one.
    auto next = later.make();
    const std::string third = archives.file("third");
    archive(third, "y", true);
    next->extracted_product = {third};
    EXPECT_EQ(next->getTemplatePath(make_conf_template), third + "/y/local/etc/make.conf");
    // Another configurator made from the same objects has no archives and fails, so the root is
    // kept neither by the process nor by the shared objects.
    testsupport::expect_error([&] { later.make()->getTemplatePath(make_conf_template); },
                              "Can't find any ports archive in build with 'local' directory (where I can get templates?)",
                              1, 1, 1, 3);
}

// When the common port was reinstalled, the file under /usr/local is preferred, and the archives
// serve only as a fallback.
TEST_F(PortsTemplates, ReinstalledCommonPortComesFirst) {
    testsupport::OverlayOptions options;
    // The test writes and removes files below /usr/local, which must not reach the host's
    // directory.
    options.dirs = {"/usr/local"};
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        const std::string product = scratch + "/product";
        archive(product, "x", true);
        configurator->ports_common_reinstalled = true;
        // The archive also has the template, so the first result below shows precedence and not a
        // lack of choice.
        configurator->extracted_product = {product};
        testsupport::shell("mkdir -p /usr/local/etc");
        testsupport::write_file("/usr/local/etc/make.conf", "# installed\n");
        ports::takeLog();
        EXPECT_EQ(configurator->getTemplatePath(make_conf_template), "/usr/local/etc/make.conf");
        // The installed file was returned without any search, so no root was stored.
        EXPECT_TRUE(configurator->templates_root.empty());
        EXPECT_TRUE(contains(ports::takeLog(), "return /usr/local/etc/make.conf as existing file\n"));

        ::unlink("/usr/local/etc/make.conf");
        // Without the installed file the lookup goes on to the archive and logs a warning instead
        // of failing.
        EXPECT_EQ(configurator->getTemplatePath(make_conf_template), product + "/x/local/etc/make.conf");
        EXPECT_TRUE(contains(ports::takeLog(), "Warning: tvx-ports-common present in system, but file "
                                               "/usr/local/etc/make.conf is not exists\n"));
    });
    EXPECT_EQ(status, 0);
}

// Stamps record when a step last ran. The isolated child is needed because their names in /tmp are
// fixed and the test changes owners, which takes root's rights.
TEST(PortsStamps, AgesLinksAndOwners) {
    const int status = testsupport::run_isolated([] {
        const std::string stamp = BSDPortsConfigurator::stampPath("update_freebsd_ports_index");
        EXPECT_EQ(stamp, "/tmp/velocamp_last_update_freebsd_ports_index");
        // Despite the name, true means that the step is due: the stamp is missing, unusable or
        // older than the period. False means that it ran recently enough.
        EXPECT_TRUE(BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600));

        BSDPortsConfigurator::touchStamp("update_freebsd_ports_index");
        struct stat st;
        // lstat looks at the stamp itself, so a link to a regular file would not pass the check
        // below.
        ASSERT_EQ(::lstat(stamp.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_FALSE(BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600));

        // Ages around the period; retried when the clock ticks in between.
        struct Case {
            int age;
            // What isStampFresh should return. The limit itself is not yet due: at a period of
            // 3600 an age of 3600 gives false and 3601 gives true.
            bool due;
        } const cases[] = {{3599, false}, {3600, false}, {3601, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.age);
            for (;;) {
                const std::time_t now = std::time(nullptr);
                // Both the access and the modification time are set back, so the age does not
                // depend on which of them is read.
                struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, stamp.c_str(), times, 0), 0);
                const bool due = BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600);
                // If the second has changed, the stamp may be one second older than intended, and
                // the age of 3600 could wrongly count as 3601. The row is then set up again.
                if (std::time(nullptr) != now) continue;
                EXPECT_EQ(due, c.due);
                break;
            }
        }
        // Touching an existing stamp changes its times, not its content.
        testsupport::write_file(stamp, "kept");
        BSDPortsConfigurator::touchStamp("update_freebsd_ports_index");
        EXPECT_FALSE(BSDPortsConfigurator::isStampFresh("update_freebsd_ports_index", 3600));
        EXPECT_EQ(testsupport::read_file(stamp), "kept");

        // A planted link does not count and is never followed: the target
        // keeps its times and content, and the stamp becomes a file.
        const std::string target = "/tmp/victim";
        testsupport::write_file(target, "victim");
        // A fixed time long past: any touch that went through the link would replace it and show
        // up in st_mtime.
        struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old_times, 0), 0);
        const std::string planted = BSDPortsConfigurator::stampPath("product_ports");
        ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
        EXPECT_TRUE(BSDPortsConfigurator::isStampFresh("product_ports", 3600));
        BSDPortsConfigurator::touchStamp("product_ports");
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1000000000);
        EXPECT_EQ(testsupport::read_file(target), "victim");
        // Again lstat, as stat would report the target's type if the link were still there.
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(BSDPortsConfigurator::isStampFresh("product_ports", 3600));

        // A fresh stamp of another owner, or a directory, does not count.
        ASSERT_EQ(::chown(planted.c_str(), 1, 1), 0);
        EXPECT_TRUE(BSDPortsConfigurator::isStampFresh("product_ports", 3600));
        // The stamp was fresh but belonged to user 1. Touching it has to leave a stamp owned by
        // root, since otherwise the step would stay due for ever.
        BSDPortsConfigurator::touchStamp("product_ports");
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_FALSE(BSDPortsConfigurator::isStampFresh("product_ports", 3600));
        // The new directory has a current time, so only its type can make the step due.
        ASSERT_EQ(::mkdir(BSDPortsConfigurator::stampPath("dir").c_str(), 0700), 0);
        EXPECT_TRUE(BSDPortsConfigurator::isStampFresh("dir", 3600));

        // Other failures are errors with an empty message.
        testsupport::expect_error([] { BSDPortsConfigurator::isStampFresh("product_ports/x", 1); }, "", 0, 0, 0, 0);
        // The parent directory of this stamp does not exist, so the file cannot be created.
        testsupport::expect_error([] { BSDPortsConfigurator::touchStamp("none/x"); }, "", 0, 0, 0, 0);
    });
    EXPECT_EQ(status, 0);
}

// A backslash is put before each "&", "/" and backslash; other characters pass unchanged, and the
// text is changed in place.
TEST(PortsSmallHelpers, EscapeSedReplacement) {
    struct Case {
        const char* text;
        const char* escaped;
    } const cases[] = {
        {"", ""},
        {"cvsup.example.org", "cvsup.example.org"},
        {"a&b/c\\d", "a\\&b\\/c\\\\d"},
        {"/usr/ports&&", "\\/usr\\/ports\\&\\&"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        BSDPortsConfigurator::escapeSedReplacement(text);
        EXPECT_EQ(text, c.escaped);
    }
    // The escaped text is taken literally by sed.
    std::string value = "x&y/z\\w";
    BSDPortsConfigurator::escapeSedReplacement(value);
    // Unescaped, "&" would insert the matched HOST and "/" would end the replacement early.
    // shell_quote keeps the shell from touching the backslashes before sed sees them.
    EXPECT_EQ(testsupport::shell("echo HOST | sed " + shell_quote("s/HOST/" + value + "/")), "x&y/z\\w\n");
}

// The sites come from a ruby one-liner that prints one per line; blanks around a line are trimmed.
TEST(PortsSmallHelpers, ReadPkgSites) {
    Standins standins;
    standins.answer("ruby", 0, "  ftp://a.example/pub/packages/  \nhttp://b.example/All/\n");
    EXPECT_EQ(BSDPortsConfigurator::readPkgSites(),
              (std::vector<std::string>{"ftp://a.example/pub/packages/", "http://b.example/All/"}));
    const std::vector<ports::Call> calls = standins.calls();
    // The calls are indexed below, so the test must stop here if there is none.
    ASSERT_EQ(calls.size(), 1u);
    // Two arguments mean that the script reached ruby as one word, with its blanks, quotes and
    // "$pkg_sites" untouched by the shell.
    EXPECT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "-e");
    EXPECT_EQ(calls[0].args[1],
              "require \"pkgtools\"; init_pkgtools_global; load_config(); $pkg_sites.map { |i| print i; print \"\\n\"}");
    // These tests use no fixture, so the log level has to be raised here for the message to be
    // written.
    Log::file_level = 3;
    ports::takeLog();
    // A failing ruby gives an empty list and a log line, not an exception.
    standins.answer("ruby", 1, "");
    EXPECT_TRUE(BSDPortsConfigurator::readPkgSites().empty());
    EXPECT_TRUE(contains(ports::takeLog(), "Can't read binary package sources from pkgtools.conf\n"));
}

namespace {

// The main component "base" with the given package file names.
struct MainComponent {
    // Each file name becomes a package of the component; an empty list gives a component without
    // packages.
    MainComponent(ComponentManager& components, const std::vector<std::string>& files) {
        boost::shared_ptr<Build> build(
            new Build(boost::shared_ptr<Release>(), "FreeBSD", "freebsd", "7", "i386", "", "", "x.inf3", ""));
        boost::shared_ptr<VcComponent> base = VcComponent::create(build, "base", "Base", "", {});
        for (const std::string& file : files) {
            packages.emplace_back(new PkgPackage("torvi", "1.0"));
            packages.back()->setFileName(file);
            // The component gets a bare pointer while the struct keeps ownership, so the struct
            // must outlive any use of the component's packages.
            base->packages.push_back(packages.back().get());
        }
        components.nodes().push_back(base);
    }
    // Owns the packages. When the vector grows it moves the owning pointers, not the packages, so
    // the addresses given to the component stay valid.
    std::vector<std::unique_ptr<Package>> packages;
};

} // namespace

TEST_F(PortsTemplates, PrepareSystemWithoutComponents) {
    // No component at all: the tree's error.
    testsupport::expect_error([&] { configurator->prepareSystem(); }, Messages::get("err_binf3_nocomps2"), 3, 1, 1, 3);
    EXPECT_TRUE(standins.calls().empty());
}

// A main component without packages names no port to run the targets in. The error has to come
// before any command, and the configurator stays unprepared.
TEST_F(PortsTemplates, PrepareSystemOfAnEmptyMainComponent) {
    MainComponent main(run.components, {});
    testsupport::expect_error([&] { configurator->prepareSystem(); }, "Main component is empty!", 0, 0, 0, 0);
    EXPECT_TRUE(standins.calls().empty());
    EXPECT_FALSE(configurator->isPrepared());
}

TEST_F(PortsTemplates, PrepareSystemCleansThenRunsBothTargets) {
    // The targets run in the port of the first package; the second is there to show that it gets
    // no calls.
    MainComponent main(run.components, {"kestro/torvi", "kestro/other"});
    tree.port("kestro/torvi");
    const std::string port = tree.path("kestro/torvi");
    // Makes the first target fail with status 1. This must lead to a warning only, and
    // product-pre-cmd must still run.
    standins.makeTarget(port, "all-conflicts", 1);
    configurator->prepareSystem();
    EXPECT_TRUE(configurator->isPrepared());
    // The clean runs once in the category directory, one level above the port, and comes before
    // both targets.
    EXPECT_EQ(standins.callsOf("make"), (std::vector<std::string>{tree.path("kestro") + ": clean",
                                                                   port + ": all-conflicts", port + ": product-pre-cmd"}));
    const std::string log = ports::takeLog();
    const std::string::size_type removing = log.find("Removing conflicting packages...\n");
    const std::string::size_type update = log.find("Update system packages (it can take a long time)...\n");
    // Both positions must be found before they are compared, since npos would make the order check
    // meaningless.
    ASSERT_NE(removing, std::string::npos) << log;
    ASSERT_NE(update, std::string::npos);
    EXPECT_LT(removing, update);
    EXPECT_TRUE(contains(log, "Warning: ignore non-success result of 'make all-conflicts' target\n"));
    // Once per configurator.
    EXPECT_THROW(configurator->prepareSystem(), error);
}

// The file name has no category, so it leads to no directory in the tree. Preparation still
// finishes without an exception and without running make.
TEST_F(PortsTemplates, PrepareSystemWithoutThePortDirectory) {
    // Not a port origin: both targets only warn; the clean of the missing
    // category fails quietly.
    MainComponent main(run.components, {"torvi-1.0.tbz"});
    configurator->prepareSystem();
    EXPECT_TRUE(standins.callsOf("make").empty());
    const std::string log = ports::takeLog();
    EXPECT_TRUE(contains(log, "\nError: "));
    // Each target's notice is followed (after the existence check's debug
    // line) by the warning.
    for (const char* target : {"all-conflicts", "product-pre-cmd"}) {
        const std::string::size_type at =
            log.find("Execute target '" + std::string(target) + "' in torvi-1.0.tbz port\n");
        // Must stop here when the notice is missing, because substr with npos as its start would
        // throw.
        ASSERT_NE(at, std::string::npos) << log;
        // The search begins at the target's own notice, so a warning logged before it cannot
        // satisfy the check.
        EXPECT_TRUE(contains(log.substr(at, 400), "Warning: not executed, directory not exist\n")) << log;
    }
}

}  // namespace bsd_ports_templates_test
}  // namespace
