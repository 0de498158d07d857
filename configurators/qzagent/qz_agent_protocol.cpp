// The packets of the container agent protocol: numbering, sending and
// receiving, checking an answer, the agent's error reports and package
// entries.

#include <sstream>

#include <boost/format.hpp>
#include <tinyxml.h>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "configurators/qzagent/qz_agent_client.h"
#include "messages/messages.h"
#include "system/progress.h"

namespace {

// The first text node of the first child element of that name; empty when
// there is none.
std::string childText(const TiXmlElement* parent, const char* name) {
    // A null parent reads as a missing child, so the caller gets an empty string and needs no
    // check of its own.
    const TiXmlElement* child = parent ? parent->FirstChildElement(name) : nullptr;
    if (!child) return std::string();
    // Only direct children count: comments and nested elements are stepped over, and text inside a
    // nested element is not reached.
    for (const TiXmlNode* n = child->FirstChild(); n; n = n->NextSibling())
        if (const TiXmlText* text = n->ToText()) return text->ValueStr();
    return std::string();
}

error agentFailure(const char* key) { return error(class_system, rep_none, sys_stable, supp_need) << Messages::get(key); }

error linkFailure(const char* key, const std::string& reason) {
    // The catalogue text is a boost::format string and must hold one placeholder for the reason;
    // with the default settings a mismatch throws a format exception instead of building this
    // error.
    return error(class_system, rep_none, sys_stable, supp_need) << boost::format(Messages::get(key)) % reason;
}

// How long one wait for an answer lasts before the termination state is
// looked at again.
const int answerPollMs = 500;

} // namespace

const char* const QZAgentClient::protocolVersion = "3.0.3";

QZAgentClient::QZADataPackage::QZADataPackage(const TiXmlElement* package)
    : name(childText(package, "name")), version(childText(package, "version")), type(childText(package, "type")),
      platform(childText(package, "platform")), distributive(childText(package, "distributive")) {
    // The leading dot carries the kind of the entry, so it is cut off and whatever type the agent
    // sent is replaced: ".web" becomes name "web", type "jxtemplate". The empty check comes first
    // because a missing name element gives an empty string.
    if (!name.empty() && name[0] == '.') {
        name.erase(0, 1);
        type = "jxtemplate";
    }
    if (!distributive.empty() && distributive[0] == '.') distributive.erase(0, 1);
}

std::string QZAgentClient::QZADataPackage::logForm() const {
    return name + ":" + type + ":" + platform + ":" + distributive;
}

void QZAgentClient::makePacket(TiXmlElement& packet) {
    // Stamps the attributes on the caller's root element and uses up one number, so it is to be
    // called once for each packet, before exchange() serialises it.
    packet.SetAttribute("id", packetCounter);
    packet.SetAttribute("version", protocolVersion);
    ++packetCounter;
}

std::string QZAgentClient::exchange(const TiXmlElement& packet) {
    std::ostringstream out;
    out << packet << "\n";
    std::string text = out.str();
    Log(3) << "sending package: '''" << text << "'''" << "\n";
    // Without an open link there is nothing to send on; that is a caller's mistake and so an
    // internal error, unlike the link failures below, which are reported with their reason.
    if (!link) throw internal_error("QZAgentClient", __LINE__);

    Log(1) << "Sending request to QZAgent...";
    try {
        link->sendPacket(text);
    } catch (const qz::EnvironmentError& e) {
        Log(1) << "An error: " << e.what() << "\n";
        throw linkFailure("err_qzag_sendrq", e.what());
    }
    Log(1) << "done" << "\n";

    Log(1) << "Waiting response from QZAgent with installation result...";
    std::string answer;
    // Waiting and receiving share one handler, so a link that breaks in either is reported as a
    // failed receive. What checkTermination() throws passes through unless it is a
    // qz::EnvironmentError.
    try {
        // No limit on the agent's work, but a termination request of the
        // operator ends the wait.
        while (!link->waitForInput(answerPollMs)) checkTermination();
        answer = link->receivePacket();
    } catch (const qz::EnvironmentError& e) {
        Log(1) << "An error: " << e.what() << "\n";
        throw linkFailure("err_qzag_recvans", e.what());
    }
    Log(1) << "done" << "\n";
    Log(3) << "read packet: '''" << answer << "'''" << "\n";
    return answer;
}

TiXmlElement* QZAgentClient::checkAnswer(TiXmlDocument& document, const std::string& answer) {
    bool parsed;
    std::string description;
    // Parsing can fail in two ways, by a false result or by a parse_err; both end in the same
    // description and the same error below.
    try {
        parsed = tinybind::parseChecked(document, answer);
        // ErrorDesc() is tested for null because a std::string cannot be assigned from a null
        // pointer.
        if (!parsed) description = document.ErrorDesc() ? document.ErrorDesc() : "";
    } catch (const tinybind::parse_err& e) {
        parsed = false;
        description = e.text;
    }
    if (!parsed) {
        Log(1) << "Error: Parse error in XML from QZAgent: " << document.ValueStr() << ": " << description << "\n";
        throw agentFailure("err_qzag_parseans");
    }
    TiXmlElement* root = document.RootElement();
    if (!root) {
        Log(1) << "Error: No root element in QZA answer (not an XML document?)" << "\n";
        throw agentFailure("err_qzag_badans");
    }
    if (root->ValueStr() != "packet") {
        Log(1) << "Error: Root element is not 'packet'" << "\n";
        throw agentFailure("err_qzag_unknans");
    }
    TiXmlElement* data = root->FirstChildElement("data");
    if (!data) {
        Log(1) << "Error: no 'data' element in QZA answer" << "\n";
        throw agentFailure("err_qzag_emptydta");
    }
    // The element belongs to the caller's document and is valid only as long as that document
    // lives.
    return data;
}

bool QZAgentClient::hasError(const TiXmlElement* section) {
    // A null section is a caller's mistake, not an answer without errors, so it is not reported as
    // false.
    if (!section) throw internal_error("QZAgentClient", __LINE__);
    return section->FirstChildElement("error") != nullptr;
}

std::string QZAgentClient::logAgentError(const TiXmlElement* section, const std::string& answer) {
    const TiXmlElement* err = section ? section->FirstChildElement("error") : nullptr;
    if (!err) throw internal_error("QZAgentClient", __LINE__);
    std::string code = childText(err, "code");
    std::string message = childText(err, "message");

    // The agent's own characters, line breaks and entity references as sent.
    const std::string open = "<message>", close = "</message>";
    // The text is cut from the raw answer because the parser has already decoded it: "<message>a
    // &amp; b</message>" gives "a &amp; b", from 9 characters past the start, where the parsed
    // text is "a & b". If the plain tags are not found in that order, the parsed text stays.
    std::string::size_type start = answer.find(open);
    if (start != std::string::npos) {
        std::string::size_type end = answer.find(close);
        if (end != std::string::npos && end >= start + open.size())
            message = answer.substr(start + open.size(), end - start - open.size());
    }

    const std::string separator = std::string(42, '-') + "\n";
    return "QZAgent error code: " + code + "\n" + "QZAgent error message:\n" + separator + message + separator;
}
