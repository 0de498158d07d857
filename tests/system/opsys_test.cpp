/*
 * Tests operating system detection by building small file trees in temporary directories and
 * handing their path to the detection code, so the distribution and container rules do not depend
 * on the host's own files. The kernel name and architecture still come from the running kernel.
 * The override variables and the shared detection result belong to the whole process, so tests
 * that touch them run in a child. The final tests cover the printed form, the sharing of the
 * result and a detection on the real machine.
 */
#include "system/opsys.h"

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {
namespace opsys_test {

namespace {

using Files = std::map<std::string, std::string>;

// A fake root holding the given files (path relative to the root -> text).
void make_root(const testsupport::TempDir& root, const Files& files) {
    // Keys begin with a slash, so plain joining gives a path below the root. Existing parent
    // directories are accepted, which lets several files share /etc.
    for (const auto& f : files) {
        const std::string path = root.path() + f.first;
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        testsupport::write_file(path, f.second);
    }
}

// Starts from a new record on each call, so no field can carry over from an earlier detection.
Opsys::opsys_rep detect_in(const testsupport::TempDir& root) {
    Opsys::opsys_rep rep;
    opsys_detail::detect(rep, root.path());
    return rep;
}

// One fake root and the vendor and version that detection must report for it; what names the case
// in a failure message.
struct DistributionCase {
    const char* what;
    Files files;
    const char* vendor;
    const char* version;
};

// The version is taken from the digits and dots in the first line of the release file: "CentOS
// release 5.4 (Final)" gives 5.4. Enterprise wording adds a prefix, el for Linux and es for
// Server, and es wins when both occur, so "Enterprise Server on Enterprise Linux 4.1" gives es4.1.
// The word CentOS changes the vendor only for redhat-release; in SuSE-release the vendor stays
// SuSE.
TEST(OpsysDetection, DistributionFromReleaseFiles) {
    // An lsb-release file with both id and release settles the result, even beside a
    // debian_version file. With only one of them, a release file that is present decides both
    // fields, and the single lsb value survives only without such a file. Keys must match exactly:
    // "DISTRIB_ID=x=y" splits at the last '=' into the key "DISTRIB_ID=x", which is not
    // recognised, and a blank before the '=' has the same effect.
    const DistributionCase cases[] = {
        {"debian numeric", {{"/etc/debian_version", "5.0.4\n"}}, "Debian", "5.0.4"},
        {"debian codename", {{"/etc/debian_version", "testing/unstable\n"}}, "Debian", ""},
        {"centos", {{"/etc/redhat-release", "CentOS release 5.4 (Final)\n"}}, "CentOS", "5.4"},
        {"enterprise linux", {{"/etc/redhat-release", "Sample Enterprise Linux release 5.5 (Alpha)\n"}}, "RedHat",
         "el5.5"},
        {"enterprise server", {{"/etc/SuSE-release", "Sample Enterprise Server 10 (i586)\nVERSION = 10\n"}},
         "SuSE", "es10"},
        {"both enterprise words", {{"/etc/redhat-release", "Enterprise Server on Enterprise Linux 4.1\n"}},
         "RedHat", "es4.1"},
        {"nothing", {}, "", ""},
        {"mandrake", {{"/etc/mandrake-release", "Mandrake Linux release 10.1 (Community) for i586\n"}},
         "Mandrake", "10.1"},
        {"fedora", {{"/etc/fedora-release", "Fedora Core release 6 (Zod)\n"}}, "FedoraCore", "6"},
        {"cloudlinux", {{"/etc/CloudLinux-release", "CloudLinux Server release 5.5\n"}}, "CloudLinux", "5.5"},
        {"fedora and redhat: the later file wins",
         {{"/etc/fedora-release", "Fedora Core release 6 (Zod)\n"}, {"/etc/redhat-release", "Red Hat release 4\n"}},
         "RedHat", "4"},
        {"cloudlinux and redhat: redhat wins",
         {{"/etc/CloudLinux-release", "CloudLinux Server release 5.5\n"},
          {"/etc/redhat-release", "CentOS release 5.5 (Final)\n"}},
         "CentOS", "5.5"},
        {"centos wording only changes redhat",
         {{"/etc/SuSE-release", "CentOS look-alike 11.2\n"}}, "SuSE", "11.2"},
        {"only the first line counts", {{"/etc/debian_version", "sid\n6.0\n"}}, "Debian", ""},
        {"empty release file", {{"/etc/debian_version", ""}}, "Debian", ""},
        {"lsb with both keys settles it",
         {{"/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=10.04\nDISTRIB_CODENAME=lucid\n"},
          {"/etc/debian_version", "squeeze/sid\n"}},
         "Ubuntu", "10.04"},
        {"lsb id only: the release file decides",
         {{"/etc/lsb-release", "DISTRIB_ID=Ubuntu\n"}, {"/etc/redhat-release", "CentOS release 5.4 (Final)\n"}},
         "CentOS", "5.4"},
        {"lsb release only, release line without digits",
         {{"/etc/lsb-release", "DISTRIB_RELEASE=9.9\n"}, {"/etc/debian_version", "testing/unstable\n"}}, "Debian",
         ""},
        {"lsb quotes stay", {{"/etc/lsb-release", "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=10.04\n"}},
         "\"Ubuntu\"", "10.04"},
        {"lsb empty value ignored", {{"/etc/lsb-release", "DISTRIB_ID=\nDISTRIB_RELEASE=1.0\n"}}, "", "1.0"},
        {"lsb id without release, no release file", {{"/etc/lsb-release", "DISTRIB_ID=Foo\n"}}, "Foo", ""},
        {"lsb later line replaces",
         {{"/etc/lsb-release", "DISTRIB_ID=A\nDISTRIB_RELEASE=1\nDISTRIB_ID=B\n"}}, "B", "1"},
        {"lsb key ends at the last '=' with a value",
         {{"/etc/lsb-release", "DISTRIB_ID=x=y\nDISTRIB_RELEASE=2.0\n"}}, "", "2.0"},
        {"lsb blanks are part of key and value",
         {{"/etc/lsb-release", "DISTRIB_ID = Ubuntu\nDISTRIB_RELEASE=3\n"}}, "", "3"},
    };
    for (const DistributionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own root, because a release file left from an earlier case would
        // change the vendor found.
        testsupport::TempDir root;
        make_root(root, c.files);
        Opsys::opsys_rep rep = detect_in(root);
        EXPECT_EQ(c.vendor, rep.vendor);
        EXPECT_EQ(c.version, rep.version);
        EXPECT_EQ("", rep.environment);
    }
}

TEST(OpsysDetection, PresenceFollowsTheExistenceTest) {
    {
        // A dangling link is absent: Debian stays the choice.
        testsupport::TempDir root;
        make_root(root, {{"/etc/debian_version", "7.1\n"}});
        // The link's own directory entry exists, so a test that did not follow links would count
        // redhat-release as present and report RedHat.
        ASSERT_EQ(0, ::symlink("/nonexistent/release", (root.path() + "/etc/redhat-release").c_str()));
        Opsys::opsys_rep rep = detect_in(root);
        EXPECT_EQ("Debian", rep.vendor);
        EXPECT_EQ("7.1", rep.version);
    }
    {
        // Present but unreadable as a file: the vendor stays, the version empties.
        testsupport::TempDir root;
        make_root(root, {{"/etc/lsb-release", "DISTRIB_RELEASE=4.4\n"}});
        // A directory passes the existence test but yields no line to read. The 4.4 from
        // lsb-release does not survive either, since the release file takes over both fields.
        boost::filesystem::create_directories(root.path() + "/etc/redhat-release");
        Opsys::opsys_rep rep = detect_in(root);
        EXPECT_EQ("RedHat", rep.vendor);
        EXPECT_EQ("", rep.version);
    }
}

// Two independent signs are tested. An envID line whose value is digits up to the end of the line
// gives qz, so "101" counts and "101 extra" does not. An empty regular file at /dev/hdv1, reached
// directly or through a link, gives pelko. When both hold, qz wins.
TEST(OpsysDetection, ContainerEnvironment) {
    struct Case {
        const char* what;
        const char* status; // nullptr: no status file
        int hdv1;           // 0 none, 1 empty file, 2 non-empty file, 3 directory, 4 device, 5 link to empty file
        const char* environment;
    };
    const Case cases[] = {
        {"envID with a tab", "Name:\tx\nenvID:\t101\nVmPeak:\t1 kB\n", 0, "qz"},
        {"envID with text after the digits", "envID:\t101 extra\n", 0, ""},
        {"envID without digits", "envID:\t\n", 0, ""},
        {"empty marker file", "Name:\tx\n", 1, "pelko"},
        {"non-empty marker file", nullptr, 2, ""},
        {"marker directory", nullptr, 3, ""},
        {"marker device node", nullptr, 4, ""},
        {"link to an empty marker file", nullptr, 5, "pelko"},
        {"both tests true", "envID: 7\n", 1, "qz"},
        {"nothing", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir root;
        Files files;
        // A null status leaves the file out altogether, which is a different case from a status
        // file without an envID line; a std::string must not be built from a null pointer either.
        if (c.status) files["/proc/self/status"] = c.status;
        files["/etc/debian_version"] = "12.1\n";
        make_root(root, files);
        const std::string hdv1 = root.path() + "/dev/hdv1";
        // The directory has to exist before the switch, because mknod and symlink do not create
        // missing parents.
        boost::filesystem::create_directories(root.path() + "/dev");
        switch (c.hdv1) {
        case 1: testsupport::write_file(hdv1, ""); break;
        case 2: testsupport::write_file(hdv1, "x"); break;
        case 3: boost::filesystem::create_directories(hdv1); break;
        // A device node also reports size zero, so only a check of the file type keeps it from
        // passing as an empty marker. Creating one needs privileges; without them the assertion
        // ends the test here.
        case 4: ASSERT_EQ(0, ::mknod(hdv1.c_str(), S_IFCHR | 0600, makedev(1, 3))); break;
        case 5:
            testsupport::write_file(root.path() + "/dev/marker", "");
            // The relative target is resolved from the directory of the link, so it finds the
            // marker in the fake /dev and not one on the host.
            ASSERT_EQ(0, ::symlink("marker", hdv1.c_str()));
            break;
        default: break;
        }
        EXPECT_EQ(c.environment, detect_in(root).environment);
    }
}

TEST(OpsysDetection, KernelTextsAndOverrides) {
    struct utsname uts;
    ASSERT_EQ(0, ::uname(&uts));
    testsupport::TempDir root;
    // Without overrides this tree stands for CentOS 5.4 with the empty container marker, so the
    // values set below differ from what detection finds by itself.
    make_root(root, {{"/etc/redhat-release", "CentOS release 5.4 (Final)\n"}, {"/dev/hdv1", ""}});

    Opsys::opsys_rep rep = detect_in(root);
    EXPECT_EQ(uts.sysname, rep.name);
    EXPECT_EQ(uts.machine, rep.arch);

    // The overrides are static members, so they are set in a child process, where they cannot leak
    // into later tests.
    int status = testsupport::run_in_child([&] {
        Opsys::override_os_vendor = "RedHat";
        Opsys::override_os_arch = "i686";
        Opsys::override_environment = "qz";
        Opsys::override_os_version = "";
        Opsys::opsys_rep o;
        opsys_detail::detect(o, root.path());
        CHILD_ASSERT(o.vendor == "RedHat");
        // Replacing the vendor leaves the version from the release line alone; each override acts
        // on its own field.
        CHILD_ASSERT(o.version == "5.4");
        CHILD_ASSERT(o.arch == "i686");
        CHILD_ASSERT(o.environment == "qz");
        CHILD_ASSERT(o.name == uts.sysname);
        // The same record is detected again with more overrides set, which shows that detect reads
        // them on every call and replaces earlier values.
        Opsys::override_os_name = "FreeBSD";
        Opsys::override_os_version = "8.0";
        opsys_detail::detect(o, root.path());
        CHILD_ASSERT(o.name == "FreeBSD");
        CHILD_ASSERT(o.version == "8.0");
    });
    EXPECT_EQ(0, status);
}

// The constructor takes the kernel name before the vendor, but the printed form puts the vendor
// first. The "under" part appears only when an environment is given, and the stream operator
// writes the same form as print.
TEST(Opsys, PrintForm) {
    std::ostringstream a, b;
    Opsys("Linux", "CentOS", "5.4", "i686", "qz")->print(a);
    EXPECT_EQ("'CentOS' 'Linux' '5.4' 'i686' under qz", a.str());
    b << Opsys("Linux", "Debian", "", "x86_64", "");
    EXPECT_EQ("'Debian' 'Linux' '' 'x86_64'", b.str());
}

TEST(Opsys, RunningSystemIsDetectedOnceAndShared) {
    int status = testsupport::run_in_child([] {
        Opsys first;
        Opsys::override_os_vendor = "Changed"; // too late: no effect
        Opsys second;
        // Comparing the addresses of the records proves that both objects share one result, which
        // equal field values alone would not show.
        CHILD_ASSERT(&*first == &*second);
        CHILD_ASSERT(second->vendor != "Changed");
        // An object built from explicit values gets a record of its own and leaves the shared one
        // untouched.
        Opsys other("Linux", "Debian", "4.0", "i686", "");
        CHILD_ASSERT(&*other != &*first);
        CHILD_ASSERT(other->vendor == "Debian");
    });
    EXPECT_EQ(0, status);
}

// This machine: a Debian system without lsb-release.
TEST(Opsys, SmokeOnThisMachine) {
    struct stat st;
    // The second stat is meant to fail: if lsb-release exists it could settle vendor and version,
    // and the expectations below would not hold.
    if (::stat("/etc/debian_version", &st) != 0 || ::stat("/etc/lsb-release", &st) == 0)
        GTEST_SKIP() << "not a Debian machine without lsb-release";
    std::string first;
    {
        std::ifstream in("/etc/debian_version");
        std::getline(in, first);
    }
    struct utsname uts;
    ASSERT_EQ(0, ::uname(&uts));
    int status = testsupport::run_in_child([&] {
        Opsys os;
        CHILD_ASSERT(os->vendor == "Debian");
        // The version is compared only if the line has a digit or a dot. A line such as
        // "testing/unstable" gives no version to compare, so the check passes on the vendor alone.
        CHILD_ASSERT(first.find_first_of("0123456789.") == std::string::npos || os->version == first);
        CHILD_ASSERT(os->name == "Linux");
        CHILD_ASSERT(os->arch == uts.machine);
    });
    EXPECT_EQ(0, status);
}

} // namespace

}  // namespace opsys_test
}  // namespace
