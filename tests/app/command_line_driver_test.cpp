// Whole command-line runs over the sample update source, as a directory
// and over loopback HTTP: the query answers at their exit points, the
// driver's own failures, and what the runs leave behind.
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/progress.h"
#include "tests/app/run_fixture.h"
#include "tests/sources/servers.h"
#include "tests/support/apt_repo.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace command_line_driver_test {

namespace {

const std::string sampleDir = std::string(QV_SAMPLE_SOURCE_DIR) + "/";

// The list is a copy, so the rows keep their words. The source goes in front of them, and
// runs::debian() then gets the complete list.
std::vector<std::string> fromDir(std::vector<std::string> words) {
    words.insert(words.begin(), {"--source", sampleDir});
    return runs::debian(words);
}

using testsupport::contains;
using testsupport::tail;

// Text of a catalogue key as the log writes it (one line per line break).
std::string text(const char* key) {
    return Messages::get(key);
}

// Whether the stand-in's record of the commands run holds apt-get update
// (with whatever options it was given).
bool ranAptUpdate(const std::string& record) {
    // The command has to start the record or follow a line break, and has to end in a line break
    // or a space, which gives four cases. The 15 is the 14 characters of "apt-get update" and the
    // one after them. A shorter record simply compares unequal.
    return record.compare(0, 15, "apt-get update\n") == 0 || record.compare(0, 15, "apt-get update ") == 0 ||
           contains(record, "\napt-get update\n") || contains(record, "\napt-get update ");
}

// The two flags are independent: --show-components runs with nothing installed and still has the
// installed state checked, because its answer shows an action for the components.
struct QueryRow {
    const char* what;
    std::vector<std::string> args;
    bool torviInstalled;
    std::vector<std::string> answerHas;  // parts of standard output
    bool configured;                      // whether the installed state was checked
};

// Holds the checks shared by the query rows. The flag configured decides both what the log must
// show and which commands may have been run.
void expectAnswered(const QueryRow& row, const runs::Result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& part : row.answerHas) EXPECT_TRUE(contains(r.out, part)) << part << " in:\n" << r.out;
    // Only the answer reaches standard output; the log's console lines go
    // to standard error, and no final report follows the answer.
    EXPECT_FALSE(contains(r.out, text("checking_comps_status")));
    // Comparing the two truth values tests both directions: the line must be there when the state
    // was checked and must be missing when the query was answered earlier.
    EXPECT_EQ(contains(r.err, text("checking_comps_status")), row.configured) << r.err;
    EXPECT_FALSE(contains(r.out, "ERROR"));
    // apt is prepared (and put back) only for the answers after step 16.
    EXPECT_EQ(r.aptDiff, "");
    // A query that needs the installed state may update and ask apt, but not install. An earlier
    // answer must leave the record of commands completely empty.
    if (row.configured) {
        EXPECT_TRUE(ranAptUpdate(r.record)) << r.record;
        EXPECT_TRUE(contains(r.record, "apt-cache policy\n")) << r.record;
        EXPECT_FALSE(contains(r.record, "apt-get install")) << r.record;
    } else {
        EXPECT_EQ(r.record, "");
    }
}

} // namespace

TEST(CommandLineDriver, QueriesAnswerAtTheirExitPoints) {
    SKIP_UNLESS_ISOLATED();
    // The option --show-releases appears twice on purpose. Without torvi it is answered before the
    // state is checked; with torvi-core 10.0-1 in dpkg's database the answer comes only
    // afterwards.
    const std::vector<QueryRow> rows = {
        {"all releases, no selection needed", {"--show-all-releases"}, false,
         {"torvi torvi-10.0 (Torvi 10.0)", "dorvel dorvel-2.0 (Dorvel 2.0)"}, false},
        {"releases when the current release cannot be selected", {"--show-releases"}, false,
         {"torvi torvi-10.1 (Torvi 10.1)"}, false},
        {"releases after the installed state is known", {"--show-releases"}, true, {"torvi-10.1"}, true},
        {"updates of the installed control panel", {"--check-updates"}, true, {"torvi-10.1"}, true},
        {"operating systems of a release", {"--show-os-list", "--select-release-id", "torvi-10.1"}, false,
         {"Debian12: debian-12-x86_64.inf3", "CentOS7: centos-7-x86_64.inf3"}, false},
        {"installation types", {"--show-installation-types", "--select-release-id", "torvi-10.1"}, false,
         {"Installation types for Torvi:", "Typical - Core, web interface and the classic theme"}, false},
        {"components", {"--show-components", "--select-release-id", "torvi-10.1"}, false,
         {"core", "[install] - Torvi core", "theme-modern"}, true},
    };
    for (const QueryRow& row : rows) {
        SCOPED_TRACE(row.what);
        runs::Setup setup;
        setup.args = fromDir(row.args);
        // The package record is written from the run's prepare hook and not here, so it belongs to
        // that run alone; setup is made anew for each row.
        if (row.torviInstalled) setup.prepare = [] { runs::installDpkgRecord("torvi-core", "10.0-1"); };
        const runs::Result r = runs::run(setup);
        // Tested before the expectations, so that a run which could not get its namespaces is
        // skipped and not counted as a failure. The other tests follow the same order.
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        expectAnswered(row, r);
    }
}

TEST(CommandLineDriver, QueriesOverLoopbackHttp) {
    SKIP_UNLESS_ISOLATED();
    if (!runs::ownNetwork()) GTEST_SKIP() << "needs a network namespace";
    // A copy of the sample, published at the server's address.
    testsupport::TempDir copy;
    int copied = 0;
    // With "/." at the end of the source, cp copies the contents of the directory, hidden files
    // included, into the existing folder and does not create a subfolder there.
    testsupport::shell("cp -a '" + sampleDir + ".' '" + copy.path() + "/'", &copied);
    ASSERT_EQ(copied, 0);
    servers::Server server("http", copy.path());
    // The address comes from the running server, so the server has to be created before the copy
    // can be published under it.
    runs::publishAt(copy.path(), server.base() + "files/");
    const std::string source = server.base() + "files/products.inf3";
    runs::Setup setup;
    // The server listens on the loopback device of the test's own network, which the run has to
    // share to reach it.
    setup.hostNetwork = true;
    setup.args = runs::debian({"--source", source, "--show-all-releases"});
    const runs::Result all = runs::run(setup);
    if (all.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(contains(all.out, "torvi torvi-10.1 (Torvi 10.1)")) << all.out;

    // Only the words change; the second run keeps the shared network of the first.
    setup.args = runs::debian(
        {"--source", source, "--show-components", "--select-release-id", "loomsmith-5.0", "--enable-xml-output"});
    const runs::Result components = runs::run(setup);
    EXPECT_EQ(components.status, 0) << components.err;
    // In XML mode standard output holds the answer document alone.
    EXPECT_EQ(components.out.compare(0, 5, "<?xml"), 0) << components.out;
    // The first line break has to be the last character, so the document is a single line with
    // nothing after it. Empty output would also satisfy this, since 0 - 1 wraps to npos, but the
    // check for "<?xml" above reports that case.
    EXPECT_EQ(components.out.find('\n'), components.out.size() - 1) << components.out;
    EXPECT_TRUE(contains(components.out, "<velocamp status=\"ok\">")) << components.out;
    EXPECT_TRUE(contains(components.out, "loomsmith")) << components.out;
    EXPECT_TRUE(contains(components.err, text("checking_comps_status"))) << components.err;
    // The server's log shows that both the root file and the Debian 12 build file of the selected
    // release were fetched from it. The requests of both runs are in there.
    const std::string requested = servers::request_log(server.port());
    EXPECT_TRUE(contains(requested, "/files/products.inf3")) << requested;
    EXPECT_TRUE(contains(requested, "/files/loomsmith/5.0/debian-12-x86_64.inf3")) << requested;
}

TEST(CommandLineDriver, FailuresOfTheRun) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const char* what;
        std::vector<std::string> args;
        bool torviInstalled;
        std::string message;  // a part of the reported failure
        // Refused before apt is asked anything; the answer names these too.
        std::vector<std::string> beforeApt = {};
    };
    // The last row selects no release itself, yet fails over the current release of torvi:
    // --check-updates asks for that release. With torvi installed the same option is answered, as
    // the query test shows.
    const std::vector<Row> rows = {
        {"no release selected", {"--install-everything"}, false, text("releases_no_selected")},
        {"a query without a release selection", {"--show-components"}, false, text("releases_no_selected")},
        {"releases that do not fit together",
         {"--select-product-id", "torvi", "--select-release-id", "torvi-10.1", "--select-product-id", "dorvel",
          "--select-release-id", "dorvel-2.0", "--install-everything"},
         false, "Dorvel"},
        {"installation type for an installed product",
         {"--select-product-id", "torvi", "--select-release-latest", "--installation-type", "Typical"}, true,
         text("err_no_inst_types"), {text("err_no_inst_types")}},
        {"a mistyped installation type",
         {"--select-product-id", "torvi", "--select-release-id", "torvi-10.1", "--installation-type", "Bogus"}, false,
         "There is no installation type 'Bogus' for Torvi", {"Typical", "Full", "Custom"}},
        {"the current release of a product that is not installed", {"--check-updates"}, false,
         testsupport::formatted("err_rel_nocurrent", "torvi")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runs::Setup setup;
        setup.args = fromDir(row.args);
        if (row.torviInstalled) setup.prepare = [] { runs::installDpkgRecord("torvi-core", "10.0-1"); };
        const runs::Result r = runs::run(setup);
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The 8 characters are the line break and "ERROR: ". They must start the output, so
        // nothing may be printed before the failure.
        EXPECT_EQ(r.out.compare(0, 8, "\nERROR: "), 0) << r.out;
        EXPECT_TRUE(contains(r.out, row.message)) << row.message << " in:\n" << r.out;
        EXPECT_FALSE(contains(r.out, text("install_ok")));
        EXPECT_EQ(r.aptDiff, "");
        // For rows that list such parts the command record must be empty, which proves that the
        // refusal came before apt was run. The other rows may fail later and are not held to this.
        if (!row.beforeApt.empty()) {
            EXPECT_EQ(r.record, "") << r.record;
            EXPECT_FALSE(contains(r.out, "contact")) << r.out;
        }
        for (const std::string& part : row.beforeApt) EXPECT_TRUE(contains(r.out, part)) << part << " in:\n" << r.out;
    }
}

// In XML mode the exit status does not tell success from failure. A caller has to read the status
// attribute of the document; the same words without XML output end with status 1.
TEST(CommandLineDriver, FailureInXmlModeExitsWithSuccess) {
    SKIP_UNLESS_ISOLATED();
    const runs::Result r = runs::run(fromDir({"--install-everything", "--enable-xml-output", "--no-daemon"}));
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 5, "<?xml"), 0) << r.out;
    EXPECT_TRUE(contains(r.out, "status=\"install_error\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "error_class=\"user\"")) << r.out;
    EXPECT_TRUE(contains(r.err, "ERROR: " + text("releases_no_selected"))) << r.err;
}

TEST(CommandLineDriver, InstallationThroughApt) {
    SKIP_UNLESS_ISOLATED();
    struct Row {
        const char* what;
        std::vector<std::string> args;
        bool xml;
        bool skipCleanup;
    };
    const std::vector<Row> rows = {
        {"text answer", {"--select-release-id", "loomsmith-5.0", "--install-everything"}, false, false},
        {"XML answer, only the document on standard output",
         {"--select-release-id", "loomsmith-5.0", "--install-everything", "--enable-xml-output", "--no-daemon"}, true,
         false},
        {"--skip-cleanup leaves apt's sources", {"--select-release-id", "loomsmith-5.0", "--install-everything",
                                                 "--skip-cleanup"}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const runs::Result r = runs::run(fromDir(row.args));
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        // Shows at most the last 3000 characters of the log. The size is compared first because
        // the subtraction is unsigned: 5000 characters start at 2000, while 1000 would otherwise
        // wrap to a huge offset and make substr() throw.
        EXPECT_EQ(r.status, 0) << r.out << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
        if (row.xml) {
            // Compared as a whole and not by parts, so a stray progress line on standard output
            // fails the row. The disk-space report has to move to standard error for this to hold.
            EXPECT_EQ(r.out, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><velocamp "
                             "status=\"install_ok\" />\n");
            EXPECT_TRUE(contains(r.err, "Total required:")) << r.err;  // the disk-space report
        } else {
            EXPECT_TRUE(contains(r.out, "Total required:")) << r.out;
        }
        EXPECT_TRUE(contains(r.err, text("install_ok"))) << r.err;
        EXPECT_TRUE(ranAptUpdate(r.record)) << r.record;
        EXPECT_TRUE(contains(r.record, "install")) << r.record;
        // The difference in apt's files is empty only if the run put them back, so --skip-cleanup
        // must leave one.
        if (row.skipCleanup) {
            EXPECT_NE(r.aptDiff, "");
        } else {
            EXPECT_EQ(r.aptDiff, "");
        }
    }
}

// The name check may only add a warning to the log. The query still has to be answered with status
// 0.
TEST(CommandLineDriver, UnresolvableHostNameOnlyWarns) {
    SKIP_UNLESS_ISOLATED();
    runs::Setup setup;
    setup.args = fromDir({"--show-installation-types", "--select-release-id", "torvi-10.1"});
    setup.hostname = "qv-unresolvable";
    const runs::Result r = runs::run(setup);
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: Host name check failed.")) << r.err;
    EXPECT_TRUE(contains(r.out, "Installation types for Torvi:")) << r.out;

    // The counterpart with the same words: a name that resolves gives no warning, so the warning
    // above came from the host name and not from something else in the setup.
    setup.hostname = "localhost";
    const runs::Result resolved = runs::run(setup);
    EXPECT_FALSE(contains(resolved.err, "Warning: Host name check failed.")) << resolved.err;
}

// The request is already pending when the driver starts. It has to be noticed between two steps
// and reported as a failure, with status 1, before the installed state is checked. The same words
// without the request do reach that check.
TEST(CommandLineDriver, TerminationRequestStopsBeforeTheNextStep) {
    SKIP_UNLESS_ISOLATED();
    runs::Setup setup;
    setup.args = fromDir({"--show-components", "--select-release-id", "torvi-10.1"});
    // Calls the request function directly; no signal is sent, so the result does not depend on
    // when one would be delivered.
    setup.prepare = [] { requestTermination(SIGINT); };
    const runs::Result r = runs::run(setup);
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.compare(0, 8, "\nERROR: "), 0) << r.out;
    EXPECT_FALSE(contains(r.err, text("checking_comps_status"))) << r.err;
}

TEST(CommandLineDriver, QueryAnswerLeavesAfterTheSettingsAreSaved) {
    SKIP_UNLESS_ISOLATED();
    runs::Setup setup;
    setup.args = fromDir({"--show-components", "--select-release-id", "torvi-10.1"});
    // Files named here are returned in the result's kept map under the same path; a file that was
    // not there comes back as "<absent>".
    setup.keep = {"/root/.velocamp/options.ini"};
    const runs::Result r = runs::run(setup);
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(r.status, 0) << r.err;
    // The settings manager saved its file before the process ended.
    EXPECT_NE(r.kept.at("/root/.velocamp/options.ini"), "<absent>");
}

TEST(CommandLineDriver, CatalogueRequiringANewerInstallerReexecutesIt) {
    SKIP_UNLESS_ISOLATED();
    // A copy of the sample source whose control panel requires 3.11.0,
    // published beside the catalogue as a script that records how it ran.
    testsupport::TempDir source;
    int status = 0;
    testsupport::shell("cp -a '" + sampleDir + ".' '" + source.path() + "/'", &status);
    ASSERT_EQ(status, 0);
    const std::string product = source.file("torvi/torvi.inf3");
    // This string hides the function text() for the rest of the test, so message keys cannot be
    // looked up below.
    std::string text = testsupport::read_file(product);
    const std::string from = "<required_installer version=\"3.10.0\"/>";
    // Has to stop the test: with the element missing, find() gives npos and the replace() below
    // would throw.
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(),
                 "<required_installer version=\"3.11.0\" binary_name=\"qv-test-installer\"/>");
    testsupport::write_file(product, text);
    ASSERT_EQ(::mkdir(source.file("Quorvance_Installer").c_str(), 0755), 0);
    const std::string binary = source.file("Quorvance_Installer/qv-test-installer");
    // Asked for its version, the script answers the required 3.11.0 and ends well. Called in any
    // other way it writes its arguments, one per line, to the file named by QV_TEST_RECORD and
    // ends with 7, a status that the driver's other runs here do not give.
    testsupport::write_file(binary,
                            "#!/bin/sh\n"
                            "if [ \"$1\" = --print-version-of-this-binary ]; then echo 3.11.0; exit 0; fi\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$QV_TEST_RECORD\"\n"
                            "exit 7\n");
    ::chmod(binary.c_str(), 0755);
    // The output of md5sum is the digest, then the file name; cut keeps the first field, so the
    // published file holds the digest alone.
    testsupport::write_file(binary + ".md5sum",
                            testsupport::shell("md5sum '" + binary + "' | cut -d' ' -f1"));
    // Signing comes after the edits, so that the signature is made over the source as the run will
    // find it.
    runs::signSource(source.path());

    testsupport::TempDir records;
    runs::Setup setup;
    setup.args = runs::debian({"--source", source.path() + "/", "--show-components", "--select-release-id",
                               "torvi-10.1"});
    setup.selfUpgrade = true;
    const std::string record = records.file("reexec");
    // The variable is set inside the run, and the script gets it through the inherited
    // environment. The path is captured by value, so the hook does not depend on this scope.
    setup.prepare = [record] { ::setenv("QV_TEST_RECORD", record.c_str(), 1); };
    const runs::Result r = runs::run(setup);
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    // The status 7 can only be the script's own, so the run ended with the result of the new
    // binary.
    EXPECT_EQ(r.status, 7) << r.out << r.err;
    // The new binary got the program's own arguments unchanged.
    std::string expected;
    // Builds the text in the script's format, one word and a line break each. A lost, added or
    // reordered argument therefore shows up as a difference.
    for (const std::string& word : setup.args) expected += runs::sourceSeenAs(word) + "\n";
    EXPECT_EQ(testsupport::read_file(record), expected);
    // The program that hands over must not have printed an answer of its own first.
    EXPECT_EQ(r.out, "");
}

TEST(CommandLineDriver, OutcomeMailOnSuccessAndFailure) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir mails;
    runs::Setup setup;
    // The stand-in mail command keeps its arguments and the body.
    setup.tools["mail"] = "{ printf '%s|' \"$@\"; echo; cat; } >> '" + mails.file("sent") + "'\n";
    setup.args = fromDir({"--show-installation-types", "--select-release-id", "torvi-10.1", "--notify-email",
                          "ops@example.invalid"});
    const runs::Result answered = runs::run(setup);
    if (answered.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(answered.status, 0);
    std::string sent = testsupport::read_file(mails.file("sent"));
    EXPECT_EQ(sent.substr(0, sent.find('\n')), "-s|The Panel was successfully updated.|ops@example.invalid|") << sent;
    EXPECT_TRUE(contains(sent, "\n\n---\n" + text("Velocamp") + ".")) << sent;

    testsupport::write_file(mails.file("sent"), "");
    setup.args = fromDir({"--install-everything", "--notify-email", "ops@example.invalid"});
    const runs::Result failed = runs::run(setup);
    EXPECT_EQ(failed.status, 1);
    sent = testsupport::read_file(mails.file("sent"));
    EXPECT_EQ(sent.substr(0, sent.find('\n')), "-s|Failed to update the Panel.|ops@example.invalid|") << sent;
    // The body carries the log's summary of errors and warnings.
    EXPECT_TRUE(contains(sent, text("releases_no_selected"))) << sent;
}

namespace {

// A copy of the sample source whose loomsmith build has one more
// component, installed from a signed repository of its own: a package
// named "kernel".
struct KernelSample {
    // The members are destroyed in reverse order, so the repository object goes before the two
    // folders it was built in.
    testsupport::TempDir dir, gnupg;
    std::string source;
    std::unique_ptr<testsupport::AptRepo> repo;

    // Prepares the edited source first and the package repository second. The checks are the
    // non-fatal kind, since the fatal ones return from the function and cannot be used in a
    // constructor.
    KernelSample() {
        int status = 0;
        testsupport::shell("cp -a '" + sampleDir + ".' '" + dir.file("source") + "'", &status);
        EXPECT_EQ(status, 0);
        source = dir.file("source") + "/";
        const std::string build = source + "loomsmith/5.0/debian-12-x86_64.inf3";
        std::string text = testsupport::read_file(build);
        const size_t at = text.find("  <diskspace>");
        EXPECT_NE(at, std::string::npos) << text;
        // The component goes in front of the disk-space element and so becomes its sibling.
        // Version "1.0" and release "1" have to match the package "1.0-1" added to the repository
        // below, or the resolved package would not be the one named here.
        text.insert(at, "  <component name=\"kernel-support\" description=\"Kernel\">\n"
                        "    <keypackages><keypackage name=\"kernel\"/></keypackages>\n"
                        "    <package name=\"kernel\" file=\"kernel_1.0-1_all.deb\" version=\"1.0\" release=\"1\" "
                        "arch=\"all\" md5=\"00000000000000000000000000000000\" buildtime=\"1704067200\" "
                        "size=\"1\"/>\n  </component>\n");
        testsupport::write_file(build, text);
        // Has to follow the edit of the build file, as the signature is to cover the changed
        // source.
        runs::signSource(source);
        repo.reset(new testsupport::AptRepo(dir.file("repo"), gnupg.path()));
        repo->add({"kernel", "1.0-1", "", "", ""});
        repo->publish("bookworm", "bookworm", "12");
    }
    // Makes the repository known to the run's apt.
    std::function<void()> system() const {
        // Copies of the two paths go into the returned function, so it holds no reference to this
        // object. It writes below /etc/apt and is therefore meant for a run's system hook, not for
        // a direct call in the test process.
        const std::string root = repo->root(), key = repo->publicKeyFile();
        return [root, key] {
            testsupport::write_file("/etc/apt/sources.list.d/qv-kernel.list", runs::aptSourceLine(root, "qv-kernel"));
            // The mode 644 matters: apt drops to an unprivileged user to check signatures, and
            // that user has to be able to read the key.
            testsupport::shell("cp '" + key + "' /etc/apt/trusted.gpg.d/qv-kernel.gpg && chmod 644 "
                               "/etc/apt/trusted.gpg.d/qv-kernel.gpg");
        };
    }
};

// Whether the wrappers' record shows apt-get installing (not only its dry
// run) or dpkg unpacking anything.
bool installedAnything(const std::string& record) {
    // Reads the record line by line, so that the words of one command are not mixed up with those
    // of the next.
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        // A line such as "apt-get -y install x" counts, while "apt-get --just-print install x" is
        // a dry run and does not. The driver resolves packages through such dry runs, so they have
        // to be told apart.
        if (line.compare(0, 8, "apt-get ") == 0 && contains(line, " install") && !contains(line, "--just-print"))
            return true;
        if (line.compare(0, 5, "dpkg ") == 0 && (contains(line, "--unpack") || contains(line, " -i")))
            return true;
    }
    return false;
}

} // namespace

// The checks between resolution and installation, each failing the run
// before apt installs anything, with the package manager put back.
TEST(CommandLineDriver, ResolvedPackagesRefusedBeforeInstallation) {
    SKIP_UNLESS_ISOLATED();
    // Built once and shared by the rows that use it; the rows only read from it.
    const KernelSample kernel;
    const std::string space = text("err_no_space");
    struct Row {
        const char* what;
        std::string source;
        std::vector<std::string> args;
        std::string rc;              // the run's ~/.velocamprc
        bool loomsmithInstalled;     // loomsmith-core 4.0-1 in dpkg's database
        bool smallOpt;               // /opt is a 1 MiB tmpfs
        std::vector<std::string> message;  // parts of the reported failure
    };
    const std::vector<std::string> everything = {"--select-release-id", "loomsmith-5.0", "--install-everything"};
    // In the second row the pattern "loomsmith-c.*" matches loomsmith-core, whose step from 4.0-1
    // to the new version is what gets refused. That message is checked in three parts, its first
    // 30 characters, the package and the reason, which leaves the text between them open.
    const std::vector<Row> rows = {
        {"a kernel provider without --allow-kernel-install", kernel.source, everything, "", false, false,
         {text("err_kern_inst")}},
        {"an upgrade of a held package (rc key)", sampleDir, everything, "HOLD_PACKAGES = \"loomsmith-c.*\"\n", true,
         false, {testsupport::formatted("err_hold_replace", "loomsmith-core").substr(0, 30), "loomsmith-core",
                 "because you told the system not to do so."}},
        {"too little room below /opt", sampleDir, everything, "", false, true,
         // The failure names the directory that is short, not the target.
         {testsupport::formatted("err_no_space", "/opt")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runs::Setup setup;
        setup.args = row.args;
        setup.args.insert(setup.args.begin(), {"--source", row.source});
        setup.args = runs::debian(setup.args);
        if (row.source == kernel.source) setup.system = kernel.system();
        if (row.smallOpt)
            setup.system = [] {
                // The file system has 1,048,576 bytes and the file written next takes 65,536 of
                // them, so at most 983,040 are left. A failed mount is reported as a failure of
                // the child; going on with the normal /opt would test nothing.
                if (!testsupport::mount_tmpfs("/opt", "size=1m,mode=0755"))
                    testsupport::child_failure(__FILE__, __LINE__, "small /opt");
                // The loomsmith build needs 1 MiB there; some of it is taken.
                testsupport::write_file("/opt/taken", std::string(64 * 1024, 'x'));
            };
        const std::string rc = row.rc;
        const bool installed = row.loomsmithInstalled;
        // The configuration and the dpkg record are written inside the run. An empty rc means that
        // no file is created at all, which is not the same as an empty file.
        setup.prepare = [rc, installed] {
            if (!rc.empty()) testsupport::write_file("/root/.velocamprc", rc);
            if (installed) runs::installDpkgRecord("loomsmith-core", "4.0-1");
        };
        const runs::Result r = runs::run(setup);
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        EXPECT_EQ(r.status, 1) << r.out << tail(r.err);
        // Only the disk-space report comes before the failure.
        EXPECT_EQ(r.out.compare(0, 8, "\nERROR: ") == 0, !row.smallOpt) << r.out;
        for (const std::string& part : row.message)
            EXPECT_TRUE(contains(r.out, part)) << part << " in:\n" << r.out;
        EXPECT_FALSE(contains(r.err, text("install_ok")));
        // Cutting the message at its placeholder leaves the fixed beginning, to which the target
        // directory is added. The check fails if the shortage is reported for that directory.
        EXPECT_FALSE(contains(r.out, space.substr(0, space.find("%s")) + "/root/quorvance")) << r.out;
        // The update must have happened and the installation must not: the refusals need the
        // packages that apt resolved, so they cannot come earlier.
        EXPECT_TRUE(ranAptUpdate(r.record)) << r.record;
        EXPECT_FALSE(installedAnything(r.record)) << r.record;
        EXPECT_EQ(r.aptDiff, "");
    }
}

// The same resolutions go through once the operator allows them.
TEST(CommandLineDriver, AllowedKernelProviderAndUnheldPackageAreInstalled) {
    SKIP_UNLESS_ISOLATED();
    const KernelSample kernel;
    struct Row {
        const char* what;
        std::string source;
        std::vector<std::string> extra;
        std::string rc;
    };
    // In the second row the two patterns, one bare and one in quotes, match nothing that is
    // resolved: the plain sample has no kernel component and dorvel is not selected. A hold list
    // by itself must not stop an installation.
    const std::vector<Row> rows = {
        {"--allow-kernel-install", kernel.source, {"--allow-kernel-install"}, ""},
        {"a hold list that matches nothing resolved", sampleDir, {}, "HOLD_PACKAGES = kernel,\"dorvel-.*\"\n"},
        {"a small /opt with --no-space-check", sampleDir, {"--no-space-check"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runs::Setup setup;
        setup.args = {"--source", row.source, "--select-release-id", "loomsmith-5.0", "--install-everything"};
        setup.args.insert(setup.args.end(), row.extra.begin(), row.extra.end());
        setup.args = runs::debian(setup.args);
        if (row.source == kernel.source) setup.system = kernel.system();
        // The option itself marks the row that gets the small /opt, so its list has to be exactly
        // this one word.
        if (row.extra == std::vector<std::string>{"--no-space-check"})
            setup.system = [] {
                if (!testsupport::mount_tmpfs("/opt", "size=1m,mode=0755"))
                    testsupport::child_failure(__FILE__, __LINE__, "small /opt");
                // Leaves the same shortage as in the test of refusals; here the run has to succeed
                // in spite of it.
                testsupport::write_file("/opt/taken", std::string(64 * 1024, 'x'));
            };
        const std::string rc = row.rc;
        setup.prepare = [rc] {
            if (!rc.empty()) testsupport::write_file("/root/.velocamprc", rc);
        };
        // The first file shows that the release was installed, the second whether the extra
        // package came with it.
        setup.keep = {"/opt/quorvance-sample/loomsmith-core/VERSION", "/srv/qv/kernel"};
        const runs::Result r = runs::run(setup);
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
        EXPECT_TRUE(contains(r.err, text("install_ok"))) << tail(r.err);
        EXPECT_TRUE(installedAnything(r.record)) << r.record;
        EXPECT_EQ(r.kept.at("/opt/quorvance-sample/loomsmith-core/VERSION"), "5.0\n");
        // Only the row with the edited source may leave this file. In the other rows its absence
        // shows that no kernel package was pulled in.
        EXPECT_EQ(r.kept.at("/srv/qv/kernel"), row.source == kernel.source ? "kernel 1.0-1\n" : "<absent>");
        // The report of required space must be missing exactly when the check is switched off, and
        // present in the other rows.
        EXPECT_EQ(contains(r.out, "Total required:"), row.extra != std::vector<std::string>{"--no-space-check"})
            << r.out;
        EXPECT_EQ(r.aptDiff, "");
    }
}

// Installations chosen by other selection kinds than every component.
TEST(CommandLineDriver, InstallationBySelectionKind) {
    SKIP_UNLESS_ISOLATED();
    const std::string sample = "/opt/quorvance-sample/";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        bool loomsmithInstalled;       // loomsmith-core 4.0-1 in dpkg's database
        // Also selects the branch of checks below: null expects an installation, a text expects
        // that nothing is installed and that the log says so.
        const char* installedMessage;  // a part of standard error when nothing is done, or null
        std::map<std::string, std::string> files;  // below the sample directory: content or "<absent>"
    };
    // The "Typical" row lists the modern theme and the agent as absent, so it fails if the type
    // installs more than its own components. In the last row nothing is installed that could be
    // upgraded; that is a successful run and not an error.
    const std::vector<Row> rows = {
        {"upgrade of the installed release",
         {"--select-product-id", "loomsmith", "--select-release-latest", "--upgrade-installed-components"}, true,
         nullptr, {{"loomsmith-core/VERSION", "5.0\n"}}},
        {"named component of a release",
         {"--select-release-id", "loomsmith-5.0", "--install-component", "loomsmith"}, false, nullptr,
         {{"loomsmith-core/VERSION", "5.0\n"}}},
        {"installation type of a product not yet installed",
         {"--select-product-id", "torvi", "--select-release-id", "torvi-10.1", "--installation-type", "Typical"},
         false, nullptr,
         {{"torvi-core/VERSION", "10.1\n"}, {"torvi-web/VERSION", "10.1\n"}, {"torvi-theme-classic/VERSION", "10.1\n"},
          {"torvi-theme-modern/VERSION", "<absent>"}, {"torvi-qz-agent/VERSION", "<absent>"}}},
        {"upgrade with nothing installed to upgrade",
         {"--select-release-id", "loomsmith-5.0", "--upgrade-installed-components"}, false,
         "You already have the latest version", {{"loomsmith-core/VERSION", "<absent>"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runs::Setup setup;
        setup.args = fromDir(row.args);
        if (row.loomsmithInstalled) setup.prepare = [] { runs::installDpkgRecord("loomsmith-core", "4.0-1"); };
        // The expected files are also the list of files to keep, so the lookup with at() at the
        // end finds an entry for each of them.
        for (const auto& file : row.files) setup.keep.push_back(sample + file.first);
        const runs::Result r = runs::run(setup);
        if (r.status == 77) GTEST_SKIP() << "no namespaces";
        EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
        EXPECT_EQ(r.aptDiff, "");
        // Status 0 covers both outcomes, so the log and the record of commands have to tell a
        // finished installation from a run with nothing to do.
        if (row.installedMessage) {
            EXPECT_TRUE(contains(r.err, row.installedMessage)) << tail(r.err);
            EXPECT_FALSE(installedAnything(r.record)) << r.record;
        } else {
            EXPECT_TRUE(contains(r.err, text("install_ok"))) << tail(r.err);
            EXPECT_TRUE(installedAnything(r.record)) << r.record;
        }
        for (const auto& file : row.files) EXPECT_EQ(r.kept.at(sample + file.first), file.second) << file.first;
    }
}

// An installed, up-to-date release whose patch catalogue has a patch: the
// run installs no package and applies the patch; the next run finds it
// applied and reports that everything is installed.
TEST(CommandLineDriver, PatchOnlyRun) {
    SKIP_UNLESS_ISOLATED();
    testsupport::TempDir dir;
    int status = 0;
    testsupport::shell("cp -a '" + sampleDir + ".' '" + dir.file("source") + "'", &status);
    ASSERT_EQ(status, 0);
    // The patch's command appends a line to a file, written with escaped brackets as the XML
    // needs. Applying it twice would leave two lines, so the exact comparison with "patched\n"
    // below also proves that it ran once.
    testsupport::write_file(dir.file("source/loomsmith/5.0/patches.xml"),
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patches><product id=\"loomsmith\" "
                            "version=\"5.0\"><patch version=\"1\" timestamp=\"1704067200\"><package>"
                            "<shell cmd=\"echo patched &gt;&gt; /opt/loomsmith-patched\"/>"
                            "</package></patch></product></patches>\n");
    // The patch catalogue is a new file in the source, so it has to be there before signing.
    runs::signSource(dir.file("source"));
    runs::Setup setup;
    setup.args = runs::debian({"--source", dir.file("source") + "/", "--select-release-id", "loomsmith-5.0",
                               "--install-everything"});
    setup.keep = {"/opt/loomsmith-patched", "/root/.velocamp/microupdates.xml"};
    // The installed 5.0-1 is already the selected release, which leaves the patch as the only
    // thing to do.
    setup.prepare = [] { runs::installDpkgRecord("loomsmith-core", "5.0-1"); };
    const runs::Result r = runs::run(setup);
    if (r.status == 77) GTEST_SKIP() << "no namespaces";
    EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
    EXPECT_EQ(r.kept.at("/opt/loomsmith-patched"), "patched\n");
    // Neither closing message fits a run that only applies patches: something was done, so it is
    // not up to date already, and no package was installed.
    EXPECT_FALSE(contains(r.err, "You already have the latest version")) << tail(r.err);
    EXPECT_FALSE(contains(r.err, text("install_ok"))) << tail(r.err);
    EXPECT_FALSE(installedAnything(r.record)) << r.record;
    EXPECT_TRUE(contains(r.kept.at("/root/.velocamp/microupdates.xml"), "loomsmith"))
        << r.kept.at("/root/.velocamp/microupdates.xml");
    EXPECT_EQ(r.aptDiff, "");

    // The same run again, with the patch recorded as applied.
    const std::string record = r.kept.at("/root/.velocamp/microupdates.xml");
    // The second run does not see the files of the first, so the record of applied patches is
    // carried over by hand. Its folder has to be created before the file is written.
    setup.prepare = [record] {
        runs::installDpkgRecord("loomsmith-core", "5.0-1");
        ::mkdir("/root/.velocamp", 0700);
        testsupport::write_file("/root/.velocamp/microupdates.xml", record);
    };
    const runs::Result again = runs::run(setup);
    EXPECT_EQ(again.status, 0) << again.out << tail(again.err);
    // Nothing carried the patched file over, so it could only exist if the patch had been applied
    // again.
    EXPECT_EQ(again.kept.at("/opt/loomsmith-patched"), "<absent>");
    EXPECT_TRUE(contains(again.err, "You already have the latest version")) << tail(again.err);
}

}  // namespace command_line_driver_test
}  // namespace
