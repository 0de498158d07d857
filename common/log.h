#ifndef QV_COMMON_LOG_H
#define QV_COMMON_LOG_H

#include <functional>
#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

// One log statement. It holds the process-wide log mutex from construction
// to destruction, so the pieces of one statement never interleave with
// another thread's. Every inserted piece goes at once to each output whose
// threshold admits the statement's level:
//   console (standard error)      level <= console_level  (0 at start)
//   summary of errors/warnings    level <= summary_level  (1)
//   log file (or pending text)    level <= file_level     (2; 3 in debug mode)
//   web console capture           level <= 1, while a capture exists
// The logger adds nothing of its own but the resolver's "#" depth marks in
// the file and "~empty" for an empty piece. A front end may set what the
// console shows of the text (show_console_with).
class Log {
public:
    explicit Log(int level);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    int level() const { return level_; }

    // Whether any output takes text of this statement's level; when none
    // does, insertions skip formatting altogether.
    bool admitted() const {
        return level_ <= console_level || level_ <= summary_level || level_ <= file_level ||
               (capture != nullptr && level_ <= 1);
    }

    Log& write(int level, const std::string& text);
    // A chunk of a child's output: bytes other than LF and 0x20..0x7F are
    // dropped before it reaches the summary, the file and the capture.
    Log& write_raw(const char* data, int length);

    // What standard error shows of the console's text, while set (null:
    // the text as it is): each statement's text once the statement ends,
    // and each chunk of a child's output as it comes, in their order. The
    // summary, the file and the capture take the text as it is.
    static void show_console_with(std::function<std::string(const std::string&)> shown);

    static void open_file(const std::string& name, bool truncate);
    static std::string get_file_name();

    // For a forked child that runs code of this program: leaves the log
    // file, the capture and the summary to the parent. The inherited file
    // stream is abandoned without a flush (text the parent had buffered is
    // the parent's to write) and its descriptor closed; from then on the
    // file's text of this process is dropped. The console goes on as set.
    // Call it first thing after the fork, before any statement.
    static void leave_to_parent();

    static boost::recursive_mutex mutex;
    static int console_level;
    static int summary_level;
    static int file_level;
    static int depth;
    static std::unique_ptr<std::ostream> stream;
    static std::string file_name;
    static std::ostringstream pending;
    static std::ostringstream summary;
    static std::ostringstream* capture;

    // A stretch of the log file that the web interface's view of the log
    // (ConsoleMessages::get_log) leaves out: from construction to
    // destruction the file takes every statement as usual, and the page
    // shows nothing of them. For listings of the whole machine, which the
    // log keeps for support and which would bury the page.
    class OffPage {
    public:
        OffPage();
        ~OffPage();
        OffPage(const OffPage&) = delete;
        OffPage& operator=(const OffPage&) = delete;

    private:
        std::streampos begin_;
    };

    // The web interface's view of the log during one installation run.
    class ConsoleMessages {
    public:
        ConsoleMessages();
        ~ConsoleMessages();
        ConsoleMessages(const ConsoleMessages&) = delete;
        ConsoleMessages& operator=(const ConsoleMessages&) = delete;

        std::string get_messages();
        std::string get_new_messages();
        std::string get_log(std::streampos max);

        static constexpr size_t chunk = 262144;

    private:
        std::unique_ptr<std::ostringstream> own_;
        size_t read_pos_ = 0;
        std::streampos start_;
    };

private:
    // The statement's console text held for console_shown.
    void show_console();

    static std::function<std::string(const std::string&)> console_shown;

    int level_;
    boost::recursive_mutex::scoped_lock lock_;
    std::string console_;
};

template <typename T>
Log& operator<<(Log& log, const T& value) {
    if (!log.admitted()) return log;
    std::ostringstream out;
    out << value;
    return log.write(log.level(), out.str());
}
inline Log& operator<<(Log& log, std::ostream& (*manip)(std::ostream&)) {
    if (!log.admitted()) return log;
    std::ostringstream out;
    out << manip;
    return log.write(log.level(), out.str());
}
template <typename T>
Log& operator<<(Log&& log, const T& value) {
    return log << value;
}
inline Log& operator<<(Log&& log, std::ostream& (*manip)(std::ostream&)) {
    return log << manip;
}

#endif
