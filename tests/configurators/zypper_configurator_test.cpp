#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "common/stop.h"
#include "components/component_manager.h"
#include "configurators/restore_steps.h"
#include "configurators/rpm_keyring.h"
#include "configurators/zypper_configurator.h"
#include "sources/source_trust.h"
#include "installers/install_zypper.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/version.h"
#include "system/error_report.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/package_locks.h"
#include "system/progress.h"
#include "system/tool_wait.h"
#include "system/utils.h"
#include "tests/components/component_fixture.h"
#include "tests/configurators/torvi_builds.h"
#include "tests/installers/zypper_harness.h"
#include "tests/sources/servers.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace zypper_configurator_test {

using zypperharness::Zypper;

namespace {

typedef std::vector<std::string> Lines;

// The update source of one test: a directory in the scratch space whose
// release directories are zypper repositories.
struct UpdateSource {
    explicit UpdateSource(const std::string& scratch) : root(scratch + "/source/"), run(root, scratch + "/run") {}
    void repository(const std::string& dir, const std::vector<zypperharness::Rpm>& rpms = {}) {
        zypperharness::make_repository(root + dir, rpms);
    }
    std::unique_ptr<ZypperConfigurator> configurator() {
        return std::unique_ptr<ZypperConfigurator>(new ZypperConfigurator(SourceUrl(root), &run.sources,
                                                                          &run.repository));
    }
    std::string root;
    torvi::Builds run;
};

// What configure() fails with: the error's report (with `report`) or its
// message; "" when it succeeds.
std::string configureFailure(ZypperConfigurator& configurator, bool report) {
    try {
        configurator.configure();
    } catch (const error& e) {
        return report ? e.report() : e.message();
    }
    return std::string();
}

// The setting of a case on zypp's pid file: one repository to register, the
// locks looked for below zypper's state folder, a wait bound of 1 s, root's
// run folder. Returns the pid file's path.
std::string zyppPidFileCase(const Zypper& z, UpdateSource& source) {
    source.repository("r10/dist");
    source.run.add("r10", "r10", false);
    package_locks::root = z.state;
    package_locks::wait_poll_ms = 20;
    Options::instance().packageToolsWait = 1;
    testsupport::mkdirs(z.state + "/run");
    ::chmod((z.state + "/run").c_str(), 0755);
    return z.state + "/run/zypp.pid";
}

Lines ids(const ZypperConfigurator& c) {
    Lines out;
    for (const auto& r : c.getRepos()) out.push_back(r->id);
    return out;
}

} // namespace

TEST(ZypperConfigurator, CheckZypperDemandsTheToolAndVersion) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Case {
        const char* installed;  // "" none
        bool ok;
    } cases[] = {{"", true}, {"0.11.6-1", true}, {"1.14.42-2", true}, {"0.11.5-3", false}, {"0.9-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed);
        const int status = testsupport::run_isolated([&] {
            Repository repository;
            std::unique_ptr<Package> zypper;
            if (*c.installed) {
                zypper.reset(new RPMPackage("zypper", c.installed));
                zypper->setType('s');
                repository.addPackage(zypper.get(), nullptr);
            }
            ZypperConfigurator configurator(SourceUrl("http://127.0.0.1:9/"), nullptr, &repository);
            if (::access(ZypperConfigurator::zypperPath, F_OK) != 0) return;
            ConsoleLog::transcript.str("");
            try {
                configurator.checkZypper();
                CHILD_ASSERT(c.ok);
            } catch (const error& e) {
                CHILD_ASSERT(!c.ok);
                EXPECT_EQ(e.message(), Messages::get("err_zypper_version_unsupported") + "\n");
                CHILD_ASSERT(e.e_class == 4 && e.e_rep == 1 && e.e_sys == 1 && e.e_supp == 2);
                EXPECT_EQ(ConsoleLog::transcript.str(), "Info: zypper version is " + std::string(c.installed) +
                                                                 "\n");
            }
        });
        EXPECT_EQ(status, 0);
    }
    // Without /usr/bin/zypper.
    testsupport::OverlayOptions options;
    options.dirs = {"/usr/bin"};
    const int status = testsupport::run_overlaid(options, [](const std::string&) {
        ::unlink(ZypperConfigurator::zypperPath);
        Repository repository;
        ZypperConfigurator configurator(SourceUrl("http://127.0.0.1:9/"), nullptr, &repository);
        testsupport::expect_error([&] { configurator.checkZypper(); }, Messages::get("err_zypper_not_found"), 4, 1, 1,
                                  2);
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
    if (status != 77) {
        EXPECT_EQ(status, 0);
    }
}

TEST(ZypperConfigurator, RegistersProductDirectoriesAndRestoreUnregistersThem) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist", {{"foo", "1.0", "1", "", ""}});
        source.repository("r10/tp");
        source.repository("a7/dist");
        source.run.add("r10", "r10", true);
        source.run.add("a7", "a7", false);
        const Lines before = z.repos();
        auto configurator = source.configurator();
        configurator->configure();
        EXPECT_EQ(ids(*configurator), (Lines{"r10-dist", "r10-thirdparty", "a7-dist"}));
        EXPECT_EQ(z.repos(), (Lines{"a7-dist", "r10-dist", "r10-thirdparty"}));
        EXPECT_EQ(z.calls(), (Lines{"addrepo -t rpm-md --no-gpgcheck " + source.root + "r10/dist/ r10-dist",
                                         "addrepo -t rpm-md --no-gpgcheck " + source.root + "r10/tp/ r10-thirdparty",
                                         "addrepo -t rpm-md --no-gpgcheck " + source.root + "a7/dist/ a7-dist"}));

        // Packages are known through "zypper info".
        const Package* foo = configurator->findSystemPackage("foo");
        CHILD_ASSERT(foo && foo->getName().str() == "foo" && foo->getVersion()->toString() == "1.0-1");
        CHILD_ASSERT(foo->getType() == 'u' && foo->getFileName() == "package_from_zypper_info");
        EXPECT_EQ(configurator->findSystemPackage("nosuch"), nullptr);
        EXPECT_EQ(configurator->findSystemPackage("-x"), nullptr);

        // The same sources again: nothing to do.
        z.clearCalls();
        configurator->reconfigure();
        CHILD_ASSERT(z.calls().empty());

        configurator->restore();
        EXPECT_EQ(z.repos(), before);
        EXPECT_EQ(z.calls(), (Lines{"removerepo r10-dist", "removerepo r10-thirdparty", "removerepo a7-dist"}));
        // Twice: the removals run again, their failures are ignored.
        configurator->restore();
        EXPECT_EQ(z.calls().size(), 6u);
    });
}

// The login of a source URL reaches neither zypper's command line nor its
// repository files: zypper gets the URL without it and the name of a
// credentials file that only root may read, which the restore removes.
TEST(ZypperConfigurator, SourceLoginGoesToACredentialsFile) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        torvi::Builds remote("http://qv%40user:Hunter%3A7@127.0.0.1:9/src/", scratch + "/remote");
        remote.add("r10", "r10", false);
        ZypperConfigurator configurator(SourceUrl("http://qv%40user:Hunter%3A7@127.0.0.1:9/src/"), &remote.sources,
                                        &remote.repository);
        fixture::LogCapture log;
        configurator.configure();
        EXPECT_EQ(z.calls(),
                  (Lines{"addrepo -t rpm-md --no-gpgcheck http://127.0.0.1:9/src/r10/dist/?credentials=velocamp_r10-dist r10-dist"}));
        const std::string file = std::string(ZypperConfigurator::credentialsDir) + "/velocamp_r10-dist";
        EXPECT_EQ(testsupport::read_file(file), "username=qv@user\npassword=Hunter:7\n");
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(testsupport::shell("grep -rl Hunter " + shell_quote(z.root + "/etc/zypp") + " 2>/dev/null"), "");
        EXPECT_EQ(log.text().find("Hunter"), std::string::npos) << log.text();
        configurator.restore();
        EXPECT_FALSE(fileops::exists(file));
        EXPECT_EQ(z.repos(), Lines());
    });
}

TEST(ZypperConfigurator, AnIdLeftByAnEarlierRunIsRemovedAndAddedAgain) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist");
        source.run.add("r10", "r10", false);
        int status = 0;
        z.direct("addrepo " + shell_quote(source.root + "r10/dist") + " r10-dist", &status);
        EXPECT_EQ(status, 0);
        auto configurator = source.configurator();
        configurator->configure();
        const Lines calls = z.calls();
        CHILD_ASSERT(calls.size() == 3u && calls[1] == "removerepo r10-dist" && calls[0] == calls[2]);
        CHILD_ASSERT(Log::pending.str().find("Info: zypper return non-zero code: try to remove this ID and add it "
                                             "again.\n") != std::string::npos);
        configurator->restore();
        CHILD_ASSERT(z.repos().empty());
    });
}

TEST(ZypperConfigurator, FailedConfigurationLeavesZyppersRepositoriesAsBefore) {
    // Two sources with one id.
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist");
        source.repository("again/dist");
        source.run.add("r10", "r10", false);
        source.run.add("r10", "again", false);
        auto configurator = source.configurator();
        testsupport::expect_error([&] { configurator->configure(); },
                                  "Unable to configure sources to zypper: Used Release and Addons have not uniq IDs.",
                                  1, 1, 1, 3);
        CHILD_ASSERT(z.repos().empty());
        CHILD_ASSERT(!configurator->isConfigured());
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
    // zypper refuses every registration.
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist");
        source.repository("r11/dist");
        source.run.add("r11", "r11", false);
        source.run.add("r10", "r10", false);
        int status = 0;
        z.direct("addrepo " + shell_quote(source.root + "r11/dist") + " keep-me", &status);
        EXPECT_EQ(status, 0);
        const Lines before = z.repos();
        z.clearCalls();
        z.behave("fail addrepo\n");
        auto failing = source.configurator();
        testsupport::expect_error([&] { failing->configure(); }, Messages::get("err_addrepo_zypper"), 4, 1, 1, 2);
        EXPECT_EQ(z.calls(), (Lines{"addrepo -t rpm-md --no-gpgcheck " + source.root + "r11/dist/ r11-dist",
                                         "removerepo r11-dist",
                                         "addrepo -t rpm-md --no-gpgcheck " + source.root + "r11/dist/ r11-dist"}));
        CHILD_ASSERT(Log::pending.str().find("DEBUG: Unable to add r11-dist to zypper: exit code is 7.\n") !=
                     std::string::npos);
        EXPECT_EQ(z.repos(), before);
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

TEST(ZypperConfigurator, ReconfigureWithASourceFewerUnregistersItAtRestore) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist");
        source.repository("a7/dist");
        source.run.add("r10", "r10", false);
        auto addon = source.run.add("a7", "a7", false);
        auto configurator = source.configurator();
        configurator->configure();
        source.run.sources.dropBuildSources(addon);
        z.clearCalls();
        configurator->reconfigure();
        EXPECT_EQ(ids(*configurator), (Lines{"r10-dist"}));
        CHILD_ASSERT(z.calls().empty());
        EXPECT_EQ(z.repos(), (Lines{"a7-dist", "r10-dist"}));
        configurator->restore();
        CHILD_ASSERT(z.repos().empty());
    });
}

TEST(ZypperConfigurator, FailedOrStoppedInstallationLeavesZyppersRepositoriesAsBefore) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "failed");
        zypperharness::with_zypper([&](const Zypper& z, const std::string& scratch) {
            Log::file_level = 3;
            Opsys::override_os_vendor = "SuSE";
            // The records outlive the sources, which take them out of the
            // repository when they go.
            fixture::Packages packages;
            UpdateSource source(scratch);
            source.repository("r10/dist", {{"broken", "1.0", "1", "", "%pre\nexit 1\n"}, {"shell", "1.0", "1", "Provides: /bin/sh\n", ""}});
            source.run.add("r10", "r10", false);
            fixture::Catalogue catalogue;
            Package* broken = packages.add("broken", "1.0-1");
            broken->setArch("noarch");
            broken->setType('b');
            source.run.repository.addPackage(broken, nullptr);
            auto component = catalogue.component("base");
            component->packages.push_back(broken);
            component->setRequired();
            ComponentManager components;
            components.nodes().push_back(component);

            const Lines before = z.repos();
            auto configurator = source.configurator();
            configurator->configure();
            std::unique_ptr<Installer> installer(configurator->createInstaller(&components));
            CHILD_ASSERT(dynamic_cast<InstallZypper*>(installer.get()) != nullptr);
            installer->resolveAll();
            std::thread stopper;
            if (stop) {
                z.behave("slow install\n");
                // The request comes while zypper installs.
                stopper = std::thread([&] {
                    if (testsupport::wait_until([&] { return testsupport::present(z.state + "/slow-started"); }))
                        requestTermination(15);
                });
            }
            bool failed = false;
            try {
                stop_answered([&] { installer->install(false); });
            } catch (const error& e) {
                failed = true;
                EXPECT_EQ(stop, isTerminated());
                if (!stop) {
                    EXPECT_EQ(e.message(), Messages::get("err_pkginst_zypper") + "\n");
                }
            }
            if (stopper.joinable()) stopper.join();
            CHILD_ASSERT(failed);
            installer.reset();
            configurator->restore();
            EXPECT_EQ(z.repos(), before);
            CHILD_ASSERT(z.installed().find("broken") == std::string::npos);
        });
    }
}

// A stop while zypper registers the product's repository, which zypper
// completes once it has begun: zypper itself, not the shell above it, hears
// the stop, and the run waits for it, so that the restore finds and removes
// what it registered. zypper's repositories are as found.
TEST(ZypperConfigurator, StopWhileZypperRegistersLeavesItsRepositoriesAsFound) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist");
        source.run.add("r10", "r10", false);
        const Lines before = z.repos();
        z.behave("gate addrepo\n");
        const auto ended = [](pid_t pid) {
            return ::kill(pid, 0) != 0 ||
                   testsupport::read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
        };
        const std::string pidFile = z.state + "/gate-pid";
        auto configurator = source.configurator();
        std::atomic<bool> returned(false);
        std::thread stopper([&] {
            CHILD_ASSERT(testsupport::wait_until([&] { return testsupport::present(pidFile); }));
            requestTermination(SIGTERM);
            const pid_t zypper = std::atoi(testsupport::read_file(pidFile).c_str());
            testsupport::wait_until(
                [&] { return returned || testsupport::present(z.state + "/gate-heard") || ended(zypper); });
            testsupport::write_file(z.state + "/gate-open", "");
        });
        // The registration the stop reached is the stop.
        EXPECT_THROW(configurator->configure(), run_stop);
        returned = true;
        stopper.join();
        configurator->restore();
        // A zypper that outlived the call would register the repository now.
        const pid_t zypper = std::atoi(testsupport::read_file(pidFile).c_str());
        CHILD_ASSERT(testsupport::wait_until([&] { return ended(zypper); }));
        EXPECT_EQ(z.repos(), before);
        EXPECT_EQ(testsupport::read_file(z.state + "/gate-heard"), "heard\n");
        resetTermination();
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

// The product's repositories of a source trusted otherwise (here a local
// directory only root may change) are registered with zypper's signature
// checks off, and those only: no switch of the whole command turns them off.
// A man in the middle on the machine's own distribution repository (plain
// HTTP, checks on, as distributions ship it) offers an unsigned, newer foo;
// zypper refuses its unsigned metadata and installs the product's foo.
TEST(ZypperConfigurator, TheMachinesRepositoriesKeepTheirChecks) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist", {{"foo", "1.0", "1", "", ""}});
        source.run.add("r10", "r10", false);
        zypperharness::make_repository(scratch + "/distribution", {{"foo", "9.9", "9", "", ""}});
        servers::Server distribution("http", scratch + "/distribution");
        int status = 0;
        z.direct("addrepo --gpgcheck " + shell_quote(distribution.base() + "files/") + " distribution", &status);
        CHILD_ASSERT(status == 0);

        auto configurator = source.configurator();
        configurator->configure();
        const std::string repo = testsupport::read_file(z.root + "/etc/zypp/repos.d/r10-dist.repo");
        EXPECT_NE(repo.find("gpgcheck=0"), std::string::npos) << repo;
        ComponentManager components;
        std::unique_ptr<Installer> installer(configurator->createInstaller(&components));
        cpkgs_t list = {new RPMPackage("foo", "1.0-1")};
        std::unique_ptr<const Package> owned(list.front());
        installer->installPackages(list, false);
        for (const std::string& call : z.calls()) EXPECT_EQ(call.find("--no-gpg-checks"), std::string::npos) << call;
        EXPECT_EQ(z.installed(), "foo-1.0-1\n");
        configurator->restore();
        EXPECT_EQ(z.repos(), (Lines{"distribution"}));
    });
}

// A run killed while the product's repositories are registered leaves them
// recorded; the next start of any mode removes them, and then the keys the
// killed run recorded for rpm's keyring: both go, or neither, so zypper
// never keeps a repository whose signatures it can no longer check.
TEST(ZypperConfigurator, AKilledRunsRepositoriesAndKeysGoTogetherAtTheNextStart) {
    for (const bool removable : {true, false}) {
        SCOPED_TRACE(removable ? "zypper removes the repository" : "zypper refuses to remove it");
        zypperharness::with_zypper([&](const Zypper& z, const std::string& scratch) {
            ZypperConfigurator::reposDir = z.root + "/etc/zypp/repos.d";
            SourceTrust::keyring_directory = scratch + "/keys/trusted.gpg.d";
            zypperharness::run("mkdir -p " + shell_quote(SourceTrust::keyring_directory));
            UpdateSource source(scratch);
            source.repository("r10/dist");
            source.run.add("r10", "r10", false);
            const Lines before = z.repos();
            // The killed run: configured, never restored.
            source.configurator()->configure();
            EXPECT_EQ(z.repos(), (Lines{"r10-dist"}));
            CHILD_ASSERT(testsupport::present(ZypperConfigurator::recordFile()));
            // The key it recorded (one rpm does not hold: only its record
            // line goes).
            fileops::write_private_file(RpmKeyring::recordFile(), "gpg-pubkey-0123abcd-5f5e1000\n");
            if (!removable) z.behave("fail removerepo\n");
            z.clearCalls();

            restore_steps::removeLeftovers();
            EXPECT_EQ(z.calls(), (Lines{"removerepo r10-dist"}));
            if (removable) {
                EXPECT_EQ(z.repos(), before);
                CHILD_ASSERT(!testsupport::present(ZypperConfigurator::recordFile()));
                CHILD_ASSERT(!testsupport::present(RpmKeyring::recordFile()));
            } else {
                // Neither: the repository and both records stay for the
                // next start.
                EXPECT_EQ(z.repos(), (Lines{"r10-dist"}));
                EXPECT_EQ(testsupport::read_file(RpmKeyring::recordFile()), "gpg-pubkey-0123abcd-5f5e1000\n");
                CHILD_ASSERT(testsupport::read_file(ZypperConfigurator::recordFile()).find("\nr10-dist\n") !=
                             std::string::npos);
            }
            // Once zypper removes it, the next start finishes both; a start
            // with nothing recorded touches nothing.
            z.behave("");
            z.clearCalls();
            if (!removable) restore_steps::removeLeftovers();
            restore_steps::removeLeftovers();
            EXPECT_EQ(z.calls(), removable ? Lines{} : (Lines{"removerepo r10-dist"}));
            EXPECT_EQ(z.repos(), before);
            CHILD_ASSERT(!testsupport::present(RpmKeyring::recordFile()));
        });
    }
}

// Another zypper at work (the administrator's installation, whose package
// script waits for a gate) holds zypp's lock: the registration waits for
// it, naming it (not "Unable to add repository to zypper" at once, as
// zypper's refusal for the lock would have it), and goes on once it has
// ended; with a short bound it ends naming that zypper and its process.
TEST(ZypperConfigurator, AnotherZypperAtWorkIsWaitedForThenNamed) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        source.repository("r10/dist");
        source.run.add("r10", "r10", false);
        // rpm runs the script in the root: it gets a shell there.
        zypperharness::run("mkdir -p " + shell_quote(z.root + "/bin") + " && cp /bin/dash " +
                           shell_quote(z.root + "/bin/sh") + " && for lib in $(ldd /bin/dash | grep -o '/[^ ]*'); do "
                           "mkdir -p " + shell_quote(z.root) + "$(dirname $lib) && cp $lib " + shell_quote(z.root) +
                           "$lib; done");
        const std::string gate = z.root + "/gate", started = z.root + "/script-started";
        zypperharness::make_repository(
            scratch + "/admin",
            {{"shell", "1.0", "1", "Provides: /bin/sh\n", ""},
             {"gated", "1.0", "1", "", "%post\n: > /script-started\nwhile [ ! -e /gate ]; do :; done\n"}});
        int status = 0;
        z.direct("addrepo --no-gpgcheck " + shell_quote(scratch + "/admin") + " admin", &status);
        CHILD_ASSERT(status == 0);
        z.direct("--non-interactive install shell", &status);
        CHILD_ASSERT(status == 0);
        package_locks::root = z.state;
        package_locks::wait_poll_ms = 20;
        for (const bool ends : {true, false}) {
            SCOPED_TRACE(ends ? "the other zypper ends" : "past the bound");
            Options::instance().packageToolsWait = ends ? 3600 : 1;
            ::unlink(gate.c_str());
            ::unlink(started.c_str());
            z.direct("--non-interactive remove gated", &status);
            const pid_t admin = ::fork();
            if (admin == 0) {
                const int out = ::open((scratch + "/admin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(out, 1);
                ::dup2(out, 2);
                ::setenv("ZYPP_LOCKFILE_ROOT", z.state.c_str(), 1);
                ::execl("/usr/bin/zypper", "zypper", "--root", z.root.c_str(), "--non-interactive", "install",
                        "gated", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            EXPECT_TRUE(testsupport::wait_until([&] {
                return testsupport::present(started) && package_locks::at_work().pid == admin;
            })) << testsupport::read_file(scratch + "/admin.log");
            const std::string waiting = testsupport::formatted("package_tool_wait", "zypper", std::to_string(admin));
            fixture::LogCapture log;
            z.clearCalls();
            std::thread opener([&] {
                if (!ends) return;
                testsupport::wait_until([&] { return log.text().find(waiting) != std::string::npos; });
                testsupport::write_file(gate, "");
            });
            auto configurator = source.configurator();
            const std::string failure = configureFailure(*configurator, false);
            opener.join();
            EXPECT_NE(log.text().find(waiting + "\n"), std::string::npos) << log.text();
            if (ends) {
                EXPECT_EQ(failure, "");
                EXPECT_EQ(z.calls(), (Lines{"addrepo -t rpm-md --no-gpgcheck " + source.root + "r10/dist/ r10-dist"}));
            } else {
                EXPECT_EQ(failure, (message_format("err_package_tool_busy") % "zypper" % admin % 1).str() + "\n")
                    << testsupport::read_file(scratch + "/admin.log");
                EXPECT_EQ(z.calls(), Lines());
                testsupport::write_file(gate, "");
            }
            EXPECT_EQ(failure.find(Messages::get("err_addrepo_zypper")), std::string::npos) << failure;
            int st = 0;
            ::waitpid(admin, &st, 0);
            configurator->restore();
            EXPECT_EQ(z.repos(), (Lines{"admin"}));
        }
        package_locks::root.clear();
    });
}

// zypper refuses to work while zypp's pid file names a living process. A
// file naming a process that is no package tool at work (process 1 after a
// reboot, a user's process that got the number again, a root process
// started after the file was written) is a left-over: it is removed before
// zypper runs and the repositories are registered. One that cannot be
// removed safely (not root's file) ends the run naming the file, the
// process and its owner, before zypper runs. Any user may open root's file:
// a user's process holding it open, at the number it names or with the file
// empty, keeps no left-over in place.
TEST(ZypperConfigurator, ALeftOverZyppPidFileIsNoToolAtWork) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        const std::string pidFile = zyppPidFileCase(z, source);
        // A process that sleeps as `uid`, with `pidFile` open for reading
        // where `holding`. Returns once it runs sleep (the pipe closes at
        // its exec), the file opened.
        const auto sleeper = [&pidFile](uid_t uid, bool holding) {
            int started[2];
            if (::pipe2(started, O_CLOEXEC) != 0) return pid_t(-1);
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(started[0]);
                // Opened before the user is taken, so that the folders
                // above (a 0700 checkout) do not matter.
                if (holding && ::open(pidFile.c_str(), O_RDONLY) < 0) ::_exit(125);
                if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(126);
                ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(started[1]);
            char byte;
            while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(started[0]);
            return pid;
        };
        const struct {
            const char* what;
            uid_t uid;         // the sleeper's user; -1: no sleeper, the file names process 1
            bool holding;      // the sleeper holds the file open
            bool empty;        // the file names no process
            bool before;       // the file's time of writing a day before
            uid_t fileOwner;   // the pid file's owner
            bool refused;
        } cases[] = {
            {"process 1", static_cast<uid_t>(-1), false, false, false, 0, false},
            {"a user's process", 65534, false, false, false, 0, false},
            {"a user's process holding the file open", 65534, true, false, false, 0, false},
            {"an empty file a user's process holds open", 65534, true, true, false, 0, false},
            {"a root process started after the file was written", 0, false, false, true, 0, false},
            {"a file of another user naming process 1", static_cast<uid_t>(-1), false, false, false, 65534, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Root's file as zypper leaves it, there before its holder opens it.
            testsupport::write_file(pidFile, "");
            CHILD_ASSERT(::chmod(pidFile.c_str(), 0644) == 0);
            const pid_t named = c.uid == static_cast<uid_t>(-1) ? 1 : sleeper(c.uid, c.holding);
            CHILD_ASSERT(named > 0);
            if (c.holding) {
                // The sleeper runs as the user, the file open.
                struct stat file;
                CHILD_ASSERT(::stat(pidFile.c_str(), &file) == 0);
                bool held = false;
                for (int fd = 0; fd < 16 && !held; ++fd) {
                    struct stat target;
                    held = ::stat(("/proc/" + std::to_string(named) + "/fd/" + std::to_string(fd)).c_str(),
                                  &target) == 0 &&
                           target.st_ino == file.st_ino && target.st_dev == file.st_dev;
                }
                CHILD_ASSERT(held);
                CHILD_ASSERT(!package_locks::runs_as_root(
                    testsupport::read_file("/proc/" + std::to_string(named) + "/status")));
            }
            testsupport::write_file(pidFile, c.empty ? std::string() : std::to_string(named) + "\n");
            if (c.before) {
                struct timeval day_before[2];
                ::gettimeofday(&day_before[0], nullptr);
                day_before[0].tv_sec -= 86400;
                day_before[1] = day_before[0];
                CHILD_ASSERT(::utimes(pidFile.c_str(), day_before) == 0);
            }
            CHILD_ASSERT(::chown(pidFile.c_str(), c.fileOwner, c.fileOwner) == 0);
            z.clearCalls();
            fixture::LogCapture log;
            auto configurator = source.configurator();
            const std::string failure = configureFailure(*configurator, true);
            if (c.refused) {
                // Its own remedy alone: no stock advice, no support to contact.
                EXPECT_EQ(failure, Messages::get("err_addrepo_zypper") + "\n" +
                                       (message_format("err_zypp_pid_leftover") % pidFile % named % "root" % pidFile)
                                           .str() +
                                       "\n");
                EXPECT_EQ(z.calls(), Lines());
                EXPECT_TRUE(testsupport::present(pidFile));
            } else {
                EXPECT_EQ(failure, "");
                EXPECT_NE(log.text().find("Removed " + pidFile + ", left over"), std::string::npos) << log.text();
                EXPECT_EQ(z.calls(), (Lines{"addrepo -t rpm-md --no-gpgcheck " + source.root + "r10/dist/ r10-dist"}));
                EXPECT_EQ(z.repos(), (Lines{"r10-dist"}));
                // zypper's own file may stay behind it, naming no process.
                EXPECT_FALSE(testsupport::present(pidFile) &&
                             package_locks::pid_in_lock_file(testsupport::read_file(pidFile)) == named);
            }
            configurator->restore();
            ::unlink(pidFile.c_str());
            if (named > 1) {
                ::kill(named, SIGKILL);
                int status = 0;
                ::waitpid(named, &status, 0);
            }
        }
        package_locks::root.clear();
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

// A pid file that a process holds open is zypp's lock at work, whatever the
// times: libzypp keeps it open for the life of its process. The process it
// names is waited for (and named past the bound) also where the file was
// written a day before that process started (the clock stepped forward
// since); an empty file, as a starting zypper's looks for a moment, is not
// removed while a process holds it open.
TEST(ZypperConfigurator, AZyppPidFileHeldOpenIsNoLeftOver) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        const std::string pidFile = zyppPidFileCase(z, source);
        const struct {
            const char* what;
            bool named;   // the file names its holder; else it is empty
            bool before;  // its time of writing a day before the holder started
        } cases[] = {
            {"named, written after its holder started", true, false},
            {"named, written a day before its holder started", true, true},
            {"empty", false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A named holder is a stand-in that locks the file as libzypp
            // does; the empty file is only held open (by this process), so
            // that zypper does not wait for its lock.
            std::unique_ptr<testsupport::ToolStandIn> holder;
            int opened = -1;
            if (c.named) {
                holder.reset(new testsupport::ToolStandIn("zypper", pidFile));
                CHILD_ASSERT(holder->pid() > 0);
            } else {
                opened = ::open(pidFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                CHILD_ASSERT(opened >= 0);
            }
            testsupport::write_file(pidFile, c.named ? std::to_string(holder->pid()) + "\n" : "");
            if (c.before) {
                struct timeval day_before[2];
                ::gettimeofday(&day_before[0], nullptr);
                day_before[0].tv_sec -= 86400;
                day_before[1] = day_before[0];
                CHILD_ASSERT(::utimes(pidFile.c_str(), day_before) == 0);
            }
            struct stat held;
            CHILD_ASSERT(::stat(pidFile.c_str(), &held) == 0);
            z.clearCalls();
            fixture::LogCapture log;
            auto configurator = source.configurator();
            const std::string failure = configureFailure(*configurator, false);
            EXPECT_EQ(log.text().find("Removed " + pidFile), std::string::npos) << log.text();
            if (c.named) {
                EXPECT_EQ(failure, (message_format("err_package_tool_busy") % "zypper" % holder->pid() % 1).str() +
                                       "\n");
                EXPECT_EQ(z.calls(), Lines());
                // The file its holder writes stays in place.
                struct stat now;
                EXPECT_TRUE(::stat(pidFile.c_str(), &now) == 0 && now.st_ino == held.st_ino);
            } else {
                // zypper, not the installer, decides on the file it finds.
                EXPECT_NE(z.calls(), Lines());
            }
            configurator->restore();
            holder.reset();
            if (opened >= 0) ::close(opened);
            ::unlink(pidFile.c_str());
        }
        package_locks::root.clear();
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

// Where zypp's pid file should be, something else stands: a symbolic link
// (root's, to a user's file), a folder or a FIFO. The run ends before zypper
// runs, naming the path and the remedy; nothing there is changed, and a FIFO
// is never opened for reading (it would hang the run).
TEST(ZypperConfigurator, AZyppPidPathThatIsNoFileIsNamedWithTheRemedy) {
    zypperharness::with_zypper([](const Zypper& z, const std::string& scratch) {
        UpdateSource source(scratch);
        const std::string pidFile = zyppPidFileCase(z, source);
        const std::string usersFile = scratch + "/users-file";
        testsupport::write_file(usersFile, "4242\n");
        CHILD_ASSERT(::chown(usersFile.c_str(), 65534, 65534) == 0);
        const struct {
            const char* what;
            mode_t type;
        } cases[] = {
            {"a symbolic link to a user's file", S_IFLNK},
            {"a folder", S_IFDIR},
            {"a FIFO", S_IFIFO},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.type == S_IFLNK) CHILD_ASSERT(::symlink(usersFile.c_str(), pidFile.c_str()) == 0);
            if (c.type == S_IFDIR) CHILD_ASSERT(::mkdir(pidFile.c_str(), 0755) == 0);
            if (c.type == S_IFIFO) CHILD_ASSERT(::mkfifo(pidFile.c_str(), 0644) == 0);
            z.clearCalls();
            auto configurator = source.configurator();
            const std::string failure = configureFailure(*configurator, true);
            // Its own remedy alone: no stock advice, no support to contact.
            EXPECT_EQ(failure, Messages::get("err_addrepo_zypper") + "\n" +
                                   (message_format("err_zypp_pid_not_file") % pidFile % pidFile).str() + "\n");
            EXPECT_EQ(z.calls(), Lines());
            struct stat now;
            EXPECT_TRUE(::lstat(pidFile.c_str(), &now) == 0 && (now.st_mode & S_IFMT) == c.type);
            EXPECT_EQ(testsupport::read_file(usersFile), "4242\n");
            configurator->restore();
            if (c.type == S_IFDIR)
                ::rmdir(pidFile.c_str());
            else
                ::unlink(pidFile.c_str());
        }
        package_locks::root.clear();
        CHILD_ASSERT(!::testing::Test::HasFailure());
    });
}

}  // namespace zypper_configurator_test
}  // namespace
