#ifndef QV_APP_ADD_SOURCES_REPORTER_H
#define QV_APP_ADD_SOURCES_REPORTER_H

#include <vector>

#include "app/reporter.h"
#include "common/checked_pointer"
#include "system/options.h"

// The kinds of additional package sources --add-source accepts on the
// running system (--show-additional-source-types).
class AddSourceTypesReporter : public Reporter {
public:
    AddSourceTypesReporter();
    std::ostream& put(std::ostream& out) const override;
};

// The additional sources the options hold (--show-additional-sources). The
// user and the password of a source are never printed, nor a password
// written into its URL.
class AddSourcesReporter : public Reporter {
public:
    typedef std::vector<Options::additional_source_t> sources_t;

    explicit AddSourcesReporter(const sources_t* sources);
    std::ostream& put(std::ostream& out) const override;

private:
    checked_pointer<const sources_t> sources;
};

#endif
