// The package tools and the trust in the update source. From a source
// signed with its index, zypper and yum check the source's signed
// repositories with the source's key, which rpm's keyring holds for the run
// only; zypper imports no key itself. The sample's key and signatures are
// those the build made. The other tests of this program configure from a
// local directory only root may change, whose repositories are not signed.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_manager.h"
#include "common/error.h"
#include "components/component_manager.h"
#include "configurators/rpm_keyring.h"
#include "configurators/yum_configurator.h"
#include "configurators/zypper_configurator.h"
#include "installers/install_zypper.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/signed_index.h"
#include "sources/source_trust.h"
#include "system/utils.h"
#include "tests/configurators/torvi_builds.h"
#include "tests/installers/zypper_harness.h"
#include "tests/sources/trusted_source.h"
#include "tests/support/overlay.h"
#include "tests/support/test_support.h"

using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

namespace {

const bool trustedSource = TrustedSourceEnvironment::add();

const std::string sampleKey =
    std::string(QV_SAMPLE_SOURCE_DIR) + "/debian/quorvance-bookworm/quorvance-sample-archive.asc";

std::string run(const std::string& command) {
    int status = 0;
    const std::string out = shell(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// The labels of the keys in rpm's keyring, one a line.
std::string rpmKeys() {
    return shell("rpm -q gpg-pubkey --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' 2>/dev/null | grep '^gpg-pubkey' | sort");
}

// Re-signs the repositories and the index of a source directory with the
// sample's key, as its publisher would.
void publish(const std::string& dir) {
    run("python3 " + shell_quote(std::string(QV_SOURCE_DIR) + "/samples/update-source/generate.py") +
        " --sign-index " + shell_quote(dir) + " --work " + shell_quote(QV_SAMPLE_WORK_DIR));
}

// The trusted key folder of one test, holding the sample's key in the
// forms given ("asc", "gpg"); the source of the run is then established
// anew by the caller.
struct Keys {
    explicit Keys(const std::vector<std::string>& forms) {
        for (const std::string& form : forms) {
            const std::string file = dir.file("sample." + form);
            if (form == "asc") {
                run("cp " + shell_quote(sampleKey) + " " + shell_quote(file));
            } else {
                std::string binary;
                EXPECT_TRUE(dearmor(read_file(sampleKey), binary));
                write_file(file, binary);
            }
        }
        saved = SourceTrust::keyring_directory;
        SourceTrust::keyring_directory = dir.path();
    }
    ~Keys() { SourceTrust::keyring_directory = saved; }
    testsupport::TempDir dir;
    std::string saved;
};

} // namespace

// The source's keys go into rpm's keyring for the run, armoured or binary,
// and only those imported leave it again: a key rpm held before stays.
TEST(RpmKeyring, ImportsTheSourceKeysAndRemovesOnlyThoseItAdded) {
    ASSERT_TRUE(trustedSource);
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    struct Case {
        const char* what;
        std::vector<std::string> forms;
        bool heldBefore;
    };
    const std::vector<Case> cases = {
        {"armoured", {"asc"}, false},
        {"binary", {"gpg"}, false},
        {"both forms of one key", {"asc", "gpg"}, false},
        {"already held", {"asc"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = testsupport::run_overlaid(testsupport::OverlayOptions(), [&](const std::string&) {
            testsupport::TempDir db;
            int st = 0;
            const std::string out = testsupport::use_private_rpm_database(db, &st);
            CHILD_ASSERT(st == 0);
            if (c.heldBefore) run("rpm --import " + shell_quote(sampleKey));
            const std::string before = rpmKeys();
            Keys keys(c.forms);
            RpmKeyring keyring;
            keyring.importSourceKeys();
            const std::string during = rpmKeys();
            EXPECT_EQ(during.size() - during.find('\n'), 1u) << "one key: " << during;
            CHILD_ASSERT(during.compare(0, 11, "gpg-pubkey-") == 0);
            EXPECT_EQ(keyring.imported().size(), c.heldBefore ? 0u : 1u);
            keyring.removeImported();
            EXPECT_EQ(rpmKeys(), before);
            EXPECT_EQ(before.empty(), !c.heldBefore);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(RpmKeyring, AFolderWithoutKeysIsRefused) {
    Keys keys({});
    RpmKeyring keyring;
    testsupport::expect_error([&] { keyring.importSourceKeys(); },
                              "No key of the trusted update sources is in " + keys.dir.path() +
                                  ", so the signatures of the source's repositories cannot be checked.",
                              4, 1, 1, 2);
    EXPECT_TRUE(keyring.imported().empty());
}

// zypper on a signed source: the repository is registered with its checks
// on and the installation runs without "--no-gpg-checks"; a genuine signed
// repository installs, a forged one (its metadata made anew, with another
// package, by someone without the key, or unsigned) is refused before
// anything is installed, by the index or by zypper.
// Restore leaves rpm's keyring as it was.
TEST(ZypperTrust, SignedRepositoriesAreCheckedWithTheSourceKey) {
    ASSERT_TRUE(trustedSource);
    struct Case {
        const char* what;
        std::string forgery;  // "", "resigned" (new metadata, old signature), "unsigned"
    };
    const std::vector<Case> cases = {{"genuine", ""}, {"forged metadata", "resigned"}, {"unsigned", "unsigned"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> tools;
        // rpm's keyring is the test root's, as zypper's is.
        tools["rpm"] = "exec /usr/bin/rpm --root \"$QV_ZYPPER_ROOT\" \"$@\"\n";
        zypperharness::with_zypper(
            [&](const zypperharness::Zypper& z, const std::string& scratch) {
                run("rpm --initdb");
                const std::string root = scratch + "/source/";
                torvi::Builds builds(root, scratch + "/run");
                zypperharness::make_repository(root + "r10/dist", {{"foo", "1.0", "1", "", ""}});
                builds.add("r10", "r10", false);
                publish(root);
                const std::string signature = root + "r10/dist/repodata/repomd.xml.asc";
                if (c.forgery == "resigned") {
                    // The genuine signature stays beside the new metadata.
                    run("cp " + shell_quote(signature) + " " + shell_quote(scratch + "/genuine.asc"));
                    run("rm -rf " + shell_quote(root + "r10/dist") + " " + shell_quote(root + "r10/dist.build"));
                    zypperharness::make_repository(root + "r10/dist", {{"foo", "6.6", "6", "", ""}});
                    run("cp " + shell_quote(scratch + "/genuine.asc") + " " + shell_quote(signature));
                } else if (c.forgery == "unsigned") {
                    run("rm " + shell_quote(signature));
                }
                Keys keys({"asc"});
                SourceTrust::establish(SourceUrl(root), scratch);
                CHILD_ASSERT(SourceTrust::kind() == SourceTrust::signed_index);

                ZypperConfigurator configurator(SourceUrl(root), &builds.sources, &builds.repository);
                ComponentManager components;
                cpkgs_t list = {new RPMPackage("foo", "1.0-1")};
                std::unique_ptr<const Package> owned(list.front());
                try {
                    configurator.configure();
                    // zypper gets the repository's copy checked against
                    // the index, not the source's directory.
                    const std::vector<std::string> calls = z.calls();
                    CHILD_ASSERT(calls.size() == 1u);
                    const std::string add = "addrepo -t rpm-md --gpgcheck ";
                    EXPECT_EQ(calls[0].compare(0, add.size(), add), 0) << calls[0];
                    EXPECT_EQ(calls[0].find(root), std::string::npos) << calls[0];
                    EXPECT_NE(rpmKeys(), "");
                    z.clearCalls();
                    std::unique_ptr<Installer> installer(configurator.createInstaller(&components));
                    installer->installPackages(list, false);
                    EXPECT_EQ(c.forgery, "");
                } catch (const error& e) {
                    EXPECT_NE(c.forgery, "") << e.message();
                }
                for (const std::string& call : z.calls()) EXPECT_EQ(call.find("--no-gpg-checks"), std::string::npos);
                EXPECT_EQ(shell("rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' | grep -v '^gpg-pubkey'"),
                          c.forgery.empty() ? "foo-1.0-1\n" : "");
                configurator.restore();
                EXPECT_EQ(rpmKeys(), "");
                EXPECT_EQ(z.repos(), std::vector<std::string>());
            },
            tools);
    }
}
