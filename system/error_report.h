#ifndef QV_SYSTEM_ERROR_REPORT_H
#define QV_SYSTEM_ERROR_REPORT_H

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>

// The channel through which back-ends and drivers record the details of a
// failure for the error report. Every non-empty text written through any
// ConsoleLog is appended to the process-wide transcript; at a level of 0 or
// above it is also logged at that level, below 0 it reaches the transcript
// only.
class ConsoleLog {
public:
    explicit ConsoleLog(int level) : level(level) {}

    ConsoleLog& operator<<(const std::string& text);

    // Sends the failure text, the version banner and the transcript to the
    // error-report tool when the transcript holds anything, then empties the
    // transcript. Never throws.
    void analyseErrorReport(const std::string& failure);

    int level;
    static std::ostringstream transcript;
};

// Any other operand is formatted with a fresh default stream and written as
// one text.
template <typename T>
ConsoleLog& operator<<(ConsoleLog& log, const T& value) {
    std::ostringstream out;
    out << value;
    return log << out.str();
}
template <typename T>
ConsoleLog& operator<<(ConsoleLog&& log, const T& value) {
    return log << value;
}
inline ConsoleLog& operator<<(ConsoleLog& log, std::ostream& (*manip)(std::ostream&)) {
    std::ostringstream out;
    out << manip;
    return log << out.str();
}
inline ConsoleLog& operator<<(ConsoleLog&& log, std::ostream& (*manip)(std::ostream&)) {
    return log << manip;
}

// "Velocamp <version> (built on <time> svn rev. <revision>)", sent with
// every report.
extern std::string version_banner;
void makeVersionString(const std::string& version, const std::string& build_time, int revision);

// Writes the error-report tool (mode 0700) once per process and returns its
// path. A tool that cannot be written completely is not left behind, and the
// failure is thrown.
std::string writeErrorReportTool();

// The tool's program, built with the installer.
extern const unsigned char error_report_tool[];
extern const std::size_t error_report_tool_size;

namespace error_report_detail {
// Where the tool is written: "/usr/local/tvx/bin/send-error-report".
extern std::string tool_path;
// Whether the tool has been written in this process.
extern bool tool_written;
} // namespace error_report_detail

#endif
