// Whole command-line runs for the driver tests. Each run happens in a child
// with private mounts (overlays over /etc, /usr/bin, /usr/local, apt's and dpkg's
// databases and /var/log; a fresh /root, /opt, /var/cache and /tmp), its
// own host name, System V IPC and PID namespace, so that nothing it starts
// outlives it and nothing of the machine changes. apt-get, apt-cache and dpkg are replaced in /usr/bin by
// wrappers that record each call and then run the machine's own tool.
// The run's standard output, standard error and log come back as text.
#ifndef QV_TESTS_APP_RUN_FIXTURE_H
#define QV_TESTS_APP_RUN_FIXTURE_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line_driver.h"
#include "app/program_exit.h"
#include "app/reporter.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "system/options.h"
#include "system/report_settings.h"
#include "system/saved_args.h"
#include "system/utils.h"
#include "tests/support/apt_repo.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace runs {

// The package-manager files a run must leave as it found them.
inline std::vector<std::string> aptFiles() {
    return {"/etc/apt/sources.list", "/etc/apt/sources.list.d", "/etc/apt/sources.list.d/50ks_velocamp.list",
            "/etc/apt/sources.list.vc_back", "/etc/apt/preferences", "/etc/apt/apt.conf.d"};
}

struct Result {
    int status = -1;       // the run's exit status (128 + signal when killed)
    std::string out;       // standard output
    std::string err;       // standard error
    std::string log;       // the log file
    std::string record;    // the package tools called, one a line
    std::string aptDiff;   // how the package-manager files changed; empty when not
    // The files Setup::keep names, as the run left them ("<absent>" when
    // missing).
    std::map<std::string, std::string> kept;
};

struct Setup {
    // Words after the program name.
    std::vector<std::string> args;
    // The host name of the run's namespace; "localhost" resolves through
    // /etc/hosts, anything else does not (host lookups use files only).
    std::string hostname = "localhost";
    // Runs in the run's mount namespace before the package-manager files
    // are noted, as root: the system the run meets.
    std::function<void()> system;
    // Runs in the run's own process just before the driver.
    std::function<void()> prepare;
    // Files of the run's own file system to read after it.
    std::vector<std::string> keep;
    // Without --disable-self-upgrade.
    bool selfUpgrade = false;
    // Shares the test's network (for a loopback server of the test, which
    // takes a network of its own first: see ownNetwork); by default the run
    // has a network of its own with only loopback up, so the status server
    // it starts binds nothing of the machine's.
    bool hostNetwork = false;
    // Stand-in tools first on PATH: name -> script.
    std::map<std::string, std::string> tools;
};

// Debian 12 on x86_64, the system the sample source has builds for.
inline std::vector<std::string> debian(std::vector<std::string> words) {
    const std::vector<std::string> os = {"--override-os-name", "Linux", "--override-os-vendor", "Debian",
                                         "--override-os-version", "12", "--override-os-arch", "x86_64"};
    words.insert(words.end(), os.begin(), os.end());
    return words;
}

// Adds an installed package to dpkg's database of the run.
inline void installDpkgRecord(const std::string& name, const std::string& version) {
    FILE* f = std::fopen("/var/lib/dpkg/status", "a");
    if (!f) testsupport::child_failure(__FILE__, __LINE__, "dpkg status");
    std::fprintf(f,
                 "\nPackage: %s\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
                 "Maintainer: Sample <sample@example.invalid>\nArchitecture: all\nVersion: %s\n"
                 "Description: sample\n",
                 name.c_str(), version.c_str());
    std::fclose(f);
}

// The apt source line of a local repository, inside a run's namespace (after
// isolate_apt put a private tmpfs over /srv). A source line cannot hold a
// blank, so the repository is seen through a bind mount at /srv/<name>.
inline std::string aptSourceLine(const std::string& root, const std::string& name) {
    const std::string seen = "/srv/" + name;
    if (::mkdir(seen.c_str(), 0755) != 0 || ::mount(root.c_str(), seen.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot bind the repository " + root + " at " + seen);
    return "deb file:" + seen + " bookworm main\n";
}

// The configurator hands a local source's directory to apt in a source
// line, which cannot hold a blank: a run is given such a source (one below
// a checkout in such a directory) through a bind mount at sourceDir, and
// this is the --source word it then gets.
const char* const sourceDir = "/srv/qv-source";
inline std::string sourceSeenAs(const std::string& source) {
    if (source.empty() || source[0] != '/' || source.find(' ') == std::string::npos) return source;
    return std::string(sourceDir) + (source.back() == '/' ? "/" : "");
}

// Rewrites the signed index of a changed copy of the sample source in `dir`
// with the sample's key, as its publisher would: for the directory, the
// addresses the index it replaces named, and each of `addresses` (where a
// server publishes it). `flags` are more of generate.py's words (an epoch,
// an index left undated or naming no source).
inline void signSource(const std::string& dir, const std::vector<std::string>& addresses = {},
                       const std::string& flags = "") {
    int status = 0;
    std::string more = flags.empty() ? flags : " " + flags;
    for (const std::string& address : addresses) more += " --origin " + shell_quote(address);
    const std::string out = testsupport::shell(
        "python3 " + shell_quote(std::string(QV_SOURCE_DIR) + "/samples/update-source/generate.py") + " --sign-index " +
            shell_quote(dir) + more + " --work " + shell_quote(QV_SAMPLE_WORK_DIR) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
}

// Publishes the signed copy of the sample in `dir` (never the build's own
// sample) at `address` too (the URL of a server that serves it), as its
// publisher would sign it: its index, signed for a local directory, gets an
// Origin line for the address, and lists the files and the date it listed
// (a test's change to a file after the signing stays unlisted). A directory without an index, or whose
// index names no local directory (a test's forgery), is served as it is.
inline void publishAt(const std::string& dir, const std::string& address) {
    const std::string index = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "checksums.asc";
    if (::access(index.c_str(), F_OK) != 0) return;
    if (testsupport::read_file(index).find("\nOrigin: /") == std::string::npos) return;
    int status = 0;
    const std::string out = testsupport::shell(
        "python3 " + shell_quote(std::string(QV_SOURCE_DIR) + "/samples/update-source/generate.py") + " --sign-index " +
            shell_quote(dir) + " --index-only --keep-listing --origin " + shell_quote(address) + " --work " +
            shell_quote(QV_SAMPLE_WORK_DIR) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
}

namespace detail {

// A signed repository of the running release (Debian 12, "bookworm") with
// one package, made once per test process, so that apt has a source for
// the release without reaching the network.
inline const testsupport::AptRepo& releaseRepo() {
    static testsupport::TempDir* dir = new testsupport::TempDir();
    static testsupport::TempDir* gnupg = new testsupport::TempDir();
    static testsupport::AptRepo* repo = [] {
        auto* r = new testsupport::AptRepo(dir->file("repo"), gnupg->path());
        r->add({"qv-base-files", "1.0", "", "", ""});
        r->publish("bookworm", "bookworm", "12");
        return r;
    }();
    return *repo;
}

// apt sees only the release repository and trusts its key and the sample
// source's; the installer trusts the sample's key for signed indexes.
inline void isolateApt(const testsupport::AptRepo& release) {
    testsupport::isolate_apt(release.publicKeyFile());
    testsupport::shell("cp '" + std::string(QV_SAMPLE_SOURCE_DIR) +
                       "/debian/quorvance-bookworm/quorvance-sample-archive.asc' /etc/apt/trusted.gpg.d/qv-sample.asc"
                       " && chmod 644 /etc/apt/trusted.gpg.d/qv-sample.asc");
    testsupport::shell("rm -rf /etc/quorvance_installer/trusted.gpg.d && mkdir -p -m 755 "
                       "/etc/quorvance_installer/trusted.gpg.d && cp '" + std::string(QV_SAMPLE_SOURCE_DIR) +
                       "/debian/quorvance-bookworm/quorvance-sample-archive.asc' "
                       "/etc/quorvance_installer/trusted.gpg.d/qv-sample.asc"
                       " && chmod 644 /etc/quorvance_installer/trusted.gpg.d/qv-sample.asc");
    testsupport::write_file("/etc/apt/sources.list", aptSourceLine(release.root(), "qv-release"));
    // The repositories lie below the tests' private directories, which
    // apt's unprivileged download user cannot read.
    testsupport::write_file("/etc/apt/apt.conf.d/99qv-test-sandbox", "APT::Sandbox::User \"root\";\n");
}

inline std::string wrapper(const std::string& tool, const std::string& real, const std::string& record) {
    return "#!/bin/sh\nprintf '%s' '" + tool + "' >> '" + record + "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" +
           record + "'; done\necho >> '" + record + "'\nexec '" + real + "' \"$@\"\n";
}

// What the program's entry does around the driver.
[[noreturn]] inline void entry(const std::vector<std::string>& words, bool selfUpgrade, const std::string& logFile) {
    static std::vector<std::string> storage;
    static std::vector<char*> argv;
    storage.clear();
    storage.push_back("quorvance_installer");
    storage.insert(storage.end(), words.begin(), words.end());
    if (!selfUpgrade) storage.push_back("--disable-self-upgrade");
    for (std::string& w : storage) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    save_arguments(static_cast<int>(storage.size()), argv.data());
    ReportSettings::xml_output = false;
    ReportSettings::statusPrefix.clear();
    try {
        Options::instance();
        Log::open_file(logFile, true);
        driver::command_line();
        Reporter().put(std::cout);
        exit_with_success();
    } catch (const error& e) {
        Log(1) << "\nError: " << e.report() << "\n";
        Reporter(Reporter::status_error, e.report(), e.class_name()).put(std::cout);
        exit_with_error();
    } catch (const tinybind::err& e) {
        Reporter(Reporter::status_error, e.text, "").put(std::cout);
        exit_with_error();
    } catch (const std::exception& e) {
        Reporter(Reporter::status_error, std::string("Unexpected exception: ") + e.what(), "").put(std::cout);
        exit_with_error();
    } catch (...) {
        Reporter(Reporter::status_error, "Unexpected exception caught", "").put(std::cout);
        exit_with_error();
    }
}

// What a run may write to of the machine, each covered by an overlay:
// apt's and dpkg's directories, /var/cache whole (the self-upgrade cache
// lives there too), and /usr/bin for the wrappers.
inline std::vector<std::string> overlayDirs() {
    return {"/etc", "/var/lib/apt", "/var/lib/dpkg", "/var/cache", "/var/log", "/usr/bin", "/usr/local"};
}

// The throw-away root of a run, made in the isolated child of
// run_overlaid (`scratch` is its scratch directory): fresh /root, /opt and
// /var/tmp, host lookups from files, wrappers recording the package tools
// into `record`, a network of its own unless the setup shares the test's,
// apt seeing only the release repository, then the setup's system. Returns the
// setup's words with a --source directory holding a blank replaced by its
// bind mount. Ends the child with 77 when the root cannot be made.
inline std::vector<std::string> prepareRoot(const Setup& setup, const testsupport::AptRepo& release,
                                            const std::string& scratch, const std::string& record) {
    // The sample packages install below /opt; rpm runs their scripts from
    // files in /var/tmp.
    if (!testsupport::mount_tmpfs("/root", "mode=0700") || !testsupport::mount_tmpfs("/opt", "mode=0755") ||
        !testsupport::mount_tmpfs("/var/tmp", "mode=1777"))
        ::_exit(77);
    ::setenv("HOME", "/root", 1);
    for (const char* name : {"XDG_CONFIG_HOME", "TORVI_INSTALLER_DEBUG", "VELOCAMP_STATUS_COOKIE",
                             "TORVI_DISABLE_HOSTNAME_CHECKING", "http_proxy", "HTTP_PROXY", "FTP_PROXY"})
        ::unsetenv(name);
    // Host lookups from /etc/hosts only: nothing leaves the machine.
    testsupport::write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
    // The real tools keep their names (the system names a process by its
    // executable) in a folder of their own.
    ::mkdir((scratch + "/real").c_str(), 0755);
    for (const char* tool : {"apt-get", "apt-cache", "dpkg"}) {
        const std::string real = scratch + "/real/" + tool;
        if (testsupport::shell("cp -p /usr/bin/" + std::string(tool) + " '" + real + "' && echo ok") != "ok\n")
            ::_exit(77);
        const std::string path = std::string("/usr/bin/") + tool;
        ::unlink(path.c_str());
        testsupport::write_file(path, wrapper(tool, real, record));
        ::chmod(path.c_str(), 0755);
    }
    if (!setup.hostNetwork) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        testsupport::shell("ip link set lo up");
    }
    isolateApt(release);
    if (setup.system) setup.system();
    std::vector<std::string> args = setup.args;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--source" || args[i + 1] == sourceSeenAs(args[i + 1])) continue;
        if (::mkdir(sourceDir, 0755) != 0 || ::mount(args[i + 1].c_str(), sourceDir, nullptr, MS_BIND, nullptr) != 0)
            ::_exit(99);
        args[i + 1] = sourceSeenAs(args[i + 1]);
    }
    return args;
}

} // namespace detail

// Runs the installer's command-line mode with the setup; the outcome comes
// back through files in `dir`.
inline Result run(const Setup& setup) {
    Result result;
    const testsupport::AptRepo& release = detail::releaseRepo();
    testsupport::TempDir dir;
    testsupport::OverlayOptions overlay;
    overlay.dirs = detail::overlayDirs();
    overlay.tools = setup.tools;
    const std::string outFile = dir.file("out"), errFile = dir.file("err"), logFile = dir.file("log"),
                      recordFile = dir.file("record"), statusFile = dir.file("status"),
                      diffFile = dir.file("aptdiff");
    testsupport::write_file(recordFile, "");
    const int status = testsupport::run_overlaid(overlay, [&](const std::string& scratch) {
        const std::vector<std::string> args = detail::prepareRoot(setup, release, scratch, recordFile);
        const testsupport::Snapshot before(aptFiles());
        if (::unshare(CLONE_NEWUTS | CLONE_NEWPID) != 0) ::_exit(77);
        if (::sethostname(setup.hostname.c_str(), setup.hostname.size()) != 0) ::_exit(77);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) ::_exit(77);
        if (pid == 0) {
            // The first process of the new PID namespace: whatever it
            // starts ends with it.
            if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr))
                ::_exit(99);
            if (setup.prepare) setup.prepare();
            detail::entry(args, setup.selfUpgrade, logFile);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        testsupport::write_file(statusFile, std::to_string(code));
        testsupport::write_file(diffFile, before.diff(testsupport::Snapshot(aptFiles())));
        for (size_t i = 0; i < setup.keep.size(); ++i) {
            struct stat st;
            testsupport::write_file(dir.file("kept" + std::to_string(i)),
                                    ::stat(setup.keep[i].c_str(), &st) == 0 ? testsupport::read_file(setup.keep[i])
                                                                             : std::string("<absent>"));
        }
    });
    if (status == 77) {
        result.status = 77;
        return result;
    }
    EXPECT_EQ(status, 0) << "the harness failed";
    result.status = std::atoi(testsupport::read_file(statusFile).c_str());
    result.out = testsupport::read_file(outFile);
    result.err = testsupport::read_file(errFile);
    result.log = testsupport::read_file(logFile);
    result.record = testsupport::read_file(recordFile);
    result.aptDiff = testsupport::read_file(diffFile);
    for (size_t i = 0; i < setup.keep.size(); ++i)
        result.kept[setup.keep[i]] = testsupport::read_file(dir.file("kept" + std::to_string(i)));
    return result;
}

inline Result run(const std::vector<std::string>& args) {
    Setup setup;
    setup.args = args;
    return run(setup);
}

// Moves the test's process into a network namespace of its own with only
// loopback up. The loopback servers the test starts and the runs that share
// its network (Setup::hostNetwork) meet there, and the status server such a
// run starts on its fixed port binds nothing of the machine's, nor of a test
// running beside it. False when the namespace cannot be made.
inline bool ownNetwork() {
    return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up >/dev/null 2>&1") == 0;
}

} // namespace runs

#define SKIP_UNLESS_ISOLATED()                                                  \
    do {                                                                        \
        if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";    \
    } while (0)

#endif
