// The settings files of the ports tools: /etc/make.conf, the products' make
// files, the pkgtools configuration and the cvsup supfile, written in
// overlays over the system directories.
#include <sys/stat.h>
#include <unistd.h>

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
namespace bsd_ports_settings_files_test {

using ports::Objects;
using ports::PortsTree;
using ports::Standins;

namespace {

// The line whose presence makes prepareMakeConf() strip old include blocks. Without it blocks are
// left as they are, and the line itself is kept in either case.
const char* const trash =
    ".error You must include /usr/local/etc/make.conf provided from Kestro to compile software from ports with "
    "proper params\n";
// The blank at the end belongs to the marker. A line that lacks it is not recognised as the start
// of a block, which one of the cases below checks.
const std::string marker = "## This is appended by Velocamp from Kestro for ";
const std::string block = "\n" + marker +
                          "\n## make software installation from ports with proper params.\n"
                          ".if exists(/usr/local/etc/make.conf)\n"
                          ".include \"/usr/local/etc/make.conf\"\n"
                          ".endif\n\n\n";

using testsupport::contains;

using testsupport::present;

class PortsSettingsFiles : public ports::ConfiguratorTest {
protected:
    void SetUp() override {
        ConfiguratorTest::SetUp();
        configurator->templates_root = templates.path();
    }
    // Options outlives the test, so values set here would otherwise show up in the files written
    // by later tests.
    void TearDown() override {
        Options::instance().freebsdPortsIndexUrl.clear();
        Options::instance().freebsdPkgSites.clear();
    }
    // `rel` must begin with a slash, because it is joined to the directory as it stands:
    // "/local/etc/make.conf" creates local/etc below the templates and writes the file there.
    void templ(const std::string& rel, const std::string& content) {
        testsupport::shell("mkdir -p " + shell_quote(templates.path() + rel.substr(0, rel.rfind('/'))));
        testsupport::write_file(templates.path() + rel, content);
    }
    int overlaid(const std::function<void()>& body) {
        testsupport::OverlayOptions options;
        options.dirs = {"/etc", "/usr/local", "/usr/share"};
        return testsupport::run_overlaid(options, [&](const std::string&) { body(); });
    }

    testsupport::TempDir templates;
};

} // namespace

TEST_F(PortsSettingsFiles, MakeConfCleanedExtendedAndRestored) {
    std::string sites;
    // Every address is followed by "/distfiles/ " with its blank, so the list ends in a blank too.
    // The file and the environment variable are both expected to keep it.
    for (const std::string& url : run.sources.getBuildSourceUrls()) sites += url + "/distfiles/ ";
    const std::string site_lines_tail = "MASTER_SITES=" + sites + "\nX11BASE=${LOCALBASE}\n";

    struct Case {
        const char* name;
        bool exists;
        std::string before;
        // A block reaches from its marker up to the next empty line, which stays. In "one block"
        // the marker, x and y go, and "\nB=2\n" is left after the trash line. Without an empty
        // line the removal runs to the end of the file, so "x\ny" disappears completely.
        std::string cleaned;  // the file before the include block
        // False when the file already includes the product's make.conf. Blanks before and after
        // that line do not hide it, so no second block is appended.
        bool block;
    } const cases[] = {
        {"no file", false, "", "", true},
        {"blocks without trash stay", true, "A=1\n" + marker + "\nx\n\nB=2", "A=1\n" + marker + "\nx\n\nB=2", true},
        {"trash alone stays", true, std::string(trash) + "A=1\n", std::string(trash) + "A=1\n", true},
        {"one block", true, "A=1\n" + std::string(trash) + marker + "\nx\ny\n\nB=2\n", "A=1\n" + std::string(trash) + "\nB=2\n",
         true},
        {"two blocks", true, std::string(trash) + marker + "\na\n\nC=1\n" + marker + "\nb\n\n",
         std::string(trash) + "\nC=1\n\n", true},
        {"marker without its blank", true,
         std::string(trash) + "## This is appended by Velocamp from Kestro for\nx\n\n",
         std::string(trash) + "## This is appended by Velocamp from Kestro for\nx\n\n", true},
        {"no empty line after the marker", true, std::string(trash) + "A=1\n" + marker + "\nx\ny",
         std::string(trash) + "A=1\n", true},
        {"include already there", true, std::string(trash) + "  .include \"/usr/local/etc/make.conf\" \n",
         std::string(trash) + "  .include \"/usr/local/etc/make.conf\" \n", false},
    };
    const int status = overlaid([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ::unlink("/etc/make.conf");
            ::unlink("/etc/make.conf.vcbackup");
            if (c.exists) testsupport::write_file("/etc/make.conf", c.before);
            // With no distfiles address the override is still written, as "MASTER_SITE_OVERRIDE="
            // with nothing after it, and the environment variable is set to an empty string.
            configurator->distfiles = "";
            configurator->prepareMakeConf();
            // The backup is not the file as it was found: it is made after the cleaning and after
            // the include block is added, but before the site lines. Restoring it therefore keeps
            // the block and drops only the site lines.
            const std::string saved = c.cleaned + (c.block ? block : "");
            EXPECT_EQ(testsupport::read_file("/etc/make.conf.vcbackup"), saved);
            EXPECT_EQ(testsupport::read_file("/etc/make.conf"), saved + "MASTER_SITE_OVERRIDE=\n" + site_lines_tail);
            EXPECT_FALSE(present("/etc/make.conf.new"));
            EXPECT_EQ(std::string(getenv("MASTER_SITES")), sites);
            EXPECT_EQ(std::string(getenv("MASTER_SITE_OVERRIDE")), "");

            // The restore keeps the include block and drops the site lines.
            configurator->restore_make_conf();
            EXPECT_EQ(testsupport::read_file("/etc/make.conf"), saved);
        }

        // A second run over a restored file without trash changes nothing
        // more; the index site and distfiles are written when given.
        testsupport::write_file("/etc/make.conf", "A=1\n");
        // The first round adds the block and the restore keeps it. The next prepareMakeConf()
        // finds the include line and adds none, so the expected text below holds the block once.
        configurator->prepareMakeConf();
        configurator->restore_make_conf();
        Options::instance().freebsdPortsIndexUrl = "ftp://127.0.0.1/index/";
        // ${DIST_SUBDIR} is a make variable and has to reach the file unexpanded, for make to fill
        // in port by port.
        configurator->distfiles = "http://127.0.0.1/d/${DIST_SUBDIR}";
        configurator->prepareMakeConf();
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"),
                  "A=1\n" + block + "MASTER_SITE_OVERRIDE=http://127.0.0.1/d/${DIST_SUBDIR}\nMASTER_SITES=" + sites +
                      "\nMASTER_SITE_INDEX=ftp://127.0.0.1/index/\nX11BASE=${LOCALBASE}\n");
        configurator->restore_make_conf();
        EXPECT_EQ(testsupport::read_file("/etc/make.conf"), "A=1\n" + block);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortsSettingsFiles, ProductMakeFilesCopiedFromTheTemplates) {
    templ("/local/etc/make.conf", "# product make.conf\n");
    templ("/share/mk/torvi.install.mk", "# install mk\n");
    const int status = overlaid([&] {
        testsupport::shell("mkdir -p /usr/share/mk");
        configurator->installProductMakeConf();
        configurator->installTorviInstallMk();
        EXPECT_EQ(testsupport::read_file("/usr/local/etc/make.conf"), "# product make.conf\n");
        EXPECT_EQ(testsupport::read_file("/usr/share/mk/torvi.install.mk"), "# install mk\n");

        // Resolved to the targets themselves: nothing to do.
        configurator->ports_common_reinstalled = true;
        testsupport::write_file("/usr/local/etc/make.conf", "# from the common port\n");
        configurator->installProductMakeConf();
        configurator->installTorviInstallMk();
        EXPECT_EQ(testsupport::read_file("/usr/local/etc/make.conf"), "# from the common port\n");

        // A copy that fails names the target.
        configurator->ports_common_reinstalled = false;
        testsupport::shell("rm -rf /usr/share/mk");
        try {
            configurator->installTorviInstallMk();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind(testsupport::formatted("err_zov_install", "/usr/share/mk/torvi.install.mk") +
                                            "\n",
                                        0),
                      0u)
                << e.message();
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortsSettingsFiles, PkgtoolsConfWithThePackageSites) {
    // The build addresses come first and the update addresses second, in the order the sources
    // return them. They are written as sprintf calls, so that Ruby puts in the platform when it
    // reads the file.
    std::string builds;
    for (const std::string& url : run.sources.getBuildSourceUrls())
        builds += "    sprintf('" + url + "/packages/', OS_PLATFORM),\n";
    for (const std::string& url : run.sources.getUpdatesSourceUrls())
        builds += "    sprintf('" + url + "/packages/', OS_PLATFORM),\n";
    // The whole line holding the marker is replaced, including "x = 1" before it and "here" after
    // it. The last line has no newline in the template but gets one in the output.
    templ("/local/etc/pkgtools.conf.templ", "begin\n  x = 1 # TORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY here\nend");
    standins.answer("ruby", 0, "ftp://127.0.0.1/it's/\nftp://127.0.0.1/b\\\n");
    // The option is split like a shell line, so the quoted address keeps its blank and counts as
    // one entry. These sites follow those that ruby reported.
    Options::instance().freebsdPkgSites = "ftp://127.0.0.1/o1/ 'ftp://127.0.0.1/o 2/'";
    const int status = overlaid([&] {
        configurator->preparePkgtoolsConf();
        EXPECT_EQ(testsupport::read_file("/usr/local/etc/pkgtools.conf.kestro"),
                  "begin\n  PKG_SITES = [\n" + builds +
                      "    'ftp://127.0.0.1/it\\'s/',\n    'ftp://127.0.0.1/b\\\\',\n"
                      "    'ftp://127.0.0.1/o1/',\n    'ftp://127.0.0.1/o 2/',\n  ]\nend\n");
        EXPECT_EQ(std::string(getenv("PKGTOOLS_CONF")), "/usr/local/etc/pkgtools.conf.kestro");

        configurator->system_ports_current = true;
        Options::instance().freebsdPkgSites.clear();
        configurator->preparePkgtoolsConf();
        EXPECT_EQ(testsupport::read_file("/usr/local/etc/pkgtools.conf.kestro"),
                  "begin\n  PKG_SITES = [\n" + builds + "  ]\nend\n");

        // No marker, or two: refused, PKGTOOLS_CONF unchanged.
        setenv("PKGTOOLS_CONF", "before", 1);
        const std::string path = templates.path() + "/local/etc/pkgtools.conf.templ";
        struct Case {
            const char* text;
            const char* key;
        } const cases[] = {{"a\nb\n", "err_pktools_nosubst"},
                           {"TORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY\nTORVI_VELOCAMP_INSERT_POINT_FOR_PKG_SITES_ARRAY\n",
                            "err_pkg_tools_mlt"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            testsupport::write_file(path, c.text);
            testsupport::expect_error([&] { configurator->preparePkgtoolsConf(); },
                                      testsupport::formatted(c.key, path), 1, 1, 1, 3);
            EXPECT_EQ(std::string(getenv("PKGTOOLS_CONF")), "before");
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PortsSettingsFiles, SupfileKeepsEveryCharacterAndCvsupRuns) {
    // HOST occurs twice in the first line, and the expected output replaces the first occurrence
    // and leaves the second. A template should hold a placeholder no more than once per line.
    templ("/local/etc/supfile.templ", "*default host=@@HOST@@ @@HOST@@\n*default prefix=@@PREFIX@@\n"
                                      "*default date=@@DATE@@\nports-all\n");
    const std::string prefix = tree.dir.substr(0, tree.dir.rfind('/'));
    const int status = overlaid([&] {
        // The slash, ampersand, backslash and quote have a meaning in sed replacements or in shell
        // quoting. They are spread over the host, the directory and the date, and must arrive in
        // the supfile unchanged.
        configurator->cvsup_host = "a/b&c\\d'e";
        configurator->portsdir = prefix + "/it's & /x\\y/ports";
        // With both paths equal the tree comes from the builds' own archive, so the supfile asks
        // for the files of portsDate. When they differ, as further down, the date becomes ".",
        // which cvsup takes as the newest state.
        configurator->ports_tarball = "/p.tgz";
        configurator->build_ports_tarball = "/p.tgz";
        run.sources.portsDate = "2026/01&01'";
        configurator->createSupfile();
        EXPECT_EQ(testsupport::read_file("/usr/local/etc/supfile"),
                  "*default host=a/b&c\\d'e @@HOST@@\n*default prefix=" + prefix +
                      "/it's & /x\\y\n*default date=2026/01&01'\nports-all\n");

        // Another archive than the builds' own asks for the newest files.
        configurator->ports_tarball = "/other.tgz";
        // The prefix is the parent of the ports directory, because cvsup creates "ports" below it:
        // /usr/ports gives /usr.
        configurator->portsdir = "/usr/ports";
        configurator->createSupfile();
        EXPECT_TRUE(contains(testsupport::read_file("/usr/local/etc/supfile"),
                             "*default prefix=/usr\n*default date=.\n"));

        standins.clearCalls();
        configurator->runCvsup();
        EXPECT_EQ(standins.argsOf("cvsup"), std::vector<std::string>{"/usr/local/etc/supfile"});
        standins.answer("cvsup", 1);
        try {
            configurator->runCvsup();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind(Messages::get("err_cvsuping") + "\n", 0), 0u) << e.message();
        }
        // An output the shell cannot write.
        ::unlink("/usr/local/etc/supfile");
        // A directory in the file's place makes the write fail even for root, whom file
        // permissions would not stop.
        testsupport::shell("mkdir /usr/local/etc/supfile");
        try {
            configurator->createSupfile();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.message().rfind(testsupport::formatted("err_cvsup_create", "/usr/local/etc/supfile",
                                                               templates.path() + "/local/etc/supfile.templ") +
                                            "\n",
                                        0),
                      0u)
                << e.message();
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace bsd_ports_settings_files_test
}  // namespace
