// Helpers of the web protocol tests: requests parsed from text, answers
// printed back, and failures rendered as one comparable line.
#ifndef QV_TESTS_UI_WEB_SESSION_PROTOCOL_FIXTURE_H
#define QV_TESTS_UI_WEB_SESSION_PROTOCOL_FIXTURE_H

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/error.h"
#include "common/tinybind.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"
#include "ui/web/session/backend_protocol.h"

namespace protocol {

// A request document parsed from its text.
class Request {
public:
    explicit Request(const std::string& text) {
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc() << "\n" << text;
    }
    tinybind::Element root() { return tinybind::Element(doc.RootElement()); }

private:
    TiXmlDocument doc;
};

// The answer in one line, as it would travel.
inline std::string compact(const BackendProtocol& protocol) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    protocol.answer().Accept(&printer);
    return printer.Str();
}

// The answer indented, one element a line, for the expected files.
inline std::string indented(const BackendProtocol& protocol) {
    TiXmlPrinter printer;
    protocol.answer().Accept(&printer);
    return printer.Str();
}

const char* const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// What the call gave, or how it failed: "error C R S P: first line" for an
// `error` (its newest line), "xml CODE: text" for tinybind::err.
inline std::string outcome(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const error& e) {
        return "error " + std::to_string(e.e_class) + std::to_string(e.e_rep) + std::to_string(e.e_sys) +
               std::to_string(e.e_supp) + ": " + e.lines.back();
    } catch (const tinybind::err& e) {
        return "xml " + std::to_string(e.code) + ": " + e.text;
    }
}

// Expected outcomes ending in '*' match by prefix (internal errors name
// the source line).
inline void expect_outcome(const std::string& expected, const std::string& actual) {
    if (!expected.empty() && expected.back() == '*')
        EXPECT_EQ(actual.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << actual;
    else
        EXPECT_EQ(actual, expected);
}

const char* const internal = "error 3113: An internal error occured in velocamp*";

// The expected answer of that name under data/. With QV_WRITE_EXPECTED set
// in the environment the file is written from the actual text instead.
inline void expect_file(const std::string& name, const std::string& actual) {
    const std::string path = std::string(QV_TEST_DATA_DIR) + "/" + name;
    if (std::getenv("QV_WRITE_EXPECTED")) testsupport::write_file(path, actual);
    EXPECT_EQ(testsupport::read_file(path), actual) << "expected answer " << name;
}

} // namespace protocol

#endif
