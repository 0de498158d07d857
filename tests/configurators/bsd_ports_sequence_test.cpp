// The configuration sequence of the ports configurator, its reconfiguration
// and its restore, run against the stand-in tools in overlays over the
// system directories; the order of the steps is read from the stand-ins'
// log of calls.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/utils.h"
#include "tests/configurators/ports_fixture.h"
#include "tests/sources/servers.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

namespace {
namespace bsd_ports_sequence_test {

using ports::Objects;

namespace {

// The line that overlaid() and ReconfigureTwice put into /etc/make.conf before a run. It must stay
// at the front of the file, so the checks after a restore compare against this text followed by
// the include block.
const std::string original_make_conf = "CFLAGS= -O2\n";
// Compared byte for byte, so the leading newline and the two empty lines at the end count. A
// restore is expected to leave this block in make.conf and to drop the site settings that were
// written after it.
const std::string include_block =
    "\n## This is appended by Velocamp from Kestro for \n"
    "## make software installation from ports with proper params.\n"
    ".if exists(/usr/local/etc/make.conf)\n"
    ".include \"/usr/local/etc/make.conf\"\n"
    ".endif\n\n\n";

using testsupport::contains;

using testsupport::present;

using testsupport::mkdirs;

// The keys are paths relative to `root`. Because the slash is added before the search, rfind('/')
// finds one even for a key without a directory: "x" becomes root/x and only the root is made.
void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
    for (const auto& f : files) {
        const std::string path = root + "/" + f.first;
        mkdirs(path.substr(0, path.rfind('/')));
        testsupport::write_file(path, f.second);
    }
}

// A gzip tar archive of the files given (path -> content).
void make_archive(const std::string& archive, const std::map<std::string, std::string>& files) {
    // The temporary directory has to live until tar has read it, so it is a local of this
    // function. With -C and "." the members are stored relative to it, and the archive unpacks
    // below whatever directory the configurator chooses.
    testsupport::TempDir src;
    write_tree(src.path(), files);
    int status = 0;
    testsupport::shell("tar czf " + shell_quote(archive) + " -C " + shell_quote(src.path()) + " .", &status);
    // A fatal assertion returns from this function alone. The caller goes on to its next
    // statement, which is why a failed tar may be followed by further failures in the test that
    // uses the archive.
    ASSERT_EQ(status, 0);
}

// The templates of the product's ports archive, below "local".
const std::map<std::string, std::string> templates = {
    {"local/etc/make.conf", "# product make.conf\n"},
    {"local/etc/pkgtools.conf.templ", "PKG_SITES\nTORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY\n"},
    {"local/etc/supfile.templ", "*default host=@@HOST@@ prefix=@@PREFIX@@ date=@@DATE@@\n"},
    {"share/mk/torvi.install.mk", "# install.mk\n"},
};

// The configurator with its protected sequence reachable.
class Sequence : public BSDPortsConfigurator {
public:
    using BSDPortsConfigurator::BSDPortsConfigurator;
    using BSDPortsConfigurator::doConfigure;
    using BSDPortsConfigurator::doRestore;
};

// The files of /etc but make.conf, for the comparison after a restore.
std::vector<std::string> etc_files() {
    // Splits the output of ls by hand. For "a\nb" the first pass takes "a" and moves start to 2;
    // the second finds no newline, takes the rest, "b", and leaves the loop. make.conf is left out
    // because a run changes it on purpose, and the tests compare its text separately.
    std::vector<std::string> paths;
    const std::string out = testsupport::shell("ls -a /etc");
    std::string::size_type start = 0;
    while (start < out.size()) {
        const std::string::size_type end = out.find('\n', start);
        const std::string name = out.substr(start, end - start);
        if (!name.empty() && name != "." && name != ".." && name != "make.conf") paths.push_back("/etc/" + name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Named explicitly, since ls reports these two only while they exist. The list made before a
    // run and the one made after the restore thus both hold them, and a backup or a half-written
    // file left in /etc shows up as a difference.
    paths.push_back("/etc/make.conf.vcbackup");
    paths.push_back("/etc/make.conf.new");
    return paths;
}

// The names of the tree's entries that begin with the extraction prefix.
std::vector<std::string> extraction_dirs(const std::string& dir) {
    std::vector<std::string> found;
    const std::string out = testsupport::shell("ls -a " + shell_quote(dir));
    std::string::size_type start = 0;
    while (start < out.size()) {
        const std::string::size_type end = out.find('\n', start);
        const std::string name = out.substr(start, end - start);
        // The prefix is 18 characters long, and the count must follow any change to it. A shorter
        // name cannot match, because compare() then sees strings of unequal length. Only names are
        // examined, so a file or a link with the prefix would be returned as well.
        if (name.compare(0, 18, "tmp_extract_ports_") == 0) found.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

class PortsSequence : public ::testing::Test {
protected:
    void SetUp() override {
        Log::file_level = 3;
        // The environment belongs to the whole process, so an existing value is overwritten.
        // ConfigureOrder checks after configure() that the variable still names this tree.
        setenv("PORTSDIR", tree.dir.c_str(), 1);
        Options::instance().workMode = Options::wm_command;
        // Options is a single object shared by the tests of the process. An index address or
        // package sites set by another test would otherwise change the settings written here.
        Options::instance().freebsdPortsIndexUrl.clear();
        Options::instance().freebsdPkgSites.clear();
        mkdirs(source.file("dist"));
        // The archive carries both the product's ports and the templates under one top directory,
        // "a". A key such as "local/etc/make.conf" is therefore stored as "a/local/etc/make.conf".
        std::map<std::string, std::string> product = {{"a/ports/kestro/torvi/Makefile", "torvi\n"},
                                                      {"a/ports/kestro/ports-common/Makefile", "common\n"}};
        for (const auto& t : templates) product["a/" + t.first] = t.second;
        make_archive(source.file("dist/a.tgz"), product);
        // Plain text instead of a gzip stream, so unpacking it fails.
        // FailingProductPortsDeploymentIsUndone needs an archive that can be fetched but not
        // extracted.
        testsupport::write_file(source.file("dist/broken.tgz"), "garbage");
        // The same templates, already unpacked. ReconfigureTwice points templates_root at them,
        // while the other tests leave that field alone and rely on what the archive brings.
        write_tree(templateRoot.path(), templates);

        // Maps a port directory to its package name. The versions reappear in the expected pkg_add
        // calls, so a version changed here has to be changed in ConfigureOrder too.
        const std::map<std::string, std::string> tools = {
            {"lang/perl5.8", "perl-5.8.9"},          {"net/cvsup-without-gui", "cvsup-without-gui-16.1"},
            {"lang/ruby18", "ruby-1.8.7"},           {"databases/db41", "db41-4.1"},
            {"databases/ruby-bdb", "ruby18-bdb-0.6"}, {"ports-mgmt/portupgrade", "portupgrade-2.4.6"}};
        for (const auto& t : tools) {
            // Splits at the last hyphen because the names contain hyphens themselves:
            // "cvsup-without-gui-16.1" gives "cvsup-without-gui" and "16.1", where a search from
            // the front would give "cvsup".
            const std::string name = t.second.substr(0, t.second.rfind('-'));
            const std::string version = t.second.substr(t.second.rfind('-') + 1);
            tree.port(t.first, {{"PORTNAME", name}, {"PORTVERSION", version}, {"PKGNAME", t.second}});
        }
        // The port whose options the builds set.
        tree.port("www/torvi", {{"PORTNAME", "torvi"},
                                {"PORTVERSION", "1.0"},
                                {"PKGNAME", "torvi-1.0"},
                                {"OPTIONSFILE", tree.path("db/www/torvi/options")},
                                {"OPTIONS", "SSL \"SSL\" off"}});
    }

    // Runs `body` over overlays of the system directories, with the
    // use.perl stand-in in place, make.conf holding one line and the
    // working directory a fresh one; `body` gets the run's objects.
    void overlaid(const std::string& archives, const std::function<void(Objects&)>& body) {
        // The three directories are the ones the sequence writes to: make.conf in /etc, the
        // settings files below /usr/local/etc and the make file in /usr/share/mk. Everything
        // `body` changes there goes to the overlay.
        testsupport::OverlayOptions options;
        options.dirs = {"/etc", "/usr/local", "/usr/share"};
        const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
            mkdirs("/usr/local/bin");
            mkdirs("/usr/share/mk");
            testsupport::write_file("/usr/local/bin/use.perl", ports::Standins::script("use.perl"));
            ::chmod("/usr/local/bin/use.perl", 0755);
            testsupport::write_file("/etc/make.conf", original_make_conf);
            ::unlink("/etc/make.conf.vcbackup");
            ASSERT_EQ(::chdir(scratch.c_str()), 0);
            // An `error` that escapes from the configurator is reported with its message as a test
            // failure. A test that expects one must catch it inside `body`, before it gets here.
            try {
                Objects run(source.path() + "/", "<ports freebsd-ports-date=\"d\">" + archives + "</ports>");
                // The same date as in the XML above. A tree whose text says
                // "VC_EXTRACTED_PORTS_DATE: d" matches it and counts as current; ConfigureOrder
                // checks both outcomes through system_ports_current.
                run.sources.portsDate = "d";
                // These two settings produce the opening steps of the ConfigureOrder cases: the
                // forced removal gives "pkg_delete -- oldpkg", and the merged port option gives
                // "options www/torvi".
                run.sources.addForceRemovePackage("oldpkg");
                run.sources.mergePortOptions(PortOptions{"www/torvi", {{"SSL", "on"}}});
                body(run);
            } catch (const error& e) {
                ADD_FAILURE() << e.message();
            }
        });
        // The skip returns from this helper, not from the test that called it. In ConfigureOrder
        // the loop therefore continues with its next case, which is skipped in the same way.
        if (status == 77) GTEST_SKIP() << "needs namespaces and overlays";
        EXPECT_EQ(status, 0);
    }

    std::unique_ptr<Sequence> make(Objects& run) {
        std::unique_ptr<Sequence> c(new Sequence(&run.repository, &run.components, PortsOverride(), &run.sources,
                                                 run.fetcher));
        standins.clearCalls();
        ports::takeLog();
        return c;
    }

    // The steps the stand-ins saw, in order: the package tools with their
    // arguments, make targets and options reads by port directory.
    std::vector<std::string> steps() const {
        // Turns the recorded calls into short strings that can be compared as a list. The queries
        // through pkg_info, pkgdb and make -V, other than the one for OPTIONS, are dropped, so the
        // expected lists show the order of the work without fixing how often the state is looked
        // up.
        std::vector<std::string> result;
        for (const ports::Call& call : standins.calls()) {
            std::string where = call.cwd;
            // Shortens a path in the tree to the port's directory: tree.dir + "/www/torvi" becomes
            // "www/torvi". The min() covers a call made in the tree's root, where size + 1 would
            // lie past the end and substr() would throw; the result there is an empty string.
            if (where.compare(0, tree.dir.size(), tree.dir) == 0) where = where.substr(std::min(where.size(), tree.dir.size() + 1));
            if (call.tool == "make") {
                if (call.line() == "-V OPTIONS")
                    result.push_back("options " + where);
                else if (call.args.front() != "-V")
                    result.push_back("make " + where + ": " + call.line());
            } else if (call.tool == "ruby") {
                result.push_back("ruby");
            } else if (call.tool != "pkg_info" && call.tool != "pkgdb") {
                result.push_back(call.tool + " " + call.line());
            }
        }
        return result;
    }

    ports::Standins standins;
    ports::PortsTree tree{standins};
    testsupport::TempDir source;
    testsupport::TempDir templateRoot;
};

} // namespace

// Runs one configure and restore per case, where a case is a starting state: the packages
// installed, whether a cvsup host is given, and whether the tree carries the wanted date. The list
// of calls must match exactly, so a step that is added, lost or moved fails the comparison.
TEST_F(PortsSequence, ConfigureOrder) {
    const std::string archive = "<archive filename=\"a.tgz\"/>";
    const std::vector<std::string> portupgradeTools = {"pkg_add -r -- ruby-1.8.7", "pkg_add -r -- db41-4.1",
                                                       "pkg_add -r -- ruby18-bdb-0.6", "pkg_add -r -- portupgrade-2.4.6"};
    // The common port is removed by pattern and then built afresh in every case, whatever was
    // installed before. Both calls come after the tools and any cvsup update.
    const std::vector<std::string> tail = {"pkg_delete ports-common-*", "make kestro/ports-common: clean install"};
    // `expected` stays empty in the table and is put together below from shared pieces.
    // `announced` and `notAnnounced` hold message keys, not texts; the check looks them up through
    // Messages.
    struct Case {
        const char* name;
        bool cvsup;
        bool dated;
        std::vector<std::pair<std::string, std::string>> installed;
        std::vector<std::string> expected;
        std::vector<const char*> announced;
        std::vector<const char*> notAnnounced;
    };
    std::vector<Case> cases = {
        {"no archive, no cvsup host, nothing installed", false, true, {}, {}, {"prep_ports", "install_portupgrade"},
         {"install_cvsup", "updating_ports", "downloading_ports_index"}},
        {"perl, cvsup and portupgrade installed", false, true,
         {{"perl", "5.8.9"}, {"cvsup-without-gui", "16.1"}, {"portupgrade", "2:2.4.6"}}, {}, {"prep_ports"},
         {"install_cvsup", "install_portupgrade"}},
        {"portupgrade-devel installed", false, true, {{"perl", "5.8.9"}, {"portupgrade-devel", "2:2.4.6"}}, {},
         {"prep_ports"}, {"install_portupgrade"}},
        {"cvsup host, undated tree", true, false, {}, {}, {"prep_ports", "install_cvsup", "install_portupgrade",
                                                           "updating_ports", "downloading_ports_index"},
         {}},
        {"cvsup host, cvsup installed", true, false, {{"cvsup-without-gui", "16.1"}}, {},
         {"updating_ports"}, {"install_cvsup"}},
    };
    // The expected calls of each case.
    cases[0].expected = {"pkg_delete -- oldpkg", "options www/torvi", "pkg_add -r -- perl-5.8.9", "use.perl port"};
    // With neither portupgrade nor portupgrade-devel installed, the packages it needs are added
    // first and portupgrade itself last. An installed one saves all four calls, as the next two
    // cases show.
    cases[0].expected.insert(cases[0].expected.end(), portupgradeTools.begin(), portupgradeTools.end());
    cases[0].expected.insert(cases[0].expected.end(), tail.begin(), tail.end());
    // An installed perl saves the pkg_add but not "use.perl port", which is expected in every
    // case.
    cases[1].expected = {"pkg_delete -- oldpkg", "options www/torvi", "use.perl port"};
    cases[1].expected.insert(cases[1].expected.end(), tail.begin(), tail.end());
    // portupgrade-devel serves in place of portupgrade, so the same calls are expected as in the
    // case before.
    cases[2].expected = cases[1].expected;
    cases[3].expected = {"pkg_delete -- oldpkg", "options www/torvi", "pkg_add -r -- perl-5.8.9", "use.perl port",
                         "pkg_add -r -- cvsup-without-gui-16.1"};
    cases[3].expected.insert(cases[3].expected.end(), portupgradeTools.begin(), portupgradeTools.end());
    // Bringing the tree up to date takes three steps: cvsup runs with the written supfile, the
    // options are read a second time on the updated tree, and portsdb fetches the index.
    cases[3].expected.insert(cases[3].expected.end(),
                             {"cvsup /usr/local/etc/supfile", "options www/torvi", "portsdb -F"});
    cases[3].expected.insert(cases[3].expected.end(), tail.begin(), tail.end());
    // The ruby call comes with a tree that is not current. PkgtoolsConfWithThePackageSites shows
    // the same rule from the other side: ruby's package sites are left out once
    // system_ports_current is true.
    cases[3].expected.push_back("ruby");
    cases[4].expected = {"pkg_delete -- oldpkg", "options www/torvi", "pkg_add -r -- perl-5.8.9", "use.perl port"};
    cases[4].expected.insert(cases[4].expected.end(), portupgradeTools.begin(), portupgradeTools.end());
    cases[4].expected.insert(cases[4].expected.end(),
                             {"cvsup /usr/local/etc/supfile", "options www/torvi", "portsdb -F"});
    cases[4].expected.insert(cases[4].expected.end(), tail.begin(), tail.end());
    cases[4].expected.push_back("ruby");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.updating(c.dated ? "VC_EXTRACTED_PORTS_DATE: d\n" : "");
        overlaid(archive, [&](Objects& run) {
            for (const auto& p : c.installed) run.installed(p.first, p.second);
            auto configurator = make(run);
            configurator->ports_tarball.clear();
            // A fresh system: no template but those of the product's ports
            // archive, which the supfile needs before cvsup runs.
            if (c.cvsup) configurator->cvsup_host = "cvsup.example.org";
            // Taken after overlaid() has prepared /etc and before configure() touches it, so the
            // later difference covers exactly the run and its restore.
            const testsupport::Snapshot before(etc_files());
            configurator->configure();
            EXPECT_TRUE(configurator->isConfigured());
            EXPECT_EQ(configurator->system_ports_current, c.dated);
            EXPECT_EQ(steps(), c.expected);
            const std::string log = ports::takeLog();
            // An announced message must end its line, hence the newline. For the others the text
            // must not occur at all, so the newline is left off to make that check stricter.
            for (const char* key : c.announced) EXPECT_TRUE(contains(log, Messages::get(key) + "\n")) << key;
            for (const char* key : c.notAnnounced) EXPECT_FALSE(contains(log, Messages::get(key))) << key;
            EXPECT_EQ(testsupport::read_file("/usr/local/etc/make.conf"), "# product make.conf\n");
            EXPECT_EQ(testsupport::read_file("/usr/share/mk/torvi.install.mk"), "# install.mk\n");
            EXPECT_TRUE(present("/usr/local/etc/pkgtools.conf.kestro"));
            EXPECT_EQ(std::string(getenv("PORTSDIR")), tree.dir);
            if (c.cvsup) {
                EXPECT_EQ(testsupport::read_file("/usr/local/etc/supfile"),
                          "*default host=cvsup.example.org prefix=" + fileops::dir_part(tree.dir) + " date=d\n");
                // Extracted for the template, then once more over what
                // cvsup brought: the product's ports are its own.
                EXPECT_EQ(configurator->extracted_product.size(), 2u);
                EXPECT_EQ(testsupport::read_file(tree.dir + "/kestro/torvi/Makefile"), "torvi\n");
            } else {
                EXPECT_FALSE(present("/usr/local/etc/supfile"));
                EXPECT_EQ(configurator->extracted_product.size(), 1u);
            }
            // One entry in both branches: a second extraction works from the archive already
            // recorded and adds no other.
            EXPECT_EQ(configurator->product_ports_archives.size(), 1u);

            // Restore: make.conf keeps only the include block, the rest of
            // /etc is as it was, the extraction directories are gone.
            configurator->restore();
            EXPECT_EQ(testsupport::read_file("/etc/make.conf"), original_make_conf + include_block);
            EXPECT_EQ(before.diff(testsupport::Snapshot(etc_files())), "");
            EXPECT_TRUE(extraction_dirs(tree.dir).empty());
        });
    }
}

// The first archive is good and the second is not, so the failure comes when part of the work is
// done. With perl and portupgrade installed no package is added, which leaves "use.perl port" as
// the last step before the deployment.
TEST_F(PortsSequence, FailingProductPortsDeploymentIsUndone) {
    tree.updating("VC_EXTRACTED_PORTS_DATE: d\n");
    overlaid("<archive filename=\"a.tgz\"/><archive filename=\"broken.tgz\"/>", [&](Objects& run) {
        run.installed("perl", "5.8.9");
        run.installed("portupgrade", "2:2.4.6");
        auto configurator = make(run);
        configurator->ports_tarball.clear();
        const testsupport::Snapshot before(etc_files());
        try {
            configurator->configure();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // rfind() with position 0 can match only at the start, so this asks whether the
            // message begins with the given line. The text after it, the cause, is left open.
            EXPECT_EQ(e.message().rfind(Messages::get("err_prodports_install") + "\n", 0), 0u) << e.message();
        }
        EXPECT_FALSE(configurator->isConfigured());
        // Nothing after the deployment ran.
        const std::vector<std::string> calls = steps();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "use.perl port");
        // The good archive did contain these templates. None may be copied before all archives are
        // unpacked, or the system would keep settings of a product whose deployment failed.
        EXPECT_FALSE(present("/usr/local/etc/make.conf"));
        EXPECT_FALSE(present("/usr/share/mk/torvi.install.mk"));
        EXPECT_FALSE(present("/usr/local/etc/pkgtools.conf.kestro"));
        // Undone: make.conf back from its backup, extractions removed.
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), original_make_conf + include_block);
        EXPECT_EQ(before.diff(testsupport::Snapshot(etc_files())), "");
        // The list still names both directories after the undoing, the one of the broken archive
        // included; the next check shows that the directories themselves are gone.
        EXPECT_EQ(configurator->extracted_product.size(), 2u);
        EXPECT_TRUE(extraction_dirs(tree.dir).empty());
        // A later restore does nothing: the configurator is not configured.
        configurator->restore();
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), original_make_conf + include_block);
    });
}

TEST_F(PortsSequence, ReconfigureTwice) {
    tree.updating("VC_EXTRACTED_PORTS_DATE: d\n");
    testsupport::OverlayOptions options;
    options.dirs = {"/etc", "/usr/local"};
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        ASSERT_EQ(::chdir(scratch.c_str()), 0);
        testsupport::write_file("/etc/make.conf", original_make_conf);
        try {
            // Held by pointer so that the server can be stopped between the two calls while the
            // configurator lives on.
            std::unique_ptr<servers::Server> server(new servers::Server("http", source.path()));
            Objects run(server->base() + "files/",
                        "<ports freebsd-ports-date=\"d\"><archive filename=\"a.tgz\"/></ports>");
            run.sources.portsDate = "d";
            auto configurator = make(run);
            configurator->templates_root = templateRoot.path();
            configurator->reconfigure();
            ASSERT_EQ(configurator->product_ports_archives.size(), 1u);
            const std::string local = configurator->product_ports_archives.begin()->second;
            EXPECT_TRUE(present(local));
            // The second call fetches nothing: the server is gone.
            server.reset();
            configurator->reconfigure();
            EXPECT_EQ(configurator->product_ports_archives.begin()->second, local);
            // Each call extracts into a directory of its own, and neither is removed until the
            // restore, although both come from the one local archive.
            ASSERT_EQ(configurator->extracted_product.size(), 2u);
            EXPECT_EQ(extraction_dirs(tree.dir).size(), 2u);
            EXPECT_EQ(testsupport::read_file(tree.path("kestro/torvi/Makefile")), "torvi\n");
            // make.conf holds the site lines once, not twice.
            const std::string conf = testsupport::read_file("/etc/make.conf");
            // The first and the last occurrence are the same position when there is one line. The
            // settings MASTER_SITE_OVERRIDE and MASTER_SITE_INDEX do not disturb this, as they do
            // not contain "MASTER_SITES=".
            EXPECT_EQ(conf.find("MASTER_SITES="), conf.rfind("MASTER_SITES=")) << conf;

            configurator->doRestore();
            EXPECT_TRUE(extraction_dirs(tree.dir).empty());
            EXPECT_EQ(testsupport::read_file("/etc/make.conf"), original_make_conf + include_block);
        } catch (const error& e) {
            ADD_FAILURE() << e.message();
        }
    });
    if (status == 77) GTEST_SKIP() << "needs namespaces and overlays";
    EXPECT_EQ(status, 0);
}

TEST_F(PortsSequence, RestoreRemovesOnlyExtractionDirectories) {
    testsupport::TempDir outside;
    testsupport::write_file(outside.file("keep"), "keep\n");
    overlaid("<archive filename=\"a.tgz\"/>", [&](Objects& run) {
        auto configurator = make(run);
        // Left over by an earlier run; a file and a link of that name, and
        // a directory named otherwise, stay.
        write_tree(tree.dir, {{"tmp_extract_ports_old/ports/x", "x\n"}, {"other_dir/y", "y\n"}});
        testsupport::write_file(tree.path("tmp_extract_ports_file"), "file\n");
        // The link leads to a directory outside the tree. The clean-up may neither remove the link
        // nor follow it, which the file "keep" would reveal.
        ASSERT_EQ(::symlink(outside.path().c_str(), tree.path("tmp_extract_ports_link").c_str()), 0);
        // Recorded by this run.
        mkdirs(tree.path("recorded"));
        // "recorded" lacks the extraction prefix, so it can be removed only because the list names
        // it. The empty string stands for an entry without a directory and must be passed over.
        configurator->extracted_product = {tree.path("recorded"), std::string()};
        testsupport::write_file("/etc/make.conf.vcbackup", original_make_conf + include_block);

        // Called directly because restore() does nothing while the configurator is not configured,
        // and configure() has not run here. That is also why the backup is written by hand above.
        configurator->doRestore();
        EXPECT_FALSE(present(tree.path("tmp_extract_ports_old")));
        EXPECT_FALSE(present(tree.path("recorded")));
        EXPECT_TRUE(present(tree.path("tmp_extract_ports_file")));
        EXPECT_TRUE(present(tree.path("other_dir/y")));
        EXPECT_TRUE(present(tree.path("tmp_extract_ports_link")));
        EXPECT_EQ(testsupport::read_file(outside.file("keep")), "keep\n");
        EXPECT_TRUE(contains(ports::takeLog(),
                             "Notice: remove orphaned temporary directory " + tree.path("tmp_extract_ports_old") + "\n"));
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), original_make_conf + include_block);
        EXPECT_FALSE(present("/etc/make.conf.vcbackup"));
        EXPECT_EQ(configurator->extracted_product.size(), 2u);

        // A ports directory that is gone: make.conf and the recorded
        // directories are still restored, without an error.
        mkdirs(tree.path("recorded2"));
        configurator->extracted_product = {tree.path("recorded2")};
        // This backup has no include block, unlike the first one. The final comparison thus shows
        // that the restore takes the backup's text as it is and adds nothing.
        testsupport::write_file("/etc/make.conf.vcbackup", original_make_conf);
        configurator->portsdir = tree.path("gone");
        EXPECT_NO_THROW(configurator->doRestore());
        EXPECT_FALSE(present(tree.path("recorded2")));
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), original_make_conf);
    });
}

}  // namespace bsd_ports_sequence_test
}  // namespace
