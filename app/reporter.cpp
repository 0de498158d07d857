/*
 * Prints a status and message as text or as an XML document, and remembers in process-wide state
 * that an error was answered. Both forms pass through noteAnswer, which exit_with_success relies
 * on through errorAnswered.
 */
#include "app/reporter.h"

#include <iostream>

#include <tinyxml.h>

Reporter::Reporter(int status, const std::string& message, const std::string& errorClass)
    : status(status), message(message), errorClass(errorClass) {}

Reporter::~Reporter() = default;

void Reporter::noteAnswer() const {
    // Busy and ok answers leave an earlier error noted; a later error replaces its text.
    if (status != status_error) return;
    error_answered = true;
    answered_error = message;
}

std::ostream& Reporter::put(std::ostream& out) const {
    if (!xml_output) {
        noteAnswer();
        if (status == status_error)
            out << "\nERROR: ";
        else if (status == status_busy)
            out << "\nBUSY: ";
        else
            out << "\n";
        out << message << "\n";
        out.flush();
        return out;
    }
    // Standard error gets a readable copy, while the stream gets only the XML document.
    if (status == status_error) {
        std::cerr << "ERROR: " << message << "\n";
        std::cerr.flush();
    }
    return putXml(out);
}

std::ostream& Reporter::putXml(std::ostream& out, const TiXmlElement* body) const {
    // Noted here as well because subclasses call putXml without passing through Reporter::put.
    noteAnswer();
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", "yes"));

    TiXmlElement root("velocamp");
    // With prefix "x_", status 1 gives "x_error"; an unknown status leaves the prefix alone.
    std::string word = statusPrefix;
    switch (status) {
    case status_ok:
        word += "ok";
        break;
    case status_error:
        word += "error";
        break;
    case status_busy:
        word += "busy";
        break;
    default:
        break;
    }
    root.SetAttribute("status", word);
    // Depends on the message, not the status: an ok answer with text carries error_message too.
    if (!message.empty()) {
        root.SetAttribute("error_message", message);
        if (!errorClass.empty()) root.SetAttribute("error_class", errorClass);
    }
    if (!ReportSettings::notice.empty()) root.SetAttribute("notice", ReportSettings::notice);
    if (body) root.InsertEndChild(*body);
    document.InsertEndChild(root);

    out << document << "\n";
    out.flush();
    return out;
}
