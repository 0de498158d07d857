#include "system/error_report.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "system/utils.h"
#include "tests/support/patience.h"
#include "tests/support/test_support.h"

namespace {
namespace error_report_test {

namespace fs = boost::filesystem;

namespace {

void clear_logs() {
    Log::pending.str(std::string());
    Log::summary.str(std::string());
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The spool files the tool wrote below `prefix`, waited for a long while
// since the tool runs detached.
// The reports of the spool once `count` of them are there and written: the
// tool creates a report before it writes it, so a report is taken only once
// it holds text and has kept its size over one poll.
std::vector<std::string> wait_for_reports(const std::string& prefix, size_t count) {
    const std::string spool = prefix + "/var/error-reports";
    std::vector<std::string> found;
    std::vector<std::uintmax_t> sizes;
    for (int i = 0; i < testsupport::patience_seconds * 50; ++i) {
        found.clear();
        std::vector<std::uintmax_t> now;
        if (fs::is_directory(spool)) {
            for (const auto& e : fs::directory_iterator(spool)) found.push_back(e.path().string());
        }
        std::sort(found.begin(), found.end());
        bool written = true;
        for (const std::string& f : found) {
            boost::system::error_code ec;
            now.push_back(fs::file_size(f, ec));
            if (ec || now.back() == 0) written = false;
        }
        if (found.size() >= count && written && now == sizes) break;
        sizes = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(found.begin(), found.end());
    return found;
}

const char* const analyse_error = "Error occured while trying to analyse error report: ";

TEST(ConsoleLog, WritesToTranscriptAndLog) {
    int status = testsupport::run_in_child([] {
        clear_logs();
        ConsoleLog(-1) << std::string("Output:\n");
        CHILD_ASSERT(ConsoleLog::transcript.str() == "Output:\n");
        CHILD_ASSERT(Log::pending.str().empty() && Log::summary.str().empty());

        ConsoleLog(0) << std::string("Output:\n");
        CHILD_ASSERT(ConsoleLog::transcript.str() == "Output:\nOutput:\n");
        CHILD_ASSERT(Log::summary.str() == "Output:\n");
        CHILD_ASSERT(Log::pending.str() == "Output:\n");

        // Empty texts: nothing at -1; the logger's empty piece at 2.
        clear_logs();
        ConsoleLog(-1) << std::string();
        CHILD_ASSERT(Log::pending.str().empty());
        ConsoleLog(2) << std::string();
        CHILD_ASSERT(Log::pending.str() == "~empty");
        CHILD_ASSERT(ConsoleLog::transcript.str() == "Output:\nOutput:\n");

        // Other operands are formatted one by one.
        ConsoleLog::transcript.str(std::string());
        ConsoleLog log(-1);
        log << "Return code: " << 1 << std::endl;
        log << 'x' << 2.5;
        CHILD_ASSERT(ConsoleLog::transcript.str() == "Return code: 1\nx2.5");
    });
    EXPECT_EQ(0, status);
}

TEST(ErrorReport, VersionBanner) {
    int status = testsupport::run_in_child([] {
        CHILD_ASSERT(version_banner.empty());
        makeVersionString("3.10.0", "2011-05-31 10:56", 300417);
        CHILD_ASSERT(version_banner == "Velocamp 3.10.0 (built on 2011-05-31 10:56 svn rev. 300417)");
    });
    EXPECT_EQ(0, status);
}

TEST(ErrorReport, EmptyTranscriptSendsNothing) {
    testsupport::TempDir dir;
    int status = testsupport::run_in_child([&] {
        error_report_detail::tool_path = dir.file("bin/send-error-report");
        clear_logs();
        ConsoleLog(-1).analyseErrorReport("some failure");
        CHILD_ASSERT(!fs::exists(dir.file("bin")));
        CHILD_ASSERT(Log::pending.str().empty());
    });
    EXPECT_EQ(0, status);
}

TEST(ErrorReport, ToolIsWrittenOnceAndGetsTheReport) {
    testsupport::TempDir dir;
    int status = testsupport::run_in_child([&] {
        const std::string tool = dir.file("bin/send-error-report");
        error_report_detail::tool_path = tool;
        makeVersionString("3.10.0", "2011-05-31 10:56", 300417);

        ConsoleLog(-1) << "ERROR: " << "it broke" << std::endl << "Output:\n" << "line 2";
        ConsoleLog(-1).analyseErrorReport("Failure text");
        CHILD_ASSERT(ConsoleLog::transcript.str().empty());

        // The tool: the embedded bytes, owner-only and executable.
        CHILD_ASSERT(mode_of(tool) == 0700);
        const std::string bytes = testsupport::read_file(tool);
        CHILD_ASSERT(bytes.size() == error_report_tool_size);
        CHILD_ASSERT(bytes == std::string(reinterpret_cast<const char*>(error_report_tool), error_report_tool_size));
        CHILD_ASSERT(error_report_detail::tool_written);

        // Its input: failure, banner, transcript, nothing added after it.
        std::vector<std::string> reports = wait_for_reports(dir.path(), 1);
        CHILD_ASSERT(reports.size() == 1);
        CHILD_ASSERT(testsupport::read_file(reports[0]) ==
                     "Failure text\nVelocamp 3.10.0 (built on 2011-05-31 10:56 svn rev. 300417)\n"
                     "ERROR: it broke\nOutput:\nline 2");
        CHILD_ASSERT(mode_of(reports[0]) == 0600);
        CHILD_ASSERT(mode_of(dir.file("var/error-reports")) == 0700);
        struct stat st;
        CHILD_ASSERT(::stat(reports[0].c_str(), &st) == 0 && st.st_uid == ::geteuid());

        // The second report of the process reuses the file: put a stand-in
        // there and see it run with only what came after the first report.
        const std::string seen = dir.file("seen");
        testsupport::write_file(tool + ".new", "#!/bin/sh\necho \"$*\" > " + shell_quote(seen + ".args") + "\ncat > " +
                                                   shell_quote(seen + ".tmp") + "\nmv " + shell_quote(seen + ".tmp") +
                                                   " " + shell_quote(seen) + "\n");
        CHILD_ASSERT(::chmod((tool + ".new").c_str(), 0700) == 0);
        CHILD_ASSERT(::rename((tool + ".new").c_str(), tool.c_str()) == 0);
        ConsoleLog(-1) << "second\n";
        ConsoleLog(-1).analyseErrorReport("F2");
        testsupport::wait_until([&] { return fs::exists(seen); });
        CHILD_ASSERT(testsupport::read_file(seen) ==
                     "F2\nVelocamp 3.10.0 (built on 2011-05-31 10:56 svn rev. 300417)\nsecond\n");
        CHILD_ASSERT(testsupport::read_file(seen + ".args") == "install\n");
    });
    EXPECT_EQ(0, status);
}

TEST(ErrorReport, ToolRefusesOtherCommandLines) {
    testsupport::TempDir dir;
    int status = testsupport::run_in_child([&] {
        error_report_detail::tool_path = dir.file("bin/send-error-report");
        writeErrorReportTool();
        int rc = 0;
        testsupport::shell("echo report | " + shell_quote(dir.file("bin/send-error-report")) + " send 2>/dev/null", &rc);
        CHILD_ASSERT(rc == 2);
        testsupport::shell("echo report | " + shell_quote(dir.file("bin/send-error-report")) + " 2>/dev/null", &rc);
        CHILD_ASSERT(rc == 2);
        CHILD_ASSERT(!fs::exists(dir.file("var")));
        testsupport::shell("printf report | " + shell_quote(dir.file("bin/send-error-report")) + " install", &rc);
        CHILD_ASSERT(rc == 0);
        std::vector<std::string> reports = wait_for_reports(dir.path(), 1);
        CHILD_ASSERT(reports.size() == 1 && testsupport::read_file(reports[0]) == "report");
    });
    EXPECT_EQ(0, status);
}

// A file system too small for the tool: no tool is left behind, nothing is
// run, the log says why, and the next report tries again.
TEST(ErrorReport, FailedWriteLeavesNoTool) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempDir dir;
    int status = testsupport::run_isolated([&] {
        const std::string bin = dir.file("bin");
        CHILD_ASSERT(::mkdir(bin.c_str(), 0755) == 0);
        CHILD_ASSERT(testsupport::mount_tmpfs(bin, "size=4k"));
        error_report_detail::tool_path = bin + "/send-error-report";
        clear_logs();

        ConsoleLog(-1) << "details\n";
        ConsoleLog(-1).analyseErrorReport("failure");
        CHILD_ASSERT(fs::is_empty(bin));
        CHILD_ASSERT(!error_report_detail::tool_written);
        CHILD_ASSERT(ConsoleLog::transcript.str().empty());
        const std::string log = Log::pending.str();
        CHILD_ASSERT(log.find(std::string(analyse_error) + "Can't write the error report tool " + bin +
                              "/send-error-report: " + std::strerror(ENOSPC)) == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CHILD_ASSERT(!fs::exists(dir.file("var")));

        // Room again: the next report writes the tool.
        CHILD_ASSERT(::umount(bin.c_str()) == 0);
        ConsoleLog(-1) << "more\n";
        ConsoleLog(-1).analyseErrorReport("failure 2");
        CHILD_ASSERT(error_report_detail::tool_written);
        std::vector<std::string> reports = wait_for_reports(dir.path(), 1);
        CHILD_ASSERT(reports.size() == 1);
        CHILD_ASSERT(testsupport::read_file(reports[0]).find("failure 2\n") == 0);
    });
    EXPECT_EQ(0, status);
}

TEST(ErrorReport, DirectoryThatCannotBeMade) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("file"), "x");
    int status = testsupport::run_in_child([&] {
        error_report_detail::tool_path = dir.file("file/bin/send-error-report");
        clear_logs();
        ConsoleLog(-1) << "details\n";
        ConsoleLog(-1).analyseErrorReport("failure");
        CHILD_ASSERT(Log::pending.str().find(analyse_error) == 0);
        CHILD_ASSERT(ConsoleLog::transcript.str().empty());
        CHILD_ASSERT(!error_report_detail::tool_written);
    });
    EXPECT_EQ(0, status);
}

// The real place of the tool, inside a private tmpfs over /usr/local.
TEST(ErrorReport, DefaultToolPath) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int status = testsupport::run_isolated([] {
        CHILD_ASSERT(testsupport::mount_tmpfs("/usr/local", "mode=0755"));
        CHILD_ASSERT(writeErrorReportTool() == "/usr/local/tvx/bin/send-error-report");
        CHILD_ASSERT(mode_of("/usr/local/tvx/bin/send-error-report") == 0700);
        int rc = 0;
        testsupport::shell("printf abc | /usr/local/tvx/bin/send-error-report install", &rc);
        CHILD_ASSERT(rc == 0);
        std::vector<std::string> reports = wait_for_reports("/usr/local/tvx", 1);
        CHILD_ASSERT(reports.size() == 1 && testsupport::read_file(reports[0]) == "abc");
    });
    EXPECT_EQ(0, status);
}

} // namespace

}  // namespace error_report_test
}  // namespace
