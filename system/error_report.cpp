/*
 * Collects what back-ends say about a failure and passes it to a separate reporting program. Text
 * streamed into ConsoleLog objects gathers in one static transcript; analyseErrorReport joins it
 * with the failure text and the version banner, has writeErrorReportTool put the program on disk
 * and starts it in the background. The banner must be set by makeVersionString beforehand, or the
 * report carries an empty line in its place.
 */
#include "system/error_report.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/log.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

std::ostringstream ConsoleLog::transcript;
std::string version_banner;

namespace error_report_detail {
std::string tool_path = "/usr/local/tvx/bin/send-error-report";
// Set only after the tool is in place, so a failed attempt is repeated at the next call.
bool tool_written = false;
} // namespace error_report_detail

namespace {

// The error number comes as an argument because unlink may change errno. An empty `temp` means
// that no temporary file was made.
[[noreturn]] void tool_write_failed(const std::string& path, const std::string& temp, int err) {
    if (!temp.empty()) ::unlink(temp.c_str());
    throw std::runtime_error("Can't write the error report tool " + path + ": " + std::strerror(err) +
                             "; the error report is not sent.");
}

// Writes the tool beside its final place and renames it there once every
// byte is on disk, so that a short or failed write never leaves a tool that
// could be run.
void write_tool_file(const std::string& path) {
    std::string temp_name = path + ".XXXXXX";
    // mkostemp replaces the X's in place and needs a writable, NUL-terminated array; the name it
    // chose is read back afterwards.
    std::vector<char> temp(temp_name.begin(), temp_name.end());
    temp.push_back('\0');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) tool_write_failed(path, std::string(), errno);
    temp_name = temp.data();

    // mkostemp creates the file without execute permission; the mode is set before the rename, so
    // the tool appears under its final name ready to run.
    if (::fchmod(fd, 0700) != 0) {
        int err = errno;
        ::close(fd);
        tool_write_failed(path, temp_name, err);
    }
    size_t done = 0;
    while (done < error_report_tool_size) {
        ssize_t n = ::write(fd, error_report_tool + done, error_report_tool_size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for the reason.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            tool_write_failed(path, temp_name, err);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        tool_write_failed(path, temp_name, err);
    }
    // close may still report a write error, so it is checked before the rename.
    if (::close(fd) != 0) tool_write_failed(path, temp_name, errno);
    if (::rename(temp_name.c_str(), path.c_str()) != 0) tool_write_failed(path, temp_name, errno);
}

} // namespace

ConsoleLog& ConsoleLog::operator<<(const std::string& text) {
    if (level >= 0) Log(level) << text;
    if (!text.empty()) transcript << text;
    return *this;
}

void makeVersionString(const std::string& version, const std::string& build_time, int revision) {
    std::ostringstream out;
    out << "Velocamp " << version << " (built on " << build_time << " svn rev. " << revision << ")";
    version_banner = out.str();
}

std::string writeErrorReportTool() {
    const std::string path = error_report_detail::tool_path;
    if (!error_report_detail::tool_written) {
        boost::filesystem::create_directories(fileops::dirname(path));
        write_tool_file(path);
        ::chmod(path.c_str(), 0700);
        // checkStatus is false: a system where chcon is missing or returns a failure status still
        // gets its report.
        executeCommand(("chcon system_u:object_r:bin_t:s0 " + shell_quote(path)).c_str(), false, false, nullptr);
        error_report_detail::tool_written = true;
    }
    return path;
}

void ConsoleLog::analyseErrorReport(const std::string& failure) {
    try {
        // Nothing recorded means no tool is written and no process started.
        const std::string text = transcript.str();
        if (!text.empty()) {
            const std::string tool = writeErrorReportTool();
            const std::string input = failure + "\n" + version_banner + "\n" + text;
            executeInBackground(shell_quote(tool) + " install", &input);
        }
    } catch (const std::exception& e) {
        Log(2) << "Error occured while trying to analyse error report: " << e.what() << std::endl;
    } catch (...) {
        Log(2) << "Unknown error occured while trying to analyse error report." << std::endl;
    }
    // Reached after a failed sending too, so one failure's text does not turn up in the next
    // report. str() replaces the text, clear() resets the stream's error flags.
    transcript.str(std::string());
    transcript.clear();
}
