// The yum configurator in a private mount namespace whose /etc, /usr/bin and
// /usr/local are overlays: stand-ins for yum (/usr/bin/yum) and chcon, and
// /usr/bin/python running python3 over the stand-in yum library, so the
// helper script the configurator writes really runs.

#include "configurators/yum_configurator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_manager.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "configurators/yum_install_script.h"
#include "installers/install_yum.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "sources/source_sys_rpm.h"
#include "system/error_report.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace yum_configurator_test {

using testsupport::expect_error;
using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

namespace {

const std::string standins = std::string(QV_SOURCE_DIR) + "/tests/configurators/standins";
const std::string yumlib = std::string(QV_TEST_DATA_DIR) + "/yumlib";
const char* const system_repo = "/etc/yum.repos.d/CentOS-Base.repo";

std::string python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The state directory of the stand-ins inside the overlaid child.
std::string state() { return get_env("QV_YUM_DIR"); }

// The stand-ins' calls, each as "tool arg arg ...".
std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text;
    if (::access((state() + "/calls").c_str(), F_OK) == 0) text = read_file(state() + "/calls");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        for (char& c : line)
            if (c == '\t') c = ' ';
        out.push_back(line);
    }
    return out;
}

void clear_calls() { ::unlink((state() + "/calls").c_str()); }

// Runs the body with the stand-ins in place, a system repository file in
// /etc/yum.repos.d, and the log kept in memory.
void on_yum_system(const std::function<void()>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = {"/etc", "/usr/bin", "/usr/local"};
    options.tools["chcon"] = read_file(standins + "/chcon");
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        ::alarm(testsupport::body_seconds);
        const std::string dir = scratch + "/yum state";
        shell("mkdir -p " + shell_quote(dir) + " /etc/yum.repos.d");
        ::unlink("/etc/yum/pluginconf.d/priorities.conf");
        ::setenv("QV_YUM_DIR", dir.c_str(), 1);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        write_file(system_repo, "[base]\nname=CentOS\n");
        write_file("/usr/bin/yum", read_file(standins + "/yum"));
        ::chmod("/usr/bin/yum", 0755);
        write_file("/usr/bin/python",
                   "#!/bin/sh\nPYTHONDONTWRITEBYTECODE=1 PYTHONPATH=" + shell_quote(yumlib) + " exec " + python3() + " \"$@\"\n");
        ::chmod("/usr/bin/python", 0755);
        body();
    });
    EXPECT_EQ(status, 0);
}

// The configurator with its package query open to the tests.
class TestConfigurator : public YumConfigurator {
public:
    using YumConfigurator::YumConfigurator;
    using YumConfigurator::queryPackage;
};

// A run's repository and source manager, with builds whose descriptions
// give a dist, an updates and a thirdparty directory.
struct RunObjects {
    RunObjects() : sources(&repository) { shell("mkdir -p " + shell_quote(temp.path())); }

    // `dist` and `third`: the build's dist and thirdparty directories,
    // relative to the directory `at` of its description below the URL.
    void build(const std::string& releaseId, const std::string& url, const std::string& dist = "dist",
               const std::string& third = "3rd", const std::string& at = "b") {
        const std::string description = temp.file("build" + std::to_string(++builds) + ".inf3");
        write_file(description,
                   "<build os_name=\"Linux\" os_vendor=\"CentOS\" os_version=\"7\" os_arch=\"x86_64\" "
                   "environment=\"\" build_dir=\"" + dist + "\"><product id=\"torvi\"><release id=\"" +
                       releaseId +
                       "\"/></product><component name=\"base\" description=\"Base\"><package name=\"torvi\" "
                       "file=\"torvi-1.0-1.noarch.rpm\" version=\"1.0\" release=\"1\" arch=\"noarch\" md5=\"\" "
                       "buildtime=\"1\" size=\"2\"/></component><updates updates_dir=\"upd\" headers_file=\"h.gz\"/>"
                       "<thirdparty thirdparty_dir=\"" + third + "\" headers_file=\"h.gz\"/></build>");
        boost::shared_ptr<Build> b(new Build(boost::shared_ptr<Release>(), "Linux", "CentOS", "7", "x86_64", "", "",
                                             at + "/build.inf3", ""));
        b->build_inf.reset(new BuildInfFile(description, at + "/build.inf3"));
        FileFetcher fetcher{SourceUrl(url), temp.path()};
        sources.addBuildSources(fetcher, b);
    }

    std::unique_ptr<TestConfigurator> make() {
        return std::unique_ptr<TestConfigurator>(new TestConfigurator(SourceUrl("http://127.0.0.1:9/"), &sources,
                                                                      &repository));
    }

    // The installed packages of rpm's database.
    void readSystem() {
        system.reset(new SourceSysRPM(&repository));
        repository.getBrief();
    }

    testsupport::TempDir temp{get_env("TMPDIR")};
    Repository repository;
    SourceManager sources;
    std::unique_ptr<SourceSysRPM> system;
    int builds = 0;
};

// A private RPM database (through HOME) and packages built for it.
struct RpmDatabase {
    RpmDatabase() {
        int status = 0;
        const std::string out = testsupport::use_private_rpm_database(dir, &status);
        EXPECT_EQ(status, 0) << out;
    }
    // A noarch package without files; returns its file.
    std::string build(const std::string& name, const std::string& version) {
        const std::string spec = dir.file(name + "-" + version + ".spec");
        write_file(spec, "Name: " + name + "\nVersion: " + version +
                             "\nRelease: 1\nSummary: test\nLicense: MIT\nBuildArch: noarch\n%description\ntest\n%files\n");
        int status = 0;
        const std::string out = shell("rpmbuild -bb --quiet --define " + shell_quote("_topdir " + dir.file("top")) +
                                          " --define '_build_id_links none' " + shell_quote(spec) + " 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        return dir.file("top") + "/RPMS/noarch/" + name + "-" + version + "-1.noarch.rpm";
    }
    void install(const std::string& file) {
        int status = 0;
        const std::string out = shell("rpm -i --justdb --nodeps " + shell_quote(file) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
    }
    testsupport::TempDir dir{get_env("TMPDIR")};
};

const char* const header =
    "\n## This is temporary appended by Quorvance from Kestro for \n"
    "## specify source of product's packages for yum.\n";

std::string section(const std::string& id, const std::string& release, const std::string& kind,
                    const std::string& url) {
    return "[" + id + "]\nname=Quorvance product " + release + " " + kind + "\nbaseurl=" + url +
           "\nenabled=0\ngpgcheck=0\n\n";
}

// `cleaned`: the repositories whose cache is cleaned, none for no clean-up.
std::vector<std::string> configure_calls(bool plugin, const std::vector<std::string>& cleaned) {
    std::vector<std::string> c;
    if (plugin) c.push_back("yum -y install yum-priorities");
    c.push_back("chcon system_u:object_r:rpm_exec_t:s0 /usr/local/tvx/bin/yum_install");
    std::string clean = "yum --disablerepo=*";
    for (const std::string& id : cleaned) clean += " --enablerepo=" + id;
    if (!cleaned.empty()) c.push_back(clean + " clean all");
    return c;
}

testsupport::Snapshot repos_snapshot() {
    return testsupport::Snapshot({"/etc/yum.repos.d", system_repo, YumConfigurator::repository_file,
                                  std::string(YumConfigurator::repository_file) + ".tmp"});
}

} // namespace

TEST(YumConfigurator, WritesOneDisabledRepositoryPerProductSource) {
    on_yum_system([] {
        RunObjects run;
        run.build("torvi-10.0", "http://127.0.0.1:9/tvx/");
        // The same release again, from elsewhere: the first source wins.
        run.build("torvi-10.0", "http://127.0.0.1:9/other/");
        // A local source becomes a file:// address.
        run.build("torvi-10.1", "/srv/update source/");
        auto configurator = run.make();
        configurator->configure();

        EXPECT_EQ(read_file(YumConfigurator::repository_file),
                  header + section("torvi-10.0-dist", "torvi-10.0", "dist", "http://127.0.0.1:9/tvx/b/dist/") +
                      section("torvi-10.0-thirdparty", "torvi-10.0", "thirdparty", "http://127.0.0.1:9/tvx/b/3rd/") +
                      section("torvi-10.1-dist", "torvi-10.1", "dist", "file:///srv/update source/b/dist/") +
                      section("torvi-10.1-thirdparty", "torvi-10.1", "thirdparty",
                              "file:///srv/update source/b/3rd/"));
        EXPECT_EQ(configurator->repositoryIds(),
                  std::set<std::string>({"torvi-10.0-dist", "torvi-10.0-thirdparty", "torvi-10.1-dist",
                                         "torvi-10.1-thirdparty"}));
        struct stat st;
        ASSERT_EQ(::stat(yum_install_path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(read_file(yum_install_path), yum_install_script);
        // yum's cache of the product's repositories is cleaned, and only
        // theirs: the machine's own keep their metadata.
        EXPECT_EQ(calls(), configure_calls(true, {"torvi-10.0-dist", "torvi-10.0-thirdparty", "torvi-10.1-dist",
                                                  "torvi-10.1-thirdparty"}));
        // Nothing else was left in the directory.
        EXPECT_EQ(shell("ls -A /etc/yum.repos.d /usr/local/tvx/bin"),
                  "/etc/yum.repos.d:\nCentOS-Base.repo\nvelocamp-sources.repo\n\n/usr/local/tvx/bin:\nyum_install\n");

        // With the priorities plugin present it is not installed again;
        // reconfiguring rewrites everything.
        shell("mkdir -p /etc/yum/pluginconf.d && touch /etc/yum/pluginconf.d/priorities.conf");
        write_file(YumConfigurator::repository_file, "changed");
        write_file(yum_install_path, "changed");
        clear_calls();
        configurator->reconfigure();
        EXPECT_EQ(read_file(yum_install_path), yum_install_script);
        EXPECT_EQ(read_file(YumConfigurator::repository_file).substr(0, 4), "\n## ");
        // Nothing is cleaned again: the repositories are the same.
        EXPECT_EQ(calls(), configure_calls(false, {}));

        // A release added later: only its repositories are cleaned.
        run.build("torvi-10.2", "http://127.0.0.1:9/tvx/");
        clear_calls();
        configurator->reconfigure();
        EXPECT_EQ(calls(), configure_calls(false, {"torvi-10.2-dist", "torvi-10.2-thirdparty"}));
    });
}

// The login of a source URL goes to yum's own fields, in a repository file
// that only root may read; a file without one stays readable by all.
TEST(YumConfigurator, SourceLoginOnlyInAFileOfRoots) {
    struct Case {
        const char* what;
        const char* source;
        std::string dist;  // the section of the dist directory
        mode_t mode;
    } cases[] = {
        {"with a login", "http://qv%40user:Hunter%3A7@127.0.0.1:9/tvx/",
         "baseurl=http://127.0.0.1:9/tvx/b/dist/\nusername=qv@user\npassword=Hunter:7\n", 0600},
        {"a user only", "http://qvuser@127.0.0.1:9/tvx/",
         "baseurl=http://127.0.0.1:9/tvx/b/dist/\nusername=qvuser\npassword=\n", 0600},
        {"without a login", "http://127.0.0.1:9/tvx/", "baseurl=http://127.0.0.1:9/tvx/b/dist/\nenabled", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_yum_system([&] {
            RunObjects run;
            run.build("torvi-10.0", c.source);
            auto configurator = run.make();
            const std::string::size_type logged = Log::pending.str().size();
            configurator->configure();
            const std::string text = read_file(YumConfigurator::repository_file);
            EXPECT_NE(text.find("[torvi-10.0-dist]\nname=Quorvance product torvi-10.0 dist\n" + c.dist),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("@127.0.0.1"), std::string::npos) << text;
            struct stat st;
            ASSERT_EQ(::stat(YumConfigurator::repository_file, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(Log::pending.str().find("Hunter", logged), std::string::npos) << Log::pending.str();
            configurator->restore();
            EXPECT_FALSE(fileops::exists(YumConfigurator::repository_file));
        });
    }
}

TEST(YumConfigurator, WithoutProductSourcesOnlyTheHeaderAndRestoreRemovesIt) {
    on_yum_system([] {
        const testsupport::Snapshot before = repos_snapshot();
        RunObjects run;
        auto configurator = run.make();
        configurator->configure();
        EXPECT_EQ(read_file(YumConfigurator::repository_file), header);
        EXPECT_TRUE(configurator->repositoryIds().empty());
        configurator->restore();
        EXPECT_EQ(before.diff(repos_snapshot()), "");
        // The script stays.
        EXPECT_EQ(read_file(yum_install_path), yum_install_script);
        // Restoring twice is harmless.
        configurator->restore();
        EXPECT_EQ(before.diff(repos_snapshot()), "");
    });
}

TEST(YumConfigurator, RefusedConfigurationLeavesNoFile) {
    on_yum_system([] {
        const testsupport::Snapshot before = repos_snapshot();
        {
            // A release id with a line break would add lines of its own.
            RunObjects run;
            run.build("torvi-10.0", "http://127.0.0.1:9/tvx/");
            run.build("evil&#10;[x]&#10;enabled=1", "http://127.0.0.1:9/tvx/");
            auto configurator = run.make();
            try {
                configurator->configure();
                ADD_FAILURE() << "no error";
            } catch (const error& e) {
                EXPECT_NE(e.message().find("line break"), std::string::npos) << e.message();
            }
            EXPECT_FALSE(configurator->isConfigured());
            EXPECT_TRUE(configurator->repositoryIds().empty());
            EXPECT_EQ(before.diff(repos_snapshot()), "");
        }
        {
            // No yum.repos.d: the file cannot be made.
            shell("rm -rf /etc/yum.repos.d");
            const testsupport::Snapshot missing = repos_snapshot();
            RunObjects run;
            auto configurator = run.make();
            expect_error([&] { configurator->configure(); },
                         testsupport::formatted("err_filewrite1", YumConfigurator::repository_file,
                                                std::strerror(ENOENT)),
                         4, 1, 1, 2);
            EXPECT_EQ(missing.diff(repos_snapshot()), "");
        }
    });
}

TEST(YumConfigurator, PackageQueryThroughYumInfo) {
    on_yum_system([] {
        RunObjects run;
        auto configurator = run.make();
        struct Case {
            const char* name;
            const char* output;
            int status;
            const char* version;  // null: no answer
        } cases[] = {
            {"installed and available: the last counts",
             "Installed Packages\nName       : php\nVersion    : 5.1.6\nRelease    : 20.el5\n\n"
             "Available Packages\nName       : php\nVersion    : 5.1.6\nRelease    : 27.el5\n",
             0, "5.1.6-27.el5"},
            {"no release", "Name : php\nVersion : 5.3\n", 0, "5.3"},
            {"value needed", "Version : \nRelease: 3\n", 0, nullptr},
            {"not found", "Error: No matching Packages to list\n", 0, nullptr},
            {"yum fails", "Version : 1\n", 1, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            write_file(state() + "/info.out", c.output);
            write_file(state() + "/info.status", std::to_string(c.status));
            clear_calls();
            const std::string::size_type logged = Log::pending.str().size();
            Package* p = configurator->queryPackage("php it's");
            EXPECT_EQ(calls(), std::vector<std::string>({"yum info php it's"}));
            const std::string log = Log::pending.str().substr(logged);
            if (c.version) {
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(p->getName().str(), "php it's");
                EXPECT_EQ(p->getVersion()->toString(), c.version);
                EXPECT_EQ(p->getType(), 'u');
                EXPECT_EQ(p->getFileName(), "package_from_yum_info");
            } else {
                EXPECT_EQ(p, nullptr);
                EXPECT_NE(log.find(c.status ? "Error: " : "Package php it's is not found in yum repos\n"),
                          std::string::npos)
                    << log;
            }
        }
    });
}

TEST(YumConfigurator, CheckYumOnCentOs5AndOtherSystems) {
    struct Case {
        const char* name;
        const char* vendor;
        const char* version;
        const char* installed;   // yum in the RPM database, "" none
        const char* selfUpdate;  // what "yum -y install yum" installs, "" nothing
        int selfUpdateStatus;
        bool yumProgram;
        const char* errorKey;    // "" none
        std::vector<std::string> calls;
    } cases[] = {
        {"CentOS 5 updated", "CentOS", "5.3", "3.2.19", "3.2.22", 0, true, "", {"yum -y install yum"}},
        {"CentOS 5 update fails", "CentOS", "5.3", "3.2.19", "", 1, true, "err_yum_version_unsupported",
         {"yum -y install yum"}},
        {"CentOS 5 new enough", "CentOS", "5.0", "3.2.22", "", 0, true, "", {}},
        {"CentOS 5 without yum package", "CentOS", "5.3", "", "", 0, true, "", {}},
        {"CentOS 6", "CentOS", "6.2", "3.2.19", "", 0, true, "", {}},
        {"RedHat 5", "RedHat", "5.3", "3.2.19", "", 0, true, "", {}},
        {"no yum program", "CentOS", "6.2", "3.2.29", "", 0, false, "err_yum_not_found", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_yum_system([&] {
            Opsys::override_os_name = "Linux";
            Opsys::override_os_vendor = c.vendor;
            Opsys::override_os_version = c.version;
            Opsys::override_os_arch = "x86_64";
            RpmDatabase rpm;
            if (*c.installed) rpm.install(rpm.build("yum", c.installed));
            if (*c.selfUpdate) shell("cp " + shell_quote(rpm.build("yum", c.selfUpdate)) + " " +
                                     shell_quote(state() + "/selfupdate.rpm"));
            write_file(state() + "/selfupdate.status", std::to_string(c.selfUpdateStatus));
            if (!c.yumProgram) ::unlink("/usr/bin/yum");
            RunObjects run;
            run.readSystem();
            auto configurator = run.make();
            const std::string::size_type logged = Log::pending.str().size();
            if (*c.errorKey) {
                expect_error([&] { configurator->checkYum(); }, Messages::get(c.errorKey), 4, 1, 1, 2);
            } else {
                configurator->checkYum();
                EXPECT_NE(Log::pending.str().find("Notice: seems yum is ready to use\n.", logged), std::string::npos);
            }
            EXPECT_EQ(calls(), c.calls);
            if (c.selfUpdateStatus) {
                EXPECT_NE(ConsoleLog::transcript.str().find("Warning: Attemt to update Yum utility failed.\n"),
                          std::string::npos);
                EXPECT_NE(ConsoleLog::transcript.str().find("Yum version 3.2.19 not supported\n"),
                          std::string::npos)
                    << ConsoleLog::transcript.str();
            }
            // Nothing of yum's configuration was touched.
            EXPECT_EQ(::access(YumConfigurator::repository_file, F_OK), -1);
        });
    }
}

TEST(YumConfigurator, BackEndRunsTheWrittenScriptAndRestoreAfterFailures) {
    struct Case {
        const char* name;
        const char* returnCode;  // of the transaction
        bool terminate;
    } cases[] = {{"installed", "0", false}, {"failed installation", "1", false}, {"terminated", "0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_yum_system([&] {
            const testsupport::Snapshot before = repos_snapshot();
            write_file(state() + "/scenario.json",
                       std::string(R"({"repos": [{"id": "base"}, {"id": "updates", "priority": 20},
                                                  {"id": "torvi-10.0-dist", "enabled": false},
                                                  {"id": "torvi-10.0-thirdparty", "enabled": false}],
                                       "resolutions": [{"code": 2, "add": [["oldlib", "e"]]}],
                                       "return_code": )") +
                           c.returnCode + "}");
            ::setenv("QV_YUM_SCENARIO", (state() + "/scenario.json").c_str(), 1);
            ::setenv("QV_YUM_RECORD", (state() + "/library").c_str(), 1);
            Log::open_file(state() + "/installer log", true);

            RunObjects run;
            run.build("torvi-10.0", "http://127.0.0.1:9/tvx/");
            auto configurator = run.make();
            ComponentManager components;
            configurator->configure();
            std::unique_ptr<Installer> installer(configurator->createInstaller(&components));
            ASSERT_NE(dynamic_cast<InstallYum*>(installer.get()), nullptr);
            testing::internal::CaptureStdout();
            const cpkgs_t& resolved = installer->resolveAll();
            ASSERT_EQ(resolved.size(), 1u);
            EXPECT_EQ(resolved[0]->getType(), 'd');
            EXPECT_EQ(resolved[0]->getObsolete(0)->getKey(), "oldlib");

            if (c.terminate) requestTermination(SIGTERM);
            bool failed = false;
            try {
                stop_answered([&] { installer->install(false); });
            } catch (const error& e) {
                failed = true;
                if (!c.terminate) {
                    EXPECT_EQ(e.message(), Messages::get("err_pkginst_yum_exec") + "\n" +
                                               Messages::get("err_pkginst_yum") + "\n");
                }
            }
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(failed, c.returnCode[0] == '1' || c.terminate);
            EXPECT_EQ(out.find("Yum failed to install packages:") != std::string::npos,
                      c.returnCode[0] == '1' && !c.terminate)
                << out;

            // What the script asked of the library: the product repositories
            // enabled below the best system priority, then the work. (A stop
            // reaches the script at once, wherever it is.)
            if (!c.terminate) {
                const std::string library = read_file(state() + "/library");
                EXPECT_EQ(library.substr(0, library.find("resolve")),
                          "enable torvi-10.0-dist\npriority torvi-10.0-dist 19\n"
                          "enable torvi-10.0-thirdparty\npriority torvi-10.0-thirdparty 19\n");
                EXPECT_NE(library.find("remove oldlib\nresolve\ntransaction assumeyes=1\n"), std::string::npos)
                    << library;
                // The script's log lines went to the installer's log file.
                EXPECT_NE(read_file(state() + "/installer log").find(c.returnCode[0] == '1' ? "Traceback" : ""),
                          std::string::npos);
            }

            installer.reset();
            configurator->restore();
            EXPECT_EQ(before.diff(repos_snapshot()), "");
        });
    }
}

TEST(YumConfigurator, FailedConfigureRestoresTheRepositories) {
    on_yum_system([] {
        const testsupport::Snapshot before = repos_snapshot();
        RunObjects run;
        run.build("torvi-10.0", "http://127.0.0.1:9/tvx/");
        auto configurator = run.make();
        // The script's directory cannot be made: a file stands in its way.
        shell("rm -rf /usr/local/tvx && touch /usr/local/tvx");
        EXPECT_ANY_THROW(configurator->configure());
        EXPECT_FALSE(configurator->isConfigured());
        EXPECT_EQ(before.diff(repos_snapshot()), "");
    });
}

// From a source signed with its index, every product repository is
// written with yum's checks on and the source's key, which rpm's keyring
// holds until restore; from a source trusted otherwise they stay off.
// yum reads the repositories through the installer's loopback reader of
// files checked against the source's index, which ends with the run. A
// key file a user owns is no key of the source, whatever it holds.
TEST(YumConfigurator, SignedSourceTurnsTheSignatureChecksOn) {
    on_yum_system([] {
        RpmDatabase db;
        testsupport::TempDir keys(get_env("TMPDIR"));
        const std::string sample = std::string(QV_SAMPLE_SOURCE_DIR) + "/";
        shell("cp " + shell_quote(sample + "debian/quorvance-bookworm/quorvance-sample-archive.asc") + " " +
              shell_quote(keys.file("sample.asc")));
        shell("cp " + shell_quote(keys.file("sample.asc")) + " " + shell_quote(keys.file("user.asc")) +
              " && chown 65534 " + shell_quote(keys.file("user.asc")));
        SourceTrust::keyring_directory = keys.path();
        SourceTrust::establish(SourceUrl(sample), keys.path());
        ASSERT_EQ(SourceTrust::kind(), SourceTrust::signed_index);
        const auto rpmKeys = [] { return shell("rpm -q gpg-pubkey 2>/dev/null | grep -c '^gpg-pubkey'"); };
        const testsupport::Snapshot before = repos_snapshot();

        RunObjects run;
        run.build("torvi-10.0", sample, "dist-rpm", "thirdparty-rpm", "torvi/10.0");
        auto configurator = run.make();
        configurator->configure();
        const std::string checked = "gpgcheck=1\nrepo_gpgcheck=1\ngpgkey=file://" + keys.file("sample.asc") + "\n\n";
        const auto signedSection = [&](const std::string& id, const std::string& kind, const std::string& url) {
            std::string text = section(id, "torvi-10.0", kind, url);
            return text.replace(text.find("gpgcheck=0\n\n"), 12, checked);
        };
        std::string written = read_file(YumConfigurator::repository_file);
        const std::string::size_type at = written.find("baseurl=http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << written;
        // The address ends in the repository's number and '/'.
        const std::string served = written.substr(at + 8, written.find('\n', at) - at - 8 - 2);
        EXPECT_TRUE(std::regex_match(served, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/"))) << served;
        EXPECT_EQ(written, header + signedSection("torvi-10.0-dist", "dist", served + "0/") +
                               signedSection("torvi-10.0-thirdparty", "thirdparty", served + "1/"));
        // The reader's address is for root alone.
        struct stat st;
        ASSERT_EQ(::stat(YumConfigurator::repository_file, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const auto get = [](const std::string& url) {
            int status = 0;
            const std::string body = shell("curl -sf " + shell_quote(url), &status);
            return status == 0 ? body : "<refused " + std::to_string(status) + ">";
        };
        for (const char* file : {"repodata/repomd.xml", "repodata/repomd.xml.asc", "torvi-core-10.0-1.noarch.rpm"})
            EXPECT_EQ(get(served + "0/" + file), read_file(sample + "torvi/10.0/dist-rpm/" + file)) << file;
        EXPECT_EQ(rpmKeys(), "1\n");
        configurator->restore();
        EXPECT_EQ(before.diff(repos_snapshot()), "");
        EXPECT_EQ(rpmKeys(), "0\n");
        EXPECT_EQ(get(served + "0/repodata/repomd.xml").compare(0, 9, "<refused "), 0);
        EXPECT_EQ(shell("ls " + shell_quote(get_env("TMPDIR")) + " | grep -c '^qv-repos-'"), "0\n");
    });
}

}  // namespace yum_configurator_test
}  // namespace
