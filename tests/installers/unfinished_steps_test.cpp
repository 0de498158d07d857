// What a stopped installation leaves to be run: the note of the releases
// whose last steps were not run.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/stop.h"
#include "system/progress.h"

#include "installers/unfinished_steps.h"
#include "sources/source_trust.h"
#include "system/fileops.h"
#include "tests/app/sample_catalogue.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "tests/sources/trusted_source.h"
#include "tests/support/test_support.h"

namespace {
namespace unfinished_steps_test {

namespace {

using testsupport::contains;

// The note keeps each release once, forgets the ones taken off (the file
// goes with the last), and is believed only where root alone may change it.
TEST(UnfinishedSteps, NoteOfTheReleases) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    testsupport::TempDir target;
    const std::string file = target.file(unfinished_steps::file_name);
    EXPECT_TRUE(unfinished_steps::releases(target.path()).empty());
    unfinished_steps::note(target.path(), {"loomsmith-5.0"}, {"loomsmith", "a name with blanks"});
    unfinished_steps::note(target.path(), {"torvi-10.1", "dorvel-2.0"}, {"torvi", "torvi:web"});
    unfinished_steps::note(target.path(), {"dorvel-2.0"}, {"dorvel"});
    EXPECT_EQ(unfinished_steps::releases(target.path()),
              (std::vector<std::string>{"loomsmith-5.0", "torvi-10.1", "dorvel-2.0"}));
    EXPECT_EQ(unfinished_steps::components(target.path(), {"loomsmith-5.0"}), std::vector<std::string>{"loomsmith"});
    EXPECT_EQ(unfinished_steps::components(target.path(), {"torvi-10.1", "dorvel-2.0"}),
              (std::vector<std::string>{"torvi", "torvi:web", "dorvel"}));
    // Without packages nothing proves the lines: none is pending.
    EXPECT_TRUE(unfinished_steps::pending(target.path(), {"torvi-10.0", "torvi-10.1"}).empty());
    EXPECT_EQ(unfinished_steps::state(target.path()).stale,
              (std::vector<std::string>{"loomsmith-5.0", "torvi-10.1", "dorvel-2.0"}));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Written by another user, or open to others, it says nothing.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_TRUE(unfinished_steps::releases(target.path()).empty());
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(unfinished_steps::releases(target.path()).empty());
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

    // The "post" actions of a release marked as run: its line stays (the
    // patches are left), the others are untouched, and the same
    // installation noted anew starts its steps again.
    unfinished_steps::notePostRan(target.path(), {"torvi-10.1"});
    const std::vector<unfinished_steps::noted_t> marked =
        unfinished_steps::parse(testsupport::read_file(file));
    ASSERT_EQ(marked.size(), 3u);
    EXPECT_EQ(std::vector<bool>({marked[0].postRan, marked[1].postRan, marked[2].postRan}),
              std::vector<bool>({false, true, false}));
    unfinished_steps::note(target.path(), {"torvi-10.1"}, {"torvi"});
    EXPECT_FALSE(unfinished_steps::parse(testsupport::read_file(file)).back().postRan);

    unfinished_steps::clear(target.path(), {"loomsmith-5.0", "dorvel-2.0"});
    EXPECT_EQ(unfinished_steps::releases(target.path()), std::vector<std::string>{"torvi-10.1"});
    unfinished_steps::clear(target.path(), {"torvi-10.1"});
    EXPECT_FALSE(testsupport::present(file));
}

// The patches a release's installation applied read back from its line in
// the order noted, each once, their names %-escaped where they are not
// plain words; a line of an earlier version, without them, has none, and a
// line written with them reads back word for word.
TEST(UnfinishedSteps, PatchesTheInstallationAppliedReadBack) {
    const std::vector<unfinished_steps::noted_t> lines = unfinished_steps::parse(
        "loomsmith-5.0 loomsmith +loomsmith-core=5.0-1 !post-ran !patched=loomsmith-5.0~patch1 "
        "!patched=a%20b !patched=loomsmith-5.0~patch1\n"
        "torvi-10.1 torvi +torvi-core=10.1-1 !post-ran\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].patched, (std::vector<std::string>{"loomsmith-5.0~patch1", "a b"}));
    EXPECT_TRUE(lines[0].postRan);
    EXPECT_TRUE(lines[1].patched.empty());
    const std::string written = unfinished_steps::format(lines);
    EXPECT_EQ(written,
              "loomsmith-5.0 loomsmith +loomsmith-core=5.0-1 !post-ran !patched=loomsmith-5.0~patch1 !patched=a%20b\n"
              "torvi-10.1 torvi +torvi-core=10.1-1 !post-ran\n");
    EXPECT_EQ(unfinished_steps::format(unfinished_steps::parse(written)), written);
}

// The note's text read back: a line whose words are not plain (a vertical
// tab, a form feed, a carriage return, a tab inside) is left out whole, so
// that no release reads back as another; a release noted twice keeps its
// first line; what is written reads back the same.
TEST(UnfinishedSteps, NoteTextReadsBackOnlyPlainWords) {
    using unfinished_steps::noted_t;
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> releases;
    } cases[] = {
        {"plain lines", "torvi-10.1 torvi torvi:web\nloomsmith-5.0 loomsmith +qv-held=1.0-1\n",
         {"torvi-10.1", "loomsmith-5.0"}},
        {"a vertical tab in the id", std::string("torvi-10.1\vdorvel-2.0 torvi\nloomsmith-5.0\n"),
         {"loomsmith-5.0"}},
        {"a form feed after the id", std::string("torvi-10.1\f torvi\nloomsmith-5.0\n"), {"loomsmith-5.0"}},
        {"a form feed in a component", std::string("torvi-10.1 torvi\fdorvel-2.0\n"), {}},
        {"a carriage return", "torvi-10.1 torvi\r\n", {}},
        {"a tab", "torvi-10.1\ttorvi\n", {}},
        {"a release noted twice", "torvi-10.1 torvi\ntorvi-10.1 other\n", {"torvi-10.1"}},
        {"a package word as the id", "+qv-held=1.0-1 torvi\n", {}},
        {"blank lines and doubled blanks", "\n  torvi-10.1  torvi \n\n", {"torvi-10.1"}},
        {"steps noted as run, one of a later version", "torvi-10.1 torvi !post-ran !later-step +qv-held=1.0-1\n",
         {"torvi-10.1"}},
        {"a step word as the id", "!post-ran torvi\nloomsmith-5.0\n", {"loomsmith-5.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<noted_t> lines = unfinished_steps::parse(c.text);
        std::vector<std::string> ids;
        for (const noted_t& line : lines) ids.push_back(line.release);
        EXPECT_EQ(ids, c.releases);
        const std::string written = unfinished_steps::format(lines);
        EXPECT_EQ(unfinished_steps::format(unfinished_steps::parse(written)), written);
    }
    const std::vector<noted_t> lines =
        unfinished_steps::parse("loomsmith-5.0 loomsmith loomsmith:qv-held +qv-held=1.0-1 +libextra=\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].components, (std::vector<std::string>{"loomsmith", "loomsmith:qv-held"}));
    EXPECT_EQ(lines[0].packages,
              (std::vector<unfinished_steps::package_t>{{"qv-held", "1.0-1"}, {"libextra", ""}}));
    EXPECT_FALSE(lines[0].postRan);
    // The "post" actions that ran are kept whatever the order of the words;
    // a step this version does not know is no component.
    const std::vector<noted_t> ran = unfinished_steps::parse("torvi-10.1 !later-step torvi !post-ran +qv-held=1.0-1\n");
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_TRUE(ran[0].postRan);
    EXPECT_EQ(ran[0].components, std::vector<std::string>{"torvi"});
    EXPECT_EQ(unfinished_steps::format(ran), "torvi-10.1 torvi +qv-held=1.0-1 !post-ran\n");
    // Words that would not read back are not written.
    noted_t odd;
    odd.release = "torvi-10.1\v";
    EXPECT_EQ(unfinished_steps::format({odd}), "");
    odd.release = "torvi-10.1";
    odd.components = {"torvi", "to\fvi", "!post-ran"};
    EXPECT_EQ(unfinished_steps::format({odd}), "torvi-10.1 torvi\n");
    // The source a line was noted from, blanks and '%' escaped in its
    // word, and FreeBSD's packages; an earlier version skips both words.
    odd.source = "/srv/my updates/100%";
    odd.packages = {{"torvi-core", "10.0"}};
    odd.pkg = true;
    const std::string sourced = unfinished_steps::format({odd});
    EXPECT_EQ(sourced, "torvi-10.1 torvi +torvi-core=10.0 !pkg !source=/srv/my%20updates/100%25\n");
    const std::vector<noted_t> back = unfinished_steps::parse(sourced);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].source, odd.source);
    EXPECT_TRUE(back[0].pkg);
    EXPECT_FALSE(back[0].rpm);
    EXPECT_EQ(back[0].components, std::vector<std::string>{"torvi"});
    // The installation type the release was installed by, a blank in its
    // name escaped as the source's are; FreeBSD's packages noted before
    // pkg_add named their versions.
    noted_t typed;
    typed.release = "torvi-10.0";
    typed.components = {"torvi"};
    typed.packages = {{"torvi-core", ""}};
    typed.pkg = true;
    typed.type = "my typical";
    const std::string written = unfinished_steps::format({typed});
    EXPECT_EQ(written, "torvi-10.0 torvi +torvi-core= !pkg !type=my%20typical\n");
    const std::vector<noted_t> typedBack = unfinished_steps::parse(written);
    ASSERT_EQ(typedBack.size(), 1u);
    EXPECT_EQ(typedBack[0].type, "my typical");
    EXPECT_EQ(typedBack[0].packages, typed.packages);
    EXPECT_EQ(typedBack[0].components, std::vector<std::string>{"torvi"});
}

// What the record says, as every front end reads it: a release noted with
// its packages is pending when dpkg lists them installed, and says nothing
// when they are not (the run ended before its package tool finished); one
// noted without packages (a stop found them in place) is pending.
TEST(UnfinishedSteps, StateAsDpkgListsTheNotedPackages) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    if (testsupport::shell("dpkg-query -W -f '${db:Status-Abbrev}' dpkg 2>/dev/null") != "ii ")
        GTEST_SKIP() << "no dpkg here";
    if (!testsupport::shell("dpkg --audit 2>&1").empty()) GTEST_SKIP() << "dpkg lists unfinished packages here";
    testsupport::TempDir target;
    const std::string version = testsupport::shell("dpkg-query -W -f '${Version}' dpkg");
    unfinished_steps::note(target.path(), {"loomsmith-5.0"}, {"loomsmith"}, {{"dpkg", version}});
    unfinished_steps::note(target.path(), {"torvi-10.1"}, {"torvi"}, {{"dpkg", ""}, {"qv-never-installed", "1.0-1"}});
    unfinished_steps::note(target.path(), {"dorvel-2.0"}, {"dorvel"});
    unfinished_steps::note(target.path(), {"torvi-10.0"}, {"torvi"}, {{"dpkg", "0.1-1"}});
    const unfinished_steps::state_t state = unfinished_steps::state(target.path());
    // A line without packages proves nothing: it is not pending.
    EXPECT_EQ(state.pending, (std::vector<std::string>{"loomsmith-5.0"}));
    EXPECT_EQ(state.stale, (std::vector<std::string>{"dorvel-2.0"}));
    EXPECT_TRUE(state.blocked.empty());
    EXPECT_EQ(unfinished_steps::pendingReleases(target.path()), state.pending);
    EXPECT_EQ(unfinished_steps::pending(target.path(), {"loomsmith-5.0", "dorvel-2.0", "torvi-10.1"}),
              std::vector<std::string>{"loomsmith-5.0"});
    // Every noted release stays noted until the same installation runs.
    EXPECT_EQ(unfinished_steps::releases(target.path()).size(), 4u);
}

// A stop while the pending check asks dpkg-query is the stop: the check
// throws it, rather than taking the release for not pending (which would
// run a patch without its "post" actions), and the note stays.
TEST(UnfinishedSteps, StopWhileDpkgIsAskedIsTheStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    if (testsupport::shell("dpkg-query -W -f '${db:Status-Abbrev}' dpkg 2>/dev/null") != "ii ")
        GTEST_SKIP() << "no dpkg here";
    if (!testsupport::shell("dpkg --audit 2>&1").empty()) GTEST_SKIP() << "dpkg lists unfinished packages here";
    testsupport::TempDir target, tools;
    const std::string started = tools.file("started");
    // The question whether the noted packages are installed is held; any
    // other goes to dpkg-query.
    const std::string real = testsupport::shell("command -v dpkg-query | tr -d '\\n'");
    testsupport::write_file(tools.file("dpkg-query"), "#!/bin/sh\ncase \"$*\" in *Status-Abbrev*qv-held*) touch '" +
                                                          started + "'; exec sleep 600;; esac\nexec " + real +
                                                          " \"$@\"\n");
    ASSERT_EQ(::chmod(tools.file("dpkg-query").c_str(), 0755), 0);
    unfinished_steps::note(target.path(), {"loomsmith-5.0"}, {"loomsmith"}, {{"qv-held", "1.0-1"}});
    const char* const before = ::getenv("PATH");
    const std::string path = before ? before : "/usr/bin:/bin";
    ::setenv("PATH", (tools.path() + ":" + path).c_str(), 1);
    std::thread stop([&] {
        while (!testsupport::present(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        requestTermination(SIGTERM);
    });
    bool stopped = false;
    try {
        unfinished_steps::pending(target.path(), {"loomsmith-5.0"});
    } catch (const run_stop&) {
        stopped = isTerminated();
    } catch (const error&) {
    }
    stop.join();
    ::setenv("PATH", path.c_str(), 1);
    resetTermination();
    EXPECT_TRUE(stopped) << "the stop was taken for an answer";
    EXPECT_EQ(unfinished_steps::releases(target.path()), std::vector<std::string>{"loomsmith-5.0"});
}

// A note is told pending only while it can be proved: its packages
// installed at the noted builds, as dpkg or rpm (the tools the test puts
// first on PATH) answer. A line that cannot be proved is stale, never
// pending, and the next run from the source drops it.
TEST(UnfinishedSteps, NoteLinesThatCannotBeProvedAreNotPending) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    testsupport::TempDir target, tools;
    // dpkg-query answers the question of the installed versions from one
    // file and the list of every package's state from another; rpm from a
    // third.
    testsupport::write_file(tools.file("dpkg-query"),
                            "#!/bin/sh\ncase \"$*\" in *Status-Abbrev*) cat '" + tools.file("installed") +
                                "';; *) cat '" + tools.file("status") + "';; esac\n");
    testsupport::write_file(tools.file("rpm"), "#!/bin/sh\ncat '" + tools.file("rpm-answer") + "'\n");
    ASSERT_EQ(::chmod(tools.file("dpkg-query").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tools.file("rpm").c_str(), 0755), 0);
    const char* const before = ::getenv("PATH");
    const std::string path = before ? before : "/usr/bin:/bin";
    ::setenv("PATH", (tools.path() + ":" + path).c_str(), 1);
    answers::on_debian();
    answers::SampleCatalogue source;
    const char* const sound = "install ok installed torvi-core\n";
    const struct {
        const char* what;
        const char* note;
        const char* installed;  // dpkg-query's versions
        const char* status;     // dpkg-query's states
        const char* rpm;
        bool withSource;  // the front end has the source's catalogue
        const char* pending;
        const char* blocked;
        const char* stale;
    } cases[] = {
        {"dpkg: installed at the noted version", "torvi-10.1 torvi +torvi-core=10.1-1\n", "torvi-core 10.1-1 ii \n",
         sound, "", true, "torvi-10.1", "", ""},
        {"no packages (an earlier version's line)", "torvi-10.1 torvi\n", "torvi-core 10.1-1 ii \n", sound, "",
         true, "", "", "torvi-10.1"},
        {"no packages, without the source", "torvi-10.1 torvi\n", "torvi-core 10.1-1 ii \n", sound, "", false, "",
         "", "torvi-10.1"},
        {"dpkg: the product purged", "torvi-10.1 torvi +torvi-core=10.1-1\n",
         "dpkg-query: no packages found matching torvi-core\n", "", "", true, "", "", ""},
        {"dpkg: upgraded past", "torvi-10.0 torvi +torvi-core=10.0-1\n", "torvi-core 10.1-1 ii \n", sound, "",
         true, "", "", ""},
        {"dpkg: a release the source no longer has", "torvi-9.0 torvi +torvi-core=10.1-1\n",
         "torvi-core 10.1-1 ii \n", sound, "", true, "", "", "torvi-9.0"},
        {"dpkg: a failed script left a package", "torvi-10.1 torvi +torvi-core=10.1-1\n", "torvi-core 10.1-1 iF \n",
         "install ok half-configured torvi-core\n", "", true, "", "torvi-10.1", ""},
        {"rpm: installed at the noted build", "torvi-10.1 torvi +torvi-core=0:10.1-1.noarch !rpm\n", "", "",
         "torvi-core 0:10.1-1.noarch\n", true, "torvi-10.1", "", ""},
        {"rpm: beside another build (a kernel twice)", "torvi-10.1 torvi +torvi-core=0:10.1-1.noarch !rpm\n", "", "",
         "torvi-core 0:10.0-1.noarch\ntorvi-core 0:10.1-1.noarch\n", true, "torvi-10.1", "", ""},
        {"rpm: removed", "torvi-10.1 torvi +torvi-core=0:10.1-1.noarch !rpm\n", "", "",
         "package torvi-core is not installed\n", true, "", "", ""},
        {"rpm: upgraded past", "torvi-10.0 torvi +torvi-core=0:10.0-1.noarch !rpm\n", "", "",
         "torvi-core 0:10.1-1.noarch\n", true, "", "", ""},
        {"rpm: another architecture", "torvi-10.1 torvi +torvi-core=0:10.1-1.x86_64 !rpm\n", "", "",
         "torvi-core 0:10.1-1.noarch\n", true, "", "", ""},
        {"rpm: no packages (as the run noted them before)", "torvi-10.1 torvi !rpm\n", "", "",
         "torvi-core 0:10.1-1.noarch\n", true, "", "", "torvi-10.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(tools.file("installed"), c.installed);
        testsupport::write_file(tools.file("status"), c.status);
        testsupport::write_file(tools.file("rpm-answer"), c.rpm);
        fileops::write_private_file(target.file(unfinished_steps::file_name), c.note);
        const unfinished_steps::state_t state =
            unfinished_steps::state(target.path(), c.withSource ? &source.manager : nullptr);
        const auto words = [](const std::string& w) {
            return w.empty() ? std::vector<std::string>() : std::vector<std::string>{w};
        };
        EXPECT_EQ(state.pending, words(c.pending));
        EXPECT_EQ(state.blocked, words(c.blocked));
        EXPECT_EQ(state.stale, words(c.stale));
        // The next run from the source drops what cannot be proved.
        unfinished_steps::dropStale(target.path(), source.manager);
        EXPECT_EQ(unfinished_steps::releases(target.path()).empty(), *c.stale != '\0');
    }

    // Where dpkg keeps the packages, any package it lists unfinished
    // refuses the installation, whatever the note holds; elsewhere dpkg is
    // not asked for it.
    fileops::remove(target.file(unfinished_steps::file_name));
    testsupport::write_file(tools.file("status"), "install ok half-configured torvi-web\n" + std::string(sound));
    EXPECT_NE(unfinished_steps::state(target.path(), &source.manager, true).remedy.find("torvi-web"),
              std::string::npos);
    EXPECT_TRUE(unfinished_steps::state(target.path(), &source.manager, false).remedy.empty());
    testsupport::write_file(tools.file("status"), sound);
    EXPECT_TRUE(unfinished_steps::state(target.path(), &source.manager, true).remedy.empty());
    ::setenv("PATH", path.c_str(), 1);
}

// A line belongs to the source it was noted from: only that source's
// catalogue (or any, for a line an earlier version noted without a source)
// makes it stale when it no longer lists the release; the next run from
// another source keeps it.
TEST(UnfinishedSteps, OnlyTheLinesOwnSourceDropsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    answers::on_debian();
    answers::SampleCatalogue catalogue;
    const TrustedSource trusted;
    const std::string here = SourceTrust::normalisedSource(SourceTrust::root());
    // The note keeps the address as one word: a blank (a checkout whose
    // path holds one) is written as a %-escape.
    std::string word;
    for (char c : here) word += c == ' ' ? std::string("%20") : c == '%' ? std::string("%25") : std::string(1, c);
    testsupport::TempDir target;
    const std::string file = target.file(unfinished_steps::file_name);
    const struct {
        const char* what;
        std::string line;
        bool stale;
    } cases[] = {
        {"this source, a release it no longer lists", "torvi-9.0 torvi +torvi-core=9.0-1 !rpm !source=" + word, true},
        {"no source named, a release it no longer lists", "dorvel-1.0 dorvel +dorvel-core=1.0-1 !rpm", true},
        {"another source, a release this one does not list",
         "loomsmith-4.0 loomsmith +loomsmith-core=4.0-1 !rpm !source=/srv/other", false},
        {"this source, a release it lists", "torvi-10.1 torvi +torvi-core=10.1-1 !rpm !source=" + word, false},
    };
    std::string note;
    for (const auto& c : cases) note += c.line + "\n";
    fileops::write_private_file(file, note);
    std::vector<std::string> stale, kept;
    for (const auto& c : cases) (c.stale ? stale : kept).push_back(unfinished_steps::parse(c.line + "\n")[0].release);
    EXPECT_EQ(unfinished_steps::state(target.path(), &catalogue.manager).stale, stale);
    unfinished_steps::dropStale(target.path(), catalogue.manager);
    EXPECT_EQ(unfinished_steps::releases(target.path()), kept);
    // What is noted from now on names this source.
    unfinished_steps::note(target.path(), {"dorvel-2.0"}, {"dorvel"}, {{"dorvel-core", "2.0-1"}});
    EXPECT_EQ(unfinished_steps::parse(testsupport::read_file(file)).back().source, here);
}

// A note that cannot be read is named with what to do, refuses every
// installation, and is never written over: nothing it kept is lost.
TEST(UnfinishedSteps, UnreadableNoteIsNamedAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "the note is root's own file";
    const struct {
        const char* what;
        const char* text;  // null: a directory
        bool otherOwner;
        const char* fault;
    } cases[] = {
        {"cut in the middle of a line", "loomsmith-5.0 loomsmith +qv-held=1.0-1\ntorvi-10.1 tor", false,
         "its last line is cut short"},
        {"emptied", "", false, "it is empty"},
        {"a line the installer never writes", "torvi-10.1\ttorvi +torvi-core=10.1-1\n", false,
         "line 1 is not a line the installer writes"},
        // Lines added by hand that no version writes: never taken for an
        // earlier version's line and dropped, nor the note rewritten.
        {"a line added by hand with doubled blanks", "torvi-10.1 torvi +torvi-core=10.1-1\nloomsmith-5.0  loomsmith\n",
         false, "line 2 is not a line the installer writes"},
        {"a package without its version", "loomsmith-5.0 loomsmith +qv-held\n", false,
         "line 1 is not a line the installer writes"},
        {"words out of their order", "loomsmith-5.0 !post-ran loomsmith +qv-held=1.0-1\n", false,
         "line 1 is not a line the installer writes"},
        {"a directory", nullptr, false, "not a regular file"},
        {"another user's file", "torvi-10.1 torvi +torvi-core=10.1-1\n", true, "not owned by root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir target;
        const std::string file = target.file(unfinished_steps::file_name);
        if (c.text) {
            fileops::write_private_file(file, c.text);
            if (c.otherOwner) {
                ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            }
        } else {
            ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
        }
        const std::string told = unfinished_steps::state(target.path()).unreadable;
        EXPECT_TRUE(contains(told, file + ", cannot be read: ")) << told;
        EXPECT_TRUE(contains(told, c.fault)) << told;
        EXPECT_TRUE(contains(told, "remove it (rm ")) << told;
        bool refused = false;
        try {
            unfinished_steps::refuseBlocked(target.path(), {"loomsmith-5.0"});
        } catch (const error& e) {
            refused = contains(e.message(), told);
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(unfinished_steps::toDo(target.path(), {"loomsmith-5.0"}, nullptr, false).refusal, told);
        unfinished_steps::note(target.path(), {"dorvel-2.0"}, {"dorvel"}, {{"dorvel-core", "2.0-1"}});
        unfinished_steps::clear(target.path(), {"loomsmith-5.0", "torvi-10.1"});
        if (c.text) {
            EXPECT_EQ(testsupport::read_file(file), c.text);
        } else {
            EXPECT_TRUE(fileops::is_directory(file));
        }
    }
}

} // namespace

}  // namespace unfinished_steps_test
}  // namespace
