// The background jobs of web mode: the installation job over the apt
// back-end in a namespace of its own (and over a stand-in back-end for the
// failures it must survive), and the download of a newer installer from a
// loopback server.

#include "ui/web/session/background_jobs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/build_manager.h"
#include "installers/apt_sources.h"
#include "installers/install_deb.h"
#include "installers/micro_update_manager.h"
#include "messages/messages.h"
#include "packages/pkg_manager.h"
#include "sources/curl_downloader.h"
#include "system/error_report.h"
#include "system/fileops.h"
#include "system/options.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/installers/installer_fixture.h"
#include "tests/installers/micro_update_fixture.h"
#include "tests/sources/trusted_source.h"
#include "tests/support/apt_repo.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/updates/upgrade_fixture.h"
#include "updates/mu_installed_db.h"

namespace {
namespace background_jobs_test {

using testsupport::contains;
using testsupport::read_file;
using testsupport::write_file;


// The jobs run patches and new installers of sources that the tests serve
// themselves: the run's source counts as authenticated.
namespace {
const bool trustedSource = TrustedSourceEnvironment::add();
} // namespace

namespace {

// The apt configurator as the back-end sees it.
class AptStandIn : public fixture::StandInConfigurator, public AptSources {
public:
    bool isCdromSourceFound() const override { return false; }
};

// A back-end whose resolution is the test's.
class StandInInstaller : public Installer {
public:
    StandInInstaller(Repository* repository, ComponentManager* components) : Installer(repository, components, nullptr) {}
    cpkgs_t& resolveAll() override {
        if (resolve) resolve();
        return getResolvedList();
    }
    std::function<void()> resolve;
};

bool wait_for(const std::function<bool()>& condition, int seconds = testsupport::patience_seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The error-report tool, a stand-in that keeps what it was sent.
struct ReportTool {
    explicit ReportTool(const std::string& dir) : sent(dir + "/report.sent") {
        const std::string tool = dir + "/send-error-report";
        write_file(tool, "#!/bin/sh\ncat > " + shell_quote(sent + ".part") + " && mv " + shell_quote(sent + ".part") +
                             " " + shell_quote(sent) + "\n");
        ::chmod(tool.c_str(), 0755);
        error_report_detail::tool_path = tool;
        error_report_detail::tool_written = true;
        ConsoleLog::transcript.str(std::string());
    }
    // What the tool received; empty when it was not run within a while.
    std::string received(int seconds = testsupport::patience_seconds) const {
        return wait_for([&] { return fileops::exists(sent); }, seconds) ? read_file(sent) : std::string();
    }
    std::string sent;
};

[[noreturn]] void throw_http(const std::string& url, int code, const std::string& text) {
    http_error e(class_repository, rep_none, sys_stable, supp_none, url, code);
    e << text;
    throw e;
}

// Runs the job to its end in its thread and returns the console messages
// it captured.
std::string run_job(InstallationThread& job) {
    job.start();
    EXPECT_TRUE(wait_for([&] { return job.finished.load(); }, testsupport::body_seconds));
    return job.consoleMessages.get_messages();
}

// A package of the build, as the catalogue lists it.
Package* build_package(Repository& repository, const std::string& name, const std::string& version) {
    fixture::load(repository, "F:" + name + "_" + version + "_all.deb\nN:" + name + "\nV:" + version + "\nA:all\nX:\n",
                  'b');
    return repository.findNewestByName(name);
}

std::vector<std::string> apt_and_sbin() {
    std::vector<std::string> dirs = testsupport::apt_overlay_dirs();
    dirs.push_back("/usr/sbin");
    return dirs;
}

// The catalogue a build manager reads: one product "torvi" with release
// 10.0 for this machine.
void serve_catalogue(const mutest::Env& env) {
    env.serve("products.inf3", "<vendors><vendor><products><product id=\"torvi\" name=\"torvi\" "
                               "reference=\"torvi.inf3\"/></products></vendor></vendors>");
    env.serve("torvi.inf3", "<product id=\"torvi\"><keypackages><keypackage>torvi-core</keypackage></keypackages>"
                            "<release id=\"t10.0\" name=\"\" version=\"10.0\" upgrade_allowed_from=\"0.1\">"
                            "<build os_name=\"Linux\" os_vendor=\"Debian\" os_version=\"12\" os_arch=\"x86_64\" "
                            "config=\"t.inf3\"/></release></product>");
}

std::string without_staging(std::string text) {
    for (size_t at = 0; (at = text.find("/.download-", at)) != std::string::npos; at += 11) {
        const size_t end = text.find('/', at + 1);
        if (end != std::string::npos) text.erase(at + 11, end - at - 11);
    }
    return text;
}

// The same, and without the time libcurl reports a failed connection took
// ("after 0 ms"), which differs from one attempt to the next on a loaded
// machine.
std::string comparable(std::string text) {
    text = without_staging(text);
    static const std::string after = " after ";
    for (size_t at = 0; (at = text.find(after, at)) != std::string::npos; at += after.size()) {
        size_t end = at + after.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > at + after.size() && text.compare(end, 3, " ms") == 0)
            text.replace(at + after.size(), end - at - after.size(), "N");
    }
    return text;
}

} // namespace

// Nothing to install: a micro-update alone makes a successful run; without
// one the run fails with "components_allready_installed", reported on the
// console and to the error report.
TEST(InstallationJob, EmptyResolution) {
    for (bool withPatch : {true, false}) {
        SCOPED_TRACE(withPatch ? "with a patch" : "without a patch");
        mutest::run(
            [&](mutest::Env& env) {
                ReportTool tool(env.tree);
                const std::string target = env.tree + "/conf";
                write_file(target, "old");
                std::vector<std::string> catalogues;
                if (withPatch) {
                    const std::string md5 = env.serve("cat/new.conf", "new");
                    env.serve("cat/p.xml", mufix::catalogue("<product id=\"torvi\" version=\"10.0\"><patch version="
                                                            "\"1\" timestamp=\"stamp\"><package><file md5=\"" +
                                                            md5 + "\" name=\"new.conf\" target=\"" + target +
                                                            "\"/></package></patch></product>"));
                    catalogues.push_back("cat/p.xml");
                }
                mufix::ProductTree torvi("torvi", "10.0", catalogues);
                ComponentManager components;
                auto base = torvi.base(components, VcComponent::status_install);
                base->setChecked(true);
                Repository repository;
                AptStandIn configurator;
                InstallDeb installer(&repository, &components, &configurator);
                const FileFetcher fetcher = env.fetcher();
                MicroUpdateManager microUpdates(&fetcher, &components);
                microUpdates.addBuild(torvi.build);

                std::unique_ptr<InstallationThread> job(
                    new InstallationThread(&installer, &components, &microUpdates, nullptr, &repository));
                EXPECT_FALSE(job->finished);
                EXPECT_FALSE(job->succeeded);
                EXPECT_FALSE(job->final_status_asked);
                const std::string console = run_job(*job);
                EXPECT_TRUE(job->finished);
                EXPECT_EQ(job->succeeded, withPatch);
                job.reset();
                const std::string log = mutest::logged();
                EXPECT_TRUE(contains(log, "DEBUG: InstallationThread: do_job() entry.\n"));
                EXPECT_TRUE(contains(log, "DEBUG: ~InstallationThread(), after join\n"));
                const std::string failure = "Error: " + Messages::get("components_allready_installed") + "\n";
                if (withPatch) {
                    EXPECT_EQ(read_file(target), "new");
                    EXPECT_TRUE(contains(log, "Patches were installed successfully.")) << log;
                    EXPECT_FALSE(contains(console, "Error: ")) << console;
                    EXPECT_EQ(tool.received(1), "");
                } else {
                    EXPECT_EQ(read_file(target), "old");
                    EXPECT_TRUE(contains(console, failure)) << console;
                    const std::string report = tool.received();
                    EXPECT_TRUE(contains(report, "ERROR: \n" + Messages::get("components_allready_installed") +
                                                     "\n"))
                        << report;
                }
            },
            {"/etc", "/usr/sbin"});
    }
}

// A whole installation with real apt: components added for dependencies
// are named in one line, the packages land, the installed-patches database
// gets the selected release.
TEST(InstallationJob, InstallsWithApt) {
    mutest::run(
        [&](mutest::Env& env) {
            fixture::apt_world({{"qvbase", "1.0", "", "", ""}, {"qvapp", "2.0", "qvbase", "", ""}});
            ReportTool tool(env.tree);
            serve_catalogue(env);
            FileFetcher fetcher = env.fetcher();
            BuildManager catalogue(&fetcher, "");
            catalogue.selectRelease("torvi", "t10.0");

            Repository repository;
            fixture::Tree tree;
            tree.catalogue.build->os_release_name = "bookworm";
            auto base = fixture::with_state(tree.add("base", ""), VcComponent::status_install);
            base->packages.push_back(build_package(repository, "qvapp", "2.0"));
            // The base component's bootstrapper needs a package that only
            // an unselected component offers.
            base->bootstrapper_packages.push_back(build_package(repository, "qvbase", "1.0"));
            auto extras = tree.add("extras", "", false);
            extras->packages.push_back(repository.findNewestByName("qvbase"));
            AptStandIn configurator;
            InstallDeb installer(&repository, &tree.manager, &configurator);
            MicroUpdateManager microUpdates(&fetcher, &tree.manager);

            InstallationThread job(&installer, &tree.manager, &microUpdates, &catalogue, &repository);
            const std::string console = run_job(job);
            EXPECT_TRUE(job.succeeded);
            EXPECT_TRUE(contains(console, Messages::get("added_comps_by_deps") + " 'extras'\n")) << console;
            EXPECT_EQ(testsupport::shell("dpkg-query -W -f='${Status}' qvapp"), "install ok installed");
            std::string entries;
            for (const auto& e : MUInstalledDB::instance().entries()) entries += e.id + "-" + e.version + " ";
            EXPECT_EQ(entries, "torvi-10.0 ");
            EXPECT_FALSE(contains(console, "Error: ")) << console;
            EXPECT_EQ(tool.received(1), "");
        },
        apt_and_sbin());
}

// A cancel while a package script waits: the job ends as failed, without
// the console report and the error report.
TEST(InstallationJob, CancelDuringAWaitingPreinst) {
    mutest::run(
        [&](mutest::Env& env) {
            fixture::apt_world({{"qvslow", "1.0", "", "",
                        "touch /tmp/preinst.started\n"
                        "i=0; while [ ! -e /tmp/preinst.release ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n"}});
            ReportTool tool(env.tree);
            serve_catalogue(env);
            FileFetcher fetcher = env.fetcher();
            BuildManager catalogue(&fetcher, "");
            Repository repository;
            fixture::Tree tree;
            tree.catalogue.build->os_release_name = "bookworm";
            fixture::with_state(tree.add("base", ""), VcComponent::status_install)
                ->packages.push_back(build_package(repository, "qvslow", "1.0"));
            AptStandIn configurator;
            InstallDeb installer(&repository, &tree.manager, &configurator);
            MicroUpdateManager microUpdates(&fetcher, &tree.manager);
            resetTermination();

            InstallationThread job(&installer, &tree.manager, &microUpdates, &catalogue, &repository);
            std::thread cancel([] {
                if (!wait_for([] { return fileops::exists("/tmp/preinst.started"); })) return;
                requestTermination(SIGINT);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                write_file("/tmp/preinst.release", "");
            });
            const std::string console = run_job(job);
            cancel.join();
            EXPECT_TRUE(fileops::exists("/tmp/preinst.started"));
            EXPECT_FALSE(job.succeeded);
            // The job's thread carried the stop out: this thread has it still
            // to carry out.
            EXPECT_TRUE(terminationAsked());
            EXPECT_FALSE(isTerminated());
            EXPECT_TRUE(contains(console, "Error: " + Messages::get("user_canceled"))) << console;
            EXPECT_EQ(tool.received(2), "");
            resetTermination();
        },
        apt_and_sbin());
}

// Whatever escapes the back-end, the job ends as failed and its thread
// ends normally. A 404 from the default update server asks for support.
TEST(InstallationJob, FailuresOfTheBackEnd) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const std::string own = std::string(Options::default_source_url) + "dists/torvi/products.inf3";
    struct {
        const char* name;
        std::function<void()> resolve;
        std::string logged;   // at level 1
        bool supportNeeded;   // the report says support is needed
        bool reported;        // the console report and the error report
    } cases[] = {
        {"404 from the default server", [&] { throw_http(own, 404, "Not Found"); },
         "Error: Not Found\n", true, true},
        {"500 from the default server", [&] { throw_http(own, 500, "Internal"); },
         "Error: Internal\n", false, true},
        {"404 from another server",
         [] { throw_http("http://127.0.0.1:9/products.inf3", 404, "Not Found"); },
         "Error: Not Found\n", false, true},
        {"a resolver that gives up", [] { throw PkgManager::unhappy(); }, "Unexpected 'unhappy' exception caught\n",
         false, false},
        {"another exception", [] { throw std::runtime_error("boom"); }, "Unexpected exception caught\n", false, false},
        {"a cancel",
         [] {
             requestTermination(SIGINT);
             checkTermination();
         },
         "Error: " + Messages::get("user_canceled"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The job takes the installer's lock: in a /tmp of its own.
        const int status = testsupport::run_isolated([&] {
            testsupport::TempDir dir;
            ReportTool tool(dir.path());
            resetTermination();
            fixture::Tree tree;
            tree.add("base", "");
            Repository repository;
            StandInInstaller installer(&repository, &tree.manager);
            installer.resolve = c.resolve;
            MicroUpdateManager microUpdates(nullptr, &tree.manager);
            InstallationThread job(&installer, &tree.manager, &microUpdates, nullptr, &repository);
            const std::string console = run_job(job);
            EXPECT_FALSE(job.succeeded);
            EXPECT_TRUE(contains(console, c.logged)) << console;
            EXPECT_EQ(contains(console, Messages::get("error_supp_need")), c.supportNeeded) << console;
            const std::string report = tool.received(c.reported ? testsupport::patience_seconds : 1);
            EXPECT_EQ(!report.empty(), c.reported) << report;
        });
        EXPECT_EQ(status, 0);
    }
}

// Destroying a job waits until its do_job has returned.
TEST(InstallationJob, DestructionWaitsForTheJob) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    // The job takes the installer's lock: in a /tmp of its own.
    const int status = testsupport::run_isolated([] {
        testsupport::TempDir dir;
        ReportTool tool(dir.path());
        fixture::Tree tree;
        tree.add("base", "");
        Repository repository;
        StandInInstaller installer(&repository, &tree.manager);
        std::atomic<bool> entered{false}, release{false}, resolved{false};
        installer.resolve = [&] {
            entered = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            resolved = true;
        };
        MicroUpdateManager microUpdates(nullptr, &tree.manager);
        std::unique_ptr<InstallationThread> job(
            new InstallationThread(&installer, &tree.manager, &microUpdates, nullptr, &repository));
        job->start();
        CHILD_ASSERT(wait_for([&] { return entered.load(); }));
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            release = true;
        });
        job.reset();
        EXPECT_TRUE(resolved);
        releaser.join();
    });
    EXPECT_EQ(status, 0);
}

// The download of a newer installer: ready, a binary that does not match
// its sum, a server that cannot be reached. A failed record carries the
// download's own error; a record the loop lets go lives until its download
// has ended.
TEST(SelfUpgradeJob, Download) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const std::string dir_path = "/src/Quorvance_Installer/";
    enum { ready, bad_md5, unreachable };
    for (int row : {ready, bad_md5, unreachable}) {
        SCOPED_TRACE(row);
        const int status = upgradetest::run_with_cache([&] {
            upgradetest::Server server;
            const std::string name = SelfUpgrade::getBinaryName();
            const std::string body = upgradetest::installer("3.10.1");
            testsupport::TempDir dir;
            write_file(dir.file("bin"), body);
            const std::string sum = upgradetest::md5_of(dir.file("bin"));
            server.put_file(dir_path + name, row == bad_md5 ? upgradetest::installer("6.6.6") : body);
            SelfUpgrade::required_version = "3.10.1";
            SelfUpgrade::required_binary_directory = "Quorvance_Installer";
            SelfUpgrade::required_binary_name = name;
            SelfUpgrade::required_md5 = sum;
            SourceUrl source(server.source());
            const servers::ClosedPort closed;
            if (row == unreachable)
                source = SourceUrl("http://127.0.0.1:" + std::to_string(closed.port()) + "/src/products.inf3");

            // What the download itself says.
            std::string message, errorClass;
            if (row != ready) {
                try {
                    SelfUpgrade::downloadNewVersion(source);
                } catch (const error& e) {
                    message = e.message();
                    errorClass = e.class_name();
                }
                CHILD_ASSERT(!message.empty());
            }

            std::shared_ptr<bg_self_upgrade_state> record = bg_self_upgrade_state::start(source);
            CHILD_ASSERT(wait_for([&] { return record->state != bg_self_upgrade_state::running; }));
            EXPECT_EQ(record->state, row == ready ? bg_self_upgrade_state::done : bg_self_upgrade_state::failed);
            // The staging directory's name and the time a failed
            // connection took differ from one download to the next.
            EXPECT_EQ(comparable(record->message), comparable(message));
            EXPECT_EQ(record->errorClass, errorClass);
            if (row == ready) {
                EXPECT_EQ(read_file(upgradetest::cache + name), body);
            } else {
                EXPECT_TRUE(contains(comparable(upgradetest::logged()), "Error: " + comparable(message) + "\n"))
                    << upgradetest::logged();
            }

            // Let go at once: the download still ends, and the record with it.
            std::weak_ptr<bg_self_upgrade_state> watch;
            {
                std::shared_ptr<bg_self_upgrade_state> released = bg_self_upgrade_state::start(source);
                watch = released;
            }
            EXPECT_TRUE(wait_for([&] { return watch.expired(); }));
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace background_jobs_test
}  // namespace
