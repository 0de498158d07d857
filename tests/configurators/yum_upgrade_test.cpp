// The yum configurator's nested upgrade: when a build demands a newer yum,
// the catalogue product "yum" is installed from a small catalogue served
// over loopback HTTP into a private RPM database, in a private mount
// namespace (the home directory, where the fetcher and the settings file
// live, is an overlay too).

#include "configurators/yum_configurator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/source_manager.h"
#include "common/log.h"
#include "components/param_manager.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "packages/version.h"
#include "sources/source_sys_rpm.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/source_url.h"
#include "system/utils.h"
#include "tests/sources/servers.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace yum_upgrade_test {

using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

namespace {

using testsupport::mkdirs;

// A noarch package without files, built with rpmbuild; returns its file.
std::string build_rpm(const std::string& top, const std::string& name, const std::string& version) {
    const std::string spec = top + "/" + name + "-" + version + ".spec";
    mkdirs(top);
    write_file(spec, "Name: " + name + "\nVersion: " + version +
                         "\nRelease: 1\nSummary: test\nLicense: MIT\nBuildArch: noarch\n%description\ntest\n%files\n");
    int status = 0;
    const std::string out = shell("rpmbuild -bb --quiet --define " + shell_quote("_topdir " + top) +
                                      " --define '_build_id_links none' " + shell_quote(spec) + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    return top + "/RPMS/noarch/" + name + "-" + version + "-1.noarch.rpm";
}

std::string md5_of(const std::string& file) {
    const std::string out = shell("md5sum " + shell_quote(file));
    return out.substr(0, 32);
}

// The catalogue of the product "yum" with one release of version `version`
// for CentOS 5 on x86_64, below `root`.
void write_yum_catalogue(const std::string& root, const std::string& top, const std::string& version) {
    const std::string dist = root + "/yum/" + version + "/dist";
    mkdirs(dist);
    const std::string rpm = build_rpm(top, "yum", version);
    const std::string file = "yum-" + version + "-1.noarch.rpm";
    shell("cp " + shell_quote(rpm) + " " + shell_quote(dist + "/" + file));
    struct stat st;
    ::stat((dist + "/" + file).c_str(), &st);
    int status = 0;
    const std::string out = shell(shell_quote(QV_SAMPLE_HEADERS_TOOL) + " " + shell_quote(dist) + " " +
                                      shell_quote(top + "/headers.txt") + " b 2>&1 && gzip -n -c " +
                                      shell_quote(top + "/headers.txt") + " > " + shell_quote(dist + "/headers.gz"),
                                  &status);
    EXPECT_EQ(status, 0) << out;

    write_file(root + "/yum/products.inf3",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vendors><vendor name=\"Quorvance\"><products>"
               "<product id=\"yum\" name=\"Yum\" reference=\"yum.inf3\"/></products></vendor></vendors>\n");
    write_file(root + "/yum/yum.inf3",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product id=\"yum\"><keypackages><keypackage>yum"
               "</keypackage></keypackages><release id=\"yum-" + version + "\" name=\"Yum " + version +
                   "\" version=\"" + version + "\" upgrade_allowed_from=\"1.0\"><build os_name=\"Linux\" "
                   "os_vendor=\"CentOS\" os_version=\"5\" os_arch=\"x86_64\" config=\"" + version +
                   "/centos-5-x86_64.inf3\"/></release></product>\n");
    write_file(root + "/yum/" + version + "/centos-5-x86_64.inf3",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<build os_name=\"Linux\" os_vendor=\"CentOS\" "
               "os_version=\"5\" os_arch=\"x86_64\" environment=\"\" build_dir=\"dist\" headers_file=\"headers.gz\">"
               "<product id=\"yum\"><keypackages><keypackage>yum</keypackage></keypackages><release id=\"yum-" +
                   version + "\" name=\"Yum " + version + "\" version=\"" + version +
                   "\" upgrade_allowed_from=\"1.0\"/></product><component name=\"base\" description=\"Yum\">"
                   "<keypackages><keypackage name=\"yum\"/></keypackages><package name=\"yum\" file=\"" + file +
                   "\" version=\"" + version + "\" release=\"1\" arch=\"noarch\" md5=\"" + md5_of(dist + "/" + file) +
                   "\" buildtime=\"1\" size=\"" + std::to_string(st.st_size) + "\"/></component></build>\n");
}

// The running system: CentOS 5.3 with yum 3.2.19 in a private RPM
// database, /usr/bin/yum present, the catalogue served over loopback.
void on_centos5(const std::function<void(const std::string& url, const std::string& scratch)>& body) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    options.dirs = {"/usr/bin", "/usr/local", get_home_dir()};
    options.tools["yum"] = "exit 0\n";
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        ::alarm(testsupport::body_seconds);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        Opsys::override_os_name = "Linux";
        Opsys::override_os_vendor = "CentOS";
        Opsys::override_os_version = "5.3";
        Opsys::override_os_arch = "x86_64";
        write_file("/usr/bin/yum", "#!/bin/sh\nexit 0\n");
        ::chmod("/usr/bin/yum", 0755);

        testsupport::TempDir rpmdb(scratch);
        int rc = 0;
        const std::string out = testsupport::use_private_rpm_database(rpmdb, &rc);
        EXPECT_EQ(rc, 0) << out;
        shell("rpm -i --justdb --nodeps " + shell_quote(build_rpm(rpmdb.file("top"), "yum", "3.2.19")));

        testsupport::TempDir served(scratch);
        write_yum_catalogue(served.path(), served.file("work"), "3.4.3");
        servers::Server server("http", served.path());
        body("http://127.0.0.1:" + std::to_string(server.port()) + "/files/yum/products.inf3", scratch);
    });
    EXPECT_EQ(status, 0);
}

// The main run: its repository over the RPM database, its source manager
// asking for yum `minimal` from `url`, and its own settings manager.
struct MainRun {
    MainRun(const std::string& url, const std::string& minimal) : sources(&repository) {
        system.reset(new SourceSysRPM(&repository));
        repository.getBrief();
        sources.yumSource = url;
        sources.yumMinimalVersion = minimal;
        configurator.reset(new YumConfigurator(SourceUrl("http://127.0.0.1:9/"), &sources, &repository));
    }
    std::string installedYum() {
        const Package* p = repository.getInstalledPackage("yum");
        return p ? p->getVersion()->toString() : std::string();
    }

    Repository repository;
    SourceManager sources;
    std::unique_ptr<SourceSysRPM> system;
    ParamManager settings;
    std::unique_ptr<YumConfigurator> configurator;
};

std::string settings_file() { return get_home_dir() + "/.velocamp/options.ini"; }

} // namespace

TEST(YumUpgrade, NestedRunInstallsYumAndLeavesTheMainRunAlone) {
    on_centos5([](const std::string& url, const std::string&) {
        mkdirs(get_home_dir() + "/.velocamp");
        const std::string settings = "[torvi]\nkeep = \"this\"\n";
        write_file(settings_file(), settings);
        MainRun run(url, "3.4");
        EXPECT_EQ(run.installedYum(), "3.2.19-1");
        const std::string::size_type logged = Log::pending.str().size();
        run.configurator->checkYum();

        EXPECT_EQ(shell("rpm -q --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' yum"), "yum-3.4.3-1\n");
        // The main repository has read the installed packages again.
        EXPECT_EQ(run.installedYum(), "3.4.3-1");
        const std::string log = Log::pending.str().substr(logged);
        EXPECT_NE(log.find("Yum was successfully installed/upgraded.\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Notice: seems yum is ready to use\n."), std::string::npos);
        // The nested settings manager neither saved nor replaced the file.
        EXPECT_EQ(read_file(settings_file()), settings);
        EXPECT_EQ(ParamManager::getInstance(), &run.settings);
        // No yum configuration was written by the check.
        EXPECT_EQ(::access(YumConfigurator::repository_file, F_OK), -1);
    });
}

TEST(YumUpgrade, SatisfiedOrFailingUpgrade) {
    // Installed yum new enough: nothing is fetched.
    on_centos5([](const std::string& url, const std::string&) {
        MainRun run(url, "3.2.5");
        run.configurator->checkYum();
        EXPECT_EQ(shell("rpm -q --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' yum"), "yum-3.2.19-1\n");
    });
    // A catalogue that is not there: the download error passes out and the
    // system keeps its yum.
    on_centos5([](const std::string& url, const std::string&) {
        MainRun run(url.substr(0, url.rfind('/')) + "/missing.inf3", "3.4");
        EXPECT_THROW(run.configurator->checkYum(), error);
        EXPECT_EQ(shell("rpm -q --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' yum"), "yum-3.2.19-1\n");
        EXPECT_EQ(run.installedYum(), "3.2.19-1");
    });
    // yum on the hold list: the package-set check refuses the upgrade.
    on_centos5([](const std::string& url, const std::string&) {
        Options::instance().holdPackages = {"^yum$"};
        MainRun run(url, "3.4");
        try {
            run.configurator->checkYum();
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.e_class, 5) << e.message();
        }
        EXPECT_EQ(shell("rpm -q --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' yum"), "yum-3.2.19-1\n");
    });
}

}  // namespace yum_upgrade_test
}  // namespace
