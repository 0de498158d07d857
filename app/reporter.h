#ifndef QV_APP_REPORTER_H
#define QV_APP_REPORTER_H

#include <string>

// The answer object of the command-line front end: a query answer, a status
// or an error, printed on standard output as text or as one XML document.
//
// The two process-wide report settings below are written by the option
// parser while the settings record is built, before any answer is printed.
// They are inline members so that the option code can set them without
// linking the front end.
class Reporter {
public:
    // XML answers instead of text (--enable-xml-output); also makes a run
    // that failed after reporting its error exit with status 0.
    static inline bool xml_output = false;
    // Put in front of the status word ("ok", "error", "busy") of every XML
    // answer: "install_" for the installation options, "query_" for
    // --query-status.
    static inline std::string status_prefix;
};

#endif
