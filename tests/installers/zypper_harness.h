// The ground of the zypper tests: the machine's zypper behind a wrapper
// first on PATH that points it at a root of the test's own and records its
// calls (see tests/configurators/standins/zypper), rpm pointed at the same
// root, inside the overlay
// harness (zypper writes /var/log/zypper.log whatever its root), and
// repositories of packages built with rpmbuild and indexed by createrepo_c.
#ifndef QV_TESTS_INSTALLERS_ZYPPER_HARNESS_H
#define QV_TESTS_INSTALLERS_ZYPPER_HARNESS_H

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "system/utils.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR must name the source tree"
#endif

namespace zypperharness {

inline std::string standin(const std::string& name) {
    return testsupport::read_file(std::string(QV_SOURCE_DIR) + "/tests/configurators/standins/" + name);
}

inline bool have_tools() {
    return ::access("/usr/bin/zypper", X_OK) == 0 && ::access("/usr/bin/createrepo_c", X_OK) == 0 &&
           ::access("/usr/bin/rpmbuild", X_OK) == 0;
}

// One package to build: noarch, no files; `spec` adds lines to the
// preamble and sections after %files (a failing %pre, say).
struct Rpm {
    std::string name;
    std::string version;
    std::string release;
    std::string preamble;
    std::string sections;
};

inline std::string run(const std::string& command) {
    int status = 0;
    std::string out = testsupport::shell(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Builds the packages into `dir` and indexes it as an rpm-md repository.
inline void make_repository(const std::string& dir, const std::vector<Rpm>& rpms) {
    const std::string top = dir + ".build";
    run("mkdir -p " + shell_quote(dir) + " " + shell_quote(top + "/SPECS"));
    for (const Rpm& r : rpms) {
        const std::string spec = top + "/SPECS/" + r.name + "-" + r.version + ".spec";
        testsupport::write_file(spec, "Name: " + r.name + "\nVersion: " + r.version + "\nRelease: " + r.release +
                                          "\nSummary: test package\nLicense: GPL\nBuildArch: noarch\n" + r.preamble +
                                          "%description\ntest package\n%files\n" + r.sections);
        run("rpmbuild -bb --quiet --define " + shell_quote("_topdir " + top) + " --define " +
            shell_quote("_rpmdir " + dir) + " --define " +
            shell_quote("_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm") + " " + shell_quote(spec));
    }
    run("createrepo_c -q " + shell_quote(dir));
}

// The wrapped zypper of one test body.
struct Zypper {
    std::string root;
    std::string state;

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::read_file(state + "/calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() const { testsupport::write_file(state + "/calls", ""); }
    // Calls whose verb is "fail <verb>" exit 7, "slow <verb>" wait first.
    void behave(const std::string& lines) const { testsupport::write_file(state + "/fail", lines); }
    // The repository aliases registered in the root, sorted.
    std::vector<std::string> repos() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir((root + "/etc/zypp/repos.d").c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 5 && n.compare(n.size() - 5, 5, ".repo") == 0) names.push_back(n.substr(0, n.size() - 5));
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs the real zypper on the root directly (not recorded).
    std::string direct(const std::string& args, int* status = nullptr) const {
        return testsupport::shell("ZYPP_LOCKFILE_ROOT=" + shell_quote(state) + " /usr/bin/zypper --root " +
                                      shell_quote(root) + " " + args + " 2>&1",
                                  status);
    }
    // The installed packages of the root as "name-version-release" lines.
    std::string installed() const {
        return testsupport::shell("rpm --root " + shell_quote(root) +
                                  " -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' 2>/dev/null | sort");
    }
};

// Runs `body` in the overlay harness with the zypper wrapper first on PATH
// and its root in the scratch directory. Skips without the tools or the
// namespaces.
inline void with_zypper(const std::function<void(const Zypper&, const std::string& scratch)>& body,
                        std::map<std::string, std::string> tools = {}) {
    if (!have_tools()) GTEST_SKIP() << "needs zypper, createrepo_c and rpmbuild";
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    testsupport::OverlayOptions options;
    // /etc/zypp gets a layer of its own: the credentials files of one test
    // must not be seen, or removed, by another running beside it. rpmbuild
    // writes its build scripts to /var/tmp.
    options.dirs = {"/var/log", "/etc/zypp", "/var/tmp"};
    options.tools = tools;
    options.tools["zypper"] = standin("zypper");
    // rpm works on the database zypper installs into, as on a real system
    // (the installer asks it what is installed, and gives it the keys).
    if (!options.tools.count("rpm")) options.tools["rpm"] = "exec /usr/bin/rpm --root \"$QV_ZYPPER_ROOT\" \"$@\"\n";
    const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
        Zypper z;
        z.root = scratch + "/root";
        z.state = scratch + "/zypper";
        run("mkdir -p " + shell_quote(z.root) + " " + shell_quote(z.state));
        ::setenv("QV_ZYPPER_ROOT", z.root.c_str(), 1);
        ::setenv("QV_ZYPPER_STATE", z.state.c_str(), 1);
        Log::file_level = 3;
        body(z, scratch);
    });
    if (status == 77) GTEST_SKIP() << "no overlay mounts";
    EXPECT_EQ(status, 0);
}

} // namespace zypperharness

#endif
