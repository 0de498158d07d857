/*
 * Hands answer texts directly to the static parsing functions of QZAgentClient, with no agent and
 * no connection. checkAnswer parses into a document owned by the caller and returns an element
 * inside it, so the document has to live as long as that element is used. The pkgm element below
 * it then goes to hasError and logAgentError, while package entries are read from an element of
 * their own.
 */
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "configurators/qzagent/qz_agent_client.h"
#include "messages/messages.h"
#include "tests/support/test_support.h"

namespace {
namespace qz_agent_protocol_test {

// Each way to fail has its own message: text that does not parse, a document without a root
// element, a root that is not packet, and a packet without data. A lone comment parses but has no
// root, so it is not a parse error. The data element must be a direct child; other children and
// attributes do no harm.
TEST(QZAgentProtocol, CheckAnswerRefusesWhatIsNotAPacketWithData) {
    struct Case {
        const char* answer;
        const char* key;  // null: accepted
    } cases[] = {
        {"<packet><data><x /></data></packet>", nullptr},
        {"<packet a='1'><other /><data /></packet>", nullptr},
        {"<packet />", "err_qzag_emptydta"},
        {"<packet><other><data /></other></packet>", "err_qzag_emptydta"},
        {"<answer><data /></answer>", "err_qzag_unknans"},
        {"", "err_qzag_parseans"},
        {"not xml at all", "err_qzag_parseans"},
        {"<packet><data>", "err_qzag_parseans"},
        {"<!-- only a comment -->", "err_qzag_badans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A fresh document per case, so no nodes or error state carry over.
        TiXmlDocument document;
        if (!c.key) {
            TiXmlElement* data = QZAgentClient::checkAnswer(document, c.answer);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(data->ValueStr(), "data");
            continue;
        }
        testsupport::expect_error([&] { QZAgentClient::checkAnswer(document, c.answer); }, Messages::get(c.key), 4,
                                  1, 1, 3);
    }
}

// A parser that calls itself per level could exhaust the stack on 100000 open tags. The expected
// result is the ordinary parse error.
TEST(QZAgentProtocol, DeepNestingIsRefusedNotRecursed) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    TiXmlDocument document;
    testsupport::expect_error([&] { QZAgentClient::checkAnswer(document, "<packet><data>" + deep); },
                              Messages::get("err_qzag_parseans"), 4, 1, 1, 3);
}

// The code comes from the parsed element but the message from the raw text, which is why
// logAgentError takes both. That keeps "&amp;" and line breaks that parsing would change.
TEST(QZAgentProtocol, AgentErrorKeepsTheRawMessage) {
    const std::string line(42, '-');
    struct Case {
        const char* name;
        std::string answer;
        // The closing dashes follow the message directly, with no line break added.
        std::string message;
    } cases[] = {
        {"raw characters", "<packet><data><pkgm><error><code>5</code><message>a &amp; b\nc</message></error>"
                           "</pkgm></data></packet>",
         "a &amp; b\nc"},
        {"no message", "<packet><data><pkgm><error><code>9</code></error></pkgm></data></packet>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlDocument document;
        TiXmlElement* pkgm = QZAgentClient::checkAnswer(document, c.answer)->FirstChildElement("pkgm");
        ASSERT_TRUE(QZAgentClient::hasError(pkgm));
        // Made into a string because == on two char pointers would compare addresses.
        std::string code = c.name == std::string("no message") ? "9" : "5";
        EXPECT_EQ(QZAgentClient::logAgentError(pkgm, c.answer),
                  "QZAgent error code: " + code + "\nQZAgent error message:\n" + line + "\n" + c.message + line + "\n");
    }
    // A closing tag but no opening one in the text: the decoded text stays.
    std::string text = "<packet><data><pkgm><error><code>1</code><message>a &amp; b</message></error></pkgm></data></packet>";
    TiXmlDocument document;
    TiXmlElement* pkgm = QZAgentClient::checkAnswer(document, text)->FirstChildElement("pkgm");
    // No message can be cut out of this text, so the parsed element supplies it, as "a & b".
    std::string mangled = "<packet></message>";
    EXPECT_EQ(QZAgentClient::logAgentError(pkgm, mangled),
              "QZAgent error code: 1\nQZAgent error message:\n" + line + "\na & b" + line + "\n");
}

// logForm is name:type:platform:distributive, with missing parts empty. A leading dot in the name
// is removed and makes the entry a jxtemplate, even without a type. Just one dot goes: "..x"
// becomes ".x". A name holding an element and no text reads as empty.
TEST(QZAgentProtocol, PackageEntryReadsDots) {
    struct Case {
        const char* xml;
        const char* logForm;
        const char* version;
    } cases[] = {
        {"<package><name>.php</name><type>rpm</type><platform>x86_64</platform>"
         "<distributive>.centos-5</distributive><version>5.2</version></package>",
         "php:jxtemplate:x86_64:centos-5", "5.2"},
        {"<package><name>.</name></package>", ":jxtemplate::", ""},
        {"<package><name>mc</name><type>standard</type><distributive>..x</distributive></package>", "mc:standard::.x",
         ""},
        {"<package><name><b>bold</b></name><type /></package>", ":::", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        TiXmlDocument document;
        document.Parse(c.xml);
        QZAgentClient::QZADataPackage entry(document.RootElement());
        EXPECT_EQ(entry.logForm(), c.logForm);
        EXPECT_EQ(entry.version, c.version);
    }
}

}  // namespace qz_agent_protocol_test
}  // namespace
