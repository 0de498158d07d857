// Mirror mode end to end: mirrors of the sample served over loopback HTTP,
// updated after the source changed, and installations from them.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"

namespace {
namespace mirror_test {

namespace {

using e2e::contains;
using e2e::Root;
using e2e::tail;

const std::string mirrorDir = "/root/mirror";

std::string fileOrAbsent(const std::string& path) {
    return testsupport::present(path) ? testsupport::read_file(path) : std::string("<absent>");
}

// The words of a mirror run of Loomsmith 5.0's Debian build from the
// root's source, the build named as `build`.
std::vector<std::string> mirrorWords(const Root& root, const std::string& build,
                                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> words = {"--target", mirrorDir, "--select-release-id", "loomsmith-5.0", "--mirror-os",
                                      build};
    words.insert(words.end(), more.begin(), more.end());
    return root.args(words);
}

// The words of an installation of Loomsmith 5.0 from the mirror.
std::vector<std::string> installFromMirror(const std::vector<std::string>& more = {}) {
    std::vector<std::string> words = {"--source", mirrorDir + "/", "--select-release-id", "loomsmith-5.0",
                                      "--install-everything", "--no-daemon"};
    words.insert(words.end(), more.begin(), more.end());
    return runs::debian(words);
}

const std::string patchCatalogue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches><product id=\"loomsmith\" version=\"5.0\"><patch "
    "version=\"1\" timestamp=\"1704067200\"><package><shell cmd=\"echo patched &gt;&gt; /opt/loomsmith-patched\"/>"
    "</package></patch></product></patches>\n";

// The outcome the status query tells holds these parts, as text and as XML.
void expectStatus(Root& root, const std::vector<std::string>& text, const std::vector<std::string>& xml) {
    const e2e::Run plain = root.run(root.args({"--query-status"}));
    EXPECT_EQ(plain.status, 0);
    for (const std::string& part : text) EXPECT_TRUE(contains(plain.out, part)) << plain.out;
    const e2e::Run asXml = root.run(root.args({"--query-status", "--enable-xml-output"}));
    EXPECT_EQ(asXml.status, 0);
    for (const std::string& part : xml) EXPECT_TRUE(contains(asXml.out, part)) << asXml.out;
}

} // namespace

// A mirror made again after the source changed and was signed again holds
// the new files under the new index, and apt and the installer install the
// Debian build from it: the packages through the mirror's signed apt
// repository, the new patch as code of an authenticated source.
TEST(Mirror, UpdatedAfterTheSourceChangedThenInstalledFrom) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run first = root.run(mirrorWords(root, "debian-12-x86_64"));
        ASSERT_EQ(first.status, 0) << first.out << tail(first.err);
        for (const char* f : {"checksums.asc", "loomsmith/5.0/patches.xml", "debian/quorvance-bookworm/InRelease",
                              "debian/quorvance-bookworm/Release.gpg",
                              "debian/quorvance-bookworm/loomsmith-core_5.0-1_all.deb"})
            EXPECT_EQ(fileOrAbsent(mirrorDir + "/" + f), testsupport::read_file(options.source + f)) << f;

        testsupport::write_file(options.source + "loomsmith/5.0/patches.xml", patchCatalogue);
        runs::signSource(options.source);

        const e2e::Run second = root.run(mirrorWords(root, "debian-12-x86_64"));
        ASSERT_EQ(second.status, 0) << second.out << tail(second.err);
        for (const char* f : {"checksums.asc", "loomsmith/5.0/patches.xml"})
            EXPECT_EQ(fileOrAbsent(mirrorDir + "/" + f), testsupport::read_file(options.source + f)) << f;
        EXPECT_FALSE(testsupport::present(mirrorDir + "/.qv-mirror-update"));

        const e2e::Run installed = root.run(installFromMirror());
        EXPECT_EQ(installed.status, 0) << installed.out << tail(installed.err);
        EXPECT_EQ(fileOrAbsent("/opt/quorvance-sample/loomsmith-core/VERSION"), "5.0\n");
        EXPECT_EQ(fileOrAbsent("/opt/loomsmith-patched"), "patched\n");
    });
}

// A build named as an operator would type it is found; a name that names
// no build lists the release's builds and leaves nothing in the target.
TEST(Mirror, BuildNames) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run wrong = root.run(mirrorWords(root, "debian-13-x86_64"));
        EXPECT_EQ(wrong.status, 1) << wrong.out << tail(wrong.err);
        const std::string told = wrong.out + wrong.err;
        EXPECT_TRUE(contains(told, "Unable to find build debian-13-x86_64 in release loomsmith-5.0")) << told;
        EXPECT_TRUE(contains(told, "\n  debian-12-x86_64.inf3 (Debian12)\n")) << told;
        EXPECT_TRUE(contains(wrong.out, "--mirror-os option.\nNothing was left in " + mirrorDir + ".\n")) << wrong.out;
        EXPECT_FALSE(testsupport::present(mirrorDir));
        // A mirror run's outcome is the status record's, as an installation's.
        const std::string leftNothing = "Nothing was left in " + mirrorDir + ".";
        expectStatus(root, {"\n\nVelocamp failed: ", leftNothing},
                     {"<progress finished=\"true\" failed=\"true\"><error>", leftNothing});

        for (const char* name : {"Debian12", "DEBIAN-12-X86_64.INF3"}) {
            SCOPED_TRACE(name);
            const e2e::Run r = root.run(mirrorWords(root, name));
            EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
            EXPECT_TRUE(testsupport::present(mirrorDir + "/loomsmith/5.0/debian-12-x86_64.inf3"));
            expectStatus(root, {"\n\nVelocamp finished."}, {"<progress finished=\"true\">"});
        }
    });
}

// A plain file where the mirror should go, or on its path, is refused
// with a sentence naming it, before anything is written; the file stays.
TEST(Mirror, PlainFileAsTargetIsRefused) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const struct {
            std::string target;
            std::string says;
        } rows[] = {
            {mirrorDir, "The mirror's target " + mirrorDir + " is not a directory: give --target a directory"},
            {mirrorDir + "/below", "The mirror's target " + mirrorDir + " is not a directory: give --target a directory"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.target);
            testsupport::write_file(mirrorDir, "not a mirror\n");
            std::vector<std::string> words = mirrorWords(root, "Debian12");
            words[3] = row.target;
            ASSERT_EQ(words[2], "--target");
            const e2e::Run r = root.run(words);
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
            EXPECT_TRUE(contains(r.out, "ERROR: ")) << r.out;
            EXPECT_TRUE(contains(r.out, row.says)) << r.out;
            EXPECT_FALSE(contains(r.out + r.err, "boost")) << r.out << tail(r.err);
            EXPECT_EQ(testsupport::read_file(mirrorDir), "not a mirror\n");
            EXPECT_EQ(::unlink(mirrorDir.c_str()), 0);
        }
    });
}

// A mirror of a source without a signed index, made because the operator
// accepted that, is marked as such and has no index; an installation from
// it, although its directory is root's, needs the same acceptance and
// warns.
TEST(Mirror, OfAnUnauthenticatedSourceIsMarked) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    // The patch's shell item is code that runs as root.
    testsupport::write_file(options.source + "loomsmith/5.0/patches.xml", patchCatalogue);
    ASSERT_EQ(::unlink((options.source + "checksums.asc").c_str()), 0);
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const e2e::Run made = root.run(mirrorWords(root, "debian-12-x86_64", {"--allow-unauthenticated"}));
        ASSERT_EQ(made.status, 0) << made.out << tail(made.err);
        EXPECT_TRUE(contains(fileOrAbsent(mirrorDir + "/UNAUTHENTICATED-MIRROR"), "not authenticated"));
        EXPECT_FALSE(testsupport::present(mirrorDir + "/checksums.asc"));

        const e2e::Run refused = root.run(installFromMirror());
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err);
        EXPECT_TRUE(contains(refused.out + refused.err, "is not authenticated")) << refused.out << tail(refused.err);
        EXPECT_EQ(fileOrAbsent("/opt/loomsmith-patched"), "<absent>");

        const e2e::Run accepted = root.run(installFromMirror({"--allow-unauthenticated"}));
        EXPECT_EQ(accepted.status, 0) << accepted.out << tail(accepted.err);
        EXPECT_TRUE(contains(accepted.out + accepted.err, "Warning: The update source")) << tail(accepted.err);
        EXPECT_EQ(fileOrAbsent("/opt/quorvance-sample/loomsmith-core/VERSION"), "5.0\n");
        EXPECT_EQ(fileOrAbsent("/opt/loomsmith-patched"), "patched\n");
    });
}

// A run killed while its working folder exists (the mirror run's, held in
// a download) leaves it behind; the next run removes it at its start, and
// removes its own at its end: the temporary directory holds none of them.
TEST(Mirror, KilledRunsWorkingFolderGoesWithTheNextRun) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    options.http = true;
    options.holdSuffix = "loomsmith/5.0/debian-12-x86_64.inf3";
    options.holdGate = e2e::gateDir + "/open";
    E2E_ROOT(options, [&](Root& root) {
        const std::string tmp = "/root/tmp";
        ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
        const std::map<std::string, std::string> env = {{"TMPDIR", tmp}};
        const auto working = [&] { return testsupport::shell("cd " + tmp + " && ls -A"); };
        const pid_t pid = root.start(mirrorWords(root, "debian-12-x86_64"), env);
        EXPECT_TRUE(e2e::waitFor([&] { return testsupport::present(e2e::gateDir + "/open.held"); }));
        EXPECT_TRUE(contains(working(), "qv-mirror-")) << working();
        ::kill(-pid, SIGKILL);
        const e2e::Run killed = root.wait(pid);
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        testsupport::write_file(e2e::gateDir + "/open", "");
        EXPECT_TRUE(contains(working(), "qv-mirror-")) << working();
        // Killed before it recorded an outcome, the run is told as killed.
        const std::string killedText =
            Messages::get("status_not_locked") + " Its last run ended without finishing: it was killed";
        expectStatus(root, {killedText}, {e2e::xmlEscaped(killedText)});

        const e2e::Run next = root.run(root.args({"--show-releases"}), env);
        EXPECT_EQ(next.status, 0) << next.out << tail(next.err);
        EXPECT_EQ(working(), "");
        EXPECT_TRUE(contains(root.log(), "that an earlier run left is removed.")) << tail(root.log());
    });
}

}  // namespace mirror_test
}  // namespace
