// Update sources made from the sample for single cases: a copy whose
// loomsmith build has one more component, installed from a signed apt
// repository of the test's own with one package whose preinst the test
// chooses (one that waits for a gate the test opens, one that fails).
#ifndef QV_TESTS_E2E_SAMPLE_H
#define QV_TESTS_E2E_SAMPLE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "system/utils.h"
#include "tests/app/run_fixture.h"
#include "tests/e2e/root.h"
#include "tests/support/apt_repo.h"
#include "tests/support/test_support.h"

namespace e2e {

// The directory of the gate of a waiting preinst, in the root's /run.
const std::string gateDir = "/run/qv-gate";

// A run whose catalogue requires the test build 3.10.1: a signed copy of
// the sample in `dir` with that build published, served over HTTP. With
// `held`, the source's server holds the new build's download half-way until
// the gate's "open" file exists.
inline Options selfUpgradeOptions(const testsupport::TempDir& dir, bool held) {
    Options options;
    options.source = copySample(dir);
    requireTestBuildForTorvi(options.source);
    runs::signSource(options.source);
    options.http = true;
    if (held) {
        options.holdSuffix = "/qv-test-installer";
        options.holdGate = gateDir + "/open";
    }
    return options;
}

// A maintainer script (preinst or postinst) that notes its start in the
// gate directory and waits (at most ten minutes, should the test never come
// to it) until the test opens the gate.
inline std::string waitingPreinst() {
    return "touch " + gateDir + "/started\n"
           "i=0; while [ ! -e " + gateDir + "/open ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n";
}

// What an installation runs once its packages are in place: a "post" action
// of the extra component and a patch of loomsmith 5.0, each a shell command
// (none when empty).
struct LastSteps {
    std::string postAction;
    std::string patch;
};

class ExtraPackageSample {
public:
    ExtraPackageSample(const std::string& package, const std::string& preinst, const std::string& postinst = "",
                       const LastSteps& last = LastSteps())
        : package_(package) {
        source_ = copySample(dir_);
        const std::string build = source_ + "loomsmith/5.0/debian-12-x86_64.inf3";
        std::string text = testsupport::read_file(build);
        const size_t at = text.find("  <diskspace>");
        EXPECT_NE(at, std::string::npos) << text;
        const std::string action =
            last.postAction.empty()
                ? std::string()
                : "    <bootstrapper><action sequence=\"post\" exec-cmd=\"" + xmlEscaped(last.postAction) +
                      "\"/></bootstrapper>\n";
        text.insert(at, "  <component name=\"" + package + "\" description=\"Extra\">\n"
                        "    <keypackages><keypackage name=\"" + package + "\"/></keypackages>\n" + action +
                        "    <package name=\"" + package + "\" file=\"" + package + "_1.0-1_all.deb\" version=\"1.0\" "
                        "release=\"1\" arch=\"all\" md5=\"00000000000000000000000000000000\" "
                        "buildtime=\"1704067200\" size=\"1\"/>\n  </component>\n");
        testsupport::write_file(build, text);
        if (!last.patch.empty())
            testsupport::write_file(source_ + "loomsmith/5.0/patches.xml",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches><product id=\"loomsmith\" "
                                    "version=\"5.0\"><patch version=\"1\" timestamp=\"1704067200\"><package><shell "
                                    "cmd=\"" + xmlEscaped(last.patch) + "\"/></package></patch></product></patches>\n");
        runs::signSource(source_);
        repo_.reset(new testsupport::AptRepo(dir_.file("repo"), gnupg_.path()));
        repo_->add({package, "1.0-1", "", "", preinst, postinst});
        repo_->publish("bookworm", "bookworm", "12");
    }

    // The source's directory, with a trailing '/'.
    const std::string& source() const { return source_; }
    // The extra package's apt repository.
    const std::string& repoRoot() const { return repo_->root(); }

    // Builds an older version of the extra package into its repository,
    // with `prerm` as its prerm, for system() to install with dpkg before
    // the run: the run then upgrades it (dpkg runs that prerm with
    // "upgrade").
    void installedBefore(const std::string& version, const std::string& prerm) {
        repo_->add({package_, version, "", "", "", "", prerm});
        repo_->publish("bookworm", "bookworm", "12");
        older_ = repo_->root() + "/pool/" + package_ + "_" + version + "_all.deb";
    }

    // For Options::system: the repository known to the root's apt, and the
    // older version installed when there is one.
    std::function<void()> system() const {
        const std::string root = repo_->root(), key = repo_->publicKeyFile(), name = "qv-" + package_;
        const std::string older = older_;
        return [root, key, name, older] {
            testsupport::write_file("/etc/apt/sources.list.d/" + name + ".list", runs::aptSourceLine(root, name));
            testsupport::shell("cp " + shell_quote(key) + " /etc/apt/trusted.gpg.d/" + name + ".gpg && chmod 644 "
                               "/etc/apt/trusted.gpg.d/" + name + ".gpg");
            int status = 0;
            if (!older.empty()) testsupport::shell("dpkg -i " + shell_quote(older) + " >/dev/null 2>&1", &status);
            if (status != 0) testsupport::child_failure(__FILE__, __LINE__, "dpkg -i of the older version");
        };
    }

private:
    std::string package_;
    testsupport::TempDir dir_, gnupg_;
    std::string source_;
    std::unique_ptr<testsupport::AptRepo> repo_;
    std::string older_;
};

// The extra package with last steps that leave their trace: the "post"
// action appends a line to `configured`, the patch one to `patched`, so a
// test reads whether (and how often) they ran. The options install from the
// sample's source with the package's repository known to the root's apt.
// `before` holds shell commands that each step runs first (a gate to wait
// for, a failure until the test mends its cause), each ending in ";" or a
// newline.
struct TracedLastStepsSample {
    const std::string configured = gateDir + "/configured", patched = gateDir + "/patched";
    ExtraPackageSample sample;
    Options options;

    TracedLastStepsSample(const std::string& package, const std::string& preinst, const std::string& postinst = "",
                          const LastSteps& before = LastSteps())
        : sample(package, preinst, postinst,
                 {before.postAction + "echo done >> " + configured, before.patch + "echo done >> " + patched}) {
        options.source = sample.source();
        options.system = sample.system();
    }
};

// Torvi 10.1 from a copy of the sample whose web interface has a "post"
// action that waits for the gate's "post-open", then appends what it finds
// in the settings file the build names (or "none") to the gate's "seen".
struct SettingsReadingPostAction {
    const std::string started = gateDir + "/post-started", open = gateDir + "/post-open",
                      seen = gateDir + "/seen", settings = "/etc/torvi-web-settings.conf";
    testsupport::TempDir dir;
    Options options;

    SettingsReadingPostAction() {
        options.source = copySample(dir);
        const std::string build = options.source + "torvi/10.1/debian-12-x86_64.inf3";
        std::string text = testsupport::read_file(build);
        const std::string web = "<keypackages><keypackage name=\"torvi-web\"/></keypackages>\n";
        const size_t at = text.find(web);
        EXPECT_NE(at, std::string::npos) << text;
        const std::string action = "touch " + started + "; while [ ! -e " + open + " ]; do sleep 0.1; done; cat " +
                                   settings + " >> " + seen + " || echo none >> " + seen;
        text.insert(at + web.size(), "    <bootstrapper><action sequence=\"post\" exec-cmd=\"" +
                                         xmlEscaped(action) + "\"/></bootstrapper>\n");
        testsupport::write_file(build, text);
        runs::signSource(options.source);
    }
};

// The work of an installation from a TracedLastStepsSample that is held
// when a stop comes: its "post" action, or dpkg's unpack of the extra
// package (its preinst).
struct HeldWork {
    const char* name;
    std::string preinst;
    std::string postAction;  // run before the "post" action's trace
};

inline std::vector<HeldWork> heldWorks() {
    const std::string postAction = "touch " + gateDir + "/started; i=0; while [ ! -e " + gateDir +
                                   "/open ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done; ";
    return {{"the post action held", "", postAction}, {"dpkg's unpack held", waitingPreinst(), ""}};
}

// What an installation of `traced`'s sample that SIGTERM stopped while its
// work was held leaves: nothing of its last steps started after the stop's
// line, the package in place, apt's files as before, the release on the
// note of the steps left, and a status query that tells the stop (no kill)
// and that the last steps were not run: `stepsLeft`, the query's sentence
// with the way on of the front end that ran the installation.
inline void expectStoppedBySigterm(Root& root, const TracedLastStepsSample& traced, const std::string& stepsLeft) {
    const std::string log = root.log();
    const size_t stop = log.find(Messages::get("Velocamp") +
                                 " process has received termination signal and stopped working (signal number 15).");
    ASSERT_NE(stop, std::string::npos) << tail(log, 20000);
    std::string started;
    const std::string mark = "Execute command ";
    for (size_t at = log.find(mark, stop); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (contains(line, gateDir)) started += line + "\n";
    }
    EXPECT_EQ(started, "") << log.substr(stop);
    EXPECT_FALSE(testsupport::present(traced.configured));
    EXPECT_FALSE(testsupport::present(traced.patched));
    EXPECT_EQ(testsupport::shell("dpkg-query -W -f '${Status}' qv-held 2>&1"), "install ok installed");
    EXPECT_FALSE(testsupport::present("/etc/apt/sources.list.vc_back"));
    EXPECT_EQ(root.aptDiff(), "");
    EXPECT_TRUE(contains(testsupport::read_file("/root/quorvance/.unfinished-installation"), "loomsmith-5.0"));

    const Run status = root.run(root.args({"--query-status"}));
    EXPECT_TRUE(contains(status.out, "\nVelocamp failed: Terminated by signal SIGTERM")) << status.out;
    EXPECT_TRUE(contains(status.out, stepsLeft)) << status.out;
    EXPECT_FALSE(contains(status.out, "killed")) << status.out;
}

} // namespace e2e

#endif
