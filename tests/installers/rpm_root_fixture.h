// Real RPM packages and databases for the installer tests: packages built
// with rpmbuild, and a temporary root whose RPM database both the rpm
// command (through a wrapper first on PATH that adds --root) and librpm in
// this process use. Only inside run_isolated: the root gets a read-only
// view of /usr for the scriptlets that rpm runs chrooted into it.
#ifndef QV_TESTS_INSTALLERS_RPM_ROOT_FIXTURE_H
#define QV_TESTS_INSTALLERS_RPM_ROOT_FIXTURE_H

#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "system/opsys.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace fixture {

// Runs `body` in a child of namespaces of its own (see run_isolated) as
// Linux of the vendor and version given on x86_64; an error it throws is
// a failure of the test.
inline void isolated_system(const std::function<void()>& body, const std::string& vendor = "CentOS",
                            const std::string& version = "5.3") {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    EXPECT_EQ(testsupport::run_isolated([&] {
                  Opsys::override_os_name = "Linux";
                  Opsys::override_os_vendor = vendor;
                  Opsys::override_os_version = version;
                  Opsys::override_os_arch = "x86_64";
                  ::alarm(testsupport::body_seconds);
                  try {
                      body();
                  } catch (const error& e) {
                      ADD_FAILURE() << "error: " << e.message();
                  }
              }),
              0);
}

// Builds a package (release 1) of the architecture below `dir` with the
// extra header lines, build sections (%install and scriptlets) and %files
// lines; returns its file.
inline std::string build_rpm(const testsupport::TempDir& dir, const std::string& name, const std::string& version,
                             const std::string& header = "", const std::string& sections = "",
                             const std::string& files = "", const std::string& arch = "noarch") {
    const std::string spec = dir.file(name + "-" + version + ".spec");
    testsupport::write_file(spec, "Name: " + name + "\nVersion: " + version +
                                      "\nRelease: 1\nSummary: test\nLicense: MIT\n" +
                                      (arch == "noarch" ? "BuildArch: noarch\n" : "") + header +
                                      "%description\ntest\n" + sections + "%files\n" + files);
    const std::string top = dir.file("top");
    // rpmbuild runs its build scripts as "sh <script file>" and the specs
    // name the build root unquoted, so both lie on a private tmpfs at a
    // path without blanks; so does the database it opens (by default one
    // in the caller's home, which may be the machine's).
    const std::string build = "rpmbuild -bb --quiet --define " + shell_quote("_topdir " + top) +
                              " --define '_tmppath /mnt' --define '_dbpath /mnt/rpmdb'" +
                              " --define '_builddir /mnt/BUILD' --define '_buildrootdir /mnt/BUILDROOT'" +
                              " --define '_build_id_links none' " +
                              (arch == "noarch" ? std::string() : "--target " + shell_quote(arch) + " ") +
                              shell_quote(spec) + " 2>&1";
    // A mount namespace of its own; /tmp stays the caller's.
    const int status = testsupport::run_in_child([&] {
        CHILD_ASSERT(::unshare(CLONE_NEWNS) == 0);
        CHILD_ASSERT(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        CHILD_ASSERT(testsupport::mount_tmpfs("/mnt", "mode=0700"));
        int rc = 0;
        const std::string out = testsupport::shell(build, &rc);
        if (rc != 0) std::fprintf(stderr, "%s", out.c_str());
        CHILD_ASSERT(rc == 0);
    });
    EXPECT_EQ(status, 0) << "rpmbuild " << spec;
    return top + "/RPMS/" + arch + "/" + name + "-" + version + "-1." + arch + ".rpm";
}

// A temporary root with an RPM database of its own ("/var/lib/rpm" below
// it). The rpm command found on PATH works on it; librpm in this process
// uses the same database (HOME's .rpmmacros names it) with the root "/".
class RpmRoot {
public:
    RpmRoot() : root(dir.file("root dir")) {
        const std::string bin = dir.file("bin");
        for (const char* d : {"", "/usr", "/var/lib/rpm", "/var/tmp", "/dev", "/tmp"})
            testsupport::shell("mkdir -p " + shell_quote(root + d));
        testsupport::shell("mkdir -p " + shell_quote(bin) + " " + shell_quote(dir.file("home")) + " " +
                           shell_quote(dir.file("tmp")));
        // What the chrooted scriptlets run, never writable from here.
        const std::string usr = root + "/usr";
        if (::mount("/usr", usr.c_str(), nullptr, MS_BIND, nullptr) != 0) throw std::runtime_error("bind /usr");
        if (::mount(nullptr, usr.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(usr.c_str(), MNT_DETACH);
            throw std::runtime_error("read-only /usr");
        }
        for (const char* l : {"bin", "lib", "lib64", "sbin"})
            EXPECT_EQ(::symlink((std::string("usr/") + l).c_str(), (root + "/" + l).c_str()), 0);
        testsupport::write_file(root + "/dev/null", "");
        EXPECT_EQ(::mount("/dev/null", (root + "/dev/null").c_str(), nullptr, MS_BIND, nullptr), 0);

        ::setenv("HOME", dir.file("home").c_str(), 1);
        testsupport::write_file(dir.file("home/.rpmmacros"),
                                "%_dbpath " + root + "/var/lib/rpm\n%_tmppath " + dir.file("tmp") + "\n");
        testsupport::write_file(bin + "/rpm", "#!/bin/sh\nexec /usr/bin/rpm --root " + shell_quote(root) +
                                                  " --dbpath /var/lib/rpm --define '_tmppath /var/tmp' \"$@\"\n");
        ::chmod((bin + "/rpm").c_str(), 0755);
        ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
        int status = 0;
        std::string out = testsupport::shell("rpm --initdb 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        // What the scriptlets of the test packages need.
        preinstall({build("shell", "1", "Provides: /bin/sh\n")});
    }

    // The mounts go before the directory is removed.
    ~RpmRoot() {
        ::umount2((root + "/dev/null").c_str(), MNT_DETACH);
        ::umount2((root + "/usr").c_str(), MNT_DETACH);
    }
    RpmRoot(const RpmRoot&) = delete;
    RpmRoot& operator=(const RpmRoot&) = delete;

    std::string build(const std::string& name, const std::string& version, const std::string& header = "",
                      const std::string& sections = "", const std::string& files = "",
                      const std::string& arch = "noarch") {
        return build_rpm(dir, name, version, header, sections, files, arch);
    }

    // Enters package files with the rpm command, dependencies unchecked.
    void preinstall(const std::vector<std::string>& files) {
        std::string cmd = "rpm -i --nodeps";
        for (const std::string& f : files) cmd += " " + shell_quote(f);
        int status = 0;
        std::string out = testsupport::shell(cmd + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }

    // name-version of every installed package, sorted, each followed by a
    // blank.
    std::string installed() {
        return testsupport::shell("rpm -qa --qf '%{NAME}-%{VERSION}\\n' | sort | tr '\\n' ' '");
    }

    testsupport::TempDir dir;
    std::string root;
};

} // namespace fixture

#endif
