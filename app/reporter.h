#ifndef QV_APP_REPORTER_H
#define QV_APP_REPORTER_H

#include <ostream>
#include <string>

#include "system/report_settings.h"

class TiXmlElement;

// The answer object of the command-line front end: a query answer, a status
// or an error, printed on standard output as text or as one XML document.
// Subclasses supply the body of their answer and print it through putXml,
// which owns the document's envelope.
class Reporter {
public:
    enum status_t { status_ok = 0, status_error = 1, status_busy = 2 };

    Reporter(int status = status_ok, const std::string& message = std::string(),
             const std::string& errorClass = std::string());
    virtual ~Reporter();

    // Prints the answer on the stream.
    virtual std::ostream& put(std::ostream& out) const;
    // Prints the XML answer document with `body` (copied, may be null) as
    // the root's only child.
    std::ostream& putXml(std::ostream& out, const TiXmlElement* body = nullptr) const;

    int getStatus() const { return status; }
    const std::string& getMessage() const { return message; }
    const std::string& getErrorClass() const { return errorClass; }

    // Whether an error answer was printed (as text or XML), and its text:
    // a run that printed one ends as a failure, never with status 0.
    static bool errorAnswered() { return error_answered; }
    static const std::string& answeredError() { return answered_error; }

    // The process-wide report settings (set by the option parser).
    static inline bool& xml_output = ReportSettings::xml_output;
    static inline std::string& statusPrefix = ReportSettings::statusPrefix;

protected:
    // Notes an error answer as it is printed.
    void noteAnswer() const;

    int status;
    std::string message;
    std::string errorClass;

private:
    static inline bool error_answered = false;
    static inline std::string answered_error;
};

inline std::ostream& operator<<(std::ostream& out, const Reporter& reporter) {
    return reporter.put(out);
}

#endif
