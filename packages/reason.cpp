// The resolver's reasons for refusing a package, and its call trace.

#include <exception>
#include <sstream>

#include "common/log.h"
#include "packages/dependency.h"
#include "packages/package.h"
#include "packages/reason.h"

Reason::~Reason() = default;

std::string Reason::text() const {
    std::ostringstream out;
    describe(out);
    return out.str();
}

std::ostream& ReasonUnresolved::describe(std::ostream& out) const {
    out << "dependency '";
    dependency->print(out);
    return out << "' is unresolved";
}

std::ostream& ReasonClash::describe(std::ostream& out) const {
    package->print(out);
    out << " is conflicting with newly installed ";
    return other->print(out);
}

namespace {

// Whether a trace line leaves anything in an output: an output admits
// level 3, or the log file gets the depth marks that every statement writes
// inside a trial. The resolver makes these lines by the thousand; when they
// leave nothing, no statement is made.
bool traced() {
    return 3 <= Log::console_level || 3 <= Log::summary_level || 3 <= Log::file_level || Log::depth > 0;
}

} // namespace

FunctionTrace::FunctionTrace(const std::string& label)
    : label_(label), literal_(nullptr), uncaught_(std::uncaught_exceptions()) {
    if (traced()) Log(3) << "DEBUG: function entry [" << label_ << "]\n";
}

FunctionTrace::FunctionTrace(const char* label) : literal_(label), uncaught_(std::uncaught_exceptions()) {
    if (traced()) Log(3) << "DEBUG: function entry [" << literal_ << "]\n";
}

FunctionTrace::~FunctionTrace() {
    try {
        if (!traced()) return;
        const bool unwinding = std::uncaught_exceptions() > uncaught_;
        Log log(3);
        log << (unwinding ? "DEBUG: function exception [" : "DEBUG: function return [");
        if (literal_)
            log << literal_;
        else
            log << label_;
        log << "]\n";
    } catch (...) {
        // A trace line is not worth a second exception.
    }
}
