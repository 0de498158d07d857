// The request readers and the envelope of the answer document.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "tests/ui/web/session/protocol_fixture.h"

namespace {
namespace protocol_documents_test {

namespace {

using protocol::Request;
using protocol::expect_outcome;
using protocol::outcome;

// Feeds small request documents to the parse functions of BackendProtocol and compares what comes
// back as a single line of text. The readers below flatten each record into a string, and
// protocol::outcome turns a thrown failure into one too, so a table row can expect either in the
// same column. Later tests walk an ElementLookup down a document step by step, and check that
// BackendProtocol refuses to give or change an answer until resetAnswer has made one.
typedef std::function<std::string(const tinybind::Element&)> Reader;

// Every field keeps its slash even when it is empty, so a product with only an id shows as
// "dorvel///no;" and a missing release cannot pass for a missing installation type.
std::string selection(const tinybind::Element& root) {
    std::string out;
    for (const auto& p : BackendProtocol::parseProductSelection(root))
        out += p.product_id + "/" + p.release_id + "/" + p.installation_type + "/" + (p.customize ? "yes" : "no") + ";";
    return out;
}

// The comma after each id keeps an empty id apart from no id: a component without an id gives
// "[,]" and an empty list gives "[]". Products are written as they come, so a repeated product
// shows up twice.
std::string components(const tinybind::Element& root) {
    std::string out;
    for (const auto& p : BackendProtocol::parseComponentSelection(root)) {
        out += p.product_id + ":[";
        for (const auto& c : p.component_ids) out += c + ",";
        out += "];";
    }
    return out;
}

// Writes the products and their settings in the order the container yields them. The expected text
// has dorvel before torvi and host before port although the request has them the other way round,
// so it depends on iteration in key order.
std::string params(const tinybind::Element& root) {
    std::string out;
    for (const auto& p : BackendProtocol::parseComponentParams(root)) {
        out += p.first + "{";
        for (const auto& v : p.second) out += v.first + "=" + v.second + ",";
        out += "};";
    }
    return out;
}

// The quotes make an empty name visible as '' in a failure report.
std::string command(const tinybind::Element& root) {
    return "'" + BackendProtocol::parseCommandName(root) + "'";
}
std::string locale(const tinybind::Element& root) {
    return "'" + BackendProtocol::parseLocale(root) + "'";
}
// The number is printed back in decimal, so the row with size "+5" expects "5": the sign is
// accepted but not kept.
std::string logSize(const tinybind::Element& root) {
    return std::to_string(BackendProtocol::parseLogRequest(root));
}
// The flag becomes a word, and the quotes show a missing prod_id as an empty string, as in "''
// disabled".
std::string icon(const tinybind::Element& root) {
    const BackendProtocol::product_icon_request_t r = BackendProtocol::parseProductIconRequest(root);
    return "'" + r.product_id + "' " + (r.enabled ? "enabled" : "disabled");
}

// The expected column holds the reader's text or the failure line built by protocol::outcome. A
// value ending in '*' is matched by prefix, so a row that expects a literal star at its end would
// be compared too loosely.
struct RequestCase {
    const char* what;
    const char* xml;
    Reader read;
    std::string expected;
};

// Covers all readers in one table. Failures come in two forms: "error" lines for exceptions of the
// program's own class, and "xml" lines for tinybind::err. The same gap can differ by reader:
// without a products element, the component selection gives an xml failure and the settings give
// an internal error.
TEST(RequestReaders, DocumentsGiveRecordsOrFailures) {
    const std::string internal = protocol::internal;
    // The text is taken from Messages at run time, so a reworded message needs no change here. The
    // four zeros are the class and the three further codes of the error, each printed as one
    // digit.
    const std::string nonDigit = "error 0000: " + Messages::get("err_non_digit");
    // The row and column in a message point at the start of the element, so the white space in a
    // request is part of the case. After two line feeds and four spaces the product stands at row
    // 3, column 5. On one line, the 9 characters of the request tag and the 10 of the products tag
    // put it at column 20. Reformatting such a request changes the expected text.
    const RequestCase cases[] = {
        {"command name", "<request><command value='get_log'/></request>", command, "'get_log'"},
        {"command without value", "<request><command/></request>", command, "''"},
        {"second command ignored", "<request><command value='get_log' size='7'/><command value='exit' size='9'/></request>",
         command, "'get_log'"},
        {"second command's size ignored",
         "<request><command value='get_log' size='7'/><command value='exit' size='9'/></request>", logSize, "7"},
        {"no command", "<request><locale name='de'/></request>", command,
         "xml 1: There is no child element 'command' in tag 'request'"},
        {"root of another name", "<answer><command value='exit'/></answer>", command,
         "error 3113: XML root node in request must have named 'request'."},

        {"selection", "<request><command value='product_selection'/><products>"
                      "<product id='torvi' release_id='torvi-10.1' installation_type='Full' customize='yes'/>"
                      "<product id='dorvel'/></products></request>",
         selection, "torvi/torvi-10.1/Full/yes;dorvel///no;"},
        {"customize no/false", "<request><products><product id='a' customize='no'/><product id='b' customize='false'/>"
                               "<product id='c' customize='true'/></products></request>",
         selection, "a///no;b///no;c///yes;"},
        {"customize True", "<request>\n<products>\n  <product id='a' customize='True'/></products></request>", selection,
         "xml 1: There is incorrect boolean attribute 'customize' in element product (row:3 col:3). Must be 'true' or "
         "'false'."},
        {"customize 1", "<request><products><product id='a'/>\n\n    <product id='b' customize='1'/></products></request>",
         selection,
         "xml 1: There is incorrect boolean attribute 'customize' in element product (row:3 col:5). Must be 'true' or "
         "'false'."},
        {"customize empty", "<request><products><product customize=''/></products></request>", selection,
         "xml 1: There is incorrect boolean attribute 'customize' in element product (row:1 col:20). Must be 'true' or "
         "'false'."},
        {"empty products", "<request><products/></request>", selection, ""},
        {"products inside command", "<request><command value='product_selection'><products><product id='a'/>"
                                    "</products></command></request>",
         selection, "xml 1: There is no child element 'products' in tag 'request'"},
        {"duplicate product ids in a selection", "<request><products><product id='a'/><product id='a' release_id='r'/>"
                                                 "</products></request>",
         selection, "a///no;a/r//no;"},

        {"component selection", "<request><products>"
                                "<product id='torvi'><components><component id='core'/><component id='web'/>"
                                "<component id='core'/></components></product>"
                                "<product id='dorvel'><components/></product>"
                                "<product id='torvi'><components><component/></components></product>"
                                "</products></request>",
         components, "torvi:[core,web,core,];dorvel:[];torvi:[,];"},
        {"component selection without components", "<request><products><product id='a'/></products></request>",
         components, "xml 1: There is no child element 'components' in tag 'product'"},
        {"component selection without products", "<request/>", components,
         "xml 1: There is no child element 'products' in tag 'request'"},

        {"settings merge by product, last value wins",
         "<request><products>"
         "<product id='torvi'><settings><setting id='port' value='1'/><setting id='host' value='h'/>"
         "<setting id='port' value='2'/></settings></product>"
         "<product id='dorvel'><settings><setting id='x'/></settings></product>"
         "<product id='torvi'><settings><setting id='mail' value='m'/><setting id='host' value='k'/></settings>"
         "</product></products></request>",
         params, "dorvel{x=,};torvi{host=k,mail=m,port=2,};"},
        {"settings without products", "<request/>", params, internal},
        {"product without settings", "<request><products><product id='a'><settings/></product><product id='b'/>"
                                     "</products></request>",
         params, internal},

        {"locale", "<request><locale name='de-DE'/></request>", locale, "'de-DE'"},
        {"locale without name", "<request><locale/></request>", locale, "''"},
        {"no locale", "<request><command value='set_locale'/></request>", locale,
         "error 3113: Invalid 'set_locale' request: not found child element locale in element request"},

        {"size", "<request><command value='get_log' size='4096'/></request>", logSize, "4096"},
        {"size +5", "<request><command size='+5'/></request>", logSize, "5"},
        {"size empty", "<request><command size=''/></request>", logSize, internal},
        {"size absent", "<request><command/></request>", logSize, internal},
        {"size 12a", "<request><command size='12a'/></request>", logSize, nonDigit},
        {"size -5", "<request><command size='-5'/></request>", logSize, internal},
        {"size 0", "<request><command size='0'/></request>", logSize, internal},

        {"icon", "<request><command prod_id='torvi' enabled='true'/></request>", icon, "'torvi' enabled"},
        {"icon no", "<request><command enabled='no'/></request>", icon, "'' disabled"},
        {"icon without enabled", "<request><command prod_id='torvi'/></request>", icon,
         "xml 1: There is no attribute 'enabled' in element command (row:1 col:10)"},
        {"icon enabled 1", "<request><command prod_id='torvi' enabled='1'/></request>", icon,
         "xml 1: There is incorrect boolean attribute 'enabled' in element command (row:1 col:10). Must be 'true' or "
         "'false'."},
    };
    for (const RequestCase& c : cases) {
        // All rows fail at the same source line, so the trace is what tells which one it was.
        SCOPED_TRACE(c.what);
        // Owns the parsed document that the root element points into, so it has to live until the
        // reader has returned. Its constructor reports text that is not well formed, which keeps a
        // typing mistake in a row apart from a wrong result.
        Request request(c.xml);
        // The reader runs inside the lambda so that what it throws is caught and compared. An
        // exception of another type passes through outcome and fails the test.
        expect_outcome(c.expected, outcome([&] { return c.read(request.root()); }));
    }
}

// A default Element holds no element at all. It is refused with a message of its own, different
// from the one for a root with another name.
TEST(RequestReaders, MissingRootIsRefused) {
    expect_outcome("error 3113: no XML root node in request package",
                   outcome([] { return BackendProtocol::parseCommandName(tinybind::Element()); }));
}

// A null element gives code 0, while a missing or malformed attribute gives code 1 in the table
// above. The conversion to a string only serves to give the lambda the return type outcome needs.
TEST(RequestReaders, BooleanOfANullElement) {
    expect_outcome("xml 0: no element pointer",
                   outcome([] { return std::to_string(getBoolAttribute(tinybind::Element(), "enabled")); }));
}

// A step must hold either one string or three: the loop reads the second and third whenever the
// size is not one.
struct LookupCase {
    const char* what;
    std::vector<std::vector<std::string>> steps;  // child [, attribute, value]
    std::string found;                            // the reached element's "id", or "-" for none
    std::string text;
};

// A lookup moves one handle down the tree. The first step that fails leaves the handle without an
// element and with a text, and later steps change neither: after "settings" is not found, asking
// for "products" still reports "settings".
TEST(ChildElementLookup, ReportsTheFirstMissingStep) {
    // The first product has no id, so a search by attribute must pass over it. Two products share
    // the id "b" and differ only in n, which shows which of them was taken.
    Request request("<request><products><product/><product id='a' n='1'/><product id='b' n='2'/>"
                    "<product id='b' n='3'/></products><locale id='l'/></request>");
    const LookupCase cases[] = {
        {"first child by name", {{"locale"}}, "l", ""},
        {"attribute skips children without it", {{"products"}, {"product", "id", "b"}}, "b", ""},
        {"no child", {{"locale"}, {"name"}}, "-", "not found child element name in element locale"},
        {"no child with the attribute", {{"products"}, {"product", "id", "c"}}, "-",
         "not found child element product in element products with attribute id=\"c\""},
        {"the first failure stays", {{"settings"}, {"products"}, {"product", "id", "a"}}, "-",
         "not found child element settings in element request"},
        {"empty name", {{"products"}, {""}}, "-", "not specified child element name"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a new handle, because the steps move it and a failure stays in it. The
        // request can be shared, since lookups only read it.
        ElementLookup handle(request.root());
        for (const auto& step : c.steps) {
            // The addresses are compared because the call has to return the handle it was given,
            // not a copy. Nested calls depend on that.
            if (step.size() == 1)
                EXPECT_EQ(&getChildElement(handle, step[0]), &handle);
            else
                getChildElement(handle, step[0], step[1], step[2]);
        }
        // The id is read only if an element was reached; "-" stands for a handle that holds none.
        EXPECT_EQ(handle.get() ? tinybind::getAttribute(handle, "id") : std::string("-"), c.found);
        EXPECT_EQ(handle.text, c.text);
    }
    // The second "b" is never taken: the first match wins.
    ElementLookup handle(request.root());
    // The inner call moves the handle to products and returns it, so the outer call searches among
    // the product elements.
    getChildElement(getChildElement(handle, "products"), "product", "id", "b");
    EXPECT_EQ(tinybind::getAttribute(handle, "n"), "2");
}

// Without resetAnswer there is no document, and reading it, asking for its root and sending into
// it all end in an internal error. A new send function needs the same check.
TEST(AnswerEnvelope, NoAnswerBeforeTheFirstReset) {
    BackendProtocol p;
    expect_outcome(protocol::internal, outcome([&] { return p.answer().Value(); }));
    expect_outcome(protocol::internal, outcome([&] { return p.answerRoot()->ValueStr(); }));
    // The send returns nothing, so the lambda supplies an empty string. If the call did not throw,
    // that empty string would fail to match the expected prefix.
    expect_outcome(protocol::internal, outcome([&] {
                       p.sendWarning("x");
                       return std::string();
                   }));
}

// The last comparison expects the same text without sendOk, so resetAnswer alone already gives the
// ok status and sendOk adds nothing to it.
TEST(AnswerEnvelope, ResetStartsAnEmptyOkAnswer) {
    BackendProtocol p;
    p.resetAnswer();
    p.sendOk();
    EXPECT_EQ(protocol::compact(p), std::string(protocol::declaration) + "<velocamp status=\"ok\" />");
    // The indented form differs from the compact one by a line feed after the declaration and one
    // at the end.
    EXPECT_EQ(protocol::indented(p),
              std::string(protocol::declaration) + "\n<velocamp status=\"ok\" />\n");
    // The warning sets a status and adds a child. Both must be gone after the second reset, or one
    // answer would leak into the next.
    p.sendWarning("w");
    p.resetAnswer();
    EXPECT_EQ(protocol::compact(p), std::string(protocol::declaration) + "<velocamp status=\"ok\" />");
}

} // namespace

}  // namespace protocol_documents_test
}  // namespace
