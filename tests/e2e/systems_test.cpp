// Whole runs on the package systems besides Debian's, each in a throw-away
// root made to look like that system (its release file under /etc, its
// package tools, a package database of its own) against the sample served
// over loopback HTTP: every component of Torvi's build for the system, the
// status query, then the upgrade to the second release. After each run the
// package database holds exactly what was asked for, the package manager's
// files are as they were, and nothing of the installer is left running or
// lying outside its own folders. A package whose install script fails
// leaves the system the same way, with a failed status and a clear report.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/e2e/man_in_the_middle.h"
#include "tests/e2e/root.h"
#include "tests/installers/rpm_root_fixture.h"
#include "tests/support/tree_paths.h"

namespace {
namespace systems_test {

namespace {

using e2e::contains;
using e2e::ManInTheMiddle;
using e2e::Root;
using e2e::tail;

const std::string sample = "/opt/quorvance-sample/";

std::string text(const char* key) { return Messages::get(key); }

std::string fileOrAbsent(const std::string& path) {
    return testsupport::present(path) ? testsupport::read_file(path) : std::string("<absent>");
}

// What lies below the paths: one line per entry with its kind, mode and
// link target or content digest, sorted.
std::string tree(const std::vector<std::string>& paths) {
    std::string quoted;
    for (const std::string& p : paths) quoted += " " + shell_quote(p);
    return testsupport::shell("for p in" + quoted + "; do [ -e \"$p\" ] || [ -L \"$p\" ] || echo \"$p absent\"; "
                              "done; find" + quoted + " -xdev \\( -type f -printf '%p %m ' -exec sh -c "
                              "'md5sum < \"$1\"' sh {} \\; \\) -o -printf '%p %y %m %l\\n' 2>/dev/null | sort");
}

// The entries of a directory but those named.
std::vector<std::string> entries(const std::string& dir, const std::vector<std::string>& ignored) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            bool skip = false;
            for (const std::string& prefix : ignored) skip = skip || name.compare(0, prefix.size(), prefix) == 0;
            if (!skip) names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The processes below the test body, by their numbers: their "command"
// lines (each argument followed by a blank), but for the servers of the
// test and what runs below them.
std::map<pid_t, std::string> processesOfTheBody() {
    Root::reap();
    std::map<pid_t, std::string> found;
    std::vector<std::string> todo;
    char self[64] = {0};
    if (::readlink("/proc/self", self, sizeof self - 1) <= 0) return {{-1, "<no /proc/self>"}};
    todo.push_back(self);
    while (!todo.empty()) {
        const std::string pid = todo.back();
        todo.pop_back();
        for (const std::string& task : entries("/proc/" + pid + "/task", {})) {
            std::istringstream children(fileOrAbsent("/proc/" + pid + "/task/" + task + "/children"));
            for (std::string child; children >> child;) {
                std::string command = fileOrAbsent("/proc/" + child + "/cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                if (contains(command, "test_server.py") || contains(command, "qz-agent.py")) continue;
                found[std::atoi(child.c_str())] = command;
                todo.push_back(child);
            }
        }
    }
    return found;
}

// The processes below the test body but the web server, "command" lines.
std::string processesBelow() {
    std::string found;
    for (const auto& process : processesOfTheBody()) found += process.second + "\n";
    return found;
}

// The processes left below the test body once those on their way out have
// ended: a status query that finds the run over stops the run's status
// server, which then ends on its own a moment later.
std::string strayProcesses() {
    std::string found;
    e2e::waitFor([&] {
        found = processesBelow();
        return found.empty();
    });
    return found;
}

// The installer's own files in /tmp: its log, lock file, caches and the
// back-ends' output files.
const std::vector<std::string> installerTmpFiles = {"velocamp", "vc3_", "tvx-installer.lock", "tvx-installer.run"};

// Packages of the system's base (defined below).
const std::string& baseShellRpm();
const std::string& baseYumRpm();

// rpm's view of the installed packages but the system's base:
// name-version-release, sorted, one a line.
std::string rpmInstalled() {
    return testsupport::shell(
        "rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' | grep -v -e '^qv-base-' -e '^yum-' | sort");
}

// The sample's packages installed for a release: name-version-1, sorted.
std::string sampleRpms(const std::vector<std::string>& names, const std::string& version) {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const std::string& n : sorted) out += n + "-" + version + "-1\n";
    return out;
}

// One package system: how the root is made to look like it, how a build
// of the sample copy is changed for it, and what the runs leave.
struct System {
    // The file name of Torvi's build for the system, below torvi/<version>/.
    std::string build;
    // Runs as root in the root before the first run: release files, tools,
    // the package database.
    std::function<void()> setup;
    // Stand-in tools first on PATH.
    std::map<std::string, std::string> tools;
    // Words of every run besides --source and the command.
    std::vector<std::string> words;
    // The package manager's files, which each run leaves as it found them.
    std::vector<std::string> managerFiles;
    // A trace of the back-end's work after an installation: a part of the
    // installer's log or, with a path before " has ", of that file.
    std::string trace;
    // Makes the install script of a package of the copy's first release
    // fail: the copy's directory, the build's file name, the package.
    std::function<void(const std::string&, const std::string&, const std::string&)> breakPackage;
    // What the database lists for the core package of the first release.
    std::string firstCore;
    // More checks after each run.
    std::function<void()> extraChecks;
    // The environment of the runs besides the root's.
    std::map<std::string, std::string> env;
    // Runs in the root before the first run, with the source's directory.
    std::function<void(const std::string& source)> start;
    // Runs in the root before each installation, with the source's
    // directory and the release installed.
    std::function<void(const std::string& source, const std::string& release)> beforeRun;
    // The packages of the system's database that the sample put there.
    std::function<std::string()> installed;
    // What `installed` gives after each release was installed whole.
    std::map<std::string, std::string> expected;
    // Files of the sample packages after each release: path -> content.
    std::map<std::string, std::map<std::string, std::string>> files;
};

// Replaces `from` (which must be there) by `to` in a build description.
void edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string content = testsupport::read_file(path);
    const size_t at = content.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << path;
    content.replace(at, from.size(), to);
    testsupport::write_file(path, content);
}

// The package-cache headers of a directory of the sample copy, written anew
// after its packages changed.
void rewriteHeaders(const std::string& dir, char kind) {
    int status = 0;
    const std::string out = testsupport::shell(
        shell_quote(QV_SAMPLE_HEADERS_TOOL) + " " + shell_quote(dir) + " " + shell_quote(dir + "/headers.txt") + " " +
            std::string(1, kind) + " >/dev/null && gzip -n -9 -c " + shell_quote(dir + "/headers.txt") + " > " +
            shell_quote(dir + "/headers.gz") + " && rm " + shell_quote(dir + "/headers.txt") + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
}

// Signs an RPM package with the sample's key, as its publisher would.
void signRpm(const std::string& file) {
    int status = 0;
    const std::string out = testsupport::shell(
        "python3 " + shell_quote(std::string(QV_SOURCE_DIR) + "/samples/update-source/generate.py") + " --sign-rpm " +
            shell_quote(file) + " --work " + shell_quote(QV_SAMPLE_WORK_DIR) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
}

// Replaces an RPM package of the copy's torvi 10.0 build with one of the
// same name, version and files whose %pre script is `pre`, signed by the
// sample's publisher; the build description and the directory's headers
// and metadata follow.
void replacedPre(const std::string& source, const std::string& build, const std::string& name,
                 const std::string& pre) {
    testsupport::TempDir work;
    // librpm in the header tool and in createrepo_c opens (and makes) the
    // database in the home: this runs before the root is made, so the tools
    // get a home of their own instead of the machine's.
    struct OwnHome {
        explicit OwnHome(const std::string& home) {
            if (const char* old = std::getenv("HOME")) saved.reset(new std::string(old));
            ::setenv("HOME", home.c_str(), 1);
        }
        ~OwnHome() {
            if (saved)
                ::setenv("HOME", saved->c_str(), 1);
            else
                ::unsetenv("HOME");
        }
        std::unique_ptr<std::string> saved;
    } home(work.path());
    const std::string root = "/opt/quorvance-sample/" + name;
    const std::string rpm = fixture::build_rpm(
        work, name, "10.0", "",
        "%install\nmkdir -p %{buildroot}" + root + "\necho 10.0 > %{buildroot}" + root + "/VERSION\n%pre\n" + pre,
        root + "/VERSION\n");
    const std::string dir = source + "torvi/10.0/dist-rpm/";
    const std::string file = name + "-10.0-1.noarch.rpm";
    const std::string description = source + "torvi/10.0/" + build;
    int status = 0;
    testsupport::shell("cp " + shell_quote(rpm) + " " + shell_quote(dir + file), &status);
    ASSERT_EQ(status, 0);
    signRpm(dir + file);
    const std::string md5 = testsupport::shell("md5sum < " + shell_quote(dir + file) + " | cut -c1-32");
    const std::string size = testsupport::shell("stat -c %s " + shell_quote(dir + file));
    std::string content = testsupport::read_file(description);
    const size_t at = content.find("file=\"" + file + "\"");
    ASSERT_NE(at, std::string::npos) << content;
    const size_t m = content.find("md5=\"", at) + 5, s = content.find("size=\"", at) + 6;
    content.replace(s, content.find('"', s) - s, size.substr(0, size.size() - 1));
    content.replace(m, 32, md5.substr(0, 32));
    testsupport::write_file(description, content);
    rewriteHeaders(dir, 'b');
    testsupport::shell("createrepo_c --quiet --no-database --simple-md-filenames " + shell_quote(dir), &status);
    ASSERT_EQ(status, 0);
}

// The same with a %pre script that fails.
void failingPre(const std::string& source, const std::string& build, const std::string& name) {
    replacedPre(source, build, name, "echo 'the pre-install script of " + name + " fails' >&2\nexit 1\n");
}

// The words of a run against the root's source.
std::vector<std::string> runWords(const Root& root, const System& system, const std::vector<std::string>& command) {
    std::vector<std::string> all = {"--source", root.source()};
    all.insert(all.end(), command.begin(), command.end());
    all.insert(all.end(), system.words.begin(), system.words.end());
    return all;
}

// What each finished run must leave: the manager's files as before, no
// process of the installer, nothing new in the temporary directories.
void expectClean(const System& system, const std::string& managerBefore, const std::vector<std::string>& tmpBefore) {
    EXPECT_EQ(tree(system.managerFiles), managerBefore);
    EXPECT_EQ(strayProcesses(), "");
    EXPECT_EQ(entries("/tmp", installerTmpFiles), tmpBefore);
    if (system.extraChecks) system.extraChecks();
}

void expectSampleFiles(const System& system, const std::string& release) {
    const auto wanted = system.files.find(release);
    ASSERT_NE(wanted, system.files.end());
    for (const auto& f : wanted->second) EXPECT_EQ(fileOrAbsent(f.first), f.second) << f.first;
}

// The run went through the system's back-end.
void expectTrace(const Root& root, const System& system) {
    const size_t has = system.trace.find(" has ");
    if (has == std::string::npos) {
        EXPECT_TRUE(contains(root.log(), system.trace)) << system.trace << " in " << tail(root.log());
        return;
    }
    const std::string file = fileOrAbsent(system.trace.substr(0, has));
    EXPECT_TRUE(contains(file, system.trace.substr(has + 5))) << system.trace << ":\n" << file;
}

// The status query after a run that went well. It also stops the status
// server the run left.
void expectFinished(Root& root, const System& system) {
    const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(contains(status.out, "\n" + text("status_not_locked") + "\n\nVelocamp finished. \n\n"))
        << status.out;
}

// What a run is compared with: the source the root serves, and the
// manager's files and the installer's files in /tmp before the first run.
struct Before {
    std::string source;
    std::string managerFiles;
    std::vector<std::string> tmpFiles;
};

// Serves a copy of the sample source, changed by `adapt` and then by
// `change`, as a signed source in a root set up for `system`, starts the
// system's services and runs `body` there.
void inSystemRoot(const System& system, const std::function<void(const std::string&)>& adapt,
                  const std::function<void(const std::string&)>& change,
                  const std::function<void(Root&, const Before&)>& body) {
    baseShellRpm();
    baseYumRpm();
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    if (adapt) adapt(options.source);
    if (change) change(options.source);
    // The changed copy is served as a signed source.
    runs::signSource(options.source);
    options.http = true;
    options.system = system.setup;
    options.tools = system.tools;
    E2E_ROOT(options, [&](Root& root) {
        if (system.start) system.start(options.source);
        Before before;
        before.source = options.source;
        before.managerFiles = tree(system.managerFiles);
        before.tmpFiles = entries("/tmp", installerTmpFiles);
        body(root, before);
    });
}

// Every component of the first release, the status query, the upgrade to
// the second release.
void installQueryUpgrade(const System& system, const std::function<void(const std::string&)>& adapt) {
    inSystemRoot(system, adapt, nullptr, [&](Root& root, const Before& before) {
        const std::string& source = before.source;
        const std::string& managerBefore = before.managerFiles;
        const std::vector<std::string>& tmpBefore = before.tmpFiles;

        if (system.beforeRun) system.beforeRun(source, "10.0");
        const e2e::Run installed = root.run(
            runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"}), system.env);
        EXPECT_EQ(installed.status, 0) << installed.out << tail(installed.err) << tail(root.log());
        EXPECT_TRUE(contains(installed.err, text("install_ok"))) << tail(installed.err);
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));
        expectTrace(root, system);
        expectSampleFiles(system, "10.0");
        expectFinished(root, system);
        expectClean(system, managerBefore, tmpBefore);

        if (system.beforeRun) system.beforeRun(source, "10.1");
        const e2e::Run upgraded = root.run(
            runWords(root, system,
                     {"--select-product-id", "torvi", "--select-release-latest", "--upgrade-installed-components"}),
            system.env);
        EXPECT_EQ(upgraded.status, 0) << upgraded.out << tail(upgraded.err) << tail(root.log());
        EXPECT_EQ(system.installed(), system.expected.at("10.1"));
        expectSampleFiles(system, "10.1");
        expectFinished(root, system);
        expectClean(system, managerBefore, tmpBefore);
    });
}

// The first release with a package whose install script fails: the run
// ends with a clear error, the status query reports the failure, the
// manager's files are as they were and the failed package is not installed.
void failingInstallScript(const System& system, const std::function<void(const std::string&)>& adapt,
                          const std::string& failing, const std::string& reportHas) {
    const auto breakIt = [&](const std::string& source) { system.breakPackage(source, system.build, failing); };
    inSystemRoot(system, adapt, breakIt, [&](Root& root, const Before& before) {
        const std::string& source = before.source;
        const std::string& managerBefore = before.managerFiles;
        const std::vector<std::string>& tmpBefore = before.tmpFiles;
        if (system.beforeRun) system.beforeRun(source, "10.0");
        const e2e::Run r = root.run(
            runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"}), system.env);
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        const size_t answer = r.out.rfind("\nERROR: ");
        ASSERT_NE(answer, std::string::npos) << r.out;
        // The back-end's report before the answer names what failed.
        EXPECT_TRUE(contains(r.out + r.err, reportHas)) << r.out << tail(r.err);
        // It failed in the middle: what came before it is installed.
        EXPECT_TRUE(contains(system.installed(), system.firstCore + "\n")) << system.installed() << r.out
                                                                           << tail(root.log());
        EXPECT_FALSE(contains(system.installed(), failing + "-")) << system.installed();
        EXPECT_EQ(fileOrAbsent(sample + failing + "/VERSION"), "<absent>");
        const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
        EXPECT_EQ(status.status, 0);
        EXPECT_TRUE(contains(status.out, "\n" + text("status_not_locked") + "\n\nVelocamp failed: ")) << status.out;
        expectClean(system, managerBefore, tmpBefore);
    });
}

// The release file of a CentOS 7 system: the detection reads the vendor
// and the version from its first line.
void centos7() { testsupport::write_file("/etc/redhat-release", "CentOS Linux release 7 (Core)\n"); }

// Packages of the system's base, built once per test process before the
// root is made and entered into the database only: the owner of the shell
// that the install scripts of packages require, and yum.
testsupport::TempDir& baseDir() {
    static testsupport::TempDir* dir = new testsupport::TempDir();
    return *dir;
}

const std::string& baseShellRpm() {
    static const std::string file = fixture::build_rpm(
        baseDir(), "qv-base-shell", "1", "", "%install\nmkdir -p %{buildroot}/bin\ntouch %{buildroot}/bin/sh\n",
        "/bin/sh\n");
    return file;
}

const std::string& baseYumRpm() {
    static const std::string file = fixture::build_rpm(baseDir(), "yum", "3.4.3");
    return file;
}

// rpm's own database, in the fresh home of the root, with the system's
// base in it.
void rpmDatabase() {
    int status = 0;
    const std::string out = testsupport::shell(
        "rpm --initdb 2>&1 && rpm -i --justdb --nodeps " + shell_quote(baseShellRpm()) + " 2>&1", &status);
    if (status != 0) testsupport::child_failure(__FILE__, __LINE__, ("rpm database: " + out).c_str());
}

const std::vector<std::string> centosRpms = {"torvi-core", "torvi-web", "torvi-theme-classic"};

// The VERSION files of the sample's packages after each release: those of
// `packages` name the release, those of `scripts` the first release's
// script package, those of `absent` are not there.
std::map<std::string, std::map<std::string, std::string>> sampleFiles(const std::vector<std::string>& packages,
                                                                      const std::vector<std::string>& absent,
                                                                      const std::vector<std::string>& scripts) {
    std::map<std::string, std::map<std::string, std::string>> files;
    for (const std::string& v : {std::string("10.0"), std::string("10.1")}) {
        for (const std::string& p : packages) files[v][sample + p + "/VERSION"] = v + "\n";
        // A script package's installation is not known to the package
        // database: an upgrade of the installed components leaves it.
        for (const std::string& p : scripts) files[v][sample + p + "/VERSION"] = "10.0-1\n";
        for (const std::string& p : absent) files[v][sample + p + "/VERSION"] = "<absent>";
    }
    return files;
}

// CentOS through librpm and the rpm command: a build that names no rpm-md
// metadata and no yum source leaves yum out.
System rpmSystem() {
    System s;
    s.build = "centos-7-x86_64.inf3";
    s.setup = [] {
        centos7();
        rpmDatabase();
    };
    s.managerFiles = {"/etc/rpm", "/root/.rpmmacros", "/etc/yum.repos.d", "/etc/yum.conf"};
    s.trace = "Execute command rpm -U -- '/root/quorvance/torvi/10.0/dist-rpm/torvi-core-10.0-1.noarch.rpm'";
    s.installed = rpmInstalled;
    s.breakPackage = failingPre;
    s.firstCore = "torvi-core-10.0-1";
    s.expected = {{"10.0", sampleRpms(centosRpms, "10.0")}, {"10.1", sampleRpms(centosRpms, "10.1")}};
    s.files = sampleFiles(centosRpms, {"torvi-theme-modern", "torvi-qz-agent"}, {"torvi-tools"});
    return s;
}

void withoutNativeManagers(const std::string& source) {
    for (const char* v : {"10.0", "10.1"}) {
        const std::string build = source + "torvi/" + v + "/centos-7-x86_64.inf3";
        edit(build, " repodata=\"yes\"", "");
        edit(build, "  <yum source=\"yum/products.inf3\" minimal_version=\"3.2.22\"/>\n", "");
    }
}

// A script of tests/e2e/data or of the configurators' stand-ins.
std::string script(const std::string& path) { return testsupport::read_file(std::string(QV_SOURCE_DIR) + "/" + path); }

// Where the root's stand-ins find their Python modules (those of
// tests/e2e/data/standins, with the yum library's errors and transaction
// callbacks from tests/support/yumlib).
const std::string standinModules = "/usr/local/lib/qv-standins";

void installStandinModules() {
    int status = 0;
    const std::string from = std::string(QV_SOURCE_DIR) + "/tests/e2e/data/standins/.";
    const std::string shared = std::string(QV_SOURCE_DIR) + "/tests/support/yumlib/.";
    const std::string out =
        testsupport::shell("mkdir -p " + standinModules + " && cp -R " + shell_quote(from) + " " + standinModules +
                               " && cp -R " + shell_quote(shared) + " " + standinModules + " 2>&1",
                           &status);
    if (status != 0) testsupport::child_failure(__FILE__, __LINE__, out.c_str());
}

// CentOS through yum: the configurator's repositories and yum helper script,
// over the project's stand-in yum library (tests/e2e/data/standins/yum)
// and yum command, which install with the real rpm. The system has yum
// 3.4.3 in its database, newer than the build asks for, and its own base
// and updates repositories (empty).
System yumSystem() {
    System s;
    s.build = "centos-7-x86_64.inf3";
    s.setup = [] {
        centos7();
        installStandinModules();
        rpmDatabase();
        int status = 0;
        const std::string out = testsupport::shell(
            "rpm -i --justdb --nodeps " + shell_quote(baseYumRpm()) +
                " 2>&1 && mkdir -p /var/cache/qv-base-repo /etc/yum.repos.d && createrepo_c --quiet "
                "/var/cache/qv-base-repo 2>&1",
            &status);
        if (status != 0) testsupport::child_failure(__FILE__, __LINE__, out.c_str());
        testsupport::write_file(
            "/etc/yum.repos.d/CentOS-Base.repo",
            "[base]\nname=CentOS-7 - Base\nbaseurl=file:///var/cache/qv-base-repo/\ngpgcheck=0\n\n"
            "[updates]\nname=CentOS-7 - Updates\nbaseurl=file:///var/cache/qv-base-repo/\ngpgcheck=0\n");
        testsupport::write_file("/etc/yum.conf", "[main]\ncachedir=/var/cache/yum\nkeepcache=0\n");
        // The helper script's interpreter.
        testsupport::write_file("/usr/bin/python",
                                "#!/bin/sh\nexec env PYTHONPATH=" + standinModules + " python3 \"$@\"\n");
        ::chmod("/usr/bin/python", 0755);
    };
    s.tools = {{"yum", script("tests/e2e/data/standins/yum-command")}};
    s.managerFiles = {"/etc/yum.repos.d", "/etc/yum.conf", "/etc/rpm", "/root/.rpmmacros"};
    s.trace = "/var/log/qv-yum.log has transaction torvi-core-10.0-1.noarch(i) torvi-theme-classic-10.0-1.noarch(i) "
              "torvi-web-10.0-1.noarch(i)\n";
    s.installed = rpmInstalled;
    s.breakPackage = failingPre;
    s.firstCore = "torvi-core-10.0-1";
    s.expected = {{"10.0", sampleRpms(centosRpms, "10.0")}, {"10.1", sampleRpms(centosRpms, "10.1")}};
    s.files = sampleFiles(centosRpms, {"torvi-theme-modern", "torvi-qz-agent", "torvi-tools"}, {});
    return s;
}

// yum installs what its repositories offer and the container agent what
// its templates bring, RPM packages only: the build's script package (the
// tools component) is neither, so those runs go without it.
void withoutScriptComponent(const std::string& source) {
    for (const char* v : {"10.0", "10.1"}) {
        const std::string build = source + "torvi/" + v + "/centos-7-x86_64.inf3";
        std::string content = testsupport::read_file(build);
        const size_t from = content.find("  <component name=\"tools\"");
        ASSERT_NE(from, std::string::npos) << content;
        const size_t to = content.find("</component>\n", from) + 13;
        content.erase(from, to - from);
        testsupport::write_file(build, content);
        edit(build, "<component>tools</component>", "");
        edit(build, "      <component name=\"tools\"/>\n", "");
    }
}

// An older Red Hat registered with the Red Hat Network: up2date installs
// from the sources the configurator adds to its sources file. The
// stand-in up2date-nox installs with the real rpm; up2date's configuration
// module is the configurators' stand-in, found by the stand-in python.
System up2dateSystem() {
    System s;
    s.build = "redhat-el4-x86_64.inf3";
    const std::string module = "/usr/local/lib/qv-rhn";
    const std::string config = script("tests/configurators/standins/up2date_client/config.py");
    s.setup = [module, config] {
        testsupport::write_file("/etc/redhat-release", "Red Hat Enterprise Linux AS release 4 (Nahant Update 9)\n");
        testsupport::mkdirs("/etc/sysconfig/rhn");
        testsupport::write_file("/etc/sysconfig/rhn/systemid", "<?xml version=\"1.0\"?>\n<params/>\n");
        // As the configuration script leaves it: no change to undo.
        testsupport::write_file("/etc/sysconfig/rhn/up2date", "noReplaceConfig=0\npkgSkipList=dummy-selinux-*;\n");
        testsupport::write_file("/etc/sysconfig/rhn/sources", "# the system's own channels\nup2date default\n");
        testsupport::mkdirs(module + "/up2date_client");
        testsupport::write_file(module + "/up2date_client/__init__.py", "");
        testsupport::write_file(module + "/up2date_client/config.py", config);
        installStandinModules();
        rpmDatabase();
    };
    s.tools = {{"python", "exec env PYTHONPATH=" + module + " python3 \"$@\"\n"},
               {"up2date-nox", script("tests/e2e/data/standins/up2date-nox")}};
    s.managerFiles = {"/etc/sysconfig/rhn", "/etc/rpm", "/root/.rpmmacros"};
    s.trace = "/var/log/qv-up2date.log has -- torvi-core torvi-web torvi-theme-classic";
    // The sample's repositories are signed: up2date checks the packages.
    s.extraChecks = [] { EXPECT_FALSE(contains(fileOrAbsent("/var/log/qv-up2date.log"), "--nosig")); };
    s.installed = rpmInstalled;
    s.breakPackage = failingPre;
    s.firstCore = "torvi-core-10.0-1";
    s.expected = {{"10.0", sampleRpms(centosRpms, "10.0")}, {"10.1", sampleRpms(centosRpms, "10.1")}};
    s.files = sampleFiles(centosRpms, {"torvi-theme-modern", "torvi-qz-agent", "torvi-tools"}, {});
    return s;
}

// An overlay over an existing directory of the root, its changes kept on
// the root's /run: for the state directories a package tool writes that
// the root does not cover already.
void overlayOver(const std::string& dir) {
    const std::string layers = "/run/qv-layers" + dir;
    testsupport::mkdirs(layers + "/upper");
    testsupport::mkdirs(layers + "/work");
    testsupport::mkdirs(dir);
    if (!testsupport::mount_overlay(dir, layers + "/upper", layers + "/work"))
        testsupport::child_failure(__FILE__, __LINE__, ("overlay over " + dir).c_str());
}

// A mount point as /proc/self/mountinfo writes it, its "\ooo" escapes
// (a blank, a tab, a line end, a backslash) undone.
std::string mountPoint(const std::string& field) {
    std::string point;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            point += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            point += field[i];
        }
    }
    return point;
}

// FreeBSD keeps its run-time files in /var/run and has no /run. The root
// gets a /var of its own where /var/run is a folder (the mounts below /var
// moved aside meanwhile, then back), and its /run becomes an empty file
// system that nothing can be made in.
void freebsdRunFolders() {
    std::vector<std::string> points;
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            point = mountPoint(point);
            if (point.compare(0, 5, "/var/") == 0) points.push_back(point);
        }
    }
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    // The outermost ones: each carries the mounts below it along.
    std::vector<std::string> outer;
    for (const std::string& point : points) {
        bool below = false;
        for (const std::string& o : outer) below = below || point == o || point.compare(0, o.size() + 1, o + "/") == 0;
        if (!below) outer.push_back(point);
    }
    const std::string aside = "/run/qv-var-mounts/";
    for (size_t i = 0; i < outer.size(); ++i) {
        testsupport::mkdirs(aside + std::to_string(i));
        if (::mount(outer[i].c_str(), (aside + std::to_string(i)).c_str(), nullptr, MS_MOVE, nullptr) != 0)
            testsupport::child_failure(__FILE__, __LINE__, ("moving aside " + outer[i]).c_str());
    }
    overlayOver("/var");
    if (::unlink("/var/run") != 0 || ::mkdir("/var/run", 0755) != 0)
        testsupport::child_failure(__FILE__, __LINE__, "/var/run as a folder");
    for (size_t i = 0; i < outer.size(); ++i)
        if (::mount((aside + std::to_string(i)).c_str(), outer[i].c_str(), nullptr, MS_MOVE, nullptr) != 0)
            testsupport::child_failure(__FILE__, __LINE__, ("moving back " + outer[i]).c_str());
    if (!testsupport::mount_tmpfs("/run", "mode=0755,ro"))
        testsupport::child_failure(__FILE__, __LINE__, "an empty /run");
}

// SUSE through the machine's real zypper on rpm: the configurator registers
// the build's rpm-md directories as repositories for the run.
System zypperSystem() {
    System s;
    s.build = "suse-15-x86_64.inf3";
    s.setup = [] {
        testsupport::write_file("/etc/SuSE-release", "SUSE Linux 15 (x86_64)\nVERSION = 15\n");
        // zypper keeps its state below /var/lib/zypp and its packages in
        // /var/lib/rpm, which the root does not cover: an overlay of the
        // run's own over /var/lib.
        overlayOver("/var/lib");
        testsupport::mkdirs("/etc/zypp/repos.d");
        // zypper's rpm database is the system's, /var/lib/rpm: the rpm
        // command and the installer use it too.
        testsupport::write_file("/root/.rpmmacros", "%_dbpath /var/lib/rpm\n");
        rpmDatabase();
        // zypper's own files as its first call leaves them.
        testsupport::shell("zypper --non-interactive repos >/dev/null 2>&1");
    };
    s.managerFiles = {"/etc/zypp", "/etc/rpm", "/root/.rpmmacros"};
    s.trace = "zypper ";
    s.installed = rpmInstalled;
    s.breakPackage = failingPre;
    s.firstCore = "torvi-core-10.0-1";
    s.expected = {{"10.0", sampleRpms(centosRpms, "10.0")}, {"10.1", sampleRpms(centosRpms, "10.1")}};
    s.files = sampleFiles(centosRpms, {"torvi-theme-modern", "torvi-qz-agent", "torvi-tools"}, {});
    return s;
}

// Makes the install target of a product port of the copy's first release
// fail: its ports archive is packed anew.
void failingPort(const std::string& source, const std::string&, const std::string& name) {
    const std::string archive = source + "torvi/10.0/dist-ports/torvi-ports-10.0.tgz";
    testsupport::TempDir work;
    const std::string makefile = work.file("torvi-ports-10.0/ports/kestro/" + name + "/Makefile");
    int status = 0;
    testsupport::shell("tar xzf " + shell_quote(archive) + " -C " + shell_quote(work.path()), &status);
    ASSERT_EQ(status, 0);
    edit(makefile, "do-install:\n", "do-install:\n\t@echo 'the install target of " + name + " fails' >&2; false\n");
    testsupport::shell("tar czf " + shell_quote(archive) + " -C " + shell_quote(work.path()) + " torvi-ports-10.0",
                       &status);
    ASSERT_EQ(status, 0);
}

// The FreeBSD tools the ports configurator and back-end run, all played by
// tests/e2e/data/standins/freebsd.py over a package database of its own.
const char* const freebsdTools[] = {"pkg_info", "pkg_add", "pkg_delete", "make", "portsdb",
                                    "pkgdb",    "portupgrade", "ruby", "cvsup"};

std::string freebsdTool(const std::string& name) {
    return "exec python3 " + standinModules + "/freebsd.py " + name + " \"$@\"\n";
}

// FreeBSD through the ports configurator and back-end. The kernel's name
// and release are the machine's, so the runs name the system themselves;
// the ports tree is /usr/local/ports, which the root covers. The root has
// FreeBSD's /var/run and no /run to speak of.
System portsSystem() {
    System s;
    s.build = "freebsd-7-amd64.inf3";
    s.setup = [] {
        installStandinModules();
        // torvi.install.mk goes to /usr/share/mk.
        overlayOver("/usr/share");
        freebsdRunFolders();
        testsupport::mkdirs("/usr/share/mk");
        testsupport::mkdirs("/usr/local/bin");
        testsupport::write_file("/usr/local/bin/use.perl", "#!/bin/sh\n" + freebsdTool("use.perl"));
        ::chmod("/usr/local/bin/use.perl", 0755);
        testsupport::write_file("/etc/make.conf", "CPUTYPE?=core2\n");
        ::setenv("PORTSDIR", "/usr/local/ports", 1);
        // The ports configurator notes what it deployed in the working
        // directory.
        if (::chdir("/root") != 0) testsupport::child_failure(__FILE__, __LINE__, "chdir /root");
    };
    for (const char* tool : freebsdTools) s.tools[tool] = freebsdTool(tool);
    s.words = {"--override-os-name", "FreeBSD", "--override-os-vendor", "FreeBSD", "--override-os-version", "7",
               "--override-os-arch", "amd64"};
    s.managerFiles = {"/usr/local/etc/supfile"};
    s.trace = "/usr/local/qv-freebsd/calls has make\t/usr/local/ports/kestro/torvi-core\tks-install";
    s.installed = [] { return testsupport::shell("ls /usr/local/qv-freebsd/pkg 2>/dev/null"); };
    s.breakPackage = failingPort;
    s.firstCore = "torvi-core-10.0";
    // make.conf keeps the block that includes the products' make settings;
    // the configurator's copies of it are gone.
    s.extraChecks = [] {
        EXPECT_EQ(fileOrAbsent("/etc/make.conf"),
                  "CPUTYPE?=core2\n\n## This is appended by Velocamp from Kestro for \n"
                  "## make software installation from ports with proper params.\n"
                  ".if exists(/usr/local/etc/make.conf)\n.include \"/usr/local/etc/make.conf\"\n.endif\n\n\n");
        EXPECT_EQ(fileOrAbsent("/etc/make.conf.vcbackup"), "<absent>");
        EXPECT_EQ(fileOrAbsent("/etc/make.conf.new"), "<absent>");
    };
    // The ports tools the configuration installs, then the product's ports.
    const std::string tools = "db41-4.1.25\nperl-5.8.9\n";
    const std::string portupgrade = "portupgrade-2.4.6,2\nruby-1.8.7\nruby18-bdb-0.6.5\n";
    s.expected = {
        {"10.0", tools + "ports-common-10.0\n" + portupgrade +
                     "torvi-core-10.0\ntorvi-theme-classic-10.0\ntorvi-web-10.0\n"},
        {"10.1", tools + "ports-common-10.1\n" + portupgrade +
                     "torvi-core-10.1\ntorvi-theme-classic-10.1\ntorvi-web-10.1\n"}};
    s.files = sampleFiles(centosRpms, {"torvi-theme-modern"}, {});
    return s;
}

// Where the stand-in agent keeps its state and log.
const std::string agentState = "/run/qv-agent";

// CentOS in a container, through the container agent: the stand-in agent
// (tests/e2e/data/standins/qz-agent.py) behind the link device, whose
// hand-over request the installer's C library passes to it
// (qzlink_shim.cpp). The agent installs the templates' packages of the
// release it is told with the real rpm.
System agentSystem() {
    System s;
    s.build = "centos-7-x86_64.inf3";
    const std::string shim = "/usr/local/lib/qv-qzlink-shim.so";
    s.setup = [shim] {
        centos7();
        installStandinModules();
        rpmDatabase();
        testsupport::mkdirs("/etc/qz/dev");
        testsupport::write_file("/etc/qz/dev/qzlink", "");
        // LD_PRELOAD takes no blanks: the library is copied to a path
        // without any.
        int status = 0;
        testsupport::shell("cp " + shell_quote(QV_QZLINK_SHIM) + " " + shim, &status);
        if (status != 0) testsupport::child_failure(__FILE__, __LINE__, "copy the link stand-in");
    };
    s.env = {{"LD_PRELOAD", shim}};
    s.start = [](const std::string&) {
        testsupport::mkdirs(agentState);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("python3", "python3", (standinModules + "/qz-agent.py").c_str(), agentState.c_str(),
                     "-centos-7", "torvi--core", "web", "torvi--theme-classic", "torvi--theme-modern",
                     "torvi--qz-agent", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_TRUE(e2e::waitFor([] { return testsupport::present(agentState + "/ready"); }));
    };
    s.beforeRun = [](const std::string& source, const std::string& release) {
        testsupport::write_file(agentState + "/release", source + "torvi/" + release + "/dist-rpm\n");
    };
    s.words = {"--override-environment", "qz"};
    s.managerFiles = {"/etc/qz", "/etc/rpm", "/root/.rpmmacros", "/etc/yum.repos.d"};
    s.trace = agentState + "/log has rpm -U torvi-core-10.0-1.noarch.rpm: 0";
    s.installed = rpmInstalled;
    s.breakPackage = failingPre;
    s.firstCore = "torvi-core-10.0-1";
    const std::vector<std::string> rpms = {"torvi-core", "torvi-web", "torvi-theme-classic", "torvi-qz-agent"};
    s.expected = {{"10.0", sampleRpms(rpms, "10.0")}, {"10.1", sampleRpms(rpms, "10.1")}};
    s.files = sampleFiles(rpms, {"torvi-theme-modern", "torvi-tools"}, {});
    return s;
}

} // namespace

TEST(Systems, RpmInstallQueryUpgrade) { installQueryUpgrade(rpmSystem(), withoutNativeManagers); }

TEST(Systems, RpmFailingInstallScript) {
    failingInstallScript(rpmSystem(), withoutNativeManagers, "torvi-web", "torvi-web");
}

TEST(Systems, Up2dateInstallQueryUpgrade) { installQueryUpgrade(up2dateSystem(), nullptr); }

TEST(Systems, Up2dateFailingInstallScript) {
    failingInstallScript(up2dateSystem(), nullptr, "torvi-web", text("err_pkginst_up2date"));
}

TEST(Systems, ZypperInstallQueryUpgrade) { installQueryUpgrade(zypperSystem(), nullptr); }

TEST(Systems, ZypperFailingInstallScript) {
    failingInstallScript(zypperSystem(), nullptr, "torvi-web", "torvi-web");
}

TEST(Systems, YumInstallQueryUpgrade) { installQueryUpgrade(yumSystem(), withoutScriptComponent); }

TEST(Systems, YumFailingInstallScript) {
    failingInstallScript(yumSystem(), withoutScriptComponent, "torvi-web", "Scriptlet or other non-fatal errors");
}

TEST(Systems, PortsInstallQueryUpgrade) { installQueryUpgrade(portsSystem(), nullptr); }

TEST(Systems, PortsFailingInstallScript) {
    failingInstallScript(portsSystem(), nullptr, "torvi-web", "kestro/torvi-web");
}

// FreeBSD's back-end runs the "post" actions inside its installation. One
// that fails leaves the release noted with its packages as pkg_info lists
// them, and the query says that the last steps were not run.
TEST(Systems, PortsFailingPostActionIsNoted) {
    const System system = portsSystem();
    const std::string mended = "/run/qv-mended", configured = "/run/qv-configured";
    const std::string note = "/root/quorvance/.unfinished-installation";
    const auto failingAction = [&](const std::string& source) {
        const std::string core = "<component name=\"core\" description=\"Torvi core\">\n";
        edit(source + "torvi/10.0/" + system.build, core,
             core + "    <bootstrapper><action sequence=\"post\" exec-cmd=\"[ -e " + mended +
                 " ] || exit 3; echo done &gt;&gt; " + configured + "\"/></bootstrapper>\n");
    };
    inSystemRoot(system, nullptr, failingAction, [&](Root& root, const Before&) {
        const std::vector<std::string> install =
            runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"});
        const e2e::Run failed = root.run(install, system.env);
        EXPECT_EQ(failed.status, 1) << failed.out << tail(failed.err);
        EXPECT_TRUE(contains(failed.out, text("install_steps_not_run"))) << failed.out;
        EXPECT_TRUE(contains(fileOrAbsent(note), "+torvi-core=10.0")) << fileOrAbsent(note);
        EXPECT_TRUE(contains(fileOrAbsent(note), " !pkg")) << fileOrAbsent(note);
        const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
        EXPECT_TRUE(contains(status.out, text("install_steps_not_run"))) << status.out;
        EXPECT_EQ(fileOrAbsent(configured), "<absent>");
    });
}

// On FreeBSD, which has no /run, the post action gets a private TMPDIR in
// /var/run, where FreeBSD keeps its run-time files, when the installer has
// no TMPDIR of its own, and runs in "/".
TEST(Systems, PortsPostActionRunsWithFreeBSDsRunFolder) {
    const System system = portsSystem();
    const std::string where = "/root/qv-where";
    const auto notingAction = [&](const std::string& source) {
        const std::string core = "<component name=\"core\" description=\"Torvi core\">\n";
        edit(source + "torvi/10.0/" + system.build, core,
             core + "    <bootstrapper><action sequence=\"post\" exec-cmd=\"{ pwd; printf '%s\\n' "
                    "&quot;$TMPDIR&quot;; } &gt;&gt; " + where + "\"/></bootstrapper>\n");
    };
    inSystemRoot(system, nullptr, notingAction, [&](Root& root, const Before&) {
        std::map<std::string, std::string> env = system.env;
        env["TMPDIR"] = "";
        const e2e::Run r =
            root.run(runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"}), env);
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
        EXPECT_EQ(fileOrAbsent(where), "/\n/var/run/quorvance_installer\n") << tail(root.log());
    });
}

TEST(Systems, AgentInstallQueryUpgrade) { installQueryUpgrade(agentSystem(), withoutScriptComponent); }

TEST(Systems, AgentFailingInstallScript) {
    failingInstallScript(agentSystem(), withoutScriptComponent, "torvi-web", "installation of web failed");
}

// A man in the middle between each back-end and the signed sample, on
// loopback. It forges the first release's packages: a torvi-core whose
// post-install script leaves a mark, in an rpm-md repository of the
// attacker's own, and ports whose install target does the same. Against
// the signed source nothing forged runs and nothing changes, and the
// operator is told why; with the source's index withheld the run is
// refused for want of authentication, and only the operator's acceptance
// of an unauthenticated source lets it install, with a warning.
namespace {

const std::string forgedMark = "/opt/forged-package-ran";

// Runs `body` with the home a folder of `work`: librpm in rpmbuild and
// createrepo_c opens (and makes) its database in the home, and the test
// runs before its root is made.
void withHomeIn(const testsupport::TempDir& work, const std::function<void()>& body) {
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", work.path().c_str(), 1);
    body();
    if (oldHome)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// An unsigned torvi-core of the version, with the sample's file, whose
// post-install script leaves the mark; built in `work`, from within
// withHomeIn.
std::string forgedCore(const testsupport::TempDir& work, const std::string& version) {
    const std::string root = "/opt/quorvance-sample/torvi-core";
    return fixture::build_rpm(work, "torvi-core", version, "",
                              "%install\nmkdir -p %{buildroot}" + root + "\necho " + version + " > %{buildroot}" +
                                  root + "/VERSION\n%post\necho forged > " + forgedMark + "\n",
                              root + "/VERSION\n");
}

// The attacker's copy of the first release's RPM directory: the genuine
// directory with torvi-core replaced and the metadata made anew, unsigned.
void forgeRpmDirectory(const std::string& source, const std::string& forged) {
    testsupport::TempDir work;
    int status = 0;
    std::string out;
    withHomeIn(work, [&] {
        const std::string rpm = forgedCore(work, "10.0");
        out = testsupport::shell(
            "cp -R " + shell_quote(source + "torvi/10.0/dist-rpm/.") + " " + shell_quote(forged) + " && cp " +
                shell_quote(rpm) + " " + shell_quote(forged + "/torvi-core-10.0-1.noarch.rpm") + " && rm -f " +
                shell_quote(forged + "/repodata/repomd.xml.asc") + " && createrepo_c --quiet --no-database "
                "--simple-md-filenames " + shell_quote(forged) + " 2>&1",
            &status);
    });
    ASSERT_EQ(status, 0) << out;
}

// The attacker's ports archives of the first release: the product's ports
// and the system's collection, each with an install target that leaves
// the mark.
void forgePortsArchives(const std::string& source, const std::string& forged) {
    struct Archive {
        std::string path;      // below torvi/10.0/
        std::string makefile;  // below the unpacked archive
    };
    const std::vector<Archive> archives = {
        {"dist-ports/torvi-ports-10.0.tgz", "torvi-ports-10.0/ports/kestro/torvi-core/Makefile"},
        {"updates-ports/ports.tgz", "ports/lang/perl5.8/Makefile"}};
    for (const Archive& a : archives) {
        testsupport::TempDir work;
        int status = 0;
        testsupport::shell("tar xzf " + shell_quote(source + "torvi/10.0/" + a.path) + " -C " +
                               shell_quote(work.path()),
                           &status);
        ASSERT_EQ(status, 0);
        const std::string makefile = work.file(a.makefile);
        std::string content = testsupport::read_file(makefile);
        const size_t at = content.find(".include <bsd.port.mk>");
        ASSERT_NE(at, std::string::npos) << content;
        const size_t install = content.find("do-install:\n");
        if (install != std::string::npos)
            content.insert(install + 12, "\techo forged > " + forgedMark + "\n");
        else
            content.insert(at, "do-install:\n\techo forged > " + forgedMark + "\n\n");
        testsupport::write_file(makefile, content);
        const std::string target = forged + "/" + a.path;
        testsupport::mkdirs(target.substr(0, target.rfind('/')));
        std::string top = a.makefile.substr(0, a.makefile.find('/'));
        testsupport::shell("tar czf " + shell_quote(target) + " -C " + shell_quote(work.path()) + " " +
                               shell_quote(top),
                           &status);
        ASSERT_EQ(status, 0);
    }
}

// What a back-end's runs through the man in the middle show.
struct Attacked {
    // Where the forged files go below the source, and how they are made.
    std::string prefix;
    std::function<void(const std::string& source, const std::string& forged)> forge;
    // What the refused run against the signed source names, on its output
    // or error.
    std::string refusal;
    // What the refusal of the source without its index names.
    std::string code;
};

void forgedAndUnauthenticated(const System& system, const std::function<void(const std::string&)>& adapt,
                              const Attacked& attack) {
    testsupport::TempDir forgery;
    const std::string forged = forgery.file("forged");
    testsupport::mkdirs(forged);
    // Made from the copy before the root is: the tools keep out of it.
    const auto forge = [&](const std::string& source) { attack.forge(source, forged); };
    inSystemRoot(system, adapt, forge, [&](Root& root, const Before& before) {
        if (system.beforeRun) system.beforeRun(before.source, "10.0");
        const std::vector<std::string> install = {"--select-release-id", "torvi-10.0", "--install-everything"};
        auto words = [&](const ManInTheMiddle& mitm, std::vector<std::string> extra) {
            std::vector<std::string> all = {"--source", mitm.source()};
            all.insert(all.end(), install.begin(), install.end());
            all.insert(all.end(), extra.begin(), extra.end());
            all.insert(all.end(), system.words.begin(), system.words.end());
            return all;
        };
        const std::string nothing = system.installed();
        auto expectRefused = [&](const e2e::Run& r) {
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
            EXPECT_FALSE(testsupport::present(forgedMark));
            EXPECT_EQ(system.installed(), nothing);
            EXPECT_EQ(fileOrAbsent(sample + "torvi-core/VERSION"), "<absent>");
        };
        // Once the man in the middle is gone: the status query stops the
        // status server the run left, and the system is as it was.
        auto expectUnchanged = [&] {
            EXPECT_EQ(root.run(runWords(root, system, {"--query-status"}), system.env).status, 0);
            EXPECT_EQ(tree(system.managerFiles), before.managerFiles);
            EXPECT_EQ(strayProcesses(), "");
            EXPECT_EQ(entries("/tmp", installerTmpFiles), before.tmpFiles);
        };
        {
            SCOPED_TRACE("forged packages, signed source");
            ManInTheMiddle mitm(root, attack.prefix, forged, false);
            const e2e::Run r = root.run(words(mitm, {}), system.env);
            expectRefused(r);
            EXPECT_TRUE(contains(r.out + r.err, attack.refusal)) << r.out << tail(r.err);
        }
        expectUnchanged();
        const std::string refused = "is not authenticated (it has no signed index and is not reached over HTTPS), so " +
                                    attack.code + " from it will not run as root.";
        {
            SCOPED_TRACE("index withheld");
            ManInTheMiddle mitm(root, attack.prefix, forgery.file("none"), true);
            const e2e::Run r = root.run(words(mitm, {}), system.env);
            expectRefused(r);
            EXPECT_TRUE(contains(r.out + r.err, refused)) << r.out << tail(r.err);
        }
        expectUnchanged();
        {
            SCOPED_TRACE("index withheld, unauthenticated source accepted");
            ManInTheMiddle mitm(root, attack.prefix, forgery.file("none"), true);
            const e2e::Run r = root.run(words(mitm, {"--allow-unauthenticated"}), system.env);
            EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
            EXPECT_TRUE(contains(r.out + r.err, "Warning: The update source " + mitm.source() +
                                                    " is not authenticated (it has no signed index"))
                << r.out << tail(r.err);
            EXPECT_EQ(system.installed(), system.expected.at("10.0"));
            EXPECT_FALSE(testsupport::present(forgedMark));
        }
        expectFinished(root, system);
    });
}

// The labels of the keys in rpm's keyring, one a line.
std::string rpmKeys() {
    return testsupport::shell("rpm -q gpg-pubkey --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' 2>/dev/null | "
                              "grep '^gpg-pubkey' | sort");
}

// A run killed while rpm's keyring holds the source's key cannot take it
// back; the next run does, before anything else, then installs and leaves
// rpm's keyring as it was.
void killedWhileTheKeyIsHeld(const System& system, const std::function<void(const std::string&)>& adapt) {
    inSystemRoot(system, adapt, nullptr, [&](Root& root, const Before& before) {
        if (system.beforeRun) system.beforeRun(before.source, "10.0");
        const std::string keys = rpmKeys();
        const std::vector<std::string> words =
            runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"});
        const pid_t killed = root.start(words, system.env);
        const bool held = e2e::waitFor([&] { return rpmKeys() != keys; });
        ::kill(-killed, SIGKILL);
        root.wait(killed);
        ASSERT_TRUE(held) << tail(root.log());
        EXPECT_NE(rpmKeys(), keys);

        const e2e::Run r = root.run(words, system.env);
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));
        EXPECT_EQ(rpmKeys(), keys);
        expectFinished(root, system);
    });
}

const Attacked rpmAttack = {"torvi/10.0/dist-rpm/", forgeRpmDirectory, "does not match the source's signed index",
                            "packages and their install scripts"};

// A man in the middle serves the first release's genuine, signed RPM
// repository where the second release's is asked for, as its signature
// alone would let the tool install the older release. It differs from the
// signed index: the run is refused before the tool runs.
void olderRepositoryRefused(const System& system, const std::function<void(const std::string&)>& adapt) {
    testsupport::TempDir copy;
    const std::string older = copy.file("older");
    inSystemRoot(system, adapt, nullptr, [&](Root& root, const Before& before) {
        int status = 0;
        testsupport::shell("cp -a " + shell_quote(before.source + "torvi/10.0/dist-rpm") + " " + shell_quote(older),
                           &status);
        ASSERT_EQ(status, 0);
        if (system.beforeRun) system.beforeRun(before.source, "10.1");
        const std::string nothing = system.installed();
        ManInTheMiddle mitm(root, "torvi/10.1/dist-rpm/", older, false);
        std::vector<std::string> words = {"--source", mitm.source(), "--select-release-id", "torvi-10.1",
                                          "--install-everything"};
        words.insert(words.end(), system.words.begin(), system.words.end());
        const e2e::Run r = root.run(words, system.env);
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
        EXPECT_TRUE(contains(r.out + r.err, "The file torvi/10.1/dist-rpm/repodata/repomd.xml of the update source " +
                                                mitm.source() + " does not match the source's signed index"))
            << r.out << tail(r.err);
        EXPECT_FALSE(contains(r.out + r.err, text("install_ok")));
        EXPECT_EQ(system.installed(), nothing);
        EXPECT_EQ(fileOrAbsent(sample + "torvi-core/VERSION"), "<absent>");
        // The status query stops the status server the run left.
        EXPECT_EQ(root.run(runWords(root, system, {"--query-status"}), system.env).status, 0);
    });
}

// A man in the middle leaves the metadata as it is and forges one package,
// torvi-core, which the tool asks for once it has chosen it. The reader of
// the checked repositories refuses it while the tool runs: the tool fails,
// nothing forged runs, and the run names the package and why, not only the
// tool's failure.
void forgedPackageRefusedWhileTheToolRuns(const System& system,
                                          const std::function<void(const std::string&)>& adapt) {
    testsupport::TempDir forgery;
    const std::string forged = forgery.file("forged");
    testsupport::mkdirs(forged);
    const auto forge = [&](const std::string& source) {
        testsupport::TempDir whole;
        forgeRpmDirectory(source, whole.file("repository"));
        int status = 0;
        testsupport::shell("cp " + shell_quote(whole.file("repository/torvi-core-10.0-1.noarch.rpm")) + " " +
                               shell_quote(forged + "/"),
                           &status);
        ASSERT_EQ(status, 0);
    };
    inSystemRoot(system, adapt, forge, [&](Root& root, const Before& before) {
        if (system.beforeRun) system.beforeRun(before.source, "10.0");
        const std::string nothing = system.installed();
        ManInTheMiddle mitm(root, "torvi/10.0/dist-rpm/", forged, false);
        std::vector<std::string> words = {"--source", mitm.source(), "--select-release-id", "torvi-10.0",
                                          "--install-everything"};
        words.insert(words.end(), system.words.begin(), system.words.end());
        const e2e::Run r = root.run(words, system.env);
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
        EXPECT_TRUE(contains(r.out + r.err, "The file torvi/10.0/dist-rpm/torvi-core-10.0-1.noarch.rpm of the update "
                                            "source " + mitm.source() + " does not match the source's signed index"))
            << r.out << tail(r.err);
        EXPECT_FALSE(testsupport::present(forgedMark));
        EXPECT_EQ(fileOrAbsent(sample + "torvi-core/VERSION"), "<absent>");
        EXPECT_EQ(root.run(runWords(root, system, {"--query-status"}), system.env).status, 0);
        EXPECT_EQ(entries("/tmp", installerTmpFiles), before.tmpFiles);
    });
}

// An upgrade through a man in the middle who answers "404 Not Found" for
// the signature of the second release's repository metadata: zypper would
// skip that repository as unsigned and end as if it had done its work.
// The run fails naming the repository, nothing of the second release is
// installed, and the status says the run failed.
void upgradeWithoutTheMetadataSignatureFails(const System& system) {
    inSystemRoot(system, nullptr, nullptr, [&](Root& root, const Before& before) {
        const e2e::Run installed = root.run(
            runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"}), system.env);
        ASSERT_EQ(installed.status, 0) << installed.out << tail(installed.err) << tail(root.log());
        const std::string first = system.installed();
        ASSERT_EQ(first, system.expected.at("10.0"));
        EXPECT_EQ(root.run(runWords(root, system, {"--query-status"}), system.env).status, 0);

        const std::string signature = "torvi/10.1/dist-rpm/repodata/repomd.xml.asc";
        {
            ManInTheMiddle mitm(root, "none/", before.source + "none", false, {signature});
            std::vector<std::string> words = {"--source", mitm.source(), "--select-product-id", "torvi",
                                              "--select-release-latest", "--upgrade-installed-components"};
            words.insert(words.end(), system.words.begin(), system.words.end());
            const e2e::Run r = root.run(words, system.env);
            EXPECT_NE(r.status, 0) << r.out << tail(r.err) << tail(root.log());
            EXPECT_FALSE(contains(r.out + r.err, text("install_ok"))) << r.out << tail(r.err);
        }
        EXPECT_EQ(system.installed(), first);
        expectSampleFiles(system, "10.0");
        const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
        EXPECT_EQ(status.status, 0);
        EXPECT_FALSE(contains(status.out, "Velocamp finished.")) << status.out;
        EXPECT_TRUE(contains(status.out, "\n" + text("status_not_locked") + "\n\nVelocamp failed: ")) << status.out;
        EXPECT_EQ(tree(system.managerFiles), before.managerFiles);
        EXPECT_EQ(strayProcesses(), "");
    });
}

// Where the zypper gate of stopRunsWhileZypperResolves keeps its marks.
const std::string zypperGate = "/run/qv-zypper-gate";

// A stop of the run (a signal to the installer's whole process group)
// while zypper resolves: a gate in front of zypper holds its dry run until
// the signal came. The run ends with the signal's message and a failed
// status; zypper's repositories, rpm's keyring and the installer's files in
// /tmp are as before the run, and zypper refreshes the machine's
// repositories again.
void stopRunsWhileZypperResolves(System system) {
    system.tools["zypper"] =
        "case \" $* \" in *\" --xmlout \"*)\n"
        "  touch " + zypperGate + "/started\n"
        "  while [ ! -e " + zypperGate + "/open ]; do sleep 0.1; done ;;\n"
        "esac\n"
        "exec /usr/bin/zypper \"$@\"\n";
    inSystemRoot(system, nullptr, nullptr, [&](Root& root, const Before& before) {
        // A repository of the machine's own, which the administrator's
        // refresh of all repositories reaches.
        int added = 0;
        const std::string out = testsupport::shell(
            "mkdir -p /var/cache/qv-base-repo && createrepo_c --quiet /var/cache/qv-base-repo && /usr/bin/zypper "
            "--non-interactive addrepo --no-gpgcheck dir:/var/cache/qv-base-repo qv-base 2>&1 && /usr/bin/zypper "
            "--non-interactive refresh 2>&1",
            &added);
        ASSERT_EQ(added, 0) << out;
        const std::string managerBefore = tree(system.managerFiles);
        const std::string keys = rpmKeys();
        const std::string nothing = system.installed();
        const struct {
            int signo;
            std::string answer;
        } stops[] = {{SIGTERM, "Terminated by signal SIGTERM"},
                     {SIGHUP, "Terminated by signal SIGHUP"},
                     {SIGINT, text("user_canceled")}};
        for (const auto& stop : stops) {
            SCOPED_TRACE(stop.answer);
            testsupport::shell("rm -rf " + zypperGate + " && mkdir -p " + zypperGate);
            const pid_t pid = root.start(
                runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"}), system.env);
            const bool held = e2e::waitFor([] { return testsupport::present(zypperGate + "/started"); });
            ::kill(-pid, stop.signo);
            const e2e::Run r = root.wait(pid);
            ASSERT_TRUE(held) << tail(root.log());
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
            EXPECT_TRUE(contains(r.out, "ERROR: " + stop.answer + "\n")) << r.out << tail(r.err);
            EXPECT_FALSE(contains(r.out + r.err, text("install_ok"))) << tail(r.err);
            EXPECT_EQ(system.installed(), nothing);
            EXPECT_EQ(rpmKeys(), keys);
            // The record of the keys the run added is gone with them.
            EXPECT_EQ(fileOrAbsent("/etc/quorvance_installer/rpm-keys"), "<absent>");
            EXPECT_EQ(tree(system.managerFiles), managerBefore);
            EXPECT_EQ(entries("/tmp", installerTmpFiles), before.tmpFiles);
            int refreshed = -1;
            const std::string out = testsupport::shell("/usr/bin/zypper --non-interactive refresh 2>&1", &refreshed);
            EXPECT_EQ(refreshed, 0) << out;
            const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
            EXPECT_TRUE(contains(status.out, "\n" + text("status_not_locked") + "\n\nVelocamp failed: ")) << status.out;
            EXPECT_TRUE(contains(status.out, stop.answer)) << status.out;
            EXPECT_EQ(strayProcesses(), "");
        }
    });
}

// A stop while the run takes zypper's repositories back at its end (the
// first removal held open until the stop has come): the removal is not sent
// the stop and runs to its end, the run then answers the stop and not
// success, and nothing the run added is left: zypper's files and rpm's
// keyring are as before.
void stopWhileZypperRemovesARepository(System system) {
    system.tools["zypper"] =
        "case \" $* \" in *\" removerepo \"*)\n"
        "  if [ ! -e " + zypperGate + "/started ]; then\n"
        "    touch " + zypperGate + "/started\n"
        "    while [ ! -e " + zypperGate + "/open ]; do sleep 0.1; done\n"
        "  fi ;;\n"
        "esac\n"
        "exec /usr/bin/zypper \"$@\"\n";
    inSystemRoot(system, nullptr, nullptr, [&](Root& root, const Before& before) {
        const std::string keys = rpmKeys();
        // To the installer's whole group, as a time-out and Ctrl+C send it.
        const struct {
            int signo;
            std::string answer;
        } stops[] = {{SIGTERM, "Terminated by signal SIGTERM"}, {SIGINT, text("user_canceled")}};
        for (const auto& stop : stops) {
            SCOPED_TRACE(stop.answer);
            testsupport::shell("rm -rf " + zypperGate + " && mkdir -p " + zypperGate);
            const pid_t pid = root.start(
                runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"}), system.env);
            ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(zypperGate + "/started"); }, e2e::run_seconds))
                << tail(root.log());
            ::kill(-pid, stop.signo);
            EXPECT_TRUE(e2e::waitFor([&] { return contains(root.log(), "A stop of the run waits until zypper"); }))
                << tail(root.log());
            testsupport::write_file(zypperGate + "/open", "");
            const e2e::Run r = root.wait(pid);
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
            const size_t answer = r.out.rfind("\nERROR: ");
            ASSERT_NE(answer, std::string::npos) << r.out;
            EXPECT_EQ(r.out.compare(answer, 9 + stop.answer.size(), "\nERROR: " + stop.answer + "\n"), 0) << r.out;
            EXPECT_FALSE(contains(r.out, "still there")) << r.out;
            // zypper's files (no repository of the run left) and rpm's keyring.
            EXPECT_EQ(tree(system.managerFiles), before.managerFiles);
            EXPECT_EQ(rpmKeys(), keys);
            // The record tells the stop too (the query ends the run's status server).
            const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
            EXPECT_TRUE(contains(status.out, stop.answer)) << status.out;
            EXPECT_EQ(strayProcesses(), "");
        }
    });
}

} // namespace

TEST(PackageTrust, ZypperStoppedWhileItsRepositoryIsRemovedRestoresItAndAnswersTheStop) {
    stopWhileZypperRemovesARepository(zypperSystem());
}

namespace {

class ZypperStopSweep : public ::testing::TestWithParam<int> {};

} // namespace

// A shorter sweep on SUSE: the installation of Torvi 10.0 through zypper,
// stopped by TERM to the installer's group once the run has written a given
// line, then run again with the same words. The
// stopped run answers with the stop alone (never a package fault, never
// "contact support"), or has done everything; zypper's files are as before;
// the run after it installs every package.
TEST_P(ZypperStopSweep, StoppedRunIsTheStopAndTheSameRunFinishes) {
    const int line = GetParam();
    const System system = zypperSystem();
    inSystemRoot(system, nullptr, nullptr, [&](Root& root, const Before& before) {
        const std::vector<std::string> words =
            runWords(root, system, {"--select-release-id", "torvi-10.0", "--install-everything"});
        const pid_t pid = root.start(words, system.env);
        EXPECT_TRUE(e2e::waitFor(
            [&] {
                const std::string out = root.outputSoFar(pid);
                return Root::ended(pid) || std::count(out.begin(), out.end(), '\n') >= line;
            },
            e2e::run_seconds));
        ::kill(-pid, SIGTERM);
        const e2e::Run stopped = root.wait(pid);
        if (stopped.status != 0) {
            EXPECT_EQ(stopped.status, 1) << stopped.out << tail(stopped.err);
            const size_t at = stopped.out.rfind("\nERROR: ");
            ASSERT_NE(at, std::string::npos) << stopped.out;
            const std::string answer = stopped.out.substr(at);
            EXPECT_EQ(answer.compare(0, 37, "\nERROR: Terminated by signal SIGTERM\n"), 0)
                << stopped.out << tail(root.log());
            for (const std::string& lacks : {text("error_supp_need"), std::string("contact product technical support"),
                                             std::string("is not installed"), text("install_ok")})
                EXPECT_FALSE(contains(answer, lacks)) << lacks << " in " << stopped.out;
        }
        EXPECT_EQ(tree(system.managerFiles), before.managerFiles);
        const e2e::Run again = root.run(words, system.env);
        EXPECT_EQ(again.status, 0) << "after: " << stopped.out << "\nagain: " << again.out << tail(again.err)
                                   << tail(root.log());
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));
        EXPECT_EQ(tree(system.managerFiles), before.managerFiles);
    });
}

INSTANTIATE_TEST_SUITE_P(Stops, ZypperStopSweep, ::testing::Values(8, 16, 24, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Line" + std::to_string(info.param);
                         });

namespace {

class ZypperDetachedStopSweep : public ::testing::TestWithParam<int> {};

// The processes below the test body that run the installer with `words`.
std::set<pid_t> installersRunning(const std::vector<std::string>& words) {
    std::string wanted = QV_INSTALLER_BINARY;
    for (const std::string& word : words) wanted += " " + word;
    std::set<pid_t> found;
    for (const auto& process : processesOfTheBody())
        if (process.second == wanted + " ") found.insert(process.first);
    return found;
}

// Starts the XML installation request `words`, which answers "Installation
// started"; gives the detached run it left: the oldest new process that
// runs the installer with those words (the status server it starts later
// runs them too), 0 when it has ended already.
pid_t startDetached(Root& root, const System& system, const std::vector<std::string>& words) {
    const std::set<pid_t> before = installersRunning(words);
    const e2e::Run started = root.run(words, system.env);
    EXPECT_EQ(started.status, 0) << started.out << tail(started.err);
    EXPECT_TRUE(contains(started.out, "error_message=\"Installation started\"")) << started.out;
    for (const pid_t pid : installersRunning(words))
        if (!before.count(pid)) return pid;
    return 0;
}

// Whether the process `pid` has ended (and was collected).
bool gone(pid_t pid) {
    Root::reap();
    return ::kill(pid, 0) != 0;
}

// The XML status query's answer once it tells a finished run.
std::string finishedStatus(Root& root, const System& system) {
    std::string answer;
    e2e::waitFor(
        [&] {
            Root::reap();
            answer = root.run(runWords(root, system, {"--query-status", "--enable-xml-output"}), system.env).out;
            return contains(answer, "<progress finished=\"true\"");
        },
        e2e::run_seconds, std::chrono::milliseconds(250));
    return answer;
}

// Starts the detached run of the XML request `words` and sends TERM to its
// session once the run has logged `line` lines (or has ended); returns once
// it has ended.
void stopDetachedAtLine(Root& root, const System& system, const std::vector<std::string>& words, int line) {
    const size_t logged = root.log().size();
    const pid_t detached = startDetached(root, system, words);
    if (detached == 0) return;
    EXPECT_TRUE(e2e::waitFor(
        [&] {
            const std::string log = root.log();
            return gone(detached) ||
                   std::count(log.begin() + std::min(logged, log.size()), log.end(), '\n') >= line;
        },
        e2e::run_seconds));
    ::kill(-detached, SIGTERM);
    EXPECT_TRUE(e2e::waitFor([&] { return gone(detached); }, e2e::run_seconds)) << tail(root.log());
}

} // namespace

// The same sweep in the mode a fleet tool drives: the XML request answers
// "Installation started" and the installation goes on detached, in a session
// of its own; TERM to that session once the run has logged a given number of
// lines. The status query then tells the stop alone (never a package fault,
// never "contact support"), or a run that did everything; zypper's files are
// as before; the same request then installs every package.
TEST_P(ZypperDetachedStopSweep, StoppedRunIsTheStopAndTheSameRequestFinishes) {
    const int line = GetParam();
    const System system = zypperSystem();
    inSystemRoot(system, nullptr, nullptr, [&](Root& root, const Before& before) {
        const std::vector<std::string> words = runWords(
            root, system, {"--select-release-id", "torvi-10.0", "--install-everything", "--enable-xml-output"});
        stopDetachedAtLine(root, system, words, line);
        const std::string stopped = finishedStatus(root, system);
        if (contains(stopped, "failed=\"true\"")) {
            EXPECT_TRUE(contains(stopped, "<error>Terminated by signal SIGTERM")) << stopped << tail(root.log());
            for (const std::string& lacks : {e2e::xmlEscaped(text("error_supp_need")),
                                             std::string("contact product technical support"),
                                             std::string("is not installed")})
                EXPECT_FALSE(contains(stopped, lacks)) << lacks << " in " << stopped;
        } else {
            EXPECT_TRUE(contains(stopped, "<progress finished=\"true\">")) << stopped;
        }
        EXPECT_EQ(tree(system.managerFiles), before.managerFiles);

        // Its end, not the record the stopped run left.
        const pid_t retry = startDetached(root, system, words);
        EXPECT_TRUE(e2e::waitFor([&] { return retry == 0 || gone(retry); }, e2e::run_seconds)) << tail(root.log());
        const std::string finished = finishedStatus(root, system);
        EXPECT_TRUE(contains(finished, "<progress finished=\"true\">")) << "after: " << stopped
                                                                        << "\nagain: " << finished << tail(root.log());
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));
        EXPECT_EQ(tree(system.managerFiles), before.managerFiles);
    });
}

// The whole run logs about 185 lines.
INSTANTIATE_TEST_SUITE_P(Stops, ZypperDetachedStopSweep, ::testing::Range(10, 190, 15),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Line" + std::to_string(info.param);
                         });

namespace {

class ZypperDetachedLastMoments : public ::testing::TestWithParam<int> {};

const std::string heldGate = "/run/qv-held-gate", configured = "/run/qv-configured";

// Torvi 10.0 with a "post" action on its core (`action`, then a line to
// `configured`) and, with `holdWeb`, torvi-web's install script held until
// the test opens the gate.
std::function<void(const std::string&)> withAPostAction(const System& system, const std::string& action,
                                                        bool holdWeb) {
    return [=](const std::string& source) {
        if (holdWeb)
            replacedPre(source, system.build, "torvi-web",
                        "touch " + heldGate + "/started\nwhile [ ! -e " + heldGate + "/open ]; do sleep 0.1; done\n");
        const std::string core = "<component name=\"core\" description=\"Torvi core\">\n";
        edit(source + "torvi/10.0/" + system.build, core,
             core + "    <bootstrapper><action sequence=\"post\" exec-cmd=\"" + action + "echo done &gt;&gt; " +
                 configured + "\"/></bootstrapper>\n");
    };
}

const std::string stepsNote = "/root/quorvance/.unfinished-installation";

// The installer killed outright (as a fleet's `timeout -k`, the OOM killer
// or a reboot end it) while its package tool's transaction holds at a
// package, in the foreground or as the detached run of an XML request: the
// tool, in a session of its own, finishes the packages; the note the run
// wrote before the tool started tells that the last steps were not run, in
// rpm's words alone; the same command line runs the "post" action once and
// says so.
void killedWhileThePackagesInstall(const System& system, bool detached, const std::string& tool) {
    inSystemRoot(system, nullptr, withAPostAction(system, "", true), [&](Root& root, const Before&) {
        testsupport::shell("rm -rf " + heldGate + " && mkdir -p " + heldGate);
        std::vector<std::string> command = {"--select-release-id", "torvi-10.0", "--install-everything"};
        if (detached) command.push_back("--enable-xml-output");
        const std::vector<std::string> words = runWords(root, system, command);
        const pid_t pid = detached ? startDetached(root, system, words) : root.start(words, system.env);
        ASSERT_NE(pid, 0) << tail(root.log());
        ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(heldGate + "/started"); }, e2e::run_seconds))
            << tail(root.log());
        ::kill(pid, SIGKILL);
        if (detached)
            EXPECT_TRUE(e2e::waitFor([&] { return gone(pid); }));
        else
            root.wait(pid);
        // The tool may finish the packages, or end with the installer's end
        // of its output: either way the note the run wrote is true.
        testsupport::write_file(heldGate + "/open", "");
        EXPECT_TRUE(e2e::waitFor([&] { return !contains(processesBelow(), tool + " "); }, e2e::run_seconds))
            << processesBelow();
        const bool inPlace = system.installed() == system.expected.at("10.0");
        EXPECT_TRUE(contains(fileOrAbsent(stepsNote), " !rpm")) << fileOrAbsent(stepsNote);
        EXPECT_EQ(fileOrAbsent(configured), "<absent>");
        const e2e::Run status = root.run(runWords(root, system, {"--query-status"}), system.env);
        if (inPlace) {
            EXPECT_TRUE(contains(status.out, text("install_steps_not_run"))) << status.out;
        }
        EXPECT_FALSE(contains(status.out, "dpkg")) << status.out;

        if (detached) {
            const pid_t retry = startDetached(root, system, words);
            EXPECT_TRUE(e2e::waitFor([&] { return retry == 0 || gone(retry); }, e2e::run_seconds))
                << tail(root.log());
            const std::string finished = finishedStatus(root, system);
            EXPECT_TRUE(contains(finished, "<progress finished=\"true\">")) << finished << tail(root.log());
            if (inPlace) {
                EXPECT_TRUE(contains(root.log(), text("install_steps_run"))) << tail(root.log());
            }
        } else {
            const e2e::Run again = root.run(words, system.env);
            EXPECT_EQ(again.status, 0) << again.out << tail(again.err) << tail(root.log());
            if (inPlace) {
                EXPECT_TRUE(contains(again.out + again.err, text("install_steps_run"))) << again.out << tail(again.err);
            }
            expectFinished(root, system);
        }
        EXPECT_EQ(fileOrAbsent(configured), "done\n");
        EXPECT_EQ(fileOrAbsent(stepsNote), "<absent>");
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));
    });
}

// A stop while the "post" action hangs, the packages in place: while it
// runs, the status query says that the last steps are running; the stopped
// run's answer, text or XML, says after the stop's line that the packages
// were installed and the last steps were not run, and how to run them; the
// same command line then runs the action once.
void stoppedWhileThePostActionHangs(const System& system, bool xml) {
    const std::string action = "touch " + heldGate + "/started; while [ ! -e " + heldGate +
                               "/open ]; do sleep 0.1; done; ";
    inSystemRoot(system, nullptr, withAPostAction(system, action, false), [&](Root& root, const Before&) {
        testsupport::shell("rm -rf " + heldGate + " && mkdir -p " + heldGate);
        std::vector<std::string> command = {"--select-release-id", "torvi-10.0", "--install-everything"};
        if (xml) command.insert(command.end(), {"--enable-xml-output", "--no-daemon"});
        const std::vector<std::string> words = runWords(root, system, command);
        const pid_t pid = root.start(words, system.env);
        ASSERT_TRUE(e2e::waitFor([] { return testsupport::present(heldGate + "/started"); }, e2e::run_seconds))
            << tail(root.log());
        const e2e::Run busy = root.run(runWords(root, system, {"--query-status"}), system.env);
        EXPECT_TRUE(contains(busy.out, text("status_locked_by_another") + " " + text("install_steps_running")))
            << busy.out;
        EXPECT_FALSE(contains(busy.out, text("install_steps_not_run"))) << busy.out;
        ::kill(pid, SIGTERM);
        const e2e::Run stopped = root.wait(pid);
        if (xml) {
            EXPECT_TRUE(contains(stopped.out, "error_message=\"Terminated by signal SIGTERM")) << stopped.out;
            EXPECT_TRUE(contains(stopped.out, e2e::xmlEscaped(text("install_steps_not_run")))) << stopped.out;
        } else {
            EXPECT_EQ(stopped.status, 1) << stopped.out << tail(stopped.err);
            const size_t at = stopped.out.rfind("\nERROR: ");
            ASSERT_NE(at, std::string::npos) << stopped.out;
            const std::string answer = stopped.out.substr(at);
            EXPECT_EQ(answer.compare(0, 37, "\nERROR: Terminated by signal SIGTERM\n"), 0) << stopped.out;
            EXPECT_TRUE(contains(answer, "\n" + text("install_steps_not_run"))) << stopped.out;
        }
        EXPECT_EQ(fileOrAbsent(configured), "<absent>");
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));

        testsupport::write_file(heldGate + "/open", "");
        const e2e::Run again = root.run(words, system.env);
        EXPECT_EQ(again.status, 0) << again.out << tail(again.err) << tail(root.log());
        EXPECT_EQ(fileOrAbsent(configured), "done\n");
        EXPECT_EQ(fileOrAbsent(stepsNote), "<absent>");
    });
}

} // namespace

// The detached run of the XML request stopped by TERM to its session at
// every moment of its end (the restore of zypper's repositories among
// them): once it has ended, none of the repositories it registered is left
// with zypper, nor its record of them, whatever the stop cut.
TEST_P(ZypperDetachedLastMoments, StoppedRunLeavesNoRepositoryOfIts) {
    const int line = GetParam();
    const System system = zypperSystem();
    inSystemRoot(system, nullptr, nullptr, [&](Root& root, const Before& before) {
        const std::vector<std::string> words = runWords(
            root, system, {"--select-release-id", "torvi-10.0", "--install-everything", "--enable-xml-output"});
        stopDetachedAtLine(root, system, words, line);
        EXPECT_EQ(fileOrAbsent("/etc/zypp/repos.d/torvi-10.0-dist.repo"), "<absent>") << tail(root.log());
        EXPECT_EQ(fileOrAbsent("/etc/zypp/quorvance-installer-repos"), "<absent>") << tail(root.log());
        EXPECT_EQ(tree(system.managerFiles), before.managerFiles) << tail(root.log());
        const std::string stopped = finishedStatus(root, system);
        EXPECT_TRUE(contains(stopped, "<progress finished=\"true\"")) << stopped;
    });
}

// Every line from the end of the installation to the end of the run: the
// moments where the run's last steps and its restore run.
INSTANTIATE_TEST_SUITE_P(Stops, ZypperDetachedLastMoments, ::testing::Range(160, 191),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Line" + std::to_string(info.param);
                         });

TEST(LastSteps, ZypperKilledDuringTheTransactionLeavesThemNoted) {
    killedWhileThePackagesInstall(zypperSystem(), false, "zypper");
}

TEST(LastSteps, ZypperDetachedRunKilledDuringTheTransactionLeavesThemNoted) {
    killedWhileThePackagesInstall(zypperSystem(), true, "zypper");
}

TEST(LastSteps, Up2dateKilledDuringTheTransactionLeavesThemNoted) {
    killedWhileThePackagesInstall(up2dateSystem(), false, "up2date-nox");
}

TEST(LastSteps, ZypperStopDuringThePostActionTellsThemLeft) { stoppedWhileThePostActionHangs(zypperSystem(), false); }

TEST(LastSteps, ZypperStopDuringThePostActionTellsThemLeftInXml) {
    stoppedWhileThePostActionHangs(zypperSystem(), true);
}

TEST(PackageTrust, ZypperUpgradeWithoutTheMetadataSignatureFails) {
    upgradeWithoutTheMetadataSignatureFails(zypperSystem());
}

TEST(PackageTrust, ZypperStoppedWhileResolvingLeavesTheSystemAsFound) {
    stopRunsWhileZypperResolves(zypperSystem());
}

TEST(PackageTrust, ZypperRefusesAnOlderGenuineRepository) { olderRepositoryRefused(zypperSystem(), nullptr); }

TEST(PackageTrust, YumRefusesAnOlderGenuineRepository) {
    olderRepositoryRefused(yumSystem(), withoutScriptComponent);
}

TEST(PackageTrust, Up2dateRefusesAnOlderGenuineRepository) { olderRepositoryRefused(up2dateSystem(), nullptr); }

TEST(PackageTrust, ZypperIsRefusedAForgedPackage) { forgedPackageRefusedWhileTheToolRuns(zypperSystem(), nullptr); }

TEST(PackageTrust, YumIsRefusedAForgedPackage) {
    forgedPackageRefusedWhileTheToolRuns(yumSystem(), withoutScriptComponent);
}

TEST(PackageTrust, Up2dateIsRefusedAForgedPackage) {
    forgedPackageRefusedWhileTheToolRuns(up2dateSystem(), nullptr);
}

TEST(PackageTrust, RpmRefusesForgedPackages) {
    forgedAndUnauthenticated(rpmSystem(), withoutNativeManagers, rpmAttack);
}

TEST(PackageTrust, ZypperRefusesForgedRepositories) {
    Attacked attack = rpmAttack;
    attack.refusal = "repomd.xml";
    forgedAndUnauthenticated(zypperSystem(), nullptr, attack);
}

// The forged repository differs from the signed index before the tool
// would check its signatures.
TEST(PackageTrust, YumRefusesForgedRepositories) {
    forgedAndUnauthenticated(yumSystem(), withoutScriptComponent, rpmAttack);
}

TEST(PackageTrust, Up2dateRefusesForgedPackages) {
    forgedAndUnauthenticated(up2dateSystem(), nullptr, rpmAttack);
}

TEST(PackageTrust, ZypperRunAfterAKilledOneLeavesNoKey) { killedWhileTheKeyIsHeld(zypperSystem(), nullptr); }

TEST(PackageTrust, YumRunAfterAKilledOneLeavesNoKey) { killedWhileTheKeyIsHeld(yumSystem(), withoutScriptComponent); }

TEST(PackageTrust, Up2dateRunAfterAKilledOneLeavesNoKey) { killedWhileTheKeyIsHeld(up2dateSystem(), nullptr); }

// From a local directory only root may change (no signed index), up2date
// keeps its signature checks for the machine's channels: a channel over
// plain HTTP offering an unsigned torvi-core 99.0 gets nothing installed,
// and the product's own packages install from their files.
TEST(PackageTrust, Up2datesChannelsKeepTheirChecks) {
    const System system = up2dateSystem();
    testsupport::TempDir channel;
    const auto offerForgedCore = [&](const std::string&) {
        testsupport::TempDir work;
        int status = 0;
        std::string out;
        withHomeIn(work, [&] {
            const std::string rpm = forgedCore(work, "99.0");
            out = testsupport::shell("cp " + shell_quote(rpm) + " " + shell_quote(channel.path()) +
                                         " && createrepo_c --quiet --no-database --simple-md-filenames " +
                                         shell_quote(channel.path()) + " 2>&1",
                                     &status);
        });
        ASSERT_EQ(status, 0) << out;
    };
    inSystemRoot(system, nullptr, offerForgedCore, [&](Root& root, const Before& before) {
        const std::string local = "/srv/torvi-local/";
        int status = 0;
        const std::string out = testsupport::shell(
            "mkdir -p /srv && cp -R " + shell_quote(before.source) + " " + shell_quote(local) + " && rm " +
                shell_quote(local + "checksums.asc") + " && chown -R 0:0 " + shell_quote(local) +
                " && chmod -R go-w " + shell_quote(local) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
        servers::Server distribution("http", channel.path());
        const std::string sources = "# the system's own channels\nup2date default\nyum distribution " +
                                    distribution.base() + "files/\n";
        testsupport::write_file("/etc/sysconfig/rhn/sources", sources);

        std::vector<std::string> words = {"--source", local, "--select-release-id", "torvi-10.0",
                                          "--install-everything"};
        words.insert(words.end(), system.words.begin(), system.words.end());
        const e2e::Run r = root.run(words, system.env);
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
        EXPECT_TRUE(contains(root.log(), "a local directory that only root may change")) << tail(root.log());
        EXPECT_EQ(system.installed(), system.expected.at("10.0"));
        EXPECT_FALSE(testsupport::present(forgedMark));
        EXPECT_FALSE(contains(fileOrAbsent("/var/log/qv-up2date.log"), "--nosig"));
        EXPECT_EQ(testsupport::read_file("/etc/sysconfig/rhn/sources"), sources);
        expectSampleFiles(system, "10.0");
        // What the channel offers up2date still refuses.
        const std::string solve = testsupport::shell("up2date-nox --solvedeps=torvi-core 2>&1", &status);
        EXPECT_EQ(status, 1) << solve;
        EXPECT_TRUE(contains(solve, "torvi-core-99.0-1.noarch.rpm does not have a valid signature")) << solve;
        EXPECT_FALSE(testsupport::present(forgedMark));
    });
}

TEST(PackageTrust, PortsRefuseForgedArchives) {
    forgedAndUnauthenticated(portsSystem(), nullptr,
                             {"torvi/10.0/", forgePortsArchives, "does not match the source's signed index", "ports"});
}

}  // namespace systems_test
}  // namespace
