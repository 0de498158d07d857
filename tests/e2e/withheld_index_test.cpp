// A man in the middle between the installer and a plain-HTTP source that
// signs its index. Once an index of the source was accepted, dated or not,
// withholding it gets every run refused, whatever else he answers: nothing
// installed, no root file written, a pending last step kept for the
// genuine source. Another source's genuine index, signed with the same key,
// does not stand in for the source's own, nor does the source's own older
// undated publication.
// A build description of the signed source that names an existing file no
// export wrote is refused too. The source's code (a post action, a patch
// command) starts in "/" with the installer's own TMPDIR.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "sources/signed_index.h"
#include "system/utils.h"
#include "tests/configurators/local_stranger.h"
#include "tests/e2e/man_in_the_middle.h"
#include "tests/e2e/root.h"
#include "tests/e2e/sample.h"

namespace {
namespace withheld_index_test {

namespace {

using e2e::contains;
using e2e::ManInTheMiddle;
using e2e::Root;
using e2e::tail;

const std::string datesFile = "/etc/quorvance_installer/index-dates";
const std::string withheld = "An attacker may be withholding the index to have the source's files used unchecked. "
                             "If the source really dropped its signed index, remove its line from " + datesFile + ".";

std::string installed(const std::string& package) {
    return testsupport::shell("dpkg-query -W -f '${Status} ${Version}' " + package + " 2>/dev/null");
}

// Torvi 10.0's core and web interface, with a setting the export writes.
std::vector<std::string> torviInstall(const std::string& source) {
    return runs::debian({"--source", source, "--select-release-id", "torvi-10.0", "--install-component", "core",
                         "--install-component", "web", "--set-option", "web_edition=reseller", "--no-daemon"});
}

// The gate that a failing post action waits for to succeed, and the note of
// the last steps an installation left pending.
const std::string mended = e2e::gateDir + "/mended";
const std::string stepsNote = "/root/quorvance/.unfinished-installation";

// The traced sample whose post action fails until the test mends its
// cause, served over HTTP or given as its directory.
struct FailingUntilMended : e2e::TracedLastStepsSample {
    explicit FailingUntilMended(bool http)
        : e2e::TracedLastStepsSample("qv-held", "", "", {"[ -e " + mended + " ] || exit 3; ", ""}) {
        options.http = http;
    }
};

// Loomsmith 5.0 whole, the traced sample's extra component with it.
std::vector<std::string> loomsmithInstall(const std::string& source) {
    return runs::debian(
        {"--source", source, "--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"});
}

// Once the cause of the traced post action's failure is mended, the retry
// of the installation from the genuine source runs it, and the note goes.
void mendedRetryRunsTheAction(Root& root, const std::vector<std::string>& install,
                              const e2e::TracedLastStepsSample& traced) {
    testsupport::write_file(mended, "");
    const e2e::Run again = root.run(install);
    EXPECT_EQ(again.status, 0) << again.out << tail(again.err) << tail(root.log());
    EXPECT_TRUE(contains(again.out + again.err, Messages::get("install_steps_run"))) << again.out << tail(again.err);
    EXPECT_EQ(testsupport::read_file(traced.configured), "done\n");
    EXPECT_FALSE(testsupport::present(stepsNote));
}

// Signed once: the source's index is accepted and its date kept.
void signedOnce(Root& root, const ManInTheMiddle& mitm) {
    const e2e::Run listed = root.run(runs::debian({"--source", mitm.source(), "--show-releases"}));
    ASSERT_EQ(listed.status, 0) << listed.out << tail(listed.err) << tail(root.log());
    ASSERT_TRUE(contains(testsupport::read_file(datesFile), " " + mitm.source() + "\n"))
        << testsupport::read_file(datesFile);
}

} // namespace

// With the index withheld, each answer for the release's build description
// (one naming a root file for the settings, another release's genuine
// one, an empty one, one cut in half) is refused before anything is read:
// the root file stays, nothing is installed. With the index in place, the
// genuine description names a settings file that exists and that no export
// wrote: refused naming it, the file as it was. Once it is gone, the
// installation goes through, and the file the export wrote for it is
// removed at its end.
TEST(WithheldIndex, SignedSourceIsRefusedWithoutItsIndex) {
    e2e::Options options;
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const std::string victim = "/etc/qv-victim.conf", victimText = "root:$6$secret:19000:0:99999:7:::\n";
        testsupport::write_file(victim, victimText);
        ::chmod(victim.c_str(), 0600);
        const std::string description = "debian-12-x86_64.inf3";
        const std::string genuine = testsupport::read_file(e2e::sampleDir + "torvi/10.0/" + description);
        std::string aimed = genuine;
        const std::string settings = "/etc/torvi-web-settings.conf";
        ASSERT_NE(aimed.find(settings), std::string::npos);
        aimed.replace(aimed.find(settings), settings.size(), victim);
        const struct {
            const char* what;
            std::string text;
        } forgeries[] = {
            {"naming a root file", aimed},
            {"another release's", testsupport::read_file(e2e::sampleDir + "torvi/10.1/" + description)},
            {"emptied", ""},
            {"cut in half", genuine.substr(0, genuine.size() / 2)},
        };
        testsupport::TempDir forgery;
        testsupport::mkdirs(forgery.file("torvi-10.0"));
        ManInTheMiddle mitm(root, "torvi/10.0/", forgery.file("none"), false);
        signedOnce(root, mitm);
        for (const auto& forged : forgeries) {
            SCOPED_TRACE(forged.what);
            testsupport::write_file(forgery.file("torvi-10.0/" + description), forged.text);
            mitm.attack("torvi/10.0/", forgery.file("torvi-10.0"), true);
            const e2e::Run r = root.run(torviInstall(mitm.source()));
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
            EXPECT_TRUE(contains(r.out + r.err, "The update source " + mitm.source() + " has no signed index now "
                                                "(checksums.asc is not there), while an index dated "))
                << r.out << tail(r.err);
            EXPECT_TRUE(contains(r.out + r.err, withheld)) << r.out << tail(r.err);
            EXPECT_FALSE(contains(r.out + r.err, Messages::get("install_ok"))) << r.out << tail(r.err);
            EXPECT_EQ(testsupport::read_file(victim), victimText);
            EXPECT_EQ(installed("torvi-core"), "");
        }

        mitm.attack("none/", forgery.file("none"), false);
        testsupport::write_file(settings, "the operator's own\n");
        const e2e::Run refused = root.run(torviInstall(mitm.source()));
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err) << tail(root.log());
        EXPECT_TRUE(contains(refused.out + refused.err, "the file " + settings + " that its build description names "
                                                        "for them exists and no export of torvi-10.0 wrote it"))
            << refused.out << tail(refused.err);
        EXPECT_EQ(testsupport::read_file(settings), "the operator's own\n");
        EXPECT_EQ(installed("torvi-core"), "");

        ::unlink(settings.c_str());
        const e2e::Run r = root.run(torviInstall(mitm.source()));
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
        EXPECT_FALSE(testsupport::present(settings));
        EXPECT_TRUE(contains(installed("torvi-core"), "install ok installed 10.0")) << installed("torvi-core");
    });
}

// A post action failed once, so the note keeps it. The man in the middle
// withholds the index and answers the build description without the
// action: refused, the action's note kept. The genuine retry, once the
// cause is mended, runs the action.
TEST(WithheldIndex, PendingPostActionIsNotSkipped) {
    const FailingUntilMended traced(true);
    const std::string description = "debian-12-x86_64.inf3";
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        testsupport::TempDir forgery;
        testsupport::mkdirs(forgery.file("loomsmith-5.0"));
        testsupport::write_file(forgery.file("loomsmith-5.0/" + description),
                                testsupport::read_file(e2e::sampleDir + "loomsmith/5.0/" + description));
        ManInTheMiddle mitm(root, "loomsmith/5.0/", forgery.file("none"), false);
        const std::vector<std::string> install = loomsmithInstall(mitm.source());
        const e2e::Run failed = root.run(install);
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err) << tail(root.log());
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string note = testsupport::read_file(stepsNote);

        mitm.attack("loomsmith/5.0/", forgery.file("loomsmith-5.0"), true);
        const e2e::Run skipped = root.run(install);
        EXPECT_EQ(skipped.status, 1) << skipped.out << tail(skipped.err);
        EXPECT_TRUE(contains(skipped.out + skipped.err, withheld)) << skipped.out << tail(skipped.err);
        EXPECT_FALSE(contains(skipped.out + skipped.err, Messages::get("install_steps_run")))
            << skipped.out << tail(skipped.err);
        EXPECT_EQ(testsupport::read_file(stepsNote), note);
        EXPECT_FALSE(testsupport::present(traced.configured));

        mitm.attack("none/", forgery.file("none"), false);
        mendedRetryRunsTheAction(root, install, traced);
    });
}

// The date the signed index in `dir` gives, in seconds; 0 when it gives none.
std::int64_t indexDate(const std::string& dir) {
    const std::string text = testsupport::read_file(dir + SignedIndex::file_name);
    const std::string::size_type at = text.find("\nDate: ");
    std::int64_t date = 0;
    if (at != std::string::npos) SignedIndex::parseDate(text.substr(at + 7, 20), date);
    return date;
}

// The line of index-dates of the source, without its end; empty when it has
// none.
std::string datesLine(const std::string& source) {
    const std::string text = testsupport::present(datesFile) ? testsupport::read_file(datesFile) : "";
    const std::string::size_type end = text.find(" " + source + "\n");
    if (end == std::string::npos) return "";
    const std::string::size_type start = text.rfind('\n', end);
    return text.substr(start + 1, end - start - 1) + " " + source;
}

// A post action failed once, so the note keeps it. The man in the middle
// answers the source's address with a sibling source of the same publisher
// (the plain sample, signed with the same key one day later): its index
// naming no source, or its own. Each is refused as not trusted, during
// another product's installation and during the same choices: nothing of
// it is used, the note and the source's record stay as they were. The
// genuine retry, once the cause is mended, runs the action. A source whose
// index names no source is refused at its first contact too, and gets no
// record.
TEST(WithheldIndex, AnotherSourcesIndexDoesNotStandIn) {
    const FailingUntilMended traced(true);
    testsupport::TempDir siblings;
    const std::string unnamed = e2e::copySample(siblings), own = siblings.file("own") + "/";
    testsupport::shell("cp -a " + shell_quote(unnamed + ".") + " " + shell_quote(own));
    const std::string later = "--epoch " + std::to_string(indexDate(e2e::sampleDir) + 86400);
    runs::signSource(unnamed, {}, later + " --no-origin");
    runs::signSource(own, {"http://updates.example.com/torvi/"}, later);
    ASSERT_EQ(testsupport::read_file(unnamed + SignedIndex::file_name).find("Origin:"), std::string::npos);
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        testsupport::TempDir nothing;
        ManInTheMiddle mitm(root, "none/", nothing.path(), false);
        const std::vector<std::string> install = loomsmithInstall(mitm.source());
        const e2e::Run failed = root.run(install);
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err) << tail(root.log());
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string note = testsupport::read_file(stepsNote);
        const std::string record = datesLine(mitm.source());
        ASSERT_NE(record, "") << testsupport::read_file(datesFile);

        const std::string refused = "The signed index " + mitm.source() + "checksums.asc of the update source is "
                                    "not trusted: ";
        const struct {
            const char* what;
            std::string dir, fault;
        } standIns[] = {
            {"naming no source", unnamed, "it names no source in an Origin line"},
            {"naming its own", own, "it names its sources " + own},
        };
        for (const auto& standIn : standIns) {
            mitm.attack("", standIn.dir, false);
            const std::vector<std::pair<std::string, std::vector<std::string>>> runsOf = {
                {"another product's installation", torviInstall(mitm.source())}, {"the same choices", install}};
            for (const auto& choices : runsOf) {
                SCOPED_TRACE(std::string(standIn.what) + ", " + choices.first);
                const e2e::Run r = root.run(choices.second);
                EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
                EXPECT_TRUE(contains(r.out + r.err, refused + standIn.fault)) << r.out << tail(r.err);
                EXPECT_FALSE(contains(r.out + r.err, "contact product technical support")) << r.out << tail(r.err);
                EXPECT_FALSE(contains(r.out + r.err, Messages::get("install_steps_run"))) << r.out << tail(r.err);
                EXPECT_EQ(testsupport::read_file(stepsNote), note);
                EXPECT_FALSE(testsupport::present(traced.configured));
                EXPECT_EQ(installed("torvi-core"), "");
                EXPECT_EQ(datesLine(mitm.source()), record);
            }
        }

        // A first contact with an index that names no source: refused, and
        // nothing kept of it.
        ManInTheMiddle fresh(root, "", unnamed, false);
        const e2e::Run first = root.run(runs::debian({"--source", fresh.source(), "--show-releases"}));
        EXPECT_EQ(first.status, 1) << first.out << tail(first.err);
        EXPECT_TRUE(contains(first.out + first.err, "it names no source in an Origin line")) << first.out << tail(first.err);
        EXPECT_EQ(datesLine(fresh.source()), "");

        mitm.attack("none/", nothing.path(), false);
        mendedRetryRunsTheAction(root, install, traced);
        EXPECT_EQ(datesLine(mitm.source()), record);
    });
}

// An undated signed source is remembered once accepted: its index withheld
// later (answered 404, or its connection reset) while another release's
// genuine build description stands in for the one asked, the run is
// refused as for a dated source, nothing installed, told as the refusal it
// is. Accepted unauthenticated, either way of withholding earns the same
// warning, and the run goes on.
TEST(WithheldIndex, UndatedSignedSourceIsRememberedToo) {
    testsupport::TempDir dir;
    e2e::Options options;
    options.source = e2e::copySample(dir);
    options.http = true;
    E2E_ROOT(options, [&](Root& root) {
        const std::string description = "debian-12-x86_64.inf3";
        testsupport::TempDir forgery;
        testsupport::mkdirs(forgery.file("torvi-10.0"));
        testsupport::write_file(forgery.file("torvi-10.0/" + description),
                                testsupport::read_file(e2e::sampleDir + "torvi/10.1/" + description));
        ManInTheMiddle mitm(root, "none/", forgery.file("none"), false);
        // Its publisher signs it without a date, for every address it is
        // published at.
        runs::signSource(options.source, {}, "--undated --index-only");
        ASSERT_EQ(indexDate(options.source), 0);
        const e2e::Run listed = root.run(runs::debian({"--source", mitm.source(), "--show-releases"}));
        ASSERT_EQ(listed.status, 0) << listed.out << tail(listed.err) << tail(root.log());
        const std::string record = datesLine(mitm.source());
        ASSERT_EQ(record.substr(0, 15), "undated sha256:") << testsupport::read_file(datesFile);

        const std::string head = "The update source " + mitm.source() + " has no signed index now (checksums.asc ";
        const std::string rest = "), while a signed index was accepted from it before. " + withheld;
        for (const auto how : {ManInTheMiddle::answered_404, ManInTheMiddle::reset}) {
            SCOPED_TRACE(how == ManInTheMiddle::reset ? "reset" : "404");
            mitm.attack("torvi/10.0/", forgery.file("torvi-10.0"), true, {}, how);
            const e2e::Run r = root.run(torviInstall(mitm.source()));
            EXPECT_EQ(r.status, 1) << r.out << tail(r.err) << tail(root.log());
            EXPECT_TRUE(contains(r.out + r.err, head + (how == ManInTheMiddle::reset ? "could not be fetched: "
                                                                                      : "is not there")))
                << r.out << tail(r.err);
            EXPECT_TRUE(contains(r.out + r.err, rest)) << r.out << tail(r.err);
            EXPECT_FALSE(contains(r.out + r.err, "contact product technical support")) << r.out << tail(r.err);
            EXPECT_FALSE(contains(r.out + r.err, Messages::get("install_ok"))) << r.out << tail(r.err);
            EXPECT_EQ(installed("torvi-core"), "");

            const e2e::Run accepted =
                root.run(runs::debian({"--source", mitm.source(), "--show-releases", "--allow-unauthenticated"}));
            EXPECT_EQ(accepted.status, 0) << accepted.out << tail(accepted.err);
            EXPECT_TRUE(contains(accepted.out + accepted.err, "Warning: " + head)) << accepted.out << tail(accepted.err);
            EXPECT_EQ(datesLine(mitm.source()), record);
        }
    });
}

// An undated source whose post action failed once, so the note keeps it.
// The man in the middle answers the source's address with the source's
// own older publication, undated too and signed for that address (every
// file as signed, without the action): it cannot be told to be older, so
// it is refused as another undated index than the one accepted, naming
// the Date line it lacks; the note and the source's line stay. The genuine
// retry, once the cause is mended, runs the action.
TEST(WithheldIndex, OlderUndatedIndexIsNotReplayed) {
    const FailingUntilMended traced(true);
    const std::string description = "loomsmith/5.0/debian-12-x86_64.inf3";
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        testsupport::TempDir nothing, published;
        ManInTheMiddle mitm(root, "none/", nothing.path(), false);
        // The older publication: the same source before the action came,
        // then the current one, each signed without a date for every
        // address the source is published at.
        const std::string older = published.file("older") + "/";
        testsupport::shell("cp -a " + shell_quote(traced.options.source + ".") + " " + shell_quote(older));
        std::string text = testsupport::read_file(older + description);
        const std::string::size_type action = text.find("    <bootstrapper>");
        ASSERT_NE(action, std::string::npos) << text;
        text.erase(action, text.find("</bootstrapper>\n", action) + 16 - action);
        testsupport::write_file(older + description, text);
        runs::signSource(older, {}, "--undated --index-only");
        runs::signSource(traced.options.source, {}, "--undated --index-only");
        ASSERT_EQ(indexDate(older), 0);
        ASSERT_EQ(indexDate(traced.options.source), 0);

        const std::vector<std::string> install = loomsmithInstall(mitm.source());
        const e2e::Run failed = root.run(install);
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err) << tail(root.log());
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string note = testsupport::read_file(stepsNote);
        const std::string record = datesLine(mitm.source());
        ASSERT_EQ(record.substr(0, 15), "undated sha256:") << testsupport::read_file(datesFile);

        mitm.attack("", older, false);
        const e2e::Run replayed = root.run(install);
        EXPECT_EQ(replayed.status, 1) << replayed.out << tail(replayed.err) << tail(root.log());
        EXPECT_TRUE(contains(replayed.out + replayed.err,
                             "The signed index " + mitm.source() + "checksums.asc of the update source is not "
                             "trusted: it carries no date, and it is not the undated index that was accepted from "
                             "this source before."))
            << replayed.out << tail(replayed.err);
        EXPECT_TRUE(contains(replayed.out + replayed.err, "A new index needs a \"Date:\" line"))
            << replayed.out << tail(replayed.err);
        EXPECT_FALSE(contains(replayed.out + replayed.err, Messages::get("install_steps_run")))
            << replayed.out << tail(replayed.err);
        EXPECT_EQ(testsupport::read_file(stepsNote), note);
        EXPECT_FALSE(testsupport::present(traced.configured));
        EXPECT_EQ(datesLine(mitm.source()), record);

        mitm.attack("none/", nothing.path(), false);
        mendedRetryRunsTheAction(root, install, traced);
        EXPECT_EQ(datesLine(mitm.source()), record);
    });
}

// Root's mirror of a source in a folder of root's, whose post action failed
// once, so the note keeps it. A sync account takes the mirror's files as its
// own and copies another source's genuine files over them (the same key,
// dated later, naming that source): the index of another source vouches
// for a local directory only when root alone may change all it holds, so
// the run is refused naming the first file the account holds, the index,
// and the mirror's line in the dates stays. Root's mirror made anew, wholly
// root's, is trusted again, and the retry runs the action.
TEST(WithheldIndex, AnotherSourcesIndexDoesNotStandInAMirrorAUserFills) {
    const FailingUntilMended traced(false);
    testsupport::TempDir siblings;
    const std::string other = e2e::copySample(siblings);
    runs::signSource(other, {"http://updates.example.com/torvi/"},
                     "--epoch " + std::to_string(indexDate(e2e::sampleDir) + 86400));
    E2E_ROOT(traced.options, [&](Root& root) {
        testsupport::shell("mkdir -p " + e2e::gateDir);
        const std::string mirror = "/opt/qv-mirror/", staged = "/opt/qv-staged/";
        const auto rootsMirror = [&] {
            testsupport::shell("rm -rf " + mirror + " && cp -a " + shell_quote(traced.options.source + ".") + " " +
                               mirror + " && chown -R 0:0 " + mirror + " && chmod -R go-w " + mirror);
        };
        rootsMirror();
        const std::vector<std::string> install = loomsmithInstall(mirror);
        const e2e::Run failed = root.run(install);
        ASSERT_EQ(failed.status, 1) << failed.out << tail(failed.err) << tail(root.log());
        ASSERT_TRUE(testsupport::present(stepsNote));
        const std::string note = testsupport::read_file(stepsNote);
        const std::string record = datesLine(mirror);
        ASSERT_NE(record, "") << testsupport::read_file(datesFile);

        // The account's copy of the other source, readable by it.
        testsupport::shell("cp -a " + shell_quote(other + ".") + " " + staged + " && chmod -R a+rX " + staged +
                           " && find " + mirror + " -mindepth 1 -exec chown 65534:65534 {} +");
        local_stranger::Nobody account([&](int out) {
            const bool copied = std::system(("cp -rT " + staged + " " + mirror).c_str()) == 0;
            if (::write(out, copied ? "c" : "f", 1) != 1) ::_exit(4);
            for (;;) ::pause();
        });
        ASSERT_TRUE(e2e::waitFor([&] { return !account.told().empty(); }));
        ASSERT_EQ(account.told(), "c");
        ASSERT_EQ(testsupport::read_file(mirror + "checksums.asc"), testsupport::read_file(other + "checksums.asc"));

        const e2e::Run refused = root.run(install);
        EXPECT_EQ(refused.status, 1) << refused.out << tail(refused.err) << tail(root.log());
        EXPECT_TRUE(contains(refused.out + refused.err,
                             "in its Origin lines, not this one, and this directory is no mirror only root may "
                             "change: others may change " + mirror + "checksums.asc: not owned by root."))
            << refused.out << tail(refused.err);
        EXPECT_FALSE(contains(refused.out + refused.err, Messages::get("install_steps_run")))
            << refused.out << tail(refused.err);
        EXPECT_EQ(testsupport::read_file(stepsNote), note);
        EXPECT_FALSE(testsupport::present(traced.configured));
        EXPECT_EQ(datesLine(mirror), record);

        account.stop();
        rootsMirror();
        mendedRetryRunsTheAction(root, install, traced);
        EXPECT_EQ(datesLine(mirror), record);
    });
}

// The source's code runs in "/" with a folder of root's that no one else
// may write in as its TMPDIR, whatever the installer was started with: a
// user's folder, /tmp (which every user shares), or none. The post action
// and the patch command each note where they ran.
TEST(SourceCode, StartsInTheRootFolderWithTheInstallersTmpdir) {
    const std::string where = e2e::gateDir + "/where";
    const std::string note = "{ pwd; printf '%s\\n' \"$TMPDIR\"; } >> " + where + "; ";
    const e2e::TracedLastStepsSample traced("qv-placed", "", "", {note, note});
    const struct {
        const char* what;
        const char* tmpdir;  // the installer's; "": unset
    } cases[] = {
        {"a user's folder", "/var/tmp/someone"},
        {"the shared /tmp", "/tmp"},
        {"unset", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        E2E_ROOT(traced.options, [&](Root& root) {
            testsupport::shell("mkdir -p " + e2e::gateDir + " && mkdir -m 700 /var/tmp/someone && "
                               "chown 65534:65534 /var/tmp/someone");
            const e2e::Run r = root.run(
                root.args({"--select-release-id", "loomsmith-5.0", "--install-everything", "--no-daemon"}),
                {{"TMPDIR", c.tmpdir}});
            EXPECT_EQ(r.status, 0) << r.out << tail(r.err) << tail(root.log());
            EXPECT_EQ(testsupport::read_file(traced.configured), "done\n");
            EXPECT_EQ(testsupport::read_file(traced.patched), "done\n");
            EXPECT_EQ(testsupport::read_file(where), "/\n/run/quorvance_installer\n/\n/run/quorvance_installer\n");
        });
    }
}

}  // namespace withheld_index_test
}  // namespace
