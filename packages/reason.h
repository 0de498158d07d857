#ifndef QV_PACKAGES_REASON_H
#define QV_PACKAGES_REASON_H

#include <ostream>
#include <string>

class Dependency;
class Package;

// Why the resolver refused a package. Reasons are made with new and held only
// through boost::shared_ptr<Reason>; one reason may be shared by several
// black-list entries and by the black lists of trial resolvers. A reason
// never owns the package or dependency it names: those belong to the
// repository and outlive every reason.
class Reason {
public:
    virtual ~Reason();
    // Writes the reason as one line without a line end.
    virtual std::ostream& describe(std::ostream& out) const = 0;

    // describe() as a text.
    std::string text() const;
};

// A requirement that no acceptable package resolves.
class ReasonUnresolved : public Reason {
public:
    explicit ReasonUnresolved(const Dependency* dependency) : dependency(dependency) {}
    // "dependency '<requirement>' is unresolved"
    std::ostream& describe(std::ostream& out) const override;

    const Dependency* dependency;
};

// `package` cannot be installed together with `other`.
class ReasonClash : public Reason {
public:
    ReasonClash(const Package* package, const Package* other) : package(package), other(other) {}
    // "<package> is conflicting with newly installed <other>"
    std::ostream& describe(std::ostream& out) const override;

    const Package* package;
    const Package* other;
};

// Entry and exit lines of one resolver member in the debug log. It lives on
// the member's stack for the duration of the call and tells a normal return
// from an exception passing through it.
class FunctionTrace {
public:
    // Logs "DEBUG: function entry [<label>]".
    explicit FunctionTrace(const std::string& label);
    // The same for a label that outlives the trace (a literal); nothing is
    // copied.
    explicit FunctionTrace(const char* label);
    // Logs "DEBUG: function return [<label>]", or "DEBUG: function exception
    // [<label>]" when an exception thrown inside the traced call is leaving
    // it. Never throws.
    ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    std::string label_;
    const char* literal_;  // the label when it is a literal, else null
    // Exceptions already in flight when the trace was made: a trace made
    // inside a handler or a destructor during unwinding ends normally when
    // the count is still the same.
    int uncaught_;
};

#endif
