#ifndef QV_TESTS_PACKAGES_LOG_CAPTURE_H
#define QV_TESTS_PACKAGES_LOG_CAPTURE_H

// Collects everything logged up to debug level while it lives (the console
// stays quiet), and puts the logger's outputs back afterwards.

#include <memory>
#include <sstream>
#include <string>

#include "common/log.h"

namespace testtools {

class LogCapture {
public:
    LogCapture()
        : saved_stream_(std::move(Log::stream)),
          saved_console_(Log::console_level),
          saved_file_(Log::file_level),
          text_(new std::ostringstream) {
        Log::stream.reset(text_);
        Log::console_level = -1;
        Log::file_level = 3;
    }
    ~LogCapture() {
        Log::stream = std::move(saved_stream_);
        Log::console_level = saved_console_;
        Log::file_level = saved_file_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return text_->str(); }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    std::unique_ptr<std::ostream> saved_stream_;
    int saved_console_;
    int saved_file_;
    std::ostringstream* text_;
};

} // namespace testtools

#endif
