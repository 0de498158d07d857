// Installation of one group: the command lines built for each kind of group
// (through an rpm that only records its arguments), then real runs of rpm
// on a temporary root and of "sh" on shell-script packages, with the
// failure report shown on the console.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "components/component_manager.h"
#include "installers/install_rpm.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/opsys.h"
#include "system/options.h"
#include "system/error_report.h"
#include "system/progress.h"
#include "system/utils.h"
#include "tests/components/component_fixture.h"
#include "tests/installers/rpm_root_fixture.h"
#include "sources/source_trust.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace install_package_group_test {

using testsupport::shell;
using testsupport::write_file;

namespace {

// Most tests run as CentOS 5.3; the table passes its own vendor and version, because some command
// lines depend on them.
void isolated(const std::function<void()>& body, const std::string& vendor = "CentOS",
              const std::string& version = "5.3") {
    fixture::isolated_system(body, vendor, version);
}

// Builds the exact console text of a failure. The thrown message already ends in a newline, so an
// empty line follows it, and output that ends in a newline is likewise followed by an empty line.
std::string report(const std::string& thrown, const std::string& commandLine, const std::string& code,
                   const std::string& output) {
    return "Rpm failed to install packages:\nError: " + thrown + "\nCommand line: " + commandLine +
           "\nReturn code: " + code + "\nOutput:\n" + output + "\n";
}

// The command lines the installer ran, in order, as it logged them.
std::vector<std::string> commandLines(const std::string& log) {
    std::vector<std::string> lines;
    const std::string mark = "Execute command ";
    // Takes the rest of the line after each mark as it is. A trailing blank is kept, which is why
    // many expected commands end in one.
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        size_t end = log.find('\n', at);
        lines.push_back(log.substr(at + mark.size(), end - at - mark.size()));
    }
    return lines;
}

// Package records of the kinds a group can hold, owned here.
struct Records {
    Repository repository;
    // Keeps the packages made here alive while groups and the repository refer to them by plain
    // pointer. Removers are not in it; they come from the repository.
    std::vector<std::unique_ptr<Package>> owned;

    // 'r' RPM, 'k' RPM providing the kernel, 's' shell script, 'p' of no
    // installable kind, 'd' the remover of the name.
    const Package* make(char kind, const std::string& name, const std::string& version, const std::string& file) {
        // A remover is known by name alone; version and file are ignored.
        if (kind == 'd') return repository.addRemoverFor(name);
        Package* p = kind == 's' ? static_cast<Package*>(new StdPackage(name, version))
                     : kind == 'p' ? new Package(name, version)
                                   : new RPMPackage(name, version);
        owned.emplace_back(p);
        // Scripts get no architecture, so a step title reads "script-1.0-1" beside
        // "a-1.0-1.x86_64".
        if (kind != 's') p->setArch("x86_64");
        // Lets a package of another name count as a kernel: "kernel-smp" 2.6.18-1 gets the provide
        // "kernel = 2.6.18-1".
        if (kind == 'k' && name != "kernel") p->addProvide(("kernel = " + version).c_str());
        // Offered, not installed: a later type 's' therefore shows that the installer recorded the
        // installation.
        p->setType('u');
        p->setFileName(file);
        repository.addPackage(p, nullptr);
        return p;
    }
};

// The arguments of Records::make as plain data, so that the packages themselves are made inside
// the isolated run.
struct Member {
    char kind;
    std::string name, version, file;
};

struct GroupCase {
    const char* name;
    std::vector<Member> group;
    bool debug;
    std::string vendor, version;
    // Both forms are checked because they differ by the shell quoting: the log shows 'with
    // blank/it'\''s-2.rpm', while rpm must receive with blank/it's-2.rpm as one argument.
    std::vector<std::string> commands;  // as logged
    std::vector<std::string> received;  // the arguments rpm got, '|' after each
    std::string stepId, stepText;       // the last step announced; "" none
    const char* thrown;                 // catalogue key; "" none
    // Compared only when an error is expected.
    std::vector<int> classification;
};

} // namespace

TEST(GroupInstallation, CommandLinesTable) {
    const std::string installing = "install_install_package";
    // A group that can be installed gives two commands, first a trial with --test and then the
    // same without it. Ordinary packages use -U, a remover -e. Kernels use -i, which leaves an
    // installed version in place, and so does xml-commons-apis 1.3.03, but only on FedoraCore 7:
    // the neighbouring rows change the system or the version and get -U again.
    const GroupCase cases[] = {
        {"two packages, a file name with a blank and a quote",
         {{'r', "a", "1.0-1", "a-1.0-1.rpm"}, {'r', "b", "2.0-1", "with blank/it's-2.rpm"}},
         false,
         "CentOS",
         "5.3",
         {"rpm -U  --test -- 'a-1.0-1.rpm' 'with blank/it'\\''s-2.rpm' ", "rpm -U -- 'a-1.0-1.rpm' 'with blank/it'\\''s-2.rpm' "},
         {"-U|--test|--|a-1.0-1.rpm|with blank/it's-2.rpm|", "-U|--|a-1.0-1.rpm|with blank/it's-2.rpm|"},
         installing,
         "a-1.0-1.x86_64, b-2.0-1.x86_64",
         "",
         {}},
        {"debug",
         {{'r', "a", "1.0-1", "a.rpm"}},
         true,
         "CentOS",
         "5.3",
         {"rpm -U -v  --test -- 'a.rpm' ", "rpm -U -v -- 'a.rpm' "},
         {"-U|-v|--test|--|a.rpm|", "-U|-v|--|a.rpm|"},
         installing,
         "a-1.0-1.x86_64",
         "",
         {}},
        {"a single remover",
         {{'d', "foo", "", ""}},
         false,
         "CentOS",
         "5.3",
         {"rpm -e  --test -- 'foo'", "rpm -e -- 'foo'"},
         {"-e|--test|--|foo|", "-e|--|foo|"},
         "install_remove",
         "foo",
         "",
         {}},
        {"kernel packages",
         {{'k', "kernel", "2.6.18-1", "k1.rpm"}, {'k', "kernel-smp", "2.6.18-1", "k2.rpm"}},
         false,
         "CentOS",
         "5.3",
         {"rpm -i  --test -- 'k1.rpm' 'k2.rpm' ", "rpm -i -- 'k1.rpm' 'k2.rpm' "},
         {"-i|--test|--|k1.rpm|k2.rpm|", "-i|--|k1.rpm|k2.rpm|"},
         installing,
         "kernel-2.6.18-1.x86_64, kernel-smp-2.6.18-1.x86_64",
         "",
         {}},
        {"a kernel with another package",
         {{'k', "kernel", "2.6.18-1", "k1.rpm"}, {'r', "a", "1.0-1", "a.rpm"}},
         false,
         "CentOS",
         "5.3",
         {},
         {},
         "",
         "",
         "err_kernel_depsproblem",
         {5, 1, 1, 3}},
        {"xml-commons-apis 1.3.03 on FedoraCore 7",
         {{'r', "xml-commons-apis", "1.3.03-5", "x.rpm"}},
         false,
         "FedoraCore",
         "7",
         {"rpm -i  --test -- 'x.rpm' ", "rpm -i -- 'x.rpm' "},
         {"-i|--test|--|x.rpm|", "-i|--|x.rpm|"},
         installing,
         "xml-commons-apis-1.3.03-5.x86_64",
         "",
         {}},
        {"xml-commons-apis 1.3.03 elsewhere",
         {{'r', "xml-commons-apis", "1.3.03-5", "x.rpm"}},
         false,
         "CentOS",
         "5.3",
         {"rpm -U  --test -- 'x.rpm' ", "rpm -U -- 'x.rpm' "},
         {"-U|--test|--|x.rpm|", "-U|--|x.rpm|"},
         installing,
         "xml-commons-apis-1.3.03-5.x86_64",
         "",
         {}},
        {"another xml-commons-apis on FedoraCore 7",
         {{'r', "xml-commons-apis", "1.3.04-1", "x.rpm"}},
         false,
         "FedoraCore",
         "7",
         {"rpm -U  --test -- 'x.rpm' ", "rpm -U -- 'x.rpm' "},
         {"-U|--test|--|x.rpm|", "-U|--|x.rpm|"},
         installing,
         "xml-commons-apis-1.3.04-1.x86_64",
         "",
         {}},
        {"a shell script first in a group of two",
         {{'s', "script", "1.0-1", "script.sh"}, {'r', "a", "1.0-1", "a.rpm"}},
         false,
         "CentOS",
         "5.3",
         {},
         {},
         installing,
         "script-1.0-1, a-1.0-1.x86_64",
         "err_inst_msh",
         {5, 1, 1, 3}},
        {"a first package of no installable kind",
         {{'p', "odd", "1.0-1", "odd.pkg"}},
         false,
         "CentOS",
         "5.3",
         {},
         {},
         installing,
         "odd-1.0-1.x86_64",
         "err_unkn_pkgtype",
         {3, 1, 1, 3}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        isolated(
            [&] {
                testsupport::TempDir dir;
                // The relative paths below, bin/rpm among them, depend on this directory being
                // current.
                ASSERT_EQ(::chdir(dir.path().c_str()), 0);
                shell("mkdir bin");
                write_file("bin/rpm", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " +
                                          shell_quote(dir.file("calls")) + "\necho >> " +
                                          shell_quote(dir.file("calls")) + "\n");
                ::chmod("bin/rpm", 0755);
                ::setenv("PATH", (dir.file("bin") + ":" + std::getenv("PATH")).c_str(), 1);
                Options::instance().debug = c.debug;

                Records records;
                cpkgs_t group;
                // The order of the members matters: file names on the command line and names in
                // the step title follow it.
                for (const Member& m : c.group) group.push_back(records.make(m.kind, m.name, m.version, m.file));
                ComponentManager manager;
                InstallRPM installer(&records.repository, &manager, nullptr);

                // Must be in place before the call, since both the commands and the step title are
                // read from the log.
                fixture::LogCapture log;
                const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
                EXPECT_EQ(commandLines(log.text()), c.commands);
                std::vector<std::string> received;
                // The file comes into being only when the script runs, so it is not read for rows
                // that expect no run.
                if (!c.received.empty()) {
                    std::string calls = testsupport::read_file(dir.file("calls"));
                    // Cuts the text at each newline; "-e|--|foo|" is one entry, and the empty rest
                    // after the last newline adds none.
                    for (size_t at = 0, end; (end = calls.find('\n', at)) != std::string::npos; at = end + 1)
                        received.push_back(calls.substr(at, end - at));
                }
                EXPECT_EQ(received, c.received);

                StatusShm shm;
                // An empty step id means that the group was refused before any step was announced,
                // as with a kernel beside another package.
                if (c.stepId.empty()) {
                    EXPECT_EQ(std::string(shm.record()->step_id), "");
                } else {
                    // The title is the catalogue text followed directly by the package names, and
                    // it must appear both in the status record and in the log.
                    const std::string title = Messages::get(c.stepId == installing ? installing : "install_remove") +
                                              c.stepText;
                    EXPECT_EQ(std::string(shm.record()->step_id), c.stepId);
                    EXPECT_EQ(std::string(shm.record()->step_title), title);
                    EXPECT_NE(log.text().find(title + "\n"), std::string::npos) << log.text();
                }

                if (!*c.thrown) {
                    // Success is silent: nothing is thrown and nothing reaches the console.
                    EXPECT_EQ(o.message, "");
                    EXPECT_EQ(o.out, "");
                    return;
                }
                EXPECT_EQ(o.message, Messages::get(c.thrown) + "\n");
                EXPECT_EQ(o.classification, c.classification);
                // A kernel group that cannot be installed is refused before
                // anything runs, without a report.
                const bool reported = std::string(c.thrown) != "err_kernel_depsproblem";
                // When no command was run, the report still appears, with an empty command line,
                // the code -1 and no output.
                EXPECT_EQ(o.out, reported ? report(o.message, "", "-1", "") : "");
            },
            c.vendor, c.version);
    }
}

TEST(GroupInstallation, RealRpmRuns) {
    isolated([] {
        // The blocks below share this root and build on one another: the failures must leave "old"
        // alone, the kernels are then added to it, and the last block erases it. Their order
        // cannot be changed.
        fixture::RpmRoot sys;
        sys.preinstall({sys.build("old", "1")});
        Records records;
        ComponentManager manager;
        InstallRPM installer(&records.repository, &manager, nullptr);
        auto one = [&](const std::string& name, const std::string& file) {
            cpkgs_t group = {records.make('r', name, "1-1", file)};
            return group;
        };

        {
            SCOPED_TRACE("the trial run fails on a missing dependency");
            // Nothing provides the required name, so already the trial finds the problem and the
            // real run is not reached.
            const std::string file = sys.build("needy", "1", "Requires: nowhere-lib\n");
            cpkgs_t group = one("needy", file);
            const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
            EXPECT_EQ(o.message, Messages::get("err_installation_stopped") + "\n");
            EXPECT_EQ(o.classification, std::vector<int>({5, 1, 2, 3}));
            const std::string head = report(o.message, "rpm -U  --test -- " + shell_quote(file) + " ", "1", "");
            // The report is built with empty output, so its last newline stands where the real
            // output begins. Without that character the comparison covers everything up to and
            // including the "Output:" line.
            EXPECT_EQ(o.out.substr(0, head.size() - 1), head.substr(0, head.size() - 1)) << o.out;
            // The wording is rpm's own and may be surrounded by other text, so it is searched for
            // and not compared whole.
            EXPECT_NE(o.out.find("nowhere-lib is needed by needy-1-1.noarch"), std::string::npos) << o.out;
            EXPECT_EQ(sys.installed(), "old-1 shell-1 ");
        }
        {
            SCOPED_TRACE("the real run fails in %pre");
            // A trial run executes no scriptlets, so this package passes it and fails only when it
            // is really installed.
            const std::string file = sys.build("refused", "1", "", "%pre\necho refusing\nexit 1\n");
            cpkgs_t group = one("refused", file);
            fixture::LogCapture log;
            const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
            EXPECT_EQ(o.message, Messages::get("err_inst_rpms_cmd") + "\n");
            EXPECT_EQ(o.classification, std::vector<int>({4, 1, 3, 3}));
            // The reported command is the one without --test, the run that failed.
            const std::string head = report(o.message, "rpm -U -- " + shell_quote(file) + " ", "1", "");
            EXPECT_EQ(o.out.substr(0, head.size() - 1), head.substr(0, head.size() - 1)) << o.out;
            // The output of the real run only.
            const std::string output = o.out.substr(head.size() - 1);
            EXPECT_NE(output.find("refusing"), std::string::npos) << output;
            // One trial and one real run; a third command would mean a retry.
            EXPECT_EQ(commandLines(log.text()).size(), 2u);
            EXPECT_EQ(sys.installed(), "old-1 shell-1 ");
        }
        {
            SCOPED_TRACE("two kernel packages side by side");
            // Two versions of one name in one group: with -U the newer would replace the older,
            // with -i both remain.
            cpkgs_t group = {records.make('k', "kernel", "1-1", sys.build("kernel", "1")),
                             records.make('k', "kernel", "2-1", sys.build("kernel", "2"))};
            const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
            EXPECT_EQ(o.message, "");
            EXPECT_EQ(sys.installed(), "kernel-1 kernel-2 old-1 shell-1 ");
        }
        {
            SCOPED_TRACE("a single remover erases");
            // The name alone leads rpm to the installed package; nothing else in the root may go.
            cpkgs_t group = {records.make('d', "old", "", "")};
            const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
            EXPECT_EQ(o.message, "");
            EXPECT_EQ(sys.installed(), "kernel-1 kernel-2 shell-1 ");
        }
    });
}

TEST(GroupInstallation, RemovalWithInstallationGoesThroughOneTransaction) {
    isolated([] {
        fixture::RpmRoot sys;
        sys.preinstall({sys.build("old", "1")});
        Records records;
        std::string installed = fixture::record("old", "1", "1");
        // The provide goes in before the last three characters of the record, so that it stays
        // ahead of the record's end.
        installed.insert(installed.size() - 3, "P:old = 1-1\n");
        fixture::load(records.repository, installed, 's');
        // The conflict makes the order matter: while "old" is present "fresh" cannot go in, so
        // removal and installation have to be seen together by rpm.
        const Package* fresh = records.make('r', "fresh", "2-1", sys.build("fresh", "2", "Conflicts: old\n"));
        const Package* remover = records.make('d', "old", "", "");
        cpkgs_t group = {remover, fresh};
        ComponentManager manager;
        InstallRPM installer(&records.repository, &manager, nullptr);

        fixture::LogCapture log;
        const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
        EXPECT_EQ(o.message, "");
        // Neither -U nor -e covers both halves of such a group, so no command line may have been
        // run at all.
        EXPECT_TRUE(commandLines(log.text()).empty()) << log.text();
        EXPECT_NE(log.text().find("Installation with rpm transaction OK\n"), std::string::npos) << log.text();
        EXPECT_EQ(sys.installed(), "fresh-2 shell-1 ");
        // Recorded installed at once; the erased package left the repository.
        EXPECT_EQ(fresh->getType(), 's');
        // The remover is marked as done in the same way as the installed package.
        EXPECT_EQ(remover->getType(), 's');
        EXPECT_EQ(records.repository.getInstalledPackage(InternedString(std::string("old"))), nullptr);
    });
}

TEST(GroupInstallation, ShellScriptPackages) {
    isolated([] {
        testsupport::TempDir dir;
        const std::string marker = dir.file("marker");
        Records records;
        ComponentManager manager;
        InstallRPM installer(&records.repository, &manager, nullptr);
        // Status 0 is the successful run and 1 the failing one; the number also goes into the
        // version and the file name, so the second package is "pkg-1.0-1".
        for (int status : {0, 1}) {
            SCOPED_TRACE(status);
            // The quote and the blank in the path check that it reaches "sh" as one argument.
            const std::string script = dir.file("pkg's dir_v1.0_build" + std::to_string(status) + ".sh");
            write_file(script, "echo ran $# >> " + shell_quote(marker) + "\necho script output\nexit " +
                                   std::to_string(status) + "\n");
            cpkgs_t group = {records.make('s', "pkg", "1.0-" + std::to_string(status), script)};
            const std::string line = "sh -- " + shell_quote(script) + " ";

            fixture::LogCapture log;
            const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
            // A script has no trial run: exactly one command is logged for each package.
            EXPECT_EQ(commandLines(log.text()), std::vector<std::string>({line}));
            if (status == 0) {
                EXPECT_EQ(o.message, "");
                // Output of a script that succeeds is not shown, although the script printed a
                // line.
                EXPECT_EQ(o.out, "");
                continue;
            }
            EXPECT_EQ(o.message, testsupport::formatted("err_inst_shpkg", "pkg-1.0-1") + "\n");
            EXPECT_EQ(o.classification, std::vector<int>({6, 1, 3, 3}));
            // Here the whole report can be compared, since the script decides its output; "script
            // output" is followed by its own newline and the one that closes the report.
            EXPECT_EQ(o.out, report(o.message, line, "1", "script output\n"));
            // Kept for the error report too.
            EXPECT_NE(ConsoleLog::transcript.str().find(o.out), std::string::npos);
            EXPECT_NE(log.text().find(Messages::get("install_error") + shell_quote(script) + " \n"), std::string::npos);
        }
        // The script ran once each time, without arguments.
        EXPECT_EQ(testsupport::read_file(marker), "ran 0\nran 0\n");

        // From a source that is not authenticated a script never runs.
        SourceTrust::forget();
        const std::string script = dir.file("refused.sh");
        write_file(script, "echo ran $# >> " + shell_quote(marker) + "\n");
        cpkgs_t group = {records.make('s', "pkg", "1.0-9", script)};
        const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
        EXPECT_NE(o.message.find("so shell-script packages from it will not run as root"), std::string::npos) << o.message;
        // The marker still holds just the two earlier lines, which proves that the third script
        // was not started.
        EXPECT_EQ(testsupport::read_file(marker), "ran 0\nran 0\n");
    });
}

TEST(GroupInstallation, TerminationWhileRpmRunsIsNotReported) {
    isolated([] {
        fixture::RpmRoot sys;
        Records records;
        ComponentManager manager;
        InstallRPM installer(&records.repository, &manager, nullptr);
        cpkgs_t group = {
            records.make('r', "slow", "1-1", sys.build("slow", "1", "", "%pre\ntouch /tmp/pre.started\nsleep 10\n"))};

        // The request comes while the scriptlet runs.
        const std::string started = sys.root + "/tmp/pre.started";
        // The call below blocks this thread, so a second one has to make the request. If the file
        // never appears, no request is made and the isTerminated check fails.
        std::thread requester([&] {
            if (testsupport::wait_until([&] { return testsupport::present(started); })) requestTermination(SIGTERM);
        });
        const testsupport::CallOutcome o = testsupport::call_capturing_stdout([&] { installer.installPackageGroup(group); });
        // The thread uses local variables by reference and must be finished before they go away.
        requester.join();
        EXPECT_TRUE(isTerminated());
        // The call still ends with an error, but not with the message about the failed command,
        // and no report is printed: a requested stop is not a failure of rpm.
        EXPECT_NE(o.message, "");
        EXPECT_EQ(o.message.find(Messages::get("err_inst_rpms_cmd_exec")), std::string::npos) << o.message;
        EXPECT_EQ(o.out, "");
    });
}

}  // namespace install_package_group_test
}  // namespace
