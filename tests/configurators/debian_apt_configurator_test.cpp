#include "configurators/debian_apt_configurator.h"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/log.h"
#include "common/stop.h"
#include "installers/install_deb.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "sources/downloader.h"
#include "system/fileops.h"
#include "system/digest.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/components/component_fixture.h"
#include "tests/configurators/apt_fixture.h"
#include "tests/installers/installer_fixture.h"
#include "tests/sources/servers.h"
#include "tests/support/apt_repo.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"

namespace {
namespace debian_apt_configurator_test {

using testsupport::expect_error;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// When armed, asks the run to stop (as SIGTERM would) once the package's
// preinst has left its marker; the request is no longer made once the
// object goes.
class StopAtPreinst {
public:
    explicit StopAtPreinst(bool armed) {
        if (!armed) return;
        stopper = std::thread([this] {
            while (!done && !fileops::exists("/tmp/qv-preinst")) usleep(20000);
            if (!done) requestTermination(SIGTERM);
        });
    }
    ~StopAtPreinst() {
        done = true;
        if (stopper.joinable()) stopper.join();
    }

private:
    std::thread stopper;
    std::atomic<bool> done{false};
};

const std::string header =
    "## This is temporary appended by Velocamp for \n## specify source of product's packages for APT.\n";

const std::vector<std::string> apt_files = {"/etc/apt/sources.list", "/etc/apt/sources.list.vc_back",
                                            "/etc/apt/sources.list.d", "/etc/apt/sources.list.d/50ks_velocamp.list"};

void running_system(const std::string& vendor, const std::string& version) {
    Opsys::override_os_name = "Linux";
    Opsys::override_os_vendor = vendor;
    Opsys::override_os_version = version;
    Opsys::override_os_arch = "x86_64";
}

// Runs the body with apt's directories overlaid and stand-in tools first on
// PATH; skipped where namespaces cannot be made.
void overlaid(const std::function<void(const std::string&)>& body,
              const std::map<std::string, std::string>& tools = {}) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = testsupport::apt_overlay_dirs();
    options.tools = tools;
    const int status = testsupport::run_overlaid(options, body);
    if (status == 77) GTEST_SKIP() << "no overlays here";
    EXPECT_EQ(status, 0);
}

// A signed repository "repo" below the local source directory (and the same
// one again as "prod/repo"), which the namespace's apt alone trusts. apt
// reads it as its own unprivileged user, so it lies in the namespace's /tmp
// rather than below the scratch directory.
struct World {
    explicit World(const std::string&, const std::vector<testsupport::DebSpec>& packages = {},
                   const std::string& source_dir = "/tmp/qvsrc/")
        : source(source_dir), repo(source + "repo", "/tmp/qvgpg"), catalogue(source) {
        running_system("Debian", "12.11");
        repo.add({"qvbase", "1.0", "", "", ""});
        repo.add({"qvapp", "2.0", "qvbase", "", ""});
        for (const testsupport::DebSpec& p : packages) repo.add(p);
        repo.publish("stable", "bookworm", "12.15");
        testsupport::shell("mkdir -p " + shell_quote(source + "prod") + " && ln -s ../repo " +
                           shell_quote(source + "prod/repo"));
        testsupport::isolate_apt(repo.publicKeyFile());
        line1 = "deb file://" + url_path_encode(source) + "repo stable main";
        line2 = "deb file://" + url_path_encode(source) + "prod/repo stable main";
    }
    std::string expand(std::string text) const {
        for (size_t at; (at = text.find("$L1")) != std::string::npos;) text.replace(at, 3, line1);
        for (size_t at; (at = text.find("$L2")) != std::string::npos;) text.replace(at, 3, line2);
        return text;
    }
    std::unique_ptr<DebianAPTConfigurator> configurator() {
        return std::unique_ptr<DebianAPTConfigurator>(
            new DebianAPTConfigurator(SourceUrl(source), &catalogue.manager, &catalogue.repository));
    }

    std::string source;
    testsupport::AptRepo repo;
    aptfixture::Catalogue catalogue;
    std::string line1, line2;
};

} // namespace

// The cases first to last (not included) of the configure and restore table;
// the tests below run it in parts, each a test of its own.
static void configure_and_restore(size_t first, size_t last) {
    struct Case {
        const char* name;
        const char* list;          // sources.list before, or null when absent
        bool listDir;              // sources.list.d present
        const char* leftover;      // sources.list of an interrupted run (the backup holds `list`), or null
        std::vector<const char*> records;  // base_dir of each record: "" gives $L1, "prod" gives $L2
        const char* listAfter;     // sources.list after configure
        const char* productAfter;  // the product list file after configure, or null when absent
        const char* error;         // the configure error, or empty
        const char* machinePart = nullptr;  // a list of the machine's in sources.list.d, or null
    } cases[] = {
        {"sources.list holds none", "# the machine's list\n", true, nullptr, {""},
         "# the machine's list\n\n" "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L1\n", nullptr, ""},
        {"sources.list holds some", "  $L1  \n", true, nullptr, {"", "prod"},
         "  $L1  \n\n" "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L2\n", nullptr, ""},
        {"sources.list holds all", "$L2\n$L1\n", true, nullptr, {"", "prod"}, "$L2\n$L1\n", nullptr, ""},
        {"only sources.list.d", nullptr, true, nullptr, {"", ""}, nullptr,
         "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L1\n", ""},
        {"neither", nullptr, false, nullptr, {""}, nullptr, nullptr, "Can't configure APT sources"},
        {"leftover backup", "# the machine's list\n", true, "deb file:///nowhere stale main\n", {""},
         "# the machine's list\n\n" "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L1\n", nullptr, ""},
        {"one line of two builds", "# the machine's list\n", true, nullptr, {"", "prod", ""},
         "# the machine's list\n\n" "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L1\n$L2\n", nullptr, ""},
        {"a list in sources.list.d holds one", "# the machine's list\n", true, nullptr, {"", "prod"},
         "# the machine's list\n\n" "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L2\n", nullptr, "", "# its own\n  $L1\n"},
        {"the product list beside it", nullptr, true, nullptr, {"", "prod"}, nullptr,
         "## This is temporary appended by Velocamp for \n"
         "## specify source of product's packages for APT.\n$L1\n", "", "$L2\n"},
    };
    for (const Case& c : cases) {
        if (&c < cases + first || &c >= cases + last) continue;
        SCOPED_TRACE(c.name);
        overlaid([&](const std::string& scratch) {
            World world(scratch);
            for (const char* base : c.records) world.catalogue.addBuild("repo stable main", base);
            ::unlink("/etc/apt/sources.list");
            if (!c.listDir) testsupport::shell("rm -rf /etc/apt/sources.list.d");
            if (c.machinePart) write_file("/etc/apt/sources.list.d/machine.list", world.expand(c.machinePart));
            if (c.list) {
                write_file("/etc/apt/sources.list", world.expand(c.list));
                // An unusual mode and group, which the restore must keep.
                ::chmod("/etc/apt/sources.list", 0640);
                EXPECT_EQ(::chown("/etc/apt/sources.list", 0, 4), 0);
            }
            const testsupport::Snapshot before(apt_files);
            if (c.leftover) {
                ASSERT_EQ(::rename("/etc/apt/sources.list", "/etc/apt/sources.list.vc_back"), 0);
                write_file("/etc/apt/sources.list", c.leftover);
            }

            fixture::LogCapture log;
            auto configurator = world.configurator();
            if (*c.error) {
                expect_error([&] { configurator->configure(); }, c.error, 0, 0, 0, 0);
                EXPECT_EQ(before.diff(testsupport::Snapshot(apt_files)), "");
                return;
            }
            configurator->configure();
            // apt was given no source twice.
            EXPECT_EQ(testsupport::occurrences(log.text(), "configured multiple times"), 0u) << log.text();
            if (c.listAfter) {
                EXPECT_EQ(read_file("/etc/apt/sources.list"), world.expand(c.listAfter));
            }
            if (c.productAfter) {
                EXPECT_EQ(read_file(DebianAPTConfigurator::product_list), world.expand(c.productAfter));
            } else {
                EXPECT_FALSE(fileops::exists(DebianAPTConfigurator::product_list));
            }
            const bool modified = c.list && world.expand(c.listAfter) != world.expand(c.list);
            EXPECT_EQ(fileops::exists(DebianAPTConfigurator::sources_list_backup), modified);
            if (modified) {
                // The backup is the file as it was, mode and owner included.
                EXPECT_EQ(read_file(DebianAPTConfigurator::sources_list_backup), world.expand(c.list));
                struct stat st;
                ASSERT_EQ(::stat(DebianAPTConfigurator::sources_list_backup, &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
                EXPECT_EQ(st.st_gid, 4u);
            }
            // apt now knows the product's packages, and the system's release
            // source (the archive's Version 12.15 for system 12.11).
            Package* found = configurator->findSystemPackage("qvapp");
            ASSERT_TRUE(found);
            EXPECT_EQ(found->getVersion()->toString(), "2.0");
            EXPECT_EQ(found->getType(), 'u');
            EXPECT_EQ(found->getFileName(), "package_from_apt_cache");
            EXPECT_FALSE(configurator->findSystemPackage("qv-nothing-such"));
            EXPECT_FALSE(configurator->isCdromSourceFound());
            EXPECT_NE(log.text().find("Warning: not connected 'contrib' repository section\n"), std::string::npos);
            EXPECT_NE(log.text().find("Warning: not connected 'non-free' repository section\n"), std::string::npos);

            const size_t mark = log.text().size();
            configurator->restore();
            // The restore fetches nothing: it takes the product's indexes away.
            EXPECT_EQ(testsupport::occurrences(log.text().substr(mark), "Execute command apt-get update"), 0u);
            EXPECT_EQ(before.diff(testsupport::Snapshot(apt_files)), "");
        });
    }
}

TEST(DebianAPTConfigurator, ConfigureAndRestoreWithSourcesList) { configure_and_restore(0, 3); }
TEST(DebianAPTConfigurator, ConfigureAndRestoreOtherwise) { configure_and_restore(3, 6); }
TEST(DebianAPTConfigurator, ConfigureNamesEachSourceOnce) { configure_and_restore(6, 9); }

// A local source whose path holds a blank and a percent sign: apt reads the
// line's file: URL and finds the product's packages.
TEST(DebianAPTConfigurator, LocalSourceWithBlankInItsPath) {
    overlaid([&](const std::string& scratch) {
        World world(scratch, {}, "/tmp/qv src 100%/");
        world.catalogue.addBuild("repo stable main");
        write_file("/etc/apt/sources.list", "# the machine's list\n");
        auto configurator = world.configurator();
        configurator->configure();
        EXPECT_NE(read_file("/etc/apt/sources.list").find("\ndeb file:///tmp/qv%20src%20100%25/repo stable main\n"),
                  std::string::npos);
        Package* found = configurator->findSystemPackage("qvapp");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->getVersion()->toString(), "2.0");
        configurator->restore();
        EXPECT_EQ(read_file("/etc/apt/sources.list"), "# the machine's list\n");
    });
}

TEST(DebianAPTConfigurator, ProxyGoesToAptThroughTheEnvironment) {
    overlaid([&](const std::string& scratch) {
        World world(scratch);
        world.catalogue.addBuild("repo stable main");
        ::unsetenv("http_proxy");
        {
            auto configurator = world.configurator();
            configurator->configure();
            EXPECT_EQ(std::getenv("http_proxy"), nullptr);
            configurator->restore();
        }
        struct {
            const char* user;
            const char* expected;
        } cases[] = {
            {"", "http://127.0.0.1:3128"},
            {"joe", "http://joe:s3cret@127.0.0.1:3128"},
        };
        for (const auto& c : cases) {
            Downloader::setProxy("127.0.0.1", 3128);
            Downloader::setProxyAuth(c.user, "s3cret");
            auto configurator = world.configurator();
            configurator->configure();
            EXPECT_STREQ(std::getenv("http_proxy"), c.expected);
            configurator->restore();
        }
    });
}

// The paths below `dir` whose content another user can read and that hold
// `secret`, found by a child running as nobody.
static std::vector<std::string> readable_by_others(const std::string& dir, const std::string& secret) {
    int report[2];
    if (::pipe(report) != 0) return {"pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const std::string found =
            testsupport::shell("grep -rlF -- " + shell_quote(secret) + " " + shell_quote(dir) + " 2>/dev/null");
        (void)!::write(report[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the child as nobody failed"};
    std::vector<std::string> paths;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) paths.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return paths;
}

// The login of a source URL reaches no file another user may read, no source
// line, command line or log line: apt gets it from its own login file (root's,
// mode 0600), reaches the repository behind Basic authentication with it,
// and the restore takes it away again.
TEST(DebianAPTConfigurator, SourceLoginStaysRoots) {
    struct Case {
        const char* name;
        bool sourcesList;  // a sources.list to append to, else sources.list.d
    } cases[] = {{"appended to sources.list", true}, {"in sources.list.d", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        overlaid([&](const std::string& scratch) {
            World world(scratch);
            world.catalogue.addBuild("repo stable main", "");
            if (c.sourcesList) write_file("/etc/apt/sources.list", "# the machine's list\n");
            else ::unlink("/etc/apt/sources.list");
            ::setenv("QV_TEST_AUTH", "qv user:Pw:Hunter7", 1);
            servers::Server http("http", "/tmp/qvsrc");
            ::unsetenv("QV_TEST_AUTH");
            const std::string host = "127.0.0.1:" + std::to_string(http.port());
            const testsupport::Snapshot before({"/etc/apt/auth.conf.d", DebianAPTConfigurator::auth_file});

            fixture::LogCapture log;
            DebianAPTConfigurator configurator(SourceUrl("http://qv%20user:Pw%3AHunter7@" + host + "/auth/"),
                                               &world.catalogue.manager, &world.catalogue.repository);
            expect_error([&] { configurator.configure(); },
                         "The user name and password of the source URL cannot be handed to apt: they must not be "
                         "empty or hold blanks.",
                         2, 1, 1, 2);
            configurator.restore();
            EXPECT_EQ(before.diff(testsupport::Snapshot({"/etc/apt/auth.conf.d", DebianAPTConfigurator::auth_file})),
                      "");

            ::setenv("QV_TEST_AUTH", "qvuser:Pw:Hunter7", 1);
            servers::Server guarded("http", "/tmp/qvsrc");
            ::unsetenv("QV_TEST_AUTH");
            const std::string guarded_host = "127.0.0.1:" + std::to_string(guarded.port());
            DebianAPTConfigurator apt(SourceUrl("http://qvuser:Pw%3AHunter7@" + guarded_host + "/auth/"),
                                      &world.catalogue.manager, &world.catalogue.repository);
            apt.configure();
            // apt reached the repository with the login.
            Package* found = apt.findSystemPackage("qvapp");
            ASSERT_TRUE(found);
            EXPECT_EQ(found->getVersion()->toString(), "2.0");
            const std::string line = "deb http://" + guarded_host + "/auth/repo stable main\n";
            EXPECT_NE(read_file(c.sourcesList ? DebianAPTConfigurator::sources_list
                                              : DebianAPTConfigurator::product_list)
                          .find(line),
                      std::string::npos);
            EXPECT_EQ(read_file(DebianAPTConfigurator::auth_file),
                      "machine http://" + guarded_host + " login qvuser password Pw:Hunter7\n");
            struct stat st;
            ASSERT_EQ(::stat(DebianAPTConfigurator::auth_file, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(readable_by_others("/etc", "Hunter7"), std::vector<std::string>());
            EXPECT_EQ(readable_by_others("/var/lib/apt", "Hunter7"), std::vector<std::string>());
            EXPECT_EQ(log.text().find("Hunter7"), std::string::npos) << log.text();

            apt.restore();
            EXPECT_FALSE(fileops::exists(DebianAPTConfigurator::auth_file));
            EXPECT_EQ(before.diff(testsupport::Snapshot({"/etc/apt/auth.conf.d", DebianAPTConfigurator::auth_file})),
                      "");
        });
    }
}

TEST(DebianAPTConfigurator, ReleaseCheckAndSections) {
    struct Case {
        const char* name;
        const char* vendor;
        const char* version;
        const char* policy;  // what apt-cache policy prints
        bool found;
        std::vector<const char*> warned;  // sections warned about
        bool cdrom;
    } cases[] = {
        {"point release of Debian 12", "Debian", "12.11",
         " 500 http://deb.debian.org/debian bookworm/main amd64 Packages\n"
         "     release v=12.15,o=Debian,a=stable,n=bookworm,l=Debian,c=main,b=amd64\n",
         true, {"contrib", "non-free"}, false},
        {"other Debian release", "Debian", "12.11", "     release v=11.9,o=Debian,a=oldstable,c=main,b=amd64\n",
         false, {}, false},
        {"no prefix confusion", "Debian", "1.2", "     release v=12.1,o=Debian,c=main,b=amd64\n", false, {}, false},
        {"Debian before 7 by major.minor", "Debian", "5.0.4",
         "     release v=5.0.3,o=Debian,a=stable,c=contrib,b=i386\n"
         "     release v=5.0.3,o=Debian,a=stable,c=non-free,b=i386\n",
         true, {}, false},
        {"Debian 6.0 is not 6.1", "Debian", "6.0.2", "     release v=6.1,o=Debian,c=main,b=i386\n", false, {}, false},
        {"Ubuntu sections", "Ubuntu", "22.04",
         "     release v=22.04,o=Ubuntu,a=jammy,n=jammy,l=Ubuntu,c=universe,b=amd64\n"
         "     release v=22.04,o=Ubuntu,a=jammy,n=jammy,l=Ubuntu,c=restricted,b=amd64\n",
         true, {"multiverse"}, false},
        {"old apt puts c= last", "Ubuntu", "8.04.1", "     release v=8.04,o=Ubuntu,a=hardy,l=Ubuntu,c=multiverse\n",
         true, {"universe"}, false},
        {"other vendor, whole version as prefix", "Other", "10", "     release v=10.3,o=X,c=main\n", true, {}, false},
        {"cdrom source", "Debian", "12.1",
         " 500 cdrom://[Debian GNU/Linux 12.1.0 _Bookworm_] bookworm/main amd64 Packages\n"
         "     release v=12.1,o=Debian,a=stable,n=bookworm,l=Debian,c=main,b=amd64\n"
         "     release v=12.1,o=Debian,a=stable,n=bookworm,l=Debian,c=contrib,b=amd64\n"
         "     release v=12.1,o=Debian,a=stable,n=bookworm,l=Debian,c=non-free,b=amd64\n",
         true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        overlaid(
            [&](const std::string& scratch) {
                running_system(c.vendor, c.version);
                write_file("/tmp/policy", c.policy);
                aptfixture::Catalogue catalogue(scratch + "/");
                catalogue.addBuild("repo stable main");
                DebianAPTConfigurator configurator(SourceUrl(scratch + "/"), &catalogue.manager,
                                                   &catalogue.repository);
                fixture::LogCapture log;
                if (!c.found) {
                    expect_error([&] { configurator.configure(); },
                                 std::string("Not found source for system packages (release ") + c.version +
                                     ") in APT software sources configuration",
                                 0, 0, 0, 0);
                    return;
                }
                configurator.configure();
                EXPECT_EQ(configurator.isCdromSourceFound(), c.cdrom);
                EXPECT_EQ(testsupport::occurrences(log.text(), "repository section\n"), c.warned.size());
                for (const char* section : c.warned)
                    EXPECT_NE(log.text().find(std::string("Warning: not connected '") + section +
                                              "' repository section\n"),
                              std::string::npos);
                configurator.restore();
            },
            {{"apt-cache", "cat /tmp/policy\n"}, {"apt-get", "exit 0\n"}});
    }
}

TEST(DebianAPTConfigurator, UpdateFailuresAndPackageQueries) {
    overlaid(
        [&](const std::string& scratch) {
            running_system("Other", "1.0");
            aptfixture::Catalogue catalogue(scratch + "/");
            catalogue.addBuild("repo stable main");
            DebianAPTConfigurator configurator(SourceUrl(scratch + "/"), &catalogue.manager, &catalogue.repository);
            fixture::LogCapture log;
            // A failing index update is only a warning.
            configurator.configure();
            EXPECT_NE(log.text().find("Warning: there are errors in 'apt-get update'\n"), std::string::npos);
            // A name is one shell word; one that apt would take for an option
            // is refused before anything runs.
            EXPECT_FALSE(configurator.findSystemPackage("it's"));
            EXPECT_EQ(read_file("/tmp/asked"), "policy it's\n");
            expect_error([&] { configurator.findSystemPackage("-o=x"); },
                         testsupport::formatted("err_deb_info_apt_cache", "-o=x"), 4, 1, 1, 2);
            EXPECT_EQ(read_file("/tmp/asked"), "policy it's\n");
            Package* tilde = configurator.findSystemPackage("tilde");
            ASSERT_TRUE(tilde);
            EXPECT_EQ(tilde->getVersion()->toString(), "1:2.0~rc1-3");
            EXPECT_TRUE(dynamic_cast<DebPackage*>(tilde));
            EXPECT_STREQ(std::getenv("LC_ALL"), "C");
            expect_error([&] { configurator.findSystemPackage("broken"); },
                         testsupport::formatted("err_deb_info_apt_cache", "broken"), 4, 1, 1, 2);
            configurator.restore();
        },
        {{"apt-cache",
          "if [ \"$1\" = policy ] && [ -z \"$2\" ]; then echo '     release v=1.0,o=X,c=main'; exit 0; fi\n"
          "echo \"$@\" >> /tmp/asked\n"
          "case \"$2\" in tilde) echo '  Candidate: 1:2.0~rc1-3';; broken) exit 1;;"
          " *) echo '  Installed: (none)'; echo '  Candidate: (none)';; esac\n"},
         {"apt-get", "exit 100\n"}});
}

// Prepared with the machine's own sources as found, apt fetches the
// product's lines alone; the machine's own sources too when apt's indexes
// (stood in by the marker /tmp/indexed) do not name the system's release.
TEST(DebianAPTConfigurator, OwnSourcesAsFoundFetchesTheProductsLinesOnly) {
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "the release indexed" : "no index of the release");
        overlaid(
            [&](const std::string& scratch) {
                running_system("Other", "1.0");
                if (indexed) write_file("/tmp/indexed", "");
                aptfixture::Catalogue catalogue(scratch + "/");
                catalogue.addBuild("repo stable main");
                DebianAPTConfigurator configurator(SourceUrl(scratch + "/"), &catalogue.manager,
                                                   &catalogue.repository);
                configurator.ownSourcesAsFound = true;
                configurator.configure();
                std::vector<std::string> updates;
                std::istringstream said(read_file("/tmp/updates"));
                for (std::string line; std::getline(said, line);) updates.push_back(line);
                ASSERT_EQ(updates.size(), indexed ? 1u : 2u) << read_file("/tmp/updates");
                EXPECT_NE(updates[0].find("Dir::Etc::sourcelist="), std::string::npos) << updates[0];
                // The whole refresh, apt's trace of its requests on.
                if (!indexed) {
                    EXPECT_EQ(updates[1], "update -o Debug::pkgAcquire::Worker=true");
                }
                configurator.restore();
            },
            {{"apt-cache",
              "[ -e /tmp/indexed ] && echo '     release v=1.0,o=X,c=main'\n"
              "exit 0\n"},
             {"apt-get",
              "[ \"$1\" = update ] || exit 0\n"
              "echo \"$*\" >> /tmp/updates\n"
              "[ \"$*\" = 'update -o Debug::pkgAcquire::Worker=true' ] && : > /tmp/indexed\n"
              "exit 0\n"}});
    }
}

// Which files of apt's lists directory belong to the sources whose index
// targets apt names: the indexes, compressed or with their patches, and the
// Release files of their folder; nothing of another folder or index.
TEST(DebianAPTConfigurator, IndexFilesOfSources) {
    AptIndexFiles files;
    for (const char* line : {
             "/var/lib/apt/lists/127.0.0.1:8480_sample_debian_quorvance-bookworm_Packages Packages",
             "/var/lib/apt/lists/deb.example_debian_dists_bookworm_main_binary-amd64_Packages main/binary-amd64/Packages",
             "/var/lib/apt/lists/deb.example_debian_dists_bookworm_main_i18n_Translation-en main/i18n/Translation-en",
             "/var/lib/apt/lists/_srv_my%20mirror_dists_stable_main_binary-all_Packages main/binary-all/Packages",
             "no key here",
         })
        files.addTarget(line);
    struct Case {
        const char* name;
        bool held;
    } cases[] = {
        {"127.0.0.1:8480_sample_debian_quorvance-bookworm_Packages", true},
        {"127.0.0.1:8480_sample_debian_quorvance-bookworm_Packages.lz4", true},
        {"127.0.0.1:8480_sample_debian_quorvance-bookworm_InRelease", true},
        {"127.0.0.1:8480_sample_debian_quorvance-bookworm_Release.gpg", true},
        {"deb.example_debian_dists_bookworm_main_binary-amd64_Packages.diff_Index", true},
        {"deb.example_debian_dists_bookworm_main_i18n_Translation-en.gz", true},
        {"deb.example_debian_dists_bookworm_InRelease", true},
        {"_srv_my%20mirror_dists_stable_Release", true},
        // Another component, architecture or folder of the same site.
        {"deb.example_debian_dists_bookworm_contrib_binary-amd64_Packages", false},
        {"deb.example_debian_dists_bookworm_main_binary-amd64_Packages-extra", false},
        {"deb.example_debian_dists_bookworm-updates_InRelease", false},
        {"127.0.0.1:8480_sample_debian_InRelease", false},
        {"lock", false},
    };
    for (const Case& c : cases) EXPECT_EQ(files.holds(c.name), c.held) << c.name;
}

TEST(DebianAPTConfigurator, SourceLines) {
    struct Case {
        const char* source;
        const char* vendor;
        const char* aptRepository;
        const char* aptSource;
        const char* prefix;
        const char* line;
    } cases[] = {
        {"/srv/mirror/", "Debian", "", "pool/deb stable all", "", "deb file:///srv/mirror/pool/deb stable all"},
        {"/srv/mirror/", "Debian", "", "pool/deb stable all", "prod", "deb file:///srv/mirror/prod/pool/deb stable all"},
        {"http://updates.example/tvx/", "Debian", "", "pool/deb stable all", "",
         "deb http://updates.example/tvx/pool/deb stable all"},
        // A source naming a catalogue file whose directory already holds
        // the start of the repository path.
        {"http://updates.example/mirror/deb/products.inf3", "Debian", "", "pool/deb stable all", "",
         "deb http://updates.example/mirror/pool/deb stable all"},
        {"http://updates.example/mirror/deb/products.inf3", "Debian", "", "pool/other stable all", "",
         "deb http://updates.example/mirror/deb/pool/other stable all"},
        {"http://updates.example/mirror/deb/products.inf3", "Debian", "", "debian stable all", "",
         "deb http://updates.example/mirror/deb/debian stable all"},
        {"/srv/mirror/", "Debian", "lenny", "", "", "deb file:///srv/mirror/debian lenny/"},
        {"/srv/mirror/", "Ubuntu", "hardy", "", "", "deb file:///srv/mirror/ubuntu hardy/"},
        {"http://updates.example/tvx", "Debian", "lenny", "", "", "deb http://updates.example/tvx/debian lenny/"},
        // A source naming the catalogue file stands for its folder.
        {"http://updates.example/tvx/products.inf3", "Debian", "lenny", "", "",
         "deb http://updates.example/tvx/debian lenny/"},
        {"http://updates.example/tvx/versions.inf3", "Ubuntu", "hardy", "", "",
         "deb http://updates.example/tvx/ubuntu hardy/"},
        {"/srv/mirror/products.inf3", "Debian", "lenny", "", "", "deb file:///srv/mirror/debian lenny/"},
        // apt reads file: URLs percent-decoded.
        {"/srv/my mirror/", "Debian", "", "pool/deb stable all", "",
         "deb file:///srv/my%20mirror/pool/deb stable all"},
        {"/srv/my mirror/", "Debian", "lenny", "", "", "deb file:///srv/my%20mirror/debian lenny/"},
        {"/srv/100%/products.inf3", "Debian", "", "pool/deb stable all", "",
         "deb file:///srv/100%25/pool/deb stable all"},
        // apt decodes a network URL's path once before it asks the server:
        // a path written %-encoded keeps its encoding only so.
        {"http://updates.example/my%20mirror/", "Debian", "", "pool/deb stable all", "",
         "deb http://updates.example/my%2520mirror/pool/deb stable all"},
        {"http://updates.example/100%25/products.inf3", "Debian", "lenny", "", "",
         "deb http://updates.example/100%2525/debian lenny/"},
        {"/srv/mirror/", "Debian", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(testsupport::run_in_child([&] {
                      running_system(c.vendor, "12.1");
                      DebianAPTConfigurator configurator(SourceUrl(c.source), nullptr, nullptr);
                      CHILD_ASSERT(configurator.getSourceLine(c.aptRepository, c.aptSource, c.prefix) == c.line);
                  }),
                  0);
    }
    // A line break would let a build description add lines of its own.
    EXPECT_EQ(testsupport::run_in_child([&] {
                  DebianAPTConfigurator configurator(SourceUrl("/srv/mirror/"), nullptr, nullptr);
                  expect_error([&] { configurator.getSourceLine("", "pool stable all\ndeb http://evil/ x y", ""); },
                               "The apt source line of a build description holds a line break; APT sources are "
                               "not changed.",
                               1, 1, 1, 2);
              }),
              0);
}

namespace {

// A build package of the component tree, as the catalogue lists it.
Package* build_package(Repository& repository, const std::string& name, const std::string& version) {
    fixture::load(repository, "F:" + name + "_" + version + "_all.deb\nN:" + name + "\nV:" + version + "\nA:all\nX:\n",
                  'b');
    return repository.findNewestByName(name);
}

std::string dpkg_status(const std::string& name) {
    return testsupport::shell("dpkg-query -W -f='${Status}' " + shell_quote(name) + " 2>/dev/null");
}

} // namespace

// The configurator brackets a whole installation: whatever happens to the
// run, the apt files come back as they were and dpkg is left consistent.
// The cases first to last (not included) of the table.
static void around_a_run(size_t first, size_t last) {
    enum Outcome { success, configure_fails, install_fails, terminated, killed };
    struct Case {
        const char* name;
        Outcome outcome;
        bool http;  // the source is the loopback HTTP server, not the directory
    } cases[] = {
        {"installation from the directory", success, false},
        {"installation over loopback HTTP", success, true},
        {"configure fails", configure_fails, false},
        {"installation fails", install_fails, false},
        {"termination during a slow preinst", terminated, false},
        {"killed run, then the next configure", killed, false},
    };
    for (const Case& c : cases) {
        if (&c < cases + first || &c >= cases + last) continue;
        SCOPED_TRACE(c.name);
        overlaid([&](const std::string& scratch) {
            World world(scratch, {{"qvfail", "1.0", "", "", "exit 1"},
                                  // Long enough for the stop to reach apt-get on a busy machine.
                                  {"qvslow", "1.0", "", "", "touch /tmp/qv-preinst; sleep 10"},
                                  {"qvafter", "1.0", "qvslow", "", ""}});
            world.catalogue.addBuild("repo stable main");
            write_file("/etc/apt/sources.list", "# the machine's list\n");
            const testsupport::Snapshot before(apt_files);
            if (c.outcome == configure_fails) running_system("Debian", "11.7");

            std::unique_ptr<servers::Server> server;
            SourceUrl source(world.source);
            if (c.http) {
                server.reset(new servers::Server("http", world.source));
                source = SourceUrl("http://127.0.0.1:" + std::to_string(server->port()) + "/files/");
            }
            if (c.outcome == killed) {
                // A run that dies after its configure leaves the backup and
                // the appended sources.list behind.
                const int status = testsupport::run_in_child([&] {
                    DebianAPTConfigurator first(source, &world.catalogue.manager, &world.catalogue.repository);
                    first.configure();
                    ::kill(::getpid(), SIGKILL);
                });
                EXPECT_EQ(status, 128 + SIGKILL);
                EXPECT_TRUE(fileops::exists(DebianAPTConfigurator::sources_list_backup));
            }

            DebianAPTConfigurator configurator(source, &world.catalogue.manager, &world.catalogue.repository);
            if (c.outcome == configure_fails) {
                expect_error([&] { configurator.configure(); },
                             "Not found source for system packages (release 11.7) in APT software sources "
                             "configuration",
                             0, 0, 0, 0);
                EXPECT_EQ(before.diff(testsupport::Snapshot(apt_files)), "");
                return;
            }
            configurator.configure();
            if (c.http) {
                EXPECT_TRUE(file_has_line("/etc/apt/sources.list",
                                          ("deb " + source.url + "repo stable main").c_str()));
            }

            fixture::Tree tree;
            tree.catalogue.build->os_release_name = "bookworm";
            const std::string wanted = c.outcome == install_fails ? "qvfail" : c.outcome == terminated ? "qvafter"
                                                                                                       : "qvapp";
            auto component = tree.add("base", "");
            component->packages.push_back(build_package(world.catalogue.repository, wanted,
                                                        wanted == "qvapp" ? "2.0" : "1.0"));
            std::unique_ptr<Installer> installer(configurator.createInstaller(&tree.manager));
            ASSERT_TRUE(installer);
            installer->resolveAll();
            installer->checkPackageSet({});

            fixture::LogCapture log;
            {
                const StopAtPreinst stop(c.outcome == terminated);
                try {
                    stop_answered([&] { installer->install(false); });
                    EXPECT_TRUE(c.outcome == success || c.outcome == killed);
                } catch (const error& e) {
                    if (c.outcome == terminated) {
                        // The stop comes first; what became of the packages may
                        // follow (dpkg finishes the package it is setting up, and
                        // apt-get may end the installation before it stops).
                        const std::string canceled = terminationText(SIGTERM) + "\n";
                        EXPECT_EQ(e.message().compare(0, canceled.size(), canceled), 0) << e.message();
                        EXPECT_TRUE(isTerminated());
                    } else {
                        EXPECT_EQ(c.outcome, install_fails) << e.message();
                        EXPECT_NE(e.message().find(Messages::get("err_debinstall")), std::string::npos);
                    }
                }
            }

            if (c.outcome == success || c.outcome == killed) {
                EXPECT_EQ(dpkg_status("qvapp"), "install ok installed");
                EXPECT_EQ(read_file(std::string(testsupport::deb_files_dir) + "/qvbase"), "qvbase 1.0\n");
            }
            if (c.outcome == terminated) {
                // apt-get was asked to stop, not killed: dpkg finished what
                // it had in hand.
                EXPECT_NE(log.text().find("Operation was interrupted before it could finish"), std::string::npos);
                EXPECT_EQ(dpkg_status("qvslow"), "install ok installed");
            }
            EXPECT_EQ(testsupport::shell("dpkg --audit 2>&1"), "");
            configurator.restore();
            EXPECT_EQ(before.diff(testsupport::Snapshot(apt_files)), "");
        });
    }
}

TEST(DebianAPTConfigurator, AptFilesComeBackAfterInstallations) { around_a_run(0, 2); }
TEST(DebianAPTConfigurator, AptFilesComeBackAfterFailures) { around_a_run(2, 4); }
TEST(DebianAPTConfigurator, AptFilesComeBackAfterStops) { around_a_run(4, 6); }

// apt-get update refusing the product's repository for its signature: the
// configurator keeps apt's lines on it for the report of the failure.
TEST(DebianAPTConfigurator, SignatureComplaintsOfTheUpdateAreKept) {
    const struct {
        const char* name;
        bool trusted;  // apt trusts the repository's key
        bool sign;     // the Release is signed
        const char* says;
    } cases[] = {
        {"signed and trusted", true, true, ""},
        {"key not installed", false, true, "NO_PUBKEY"},
        {"not signed", true, false, "is not signed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlaid([&](const std::string& scratch) {
            World world(scratch);
            world.catalogue.addBuild("repo stable main");
            if (!c.sign) world.repo.publishUnsigned("stable", "bookworm", "12.15");
            if (!c.trusted) {
                testsupport::AptRepo other(scratch + "/other", "/tmp/qvgpg2");
                other.publish("stable", "bookworm", "12.15");
                testsupport::isolate_apt(other.publicKeyFile());
            }
            auto configurator = world.configurator();
            try {
                configurator->configure();
            } catch (const error&) {
                // Without the product's repository the release check may fail.
            }
            const std::string complaints = configurator->signatureComplaints();
            if (*c.says) {
                EXPECT_NE(complaints.find(c.says), std::string::npos) << complaints;
            } else {
                EXPECT_EQ(complaints, "");
            }
            configurator->restore();
        });
    }
}

namespace {

// The index files of apt's lists directory, by name, with their contents.
std::map<std::string, std::string> apt_lists() {
    std::map<std::string, std::string> files;
    const std::string dir = DebianAPTConfigurator::lists_dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return files;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (name == "lock" || ::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files[name] = read_file(dir + "/" + name);
    }
    ::closedir(d);
    return files;
}

std::string names(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const auto& f : files) text += f.first + "\n";
    return text;
}

} // namespace

// The machine's own source, a repository on a loopback mirror that counts
// the requests, is fetched once per run whatever becomes of the run: the
// refresh after an add-on's sources are written reads only the new line,
// and the restore takes the product's indexes away without fetching. apt's
// indexes are then exactly those the machine's source gave before the run.
// The cases first to last (not included) of the table.
static void machine_source_once(size_t first, size_t last) {
    enum Outcome { success, configure_fails, install_fails, terminated };
    struct Case {
        const char* name;
        Outcome outcome;
        bool listDir;    // the machine's source in sources.list.d, and no sources.list
        bool listing;    // apt names its index files ("apt-get indextargets")
        size_t fetches;  // of the machine's source in the run
    } cases[] = {
        {"installation, the machine's source in sources.list", success, false, true, 1},
        {"installation, the machine's source in sources.list.d", success, true, true, 1},
        // An older apt: the restore refreshes the whole index instead.
        {"installation, apt without the listing", success, false, false, 2},
        {"configure fails", configure_fails, false, true, 1},
        {"installation fails", install_fails, true, true, 1},
        {"installation cancelled", terminated, false, true, 1},
    };
    for (const Case& c : cases) {
        if (&c < cases + first || &c >= cases + last) continue;
        SCOPED_TRACE(c.name);
        overlaid([&](const std::string& scratch) {
            World world(scratch, {{"qvfail", "1.0", "", "", "exit 1"},
                                  {"qvslow", "1.0", "", "", "touch /tmp/qv-preinst; sleep 3"},
                                  {"qvafter", "1.0", "qvslow", "", ""}});
            world.catalogue.addBuild("repo stable main");
            servers::Server mirror("http", world.source);
            const std::string machineLine =
                "deb http://127.0.0.1:" + std::to_string(mirror.port()) + "/files/repo stable main\n";
            const std::string machineList = c.listDir ? "/etc/apt/sources.list.d/machine.list" : "/etc/apt/sources.list";
            if (c.listDir) ::unlink("/etc/apt/sources.list");
            write_file(machineList, machineLine);
            ASSERT_EQ(testsupport::shell("apt-get update -qq >/dev/null 2>&1; echo $?"), "0\n");
            const std::map<std::string, std::string> listsBefore = apt_lists();
            ASSERT_FALSE(listsBefore.empty());
            std::vector<std::string> files = apt_files;
            files.push_back(machineList);
            const testsupport::Snapshot before(files);
            const auto fetches = [&] {
                return testsupport::occurrences(servers::request_log(mirror.port()), "/files/repo/dists/stable/InRelease\n");
            };
            const size_t fetchesBefore = fetches();
            if (c.outcome == configure_fails) running_system("Debian", "11.7");

            DebianAPTConfigurator configurator(SourceUrl(world.source), &world.catalogue.manager,
                                               &world.catalogue.repository);
            if (c.outcome == configure_fails) {
                expect_error([&] { configurator.configure(); },
                             "Not found source for system packages (release 11.7) in APT software sources "
                             "configuration",
                             0, 0, 0, 0);
            } else {
                configurator.configure();
                // An add-on's repository joins later: apt reads its line alone.
                world.catalogue.addBuild("repo stable main", "prod");
                configurator.reconfigure();
                const std::string during = names(apt_lists());
                EXPECT_NE(during.find("qvsrc_repo_dists_stable_"), std::string::npos) << during;
                EXPECT_NE(during.find("qvsrc_prod_repo_dists_stable_"), std::string::npos) << during;

                fixture::Tree tree;
                tree.catalogue.build->os_release_name = "bookworm";
                const std::string wanted = c.outcome == install_fails ? "qvfail"
                                           : c.outcome == terminated  ? "qvafter"
                                                                      : "qvapp";
                auto component = tree.add("base", "");
                component->packages.push_back(
                    build_package(world.catalogue.repository, wanted, wanted == "qvapp" ? "2.0" : "1.0"));
                std::unique_ptr<Installer> installer(configurator.createInstaller(&tree.manager));
                installer->resolveAll();
                installer->checkPackageSet({});
                {
                    const StopAtPreinst stop(c.outcome == terminated);
                    try {
                        installer->install(false);
                        EXPECT_EQ(c.outcome, success);
                        EXPECT_EQ(dpkg_status("qvapp"), "install ok installed");
                    } catch (const run_stop& s) {
                        EXPECT_EQ(c.outcome, terminated) << s.answer().message();
                    } catch (const error& e) {
                        EXPECT_NE(c.outcome, success) << e.message();
                    }
                }
            }
            configurator.restore();

            EXPECT_EQ(fetches() - fetchesBefore, c.fetches) << servers::request_log(mirror.port());
            EXPECT_EQ(names(apt_lists()), names(listsBefore));
            EXPECT_TRUE(apt_lists() == listsBefore);
            EXPECT_EQ(before.diff(testsupport::Snapshot(files)), "");
            // apt offers the package from the machine's source alone.
            const std::string policy = testsupport::shell("apt-cache policy qvapp");
            EXPECT_NE(policy.find("/files/repo stable/main"), std::string::npos) << policy;
            EXPECT_EQ(policy.find("file:"), std::string::npos) << policy;
        }, c.listing ? std::map<std::string, std::string>()
                     : std::map<std::string, std::string>{
                           {"apt-get", "[ \"$1\" = indextargets ] && exit 100\nexec /usr/bin/apt-get \"$@\"\n"}});
    }
}

TEST(DebianAPTConfigurator, MachineSourceFetchedOnceInInstallations) { machine_source_once(0, 3); }
TEST(DebianAPTConfigurator, MachineSourceFetchedOnceInFailedRuns) { machine_source_once(3, 6); }

namespace {

// What the front end heard, in order.
std::vector<std::string> heard;
void askingHeard(bool pending) { heard.push_back(pending ? "asked" : "answered"); }
void workingHeard(bool busy) { heard.push_back(busy ? "work" : "work over"); }

} // namespace

namespace {

// A line of apt's trace of its talk with the http method.
std::string traced(const char* way, const std::string& message) {
    std::string quoted;
    for (const char c : message) quoted += c == '\n' ? std::string("%0a") : c == ' ' ? std::string("%20") : std::string(1, c);
    return std::string(" ") + way + " http:" + quoted + "\n";
}

} // namespace

// apt-get update's lines as the front end hears them: a request to the
// product's network source is pending from apt's request to the source's
// answer, as apt's trace says; once an answer has come, and from "Reading
// package lists" on, apt-get works on what came until it ends. The trace
// reaches neither the collector nor the log; the rest reaches both
// unchanged, in pieces or whole.
TEST(AptUpdatePhases, RequestsPendingUntilTheSourceAnswers) {
    const std::string release = "http://source.example/files/repo/dists/bookworm/InRelease";
    const std::string other = "http://other.example/debian/dists/bookworm/InRelease";
    const std::string asked = traced("->", "600 URI Acquire\nURI: " + release + "\nConfig-Item: Acquire::http::Proxy=http://u:hunter2@p/\n\n") +
                              traced("->", "600 URI Acquire\nURI: " + other + "\n\n");
    const std::string output =
        "Get:1 http://source.example/files/repo bookworm InRelease [2,345 B]\n"
        "Err:2 http://other.example bookworm InRelease\n"
        "  Could not connect to other.example\n";
    const std::string answered = traced("<-", "201 URI Done\nURI: " + release + "\n") +
                                 traced("<-", "400 URI Failure\nURI: " + other + "\n");
    const std::string reading =
        "Fetched 2,345 B in 0s (10.0 kB/s)\n"
        "Reading package lists...\n"
        "W: Some index files failed to download.";
    struct Row {
        const char* what;
        std::vector<std::string> addresses;
        // Heard once the requests went, after apt's lines of the answer,
        // after the answer, at "Reading package lists", at the end.
        std::vector<std::vector<std::string>> heard;
    } const rows[] = {
        {"the product's network source",
         {"http://source.example/files/repo"},
         {{"asked"}, {"asked"}, {"asked", "answered", "work"}, {"asked", "answered", "work"},
          {"asked", "answered", "work", "work over"}}},
        {"no network source of the product", {}, {{}, {}, {}, {"work"}, {"work", "work over"}}},
    };
    Downloader::asking = askingHeard;
    Downloader::working = workingHeard;
    for (const Row& row : rows) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (whole ? ", written whole" : ", a byte at a time"));
            heard.clear();
            std::ostringstream collected;
            fixture::LogCapture log;
            {
                AptUpdatePhases phases(collected, row.addresses, false);
                std::ostream out(&phases);
                size_t step = 0;
                for (const std::string& part : {asked, output, answered, reading}) {
                    if (whole) {
                        out << part;
                    } else {
                        for (const char c : part) out.put(c);
                    }
                    out.flush();
                    EXPECT_EQ(heard, row.heard[step++]);
                }
            }
            EXPECT_EQ(heard, row.heard.back());
            EXPECT_EQ(collected.str(), output + reading + "\n");
            EXPECT_NE(log.text().find(output + reading + "\n"), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find("URI%20"), std::string::npos) << log.text();
        }
    }
    Downloader::asking = nullptr;
    Downloader::working = nullptr;
}

namespace {

// What the front end hears now: requests to the source pending, apt-get at
// work on what came.
std::atomic<int> askedNow{0}, workNow{0}, askedEver{0};
void askingNow(bool pending) {
    askedNow += pending ? 1 : -1;
    if (pending) ++askedEver;
}
void workingNow(bool busy) { workNow += busy ? 1 : -1; }

} // namespace

// A real apt-get update of the product's lines from a source over HTTP
// that has answered every request while apt-get still works after its
// fetch (a hook of apt's that holds until the test lets it go): the source
// is not waited for then, apt-get's work is; the source was named while its
// requests were pending.
TEST(AptUpdatePhases, SourceNotNamedWhileAptWorksOnWhatCame) {
    overlaid([&](const std::string&) {
        World world("");
        world.catalogue.addBuild("repo stable main");
        write_file("/etc/apt/sources.list", "# the machine's list\n");
        servers::Server http("http", world.source);
        write_file("/etc/apt/apt.conf.d/99qv-hold",
                   "APT::Update::Post-Invoke { \"touch /tmp/qv-held; while [ ! -e /tmp/qv-go ]; do sleep 0.1; "
                   "done\"; };\n");
        Downloader::asking = askingNow;
        Downloader::working = workingNow;
        DebianAPTConfigurator configurator(SourceUrl(http.base() + "files/"), &world.catalogue.manager,
                                           &world.catalogue.repository);
        std::string failed;
        std::thread run([&] {
            try {
                configurator.configure();
            } catch (const error& e) {
                failed = e.message();
            }
        });
        const bool held = testsupport::wait_until([] { return fileops::exists("/tmp/qv-held"); });
        EXPECT_TRUE(held) << "apt-get's hook never ran";
        EXPECT_EQ(askedNow.load(), 0);
        EXPECT_EQ(workNow.load(), 1);
        EXPECT_GT(askedEver.load(), 0);
        write_file("/tmp/qv-go", "");
        run.join();
        ASSERT_EQ(failed, "");
        EXPECT_EQ(askedNow.load(), 0);
        EXPECT_EQ(workNow.load(), 0);
        Downloader::asking = nullptr;
        Downloader::working = nullptr;
        Package* found = configurator.findSystemPackage("qvapp");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->getVersion()->toString(), "2.0");
        configurator.restore();
    });
}

}  // namespace debian_apt_configurator_test
}  // namespace
