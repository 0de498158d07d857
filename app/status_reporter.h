#ifndef QV_APP_STATUS_REPORTER_H
#define QV_APP_STATUS_REPORTER_H

#include <ostream>
#include <string>
#include <vector>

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
    // The answer's text tells these sentences already: the recorded failure
    // is shown without them.
    void toldBefore(const std::vector<std::string>& sentences) { told_before = sentences; }

    std::ostream& put(std::ostream& out) const override;

private:
    bool dpkg_finished = false;
    std::vector<std::string> told_before;
};

#endif
