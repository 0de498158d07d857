#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "configurators/up2date_configurator.h"
#include "installers/install_up2date.h"
#include "messages/messages.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/private_dir.h"
#include "system/utils.h"
#include "tests/configurators/torvi_builds.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace up2date_configurator_test {

namespace {

std::string standin(const std::string& name) {
    return testsupport::read_file(std::string(QV_SOURCE_DIR) + "/tests/configurators/standins/" + name);
}

// Runs `body` with /etc and /usr/share overlaid, up2date's files in place
// (the configuration `config`, the sources file `sources` unless null) and
// the stand-in configuration module at /usr/share/rhn.
void with_up2date(const std::string& config, const char* sources, const std::function<void(const std::string&)>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = {"/etc", "/usr/share"};
    // The stand-in notes where the script it runs lies.
    options.tools["python"] = "readlink -f \"$1\" >> \"$QV_SCRIPT_NOTE\"\n" + standin("python");
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        // The private base of the run's working directories.
        ::setenv("TMPDIR", scratch.c_str(), 1);
        ::setenv("QV_SCRIPT_NOTE", (scratch + "/script-note").c_str(), 1);
        testsupport::shell("rm -rf /etc/sysconfig/rhn /usr/share/rhn; mkdir -p /etc/sysconfig/rhn "
                           "/usr/share/rhn/up2date_client");
        testsupport::write_file("/usr/share/rhn/up2date_client/__init__.py", "");
        testsupport::write_file("/usr/share/rhn/up2date_client/config.py", standin("up2date_client/config.py"));
        testsupport::write_file(Up2dateConfigurator::up2dateConfig, config);
        if (sources) testsupport::write_file(Up2dateConfigurator::sourcesFile, sources);
        Log::file_level = 3;
        body(scratch);
    });
    if (status == 77) GTEST_SKIP() << "no overlay mounts";
    EXPECT_EQ(status, 0);
}

// The script's directories left in the private base or in /tmp.
std::vector<std::string> tmpEntries() {
    std::vector<std::string> names;
    for (const std::string& dir : {fileops::temp_base(), std::string("/tmp")}) {
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("qv-up2date-", 0) == 0 || name.rfind("velocamp_up2date", 0) == 0)
                    names.push_back(dir + "/" + name);
            }
            closedir(d);
        }
    }
    return names;
}

// Where the configuration script was run from: in a directory of the
// installer's own in the private base, never at a name below /tmp.
void expectScriptInThePrivateBase() {
    const std::string note = testsupport::read_file(std::getenv("QV_SCRIPT_NOTE"));
    const std::string dir = fileops::temp_base() + "/qv-up2date-";
    EXPECT_EQ(note.compare(0, dir.size(), dir), 0) << note;
    EXPECT_TRUE(ends_with(note, "/velocamp_up2date_configure.py\n")) << note;
}

const std::vector<std::string> rhnFiles = {Up2dateConfigurator::sourcesFile, Up2dateConfigurator::sourcesBackup};

} // namespace

// The line of one product directory: "dir" for a local directory, "yum"
// for an rpm-md repository (a served address of checked files).
TEST(Up2dateConfigurator, SourceLinesNameEachProductDirectory) {
    struct Case {
        bool local;
        char kind;
        const char* url;
        const char* line;
    } cases[] = {
        {false, 'b', "http://127.0.0.1:9/p/r10/dist/", "yum r10-dist-rpms http://127.0.0.1:9/p/r10/dist/"},
        {false, 't', "http://127.0.0.1:9/p/r10/tp/", "yum r10-thirdparty-rpms http://127.0.0.1:9/p/r10/tp/"},
        {true, 'b', "/srv/mirror/tvx/addons/a7/dist/", "dir addon7-dist-rpms /srv/mirror/tvx/addons/a7/dist/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Up2dateConfigurator::sourceLine(c.local, c.kind == 'b' && c.local ? "addon7" : "r10", c.kind, c.url),
                  c.line);
}

// A source whose index does not vouch for its repositories (over HTTP, a
// local directory) adds nothing to up2date's sources: its packages are
// installed from their files, and up2date sees the machine's channels
// alone. Lines of the product an earlier tool left stay as they are.
TEST(Up2dateConfigurator, AnUnsignedSourceLeavesUp2datesSourcesAlone) {
    struct Case {
        const char* source;
        const char* sources;  // the file, or null for none
    } cases[] = {{"http://127.0.0.1:9/tvx/", "up2date default\n"},
                 {"/srv/mirror/tvx/", "up2date default\n"},
                 {"http://127.0.0.1:9/tvx/", "yum r10-dist-rpms http://127.0.0.1:9/tvx/r10/dist/\n"},
                 {"http://127.0.0.1:9/tvx/", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + (c.sources ? c.sources : "(none)"));
        with_up2date("debug=0\n", c.sources, [&](const std::string& scratch) {
            torvi::Builds run(c.source, scratch + "/run");
            run.add("r10", "r10", true);
            run.add("addon7", "addons/a7", false);
            const testsupport::Snapshot before(rhnFiles);
            Up2dateConfigurator configurator(SourceUrl(c.source), &run.sources, &run.repository);
            configurator.configure();
            CHILD_ASSERT(before.diff(testsupport::Snapshot(rhnFiles)).empty());
            configurator.reconfigure();
            CHILD_ASSERT(before.diff(testsupport::Snapshot(rhnFiles)).empty());
            CHILD_ASSERT(tmpEntries().empty());
            configurator.restore();
            CHILD_ASSERT(before.diff(testsupport::Snapshot(rhnFiles)).empty());
        });
    }
}

TEST(Up2dateConfigurator, ConstructorPutsALeftoverBackupBack) {
    with_up2date("debug=0\n", "with lines of a stopped run\n", [&](const std::string& scratch) {
        testsupport::write_file(Up2dateConfigurator::sourcesBackup, "the original\n");
        torvi::Builds run("http://127.0.0.1:9/tvx/", scratch + "/run");
        Up2dateConfigurator configurator(SourceUrl("http://127.0.0.1:9/tvx/"), &run.sources, &run.repository);
        EXPECT_EQ(testsupport::read_file(Up2dateConfigurator::sourcesFile), "the original\n");
        CHILD_ASSERT(!testsupport::Snapshot({Up2dateConfigurator::sourcesBackup})
                          .files()
                          .at(Up2dateConfigurator::sourcesBackup)
                          .present);
    });
}

TEST(Up2dateConfigurator, ConfigureScriptAdjustsUp2datesSettings) {
    struct Case {
        const char* name;
        const char* config;
        const char* environment;
        bool debug;
        const char* expected;
    } cases[] = {
        {"string skip list becomes a list", "noReplaceConfig=1\npkgSkipList=kernel*\ndebug=0\n", "", false,
         "noReplaceConfig=0\npkgSkipList=kernel*;dummy-selinux-*;\ndebug=0\n"},
        {"empty string becomes the one entry", "pkgSkipList=\n", "", false, "pkgSkipList=dummy-selinux-*;\n"},
        {"already listed stays once", "pkgSkipList=dummy-selinux-*;kernel*;\n", "", false,
         "pkgSkipList=dummy-selinux-*;kernel*;\n"},
        {"container takes it out", "noReplaceConfig=0\npkgSkipList=kernel*;dummy-selinux-*;\n", "qz", false,
         "noReplaceConfig=0\npkgSkipList=kernel*;\n"},
        {"debug", "debug=0\npkgSkipList=kernel*;\n", "", true, "debug=2\npkgSkipList=kernel*;dummy-selinux-*;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_up2date(c.config, "", [&](const std::string& scratch) {
            Opsys::override_environment = c.environment;
            Options::instance().debug = c.debug;
            torvi::Builds run("http://127.0.0.1:9/tvx/", scratch + "/run");
            Up2dateConfigurator configurator(SourceUrl("http://127.0.0.1:9/tvx/"), &run.sources, &run.repository);
            configurator.configure();
            EXPECT_EQ(testsupport::read_file(Up2dateConfigurator::up2dateConfig), c.expected);
            expectScriptInThePrivateBase();
            // The script's change stays after restore.
            configurator.restore();
            EXPECT_EQ(testsupport::read_file(Up2dateConfigurator::up2dateConfig), c.expected);
            CHILD_ASSERT(tmpEntries().empty());
            const std::string log = Log::pending.str();
            CHILD_ASSERT((log.find("Notice: turn 'noReplaceConfig' option off") != std::string::npos) ==
                         (std::string(c.config).find("noReplaceConfig=1") != std::string::npos));
        });
    }
}

TEST(Up2dateConfigurator, FailuresAddTheConfigureLineAndLeaveTheFilesAsTheyWere) {
    // The script fails: up2date's configuration module is missing.
    with_up2date("debug=0\n", "up2date default\n", [&](const std::string& scratch) {
        testsupport::shell("rm -rf /usr/share/rhn");
        torvi::Builds run("http://127.0.0.1:9/tvx/", scratch + "/run");
        run.add("r10", "r10", false);
        const testsupport::Snapshot before(rhnFiles);
        Up2dateConfigurator configurator(SourceUrl("http://127.0.0.1:9/tvx/"), &run.sources, &run.repository);
        try {
            configurator.configure();
            CHILD_ASSERT(!"configure succeeded");
        } catch (const error& e) {
            EXPECT_EQ(e.message(), Messages::get("err_up2date_configure_failed") + "\n" +
                                            "Command python exited with non-zero status (1).\n");
        }
        CHILD_ASSERT(before.diff(testsupport::Snapshot(rhnFiles)).empty());
        CHILD_ASSERT(tmpEntries().empty());
    });
}

TEST(Up2dateConfigurator, CreatesTheUp2dateBackEndAndKnowsNoPackage) {
    with_up2date("debug=0\n", "", [&](const std::string& scratch) {
        torvi::Builds run("http://127.0.0.1:9/tvx/", scratch + "/run");
        Up2dateConfigurator configurator(SourceUrl("http://127.0.0.1:9/tvx/"), &run.sources, &run.repository);
        configurator.configure();
        EXPECT_EQ(configurator.findSystemPackage("bash"), nullptr);
        std::unique_ptr<Installer> installer(configurator.createInstaller(nullptr));
        CHILD_ASSERT(dynamic_cast<InstallUp2date*>(installer.get()) != nullptr);
    });
}

}  // namespace up2date_configurator_test
}  // namespace
