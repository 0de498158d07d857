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

FunctionTrace::FunctionTrace(const std::string& label) : label_(label), uncaught_(std::uncaught_exceptions()) {
    Log(3) << "DEBUG: function entry [" << label_ << "]\n";
}

FunctionTrace::~FunctionTrace() {
    try {
        const bool unwinding = std::uncaught_exceptions() > uncaught_;
        Log(3) << (unwinding ? "DEBUG: function exception [" : "DEBUG: function return [") << label_ << "]\n";
    } catch (...) {
        // A trace line is not worth a second exception.
    }
}
