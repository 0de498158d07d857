#ifndef QV_SYSTEM_REPORT_SETTINGS_H
#define QV_SYSTEM_REPORT_SETTINGS_H

#include <string>

// The two process-wide settings of the program's answers, written by the
// option parser while the settings record is built, before any answer is
// printed. The answer classes of the front end read them as
// Reporter::xml_output and Reporter::statusPrefix.
struct ReportSettings {
    // XML answers instead of text (--enable-xml-output); also makes a run
    // that failed after reporting its error exit with status 0.
    static inline bool xml_output = false;
    // Put in front of the status word ("ok", "error", "busy") of every XML
    // answer: "install_" for the installation options, "query_" for
    // --query-status.
    static inline std::string statusPrefix;
    // A word on the run that its XML answer carries once it is known (the
    // "notice" attribute): set by the program's entry.
    static inline std::string notice;
};

#endif
