#ifndef QV_APP_STATUS_REPORTER_H
#define QV_APP_STATUS_REPORTER_H

#include <ostream>
#include <string>

#include "app/reporter.h"

// The answer to the status query (and to the service mode's refusal): the
// given status and message followed by the progress of the current or last
// run, read from the status record. Asking about a finished run also stops
// the status server.
class StatusReporter : public Reporter {
public:
    StatusReporter(int status, const std::string& message) : Reporter(status, message) {}
    ~StatusReporter() override;

    // The last run was refused for packages that dpkg listed unfinished,
    // and dpkg lists none now: that refusal is not told as if it were the
    // current state.
    void dpkgFinished(bool finished) { dpkg_finished = finished; }

    std::ostream& put(std::ostream& out) const override;

private:
    bool dpkg_finished = false;
};

#endif
