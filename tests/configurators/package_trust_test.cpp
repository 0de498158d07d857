// The package tools and the trust in the update source. From a source
// signed with its index, zypper and yum check the source's signed
// repositories with the source's key, which rpm's keyring holds for the run
// only; zypper imports no key itself. The sample's key and signatures are
// those the build made. The other tests of this program configure from a
// local directory only root may change, whose repositories are not signed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/source_manager.h"
#include "common/error.h"
#include "common/stop.h"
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
#include "system/private_dir.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/configurators/torvi_builds.h"
#include "tests/installers/zypper_harness.h"
#include "tests/sources/trusted_source.h"
#include "tests/configurators/local_stranger.h"
#include "tests/configurators/sample_publisher.h"
#include "tests/support/overlay.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace package_trust_test {

using testsupport::read_file;
using testsupport::shell;
using testsupport::write_file;

using sample_publisher::publish;
using sample_publisher::run;

namespace {

const std::string& sampleKey = sample_publisher::key();

const bool trustedSource = TrustedSourceEnvironment::add();

// The labels of the keys in rpm's keyring, one a line.
std::string rpmKeys() {
    return shell("rpm -q gpg-pubkey --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' 2>/dev/null | grep '^gpg-pubkey' | sort");
}

// The trusted key folder of one test, holding the sample's key in the
// forms given ("asc", "gpg"); the source of the run is then established
// anew by the caller. The record of the run's keys lies beside the folder.
struct Keys {
    explicit Keys(const std::vector<std::string>& forms) : path(top.file("trusted.gpg.d")) {
        ::mkdir(path.c_str(), 0755);
        for (const std::string& form : forms) {
            const std::string file = this->file("sample." + form);
            if (form == "asc") {
                run("cp " + shell_quote(sampleKey) + " " + shell_quote(file));
            } else {
                std::string binary;
                EXPECT_TRUE(dearmor(read_file(sampleKey), binary));
                write_file(file, binary);
            }
        }
        saved = SourceTrust::keyring_directory;
        SourceTrust::keyring_directory = path;
    }
    ~Keys() { SourceTrust::keyring_directory = saved; }
    std::string file(const std::string& name) const { return path + "/" + name; }
    testsupport::TempDir top;
    std::string path;
    std::string saved;
};

// A throw-away signing key of someone other than the source's publisher,
// made inside the test's overlay, where its home is seen.
struct Attacker {
    Attacker() {
        run(env() + "gpg --batch --quiet --passphrase '' --quick-gen-key 'QV attacker <attacker@example.invalid>' "
                    "ed25519 sign never; status=$?; gpgconf --kill gpg-agent; exit $status");
    }
    std::string publicKey() const { return run(env() + "gpg --batch --quiet --armor --export"); }
    // Signs a repository's metadata as its publisher would (repomd.xml.asc).
    void signRepository(const std::string& dir) const {
        const std::string repomd = dir + "/repodata/repomd.xml";
        run(env() + "gpg --batch --quiet --yes --armor --detach-sign -o " + shell_quote(repomd + ".asc") + " " +
            shell_quote(repomd) + "; status=$?; gpgconf --kill gpg-agent; exit $status");
    }
    std::string env() const { return "export GNUPGHOME=" + shell_quote(home.path()) + "; "; }
    testsupport::TempDir home;
};

// Runs `body` in the overlay harness with an empty rpm database of its own.
void withPrivateRpmDatabase(const std::function<void()>& body) {
    const int status = testsupport::run_overlaid(testsupport::OverlayOptions(), [&](const std::string&) {
        testsupport::TempDir db;
        int st = 0;
        const std::string out = testsupport::use_private_rpm_database(db, &st);
        CHILD_ASSERT(st == 0);
        body();
    });
    EXPECT_EQ(status, 0);
}

// Runs `body` with zypper on a source its publisher signed: one release
// "r10" whose repository holds foo 1.0. rpm's keyring is the test root's,
// as zypper's is.
void withSignedSource(const std::function<void(const zypperharness::Zypper&, const std::string& scratch,
                                               const std::string& root, torvi::Builds&)>& body) {
    std::map<std::string, std::string> tools;
    tools["rpm"] = "exec /usr/bin/rpm --root \"$QV_ZYPPER_ROOT\" \"$@\"\n";
    zypperharness::with_zypper(
        [&](const zypperharness::Zypper& z, const std::string& scratch) {
            run("rpm --initdb");
            const std::string root = scratch + "/source/";
            torvi::Builds builds(root, scratch + "/run");
            zypperharness::make_repository(root + "r10/dist", {{"foo", "1.0", "1", "", ""}});
            builds.add("r10", "r10", false);
            publish(root);
            body(z, scratch, root, builds);
        },
        tools);
}

// Someone else's repository in place of r10's: foo 6.6, unsigned.
void replaceRepository(const std::string& root) {
    run("rm -rf " + shell_quote(root + "r10/dist") + " " + shell_quote(root + "r10/dist.build"));
    zypperharness::make_repository(root + "r10/dist", {{"foo", "6.6", "6", "", ""}});
}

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
        withPrivateRpmDatabase([&] {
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
    }
}

// With a TMPDIR anyone may write (no sticky bit), the keys go to rpm from
// a scratch folder no other user can rename, handed on through its
// descriptor: rpm's keyring takes the genuine key, and nothing is made in
// that TMPDIR for another user to swap.
TEST(RpmKeyring, KeyScratchIsNotMadeWhereAnotherUserCanSwapIt) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    withPrivateRpmDatabase([&] {
        testsupport::TempDir top;
        const std::string shared = top.file("tmp"), run_dir = top.file("run");
        CHILD_ASSERT(::mkdir(shared.c_str(), 0777) == 0 && ::chmod(shared.c_str(), 0777) == 0);
        CHILD_ASSERT(::mkdir(run_dir.c_str(), 0755) == 0);
        Keys keys({"gpg"});
        ::setenv("TMPDIR", shared.c_str(), 1);
        fileops::private_fallback = run_dir + "/quorvance_installer";
        RpmKeyring keyring;
        keyring.importSourceKeys();
        const std::string held = rpmKeys();
        // The key gpg names in the sample's key file.
        const std::string sample = run("rpm --dbpath " + shell_quote(top.path()) + "/db --initdb && rpm --dbpath " +
                                       shell_quote(top.path()) + "/db --import " + shell_quote(sampleKey) +
                                       " && rpm --dbpath " + shell_quote(top.path()) +
                                       "/db -q gpg-pubkey --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n'");
        EXPECT_EQ(held, sample);
        EXPECT_EQ(testsupport::shell("ls -A " + shell_quote(shared)), "");
        EXPECT_EQ(testsupport::shell("ls -A " + shell_quote(fileops::private_fallback)), "");
        keyring.removeImported();
        EXPECT_EQ(rpmKeys(), "");
    });
}

TEST(RpmKeyring, AFolderWithoutKeysIsRefused) {
    Keys keys({});
    RpmKeyring keyring;
    testsupport::expect_error([&] { keyring.importSourceKeys(); },
                              "No key of the trusted update sources is in " + keys.path +
                                  ", so the signatures of the source's repositories cannot be checked.",
                              4, 1, 1, 2);
    EXPECT_TRUE(keyring.imported().empty());
}

// All or nothing: a key file rpm cannot import, after a genuine one,
// refuses the run with its name before any key reaches rpm's keyring.
TEST(RpmKeyring, AKeyFileRpmCannotImportAddsNoKey) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const std::string damaged("\x99\x00\x03" "abc", 6);  // a public key packet too short to be one
    struct Case {
        const char* what;
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"armoured", "z-damaged.asc", RpmKeyring::armor(damaged)},
        {"binary", "z-damaged.gpg", damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withPrivateRpmDatabase([&] {
            Keys keys({"asc"});
            write_file(keys.file(c.name), c.content);
            RpmKeyring keyring;
            try {
                keyring.importSourceKeys();
                ADD_FAILURE() << "imported";
            } catch (const error& e) {
                EXPECT_NE(e.message().find("The key " + keys.file(c.name) +
                                           " of the trusted update sources cannot be given to rpm: rpm --import "
                                           "ended with status"),
                          std::string::npos)
                    << e.message();
            }
            EXPECT_EQ(rpmKeys(), "");
            EXPECT_FALSE(testsupport::present(RpmKeyring::recordFile()));
        });
    }
}

// rpm stands in front of a gate as it takes the source's key into its
// keyring, and the run is stopped there: rpm itself, not a shell above it,
// hears the stop and the run waits for it. Whether rpm finishes the import
// (as rpm does when the stop finds it writing its database) or ends at the
// stop, the key leaves with the run: rpm's keyring and the record of keys
// are as found.
TEST(RpmKeyring, AStopDuringTheImportLeavesTheKeyringAsFound) {
    ASSERT_TRUE(trustedSource);
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    const struct {
        const char* what;
        bool finishes;
    } rows[] = {{"rpm finishes the import", true}, {"rpm ends at the stop", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testsupport::OverlayOptions options;
        // The import into rpm's own keyring (no --dbpath) waits at the gate.
        options.tools["rpm"] =
            "gate=\"$QV_RPM_GATE\"\n"
            "case \" $* \" in *\" --dbpath \"*) ;; *\" --import \"*)\n"
            "  echo $$ > \"$gate/pid\"\n"
            "  [ -e \"$gate/finish\" ] && trap 'echo term >> \"$gate/heard\"' TERM\n"
            "  : > \"$gate/started\"\n"
            "  while [ ! -e \"$gate/open\" ]; do sleep 0.02; done ;;\n"
            "esac\n"
            "/usr/bin/rpm \"$@\"\n";
        const int status = testsupport::run_overlaid(options, [&](const std::string& scratch) {
            testsupport::TempDir db;
            int st = 0;
            testsupport::use_private_rpm_database(db, &st);
            CHILD_ASSERT(st == 0);
            const std::string gate = scratch + "/gate";
            run("mkdir -p " + shell_quote(gate));
            ::setenv("QV_RPM_GATE", gate.c_str(), 1);
            if (row.finishes) write_file(gate + "/finish", "");
            const std::string before = rpmKeys();
            Keys keys({"asc"});
            RpmKeyring keyring;
            // Ended, also when nobody collects it.
            const auto ended = [](pid_t pid) {
                return ::kill(pid, 0) != 0 ||
                       read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
            };
            std::atomic<bool> returned(false);
            std::thread stopper([&] {
                CHILD_ASSERT(testsupport::wait_until([&] { return testsupport::present(gate + "/started"); }));
                requestTermination(SIGTERM);
                // The gate opens once rpm has heard the stop, has ended,
                // or the call has returned without it.
                const pid_t rpm = std::atoi(read_file(gate + "/pid").c_str());
                testsupport::wait_until([&] {
                    return returned || testsupport::present(gate + "/heard") || ended(rpm);
                });
                write_file(gate + "/open", "");
            });
            bool stopped = false;
            std::string said;
            try {
                stop_answered([&] { keyring.importSourceKeys(); });
            } catch (const error& e) {
                stopped = isTerminated();
                said = e.message();
            }
            // An import the stop ended is told as the run's stop, not as a
            // key rpm refused.
            CHILD_ASSERT(said.empty() || said == terminationText(SIGTERM) + "\n");
            returned = true;
            stopper.join();
            if (!stopped) {
                try {
                    checkTermination();
                } catch (const run_stop&) {
                    stopped = true;
                }
            }
            CHILD_ASSERT(stopped);
            // What the restore does.
            keyring.removeImported();
            // An rpm that outlived the call would change the keyring now.
            const pid_t rpm = std::atoi(read_file(gate + "/pid").c_str());
            CHILD_ASSERT(testsupport::wait_until([&] { return ended(rpm); }));
            CHILD_ASSERT(rpmKeys() == before);
            const std::string record = RpmKeyring::recordFile();
            CHILD_ASSERT(!testsupport::present(record) || read_file(record).find("gpg-pubkey-") == std::string::npos);
            CHILD_ASSERT(!row.finishes || read_file(gate + "/heard") == "term\n");
            resetTermination();
        });
        EXPECT_EQ(status, 0);
    }
}

// A run killed while rpm's keyring holds its keys leaves them recorded on
// disk; the next start erases them, and a complete run after it leaves
// rpm's keyring as it was before. A key held before the run stays.
TEST(RpmKeyring, AKeyAKilledRunLeftIsErasedByTheNextStart) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    for (const bool heldBefore : {false, true}) {
        SCOPED_TRACE(heldBefore ? "the sample's key held before" : "no key held before");
        withPrivateRpmDatabase([&] {
            if (heldBefore) run("rpm --import " + shell_quote(sampleKey));
            const std::string before = rpmKeys();
            Keys keys({"asc"});
            const Attacker other;  // here only a second key of root's
            write_file(keys.file("other.asc"), other.publicKey());
            const std::string imported = keys.top.file("imported");
            const pid_t killed = ::fork();
            CHILD_ASSERT(killed >= 0);
            if (killed == 0) {
                try {
                    RpmKeyring keyring;
                    keyring.importSourceKeys();
                    write_file(imported, "");
                } catch (...) {
                }
                for (;;) ::pause();
            }
            const bool ready = testsupport::wait_until([&] { return testsupport::present(imported); });
            ::kill(killed, SIGKILL);
            ::waitpid(killed, nullptr, 0);
            CHILD_ASSERT(ready);
            const std::string left = rpmKeys();
            EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 2) << left;
            CHILD_ASSERT(testsupport::present(RpmKeyring::recordFile()));

            RpmKeyring::removeLeftovers();
            EXPECT_EQ(rpmKeys(), before);
            EXPECT_FALSE(testsupport::present(RpmKeyring::recordFile()));
            RpmKeyring keyring;
            keyring.importSourceKeys();
            EXPECT_NE(rpmKeys(), before);
            keyring.removeImported();
            EXPECT_EQ(rpmKeys(), before);
            EXPECT_FALSE(testsupport::present(RpmKeyring::recordFile()));
        });
    }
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
        withSignedSource(
            [&](const zypperharness::Zypper& z, const std::string& scratch, const std::string& root,
                torvi::Builds& builds) {
                const std::string signature = root + "r10/dist/repodata/repomd.xml.asc";
                if (c.forgery == "resigned") {
                    // The genuine signature stays beside the new metadata.
                    run("cp " + shell_quote(signature) + " " + shell_quote(scratch + "/genuine.asc"));
                    replaceRepository(root);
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
                    // The file naming the reader is for root alone.
                    for (const std::string& id : z.repos()) {
                        struct stat st {};
                        EXPECT_EQ(::stat((z.root + "/etc/zypp/repos.d/" + id + ".repo").c_str(), &st), 0) << id;
                        EXPECT_EQ(st.st_mode & 07777, 0600u) << id;
                    }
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
            });
    }
}

// A local user who finds the reader's port connects first and holds it:
// connections that send a byte a second and never end their request. They
// are closed as they come, and zypper installs as if they were not there.
TEST(ZypperTrust, ALocalUserCannotHoldTheReader) {
    ASSERT_TRUE(trustedSource);
    withSignedSource([&](const zypperharness::Zypper& z, const std::string& scratch, const std::string& root,
                         torvi::Builds& builds) {
        Keys keys({"asc"});
        SourceTrust::establish(SourceUrl(root), scratch);
        CHILD_ASSERT(SourceTrust::kind() == SourceTrust::signed_index);
        ZypperConfigurator configurator(SourceUrl(root), &builds.sources, &builds.repository);
        configurator.configure();
        const std::vector<std::string> calls = z.calls();
        CHILD_ASSERT(calls.size() == 1u);
        const std::string at = "http://127.0.0.1:";
        CHILD_ASSERT(calls[0].find(at) != std::string::npos);
        const int port = std::atoi(calls[0].c_str() + calls[0].find(at) + at.size());
        local_stranger::Stranger stranger(port, 4, true);
        CHILD_ASSERT(testsupport::wait_until([&] { return stranger.count('c') == 4; }));

        ComponentManager components;
        std::unique_ptr<Installer> installer(configurator.createInstaller(&components));
        cpkgs_t list = {new RPMPackage("foo", "1.0-1")};
        std::unique_ptr<const Package> owned(list.front());
        installer->installPackages(list, false);
        EXPECT_EQ(shell("rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' | grep -v '^gpg-pubkey'"), "foo-1.0-1\n");
        EXPECT_EQ(stranger.count('x'), 4u) << stranger.told();
        configurator.restore();
        EXPECT_EQ(z.repos(), std::vector<std::string>());
    });
}

// Only the key that signed the source's index checks its repositories: a
// key file that others may change holds no key of the source, for gpgv,
// rpm's keyring and zypper alike, and neither does a file of root's with
// another key. A repository their owner signed does not install, even where
// the index vouches for its files, so that the key rule alone stands in its
// way.
TEST(ZypperTrust, OnlyTheKeyThatSignedTheIndexChecksTheRepositories) {
    ASSERT_TRUE(trustedSource);
    struct Case {
        const char* what;
        std::string place;  // how the attacker's key file is put beside the sample's
    };
    const std::vector<Case> cases = {
        {"owned by a user", "chown 65534 \"$key\""},
        {"writable by others", "chmod 666 \"$key\""},
        {"a link to a user's file",
         "mv \"$key\" \"$key.own\" && chown 65534 \"$key.own\" && ln -s \"$key.own\" \"$key\""},
        {"root's, but not the index's signer", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withSignedSource(
            [&](const zypperharness::Zypper& z, const std::string& scratch, const std::string& root,
                torvi::Builds& builds) {
                // The attacker's repository in place of the genuine one.
                const Attacker attacker;
                replaceRepository(root);
                attacker.signRepository(root + "r10/dist");
                publish(root, true);
                Keys keys({"asc"});
                const std::string key = keys.file("attacker.asc");
                write_file(key, attacker.publicKey());
                run("key=" + shell_quote(key) + "; " + c.place);
                SourceTrust::establish(SourceUrl(root), scratch);
                CHILD_ASSERT(SourceTrust::kind() == SourceTrust::signed_index);

                ZypperConfigurator configurator(SourceUrl(root), &builds.sources, &builds.repository);
                configurator.configure();
                const std::string held = rpmKeys();
                EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), 1) << held;
                ComponentManager components;
                std::unique_ptr<Installer> installer(configurator.createInstaller(&components));
                cpkgs_t list = {new RPMPackage("foo", "6.6-6")};
                std::unique_ptr<const Package> owned(list.front());
                EXPECT_THROW(installer->installPackages(list, false), error);
                EXPECT_EQ(shell("rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\\n' | grep -v '^gpg-pubkey'"), "");
                configurator.restore();
                EXPECT_EQ(rpmKeys(), "");
                EXPECT_EQ(z.repos(), std::vector<std::string>());
            });
    }
}

}  // namespace package_trust_test
}  // namespace
