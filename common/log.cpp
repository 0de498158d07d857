#include "common/log.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <ext/stdio_filebuf.h>

boost::recursive_mutex Log::mutex;
int Log::console_level = 0;
int Log::summary_level = 1;
int Log::file_level = 2;
int Log::depth = 0;
std::unique_ptr<std::ostream> Log::stream;
std::string Log::file_name;
std::ostringstream Log::pending;
std::ostringstream Log::summary;
std::ostringstream* Log::capture = nullptr;
std::function<std::string(const std::string&)> Log::console_shown;

namespace {

// The stretches of the log file that OffPage marked, in the file's order.
std::vector<std::pair<std::streampos, std::streampos>>& off_page_stretches() {
    static std::vector<std::pair<std::streampos, std::streampos>> stretches;
    return stretches;
}

// Marks [begin, end) off the page. The stretches stay in the file's order
// and apart: one that meets or overlaps the last goes on with it, one that
// would begin before the last is not taken (the page then shows more, never
// less than it should).
void add_off_page_stretch(std::streampos begin, std::streampos end) {
    if (begin == std::streampos(-1) || end == std::streampos(-1) || !(begin < end)) return;
    auto& stretches = off_page_stretches();
    if (stretches.empty() || stretches.back().second < begin) {
        stretches.emplace_back(begin, end);
    } else if (!(begin < stretches.back().first)) {
        if (stretches.back().second < end) stretches.back().second = end;
    }
}

} // namespace

namespace {

// The log file as an output stream over a descriptor we opened ourselves, so
// that the open can refuse links and files planted by someone else.
class LogFileStream : public std::ostream {
public:
    explicit LogFileStream(int fd)
        : std::ostream(nullptr), buf_(fd, std::ios::out | std::ios::app) {
        rdbuf(&buf_);
    }
    ~LogFileStream() override { buf_.close(); }

    int descriptor() { return buf_.fd(); }

private:
    __gnu_cxx::stdio_filebuf<char> buf_;
};

// Opens the file for appending without following a final symbolic link and
// accepts only a regular file with one link, owned by the effective user.
// The open does not wait: a FIFO planted in the file's place would block a
// plain open for ever. An existing file readable by others is made private.
// Returns -1 and sets `why` when the file is refused or cannot be opened.
int open_log_descriptor(const std::string& name, bool truncate, std::string& why) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0600);
    if (fd < 0) {
        why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "owned by another user";
    } else if (st.st_nlink != 1) {
        why = "the file has other hard links";
    } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        why = std::strerror(errno);
    } else if (::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        why = std::strerror(errno);
    } else if (truncate && ::ftruncate(fd, 0) != 0) {
        why = std::strerror(errno);
    }
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    // Position at the end so that the stream's position is the file's size
    // from the start, before the first write.
    ::lseek(fd, 0, SEEK_END);
    return fd;
}

// Whether the last chunk of a child's output ended with a carriage return
// (then a line feed that begins the next one ends the same line).
bool raw_return_ended = false;

// The line of a child's output under way, as the page's views take it: the
// text the capture gets once the line ends, and where the line began in
// the file (-1: not known). A line that a carriage return ends and the next
// text writes over (a progress figure) reaches neither view; the file keeps
// it. With raw_return_ended, the line that the carriage return ended waits
// for the next chunk to tell which it was: `raw_line_end` is its end in the
// file.
std::string raw_line;
std::streampos raw_line_start = std::streampos(-1);
std::streampos raw_line_end = std::streampos(-1);
// Where the last chunk of a child's output ended in the file.
std::streampos raw_written_end = std::streampos(-1);

// The bytes of a child's output that reach the summary, the file and the
// capture: line feeds and 0x20..0x7F.
inline bool raw_byte_kept(unsigned char c) {
    return c == '\n' || (c >= 0x20 && c <= 0x7f);
}

} // namespace

Log::Log(int level) : level_(level), lock_(mutex) {
    if (stream && depth > 0) *stream << std::string(depth, '#');
}

Log::~Log() {
    show_console();
}

void Log::show_console() {
    if (console_.empty()) return;
    try {
        std::cerr << (console_shown ? console_shown(console_) : console_);
    } catch (const std::exception&) {
        // Short of memory: the text as it is.
        std::cerr << console_;
    }
    console_.clear();
}

void Log::show_console_with(std::function<std::string(const std::string&)> shown) {
    boost::recursive_mutex::scoped_lock lock(mutex);
    console_shown = std::move(shown);
}

Log& Log::write(int level, const std::string& text) {
    const std::string& piece = text.empty() ? std::string("~empty") : text;
    if (level <= console_level) {
        if (console_shown)
            console_ += piece;
        else
            std::cerr << piece;
    }
    if (level <= summary_level) summary << piece;
    if (level <= file_level) {
        if (stream) {
            *stream << piece;
            stream->flush();
        } else {
            pending << piece;
        }
    }
    if (capture && level <= 1) {
        // A child's line under way goes first, as it came: a statement
        // never holds it back for good.
        if (!raw_return_ended && !raw_line.empty()) {
            *capture << raw_line;
            raw_line.clear();
        }
        *capture << piece;
    }
    return *this;
}

Log& Log::write_raw(const char* data, int length) {
    const int level = level_;
    if (level > file_level || length <= 0) return *this;
    if (level <= console_level) {
        if (console_shown) {
            // What the statement said before the chunk goes first.
            console_.append(data, static_cast<size_t>(length));
            show_console();
        } else {
            std::cerr.write(data, length);
        }
    }

    // The cleaned text is passed on in runs of kept bytes, straight from
    // the chunk: usually the whole chunk is one run. A carriage return that
    // ends no line (a progress figure written over the last one, as dpkg
    // does) ends one in the file: each figure on a line of its own, never
    // run together. The page's views (the capture, and the file as
    // ConsoleMessages::get_log reads it) show only the figure that stays.
    std::ostream& file = stream ? *stream : static_cast<std::ostream&>(pending);
    const bool captured = capture && level <= 1;
    // Where the file is, counted on from here (only with the file open).
    std::streampos at = std::streampos(-1);
    if (stream) {
        stream->flush();
        at = stream->tellp();
    }
    auto put = [&](const char* from, std::streamsize n) {
        if (level == 0) summary.write(from, n);
        file.write(from, n);
        if (at != std::streampos(-1)) at += n;
        if (captured) raw_line.append(from, static_cast<size_t>(n));
    };
    // A line ends: the capture takes it, and the next one begins here.
    auto line_ends = [&] {
        if (captured) *capture << raw_line;
        raw_line.clear();
        raw_line_start = at;
    };
    // The line from raw_line_start to `stop` was written over.
    auto written_over = [&](std::streampos stop) {
        raw_line.clear();
        add_off_page_stretch(raw_line_start, stop);
        raw_line_start = stop;
    };
    // Anything the installer wrote to the file since the last chunk (a
    // statement, a section's mark) ends the child's line there as far as
    // the file goes: only what follows can be written over.
    if (raw_line_start == std::streampos(-1) || at == std::streampos(-1) || at != raw_written_end) {
        raw_line_start = at;
        raw_line_end = std::streampos(-1);
    }
    const char* const end = data + length;
    const char* run = data;
    // A line feed after a carriage return that ended the last chunk
    // belongs to it: that line ended. Anything else wrote over it.
    if (raw_return_ended) {
        if (*run == '\n') {
            ++run;
            line_ends();
        } else {
            written_over(raw_line_end);
            raw_line_start = at;
        }
    }
    raw_return_ended = false;
    while (run < end) {
        const char* stop = run;
        while (stop < end && raw_byte_kept(static_cast<unsigned char>(*stop))) ++stop;
        // Each line feed of the run ends a line.
        for (const char* from = run; from < stop;) {
            const char* feed = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(stop - from)));
            const char* piece_end = feed ? feed + 1 : stop;
            put(from, piece_end - from);
            if (feed) line_ends();
            from = piece_end;
        }
        run = stop;
        while (run < end && !raw_byte_kept(static_cast<unsigned char>(*run))) {
            if (*run == '\r') {
                if (run + 1 < end && run[1] == '\n') {
                    // CR LF: the line feed ends the line.
                } else {
                    put("\n", 1);
                    if (run + 1 == end) {
                        raw_return_ended = true;
                        raw_line_end = at;
                    } else {
                        written_over(at);
                    }
                }
            }
            ++run;
        }
    }
    raw_written_end = at;
    return *this;
}

void Log::open_file(const std::string& name, bool truncate) {
    // Other threads may be writing: the stream is swapped under the lock
    // every statement holds.
    boost::recursive_mutex::scoped_lock lock(mutex);
    stream.reset();
    off_page_stretches().clear();
    raw_line.clear();
    raw_line_start = raw_line_end = raw_written_end = std::streampos(-1);
    mode_t previous = ::umask(077);
    file_name = name;

    std::string why;
    int fd = open_log_descriptor(name, truncate, why);
    if (fd >= 0) {
        stream.reset(new LogFileStream(fd));
    } else {
        // A stream in a failed state: its text is lost, the other outputs go on.
        stream.reset(new std::ostream(nullptr));
        std::cerr << "Warning: cannot use the log file " << name << ": " << why << "\n";
    }
    *stream << pending.str();
    stream->flush();
    pending.str(std::string());
    pending.clear();
    ::umask(previous);
}

std::string Log::get_file_name() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    return file_name;
}

void Log::leave_to_parent() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    // The inherited file stream is never flushed nor destroyed, not even
    // at exit: its buffer holds the parent's text. It stays reachable, so
    // it is no leak.
    static std::vector<std::ostream*>* abandoned = new std::vector<std::ostream*>;
    if (auto* file = dynamic_cast<LogFileStream*>(stream.get())) {
        ::close(file->descriptor());
        abandoned->push_back(stream.release());
    }
    // A stream in a failed state, as for a refused file: the levels stay
    // as they are, the text is dropped.
    stream.reset(new std::ostream(nullptr));
    file_name.clear();
    off_page_stretches().clear();
    raw_line.clear();
    raw_line_start = raw_line_end = raw_written_end = std::streampos(-1);
    pending.str(std::string());
    pending.clear();
    summary.str(std::string());
    summary.clear();
    capture = nullptr;
    depth = 0;
}

Log::OffPage::OffPage() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    if (stream) stream->flush();
    begin_ = stream ? stream->tellp() : std::streampos(-1);
}

Log::OffPage::~OffPage() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    if (!stream || begin_ == std::streampos(-1)) return;
    stream->flush();
    // A stretch that follows the last one goes on with it: a run of
    // commands makes one stretch, not one each.
    add_off_page_stretch(begin_, stream->tellp());
}

Log::ConsoleMessages::ConsoleMessages() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    assert(Log::stream && "Log::stream");
    own_.reset(new std::ostringstream);
    capture = own_.get();
    start_ = stream ? stream->tellp() : std::streampos(0);
}

Log::ConsoleMessages::~ConsoleMessages() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    // A newer object may have taken the capture over; end it only while it
    // is still ours.
    if (capture == own_.get()) capture = nullptr;
}

std::string Log::ConsoleMessages::get_messages() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    std::string text = own_->str();
    size_t n = std::min(text.size(), chunk);
    read_pos_ = n;
    return text.substr(0, n);
}

std::string Log::ConsoleMessages::get_new_messages() {
    boost::recursive_mutex::scoped_lock lock(mutex);
    std::string text = own_->str();
    if (read_pos_ >= text.size()) return std::string();
    size_t n = std::min(text.size() - read_pos_, chunk);
    std::string part = text.substr(read_pos_, n);
    read_pos_ += n;
    return part;
}

std::string Log::ConsoleMessages::get_log(std::streampos max) {
    boost::recursive_mutex::scoped_lock lock(mutex);
    assert(Log::stream && "Log::stream");
    if (!stream) return std::string();
    stream->flush();
    std::streampos end = stream->tellp();
    if (end == std::streampos(-1)) return std::string();

    std::ifstream in(file_name, std::ios::in | std::ios::binary);
    if (!in) return std::string();
    std::streampos from = start_;
    bool cut = false;
    if (end - start_ > max) {
        from = end - max;
        cut = true;
    }
    in.seekg(from);
    if (cut) {
        for (int i = 0; i < 300; ++i) {
            int c = in.get();
            if (c == EOF || c == '\n') break;
        }
    }
    const std::streampos at = in.tellg();
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    if (at == std::streampos(-1)) return text;
    // The marked stretches go, the latest first so that the offsets of the
    // earlier ones stay as they are.
    const auto& stretches = off_page_stretches();
    for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
        const std::streampos begin = std::max(s->first, at), stop = std::min(s->second, end);
        if (begin < stop && static_cast<size_t>(begin - at) < text.size())
            text.erase(static_cast<size_t>(begin - at), static_cast<size_t>(stop - begin));
    }
    return text;
}
