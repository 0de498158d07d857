// The package scripts that dpkg reports as failed in apt-get's output, and
// the note the installer keeps of them for the next installation.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installers/deb_script_failures.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

// GoogleTest finds it beside the type, in the global namespace.
void PrintTo(const deb_script_failure& f, std::ostream* out) {
    *out << f.package << " " << f.script << " " << f.status << " " << f.signal;
}

namespace {
namespace deb_script_failures_test {

namespace {

// Shorter name for the expected lists. Comparing two of them is vector equality, so the count and
// the order of the failures matter as well as their fields.
typedef std::vector<deb_script_failure> Failures;

} // namespace

// Each row hands one complete piece of output to deb_script_failures and states the exact list it
// must give, in order of first appearance. A repeat counts as one only when package, script and
// outcome all agree: the old and the new torvi-web prerm both fail with status 1 and give one
// entry, while the postrm of a fails with 2 and then 3 and gives two.
TEST(DebScriptFailures, ReadFromAptGetsOutput) {
    const struct {
        const char* what;
        // Text as dpkg prints it, line breaks included, since the parser works by line. In the
        // older wording the script's line names no package, so old-tool has to come from the
        // "error processing" line directly before it; in the last row the same wording follows
        // another kind of line and yields nothing.
        std::string output;
        // An exit fills the status and leaves the signal empty; a signal leaves the status 0.
        // dpkg's description becomes a name where there is one, so "Segmentation fault" gives
        // SIGSEGV and "was interrupted" gives SIGINT, while "Real-time signal 3" stays as it is.
        // Statuses up to 255 are taken; 256 makes the line no failure at all.
        Failures found;
    } rows[] = {
        {"postinst under apt-get",
         "Setting up qv-failing (1.0-1) ...\n"
         "dpkg: error processing package qv-failing (--configure):\n"
         " installed qv-failing package post-installation script subprocess returned error exit status 3\n"
         "Errors were encountered while processing:\n qv-failing\n"
         "E: Sub-process /usr/bin/dpkg returned an error code (1)\n",
         {{"qv-failing", "post-installation", 3, ""}}},
        {"preinst of a new package, named by its archive",
         "dpkg: error processing archive /var/cache/apt/archives/qv-refusing_1.0-1_all.deb (--unpack):\n"
         " new qv-refusing package pre-installation script subprocess returned error exit status 1\n",
         {{"qv-refusing", "pre-installation", 1, ""}}},
        {"two packages, the architecture dropped, a repeat told once",
         " installed a-b:amd64 package post-installation script subprocess returned error exit status 2\n"
         " old c.d package pre-removal script subprocess returned error exit status 255\n"
         " installed a-b:amd64 package post-installation script subprocess returned error exit status 2\n",
         {{"a-b", "post-installation", 2, ""}, {"c.d", "pre-removal", 255, ""}}},
        {"an upgrade whose old and new prerm fail, as dpkg reports it",
         "Preparing to unpack .../torvi-web_10.1_all.deb ...\n"
         "dpkg: warning: old torvi-web package pre-removal script subprocess returned error exit status 1\n"
         "dpkg: trying script from the new package instead ...\n"
         "dpkg: error processing archive /var/cache/apt/archives/torvi-web_10.1_all.deb (--unpack):\n"
         " new torvi-web package pre-removal script subprocess returned error exit status 1\n",
         {{"torvi-web", "pre-removal", 1, ""}}},
        {"old and new postrm, old prerm alone, each named",
         "dpkg: warning: old a package post-removal script subprocess returned error exit status 2\n"
         " new a package post-removal script subprocess returned error exit status 3\n"
         "dpkg: warning: old b:i386 package pre-removal script subprocess returned error exit status 4\n"
         "dpkg: error: old c package post-removal script subprocess was killed by signal (Terminated)\n",
         {{"a", "post-removal", 2, ""}, {"a", "post-removal", 3, ""}, {"b", "pre-removal", 4, ""},
          {"c", "post-removal", 0, "SIGTERM"}}},
        {"older dpkg, the package from the line before",
         "dpkg: error processing package old-tool (--configure):\n"
         " subprocess installed post-installation script returned error exit status 12\n",
         {{"old-tool", "post-installation", 12, ""}}},
        {"scripts ended by a signal, by name where it has one",
         "dpkg: error processing package qv-killed (--configure):\n"
         " installed qv-killed package post-installation script subprocess was killed by signal (Killed)\n"
         " installed a:amd64 package pre-removal script subprocess was killed by signal (Segmentation fault), core "
         "dumped\n"
         " new b package pre-installation script subprocess was interrupted\n"
         " installed c package post-removal script subprocess was killed by signal (Real-time signal 3)\n"
         "dpkg: error processing package old-tool (--configure):\n"
         " subprocess installed post-installation script was killed by signal (Terminated)\n",
         {{"qv-killed", "post-installation", 0, "SIGKILL"},
          {"a", "pre-removal", 0, "SIGSEGV"},
          {"b", "pre-installation", 0, "SIGINT"},
          {"c", "post-removal", 0, "Real-time signal 3"},
          {"old-tool", "post-installation", 0, "SIGTERM"}}},
        {"not script failures",
         "dpkg: error processing package x (--configure):\n dependency problems - leaving unconfigured\n"
         " installed x package post-installation script subprocess was killed by signal (\x1b[2J)\n"
         " installed x package post-installation script subprocess was killed by signal Killed\n"
         " installed x package post-installation script subprocess was killed by signal ()\n"
         " installed x package post-installation script subprocess was interrupted again\n"
         " installed x package post-build script subprocess was killed by signal (Killed)\n"
         " installed x package post-installation script subprocess returned error exit status 256\n"
         " installed x package post-build script subprocess returned error exit status 1\n"
         " installed X! package post-installation script subprocess returned error exit status 1\n"
         " installed x package post-installation script subprocess returned error exit status 1 more\n"
         " subprocess installed post-installation script returned error exit status 1\n"
         "dpkg: warning: old x package pre-removal script subprocess returned error exit status 1 more\n"
         "dpkg: note: old x package pre-removal script subprocess returned error exit status 1\n"
         "dpkg: warning: files list file for package 'x' missing; assuming package has no files currently installed\n",
         {}},
    };
    for (const auto& row : rows) {
        // Adds the row's label to a failure message from this pass; without it the two lists
        // printed would not tell which row they belong to.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(deb_script_failures(row.output), row.found);
    }
}

// The note reads back as written; lines of another shape are skipped, and
// a package name that is no name is never taken.
TEST(DebScriptFailures, NoteReadsBackAsWritten) {
    failed_scripts_note note;
    // The second entry has status 0 and no signal, so a zero status has to survive the round trip
    // without being taken for a kill. The last one has spaces in its signal, which the
    // tab-separated lines must carry whole.
    note.failures = {{"qv-failing", "post-installation", 3, ""},
                     {"qv-other", "pre-installation", 0, ""},
                     {"qv-killed", "post-installation", 0, "SIGKILL"},
                     {"qv-odd", "pre-removal", 0, "Real-time signal 3"}};
    // Kept apart from the failures: qv-failing stands in both lists, loomsmith-core only here, and
    // neither list may be derived from the other.
    note.left = {"qv-failing", "loomsmith-core"};
    // The round trip goes through the text alone, so whatever text() leaves out or parse()
    // misreads shows up in the two comparisons below.
    const failed_scripts_note again = failed_scripts_note::parse(note.text());
    EXPECT_EQ(again.failures, note.failures);
    EXPECT_EQ(again.left, note.left);

    // Each rejected line breaks one rule: a script outside the four known ones, a package name
    // with a slash or a leading dash, a negative status, an extra field, an unknown kind of line,
    // or a signal that is empty or holds a control character. The good line "left, z" stands among
    // them, so parse() has to pass over a bad line and go on, not stop there.
    const failed_scripts_note odd = failed_scripts_note::parse(
        "failed\tx\tpost-build\t1\nfailed\t../x\tpost-installation\t1\nfailed\tx\tpost-installation\t-1\n"
        "left\t-rf /\nleft\ty\textra\nleft\tz\n# comment\nkilled\tx\tpost-installation\t\x1b[2J\n"
        "killed\tx\tpost-installation\t\nkilled\tx\tpost-build\tSIGKILL\n");
    // Lines of both kinds, "failed" and "killed", end up in this one list, so its being empty
    // covers them together.
    EXPECT_TRUE(odd.failures.empty());
    EXPECT_EQ(odd.left, std::vector<std::string>{"z"});

    // With a signal set, the sentence tells the signal and leaves out the status, which is 0 here
    // and would read like a success.
    EXPECT_EQ(describe_script_failure({"qv-killed", "post-installation", 0, "SIGKILL"}),
              "The post-installation script of the package qv-killed was killed by signal SIGKILL.");
}

// A refusal for packages that dpkg lists unfinished is known in a recorded
// failure wherever it begins a line (after the context the run put before
// it), and only there: a text that merely quotes it is another failure.
TEST(DebScriptFailures, RefusalForUnfinishedPackagesIsKnownInARecord) {
    const std::string scripts = "dpkg lists packages that a failed package script left unfinished: x (half-configured).";
    // Has a second line, so the match can't depend on the refusal being the last thing in the
    // text. In the row that puts "apt-get said: " before it, that second line does begin a line,
    // yet must not count as the refusal.
    const std::string interrupted =
        "dpkg lists packages that an interrupted installation left unfinished: x (unpacked).\nRun dpkg --configure -a";
    const struct {
        std::string text;
        bool told;
    } rows[] = {
        {scripts + "\nThe post-installation script of the package x failed with exit status 3.", true},
        {interrupted, true},
        {"Cannot install.\n" + scripts, true},
        {"An error occurred on attempt to install packages.\nThe pre-removal script of the package x failed.", false},
        {"apt-get said: " + interrupted, false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(tells_unfinished_packages(row.text), row.told) << row.text;
}

// The scripts and the states are told in the operator's language wherever
// its table has them (a language without an error table of its own shows
// the English), and English keeps dpkg's own words; a word dpkg may add
// later stays as dpkg writes it. (Each language in a child of its own: a
// table once loaded stays for the process.)
TEST(DebScriptFailures, ScriptsAndStatesInTheOperatorsWords) {
    const std::vector<std::string> scripts = {"pre-installation", "post-installation", "pre-removal", "post-removal"};
    const std::vector<std::string> states = {"half-installed", "unpacked", "half-configured"};
    // The fourth state is missing from the list above on purpose: it is the word without a
    // translation, expected unchanged in every language.
    const std::vector<std::pair<std::string, std::string>> left = {
        {"a", "half-installed"}, {"b", "unpacked"}, {"c", "half-configured"}, {"d", "triggers-awaited"}};
    for (const std::string locale : {"en_US", "de_DE", "it_IT", "ja_JP", "nl_NL", "ru_RU", "zh_CN", "zh_TW", "fr_FR"}) {
        // fr_FR stands for a language without an error table, so it is held to the same English
        // words as en_US.
        const bool english = locale == "en_US" || locale == "fr_FR";
        // A failed EXPECT inside a child process would not reach this one's results, so the checks
        // there use CHILD_ASSERT and the outcome comes back as the status, where 0 means that all
        // held.
        const int status = testsupport::run_in_child([&] {
            // Has to come before the first message is built, since the table loaded then is the
            // one the child keeps.
            Messages::setLocale(locale);
            for (const std::string& script : scripts) {
                const std::string failed = describe_script_failure({"x", script, 1, ""});
                const std::string killed = describe_script_failure({"x", script, 0, "SIGKILL"});
                // The comparison works both ways: English must contain dpkg's word, and the other
                // languages must not. For de_DE the search has to fail, giving false == false; a
                // sentence left untranslated would give true == false.
                CHILD_ASSERT((failed.find(script) != std::string::npos) == english);
                CHILD_ASSERT((killed.find(script) != std::string::npos) == english);
            }
            const std::string told = describe_unfinished(left);
            for (const std::string& state : states) CHILD_ASSERT((told.find(state) != std::string::npos) == english);
            CHILD_ASSERT(told.find("d (triggers-awaited)") != std::string::npos);
            // Reads as "if English, then": the other languages pass at once, and English is held
            // to the exact text, with the entries in the order given and joined by a comma and a
            // space.
            CHILD_ASSERT(!english || told == "a (half-installed), b (unpacked), c (half-configured), d (triggers-awaited)");
            CHILD_ASSERT(!english || describe_script_failure({"x", "pre-removal", 1, ""}) ==
                                         "The pre-removal script of the package x failed with exit status 1.");
            // The refusal for what an interrupted run left is told in the
            // same words, and a record holding it is still known as one.
            const std::string refusal = (message_format("err_deb_interrupted_left") % told).str();
            CHILD_ASSERT((refusal.find("interrupted installation") != std::string::npos) == english);
            // Runs in the child, with its language still set, so the translated refusal must be
            // recognised too, here at the start of a second line.
            CHILD_ASSERT(tells_unfinished_packages("Cannot install.\n" + refusal));
        });
        EXPECT_EQ(status, 0) << locale;
    }
}

}  // namespace deb_script_failures_test
}  // namespace
