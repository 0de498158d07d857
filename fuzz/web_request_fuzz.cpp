// A request of the web server child as the installer reads it: every
// reader of request parameters, including the preferences with their
// "bad_values" answer, must either give a record or fail with the
// installer's own exceptions, and every answer must stay well-formed XML.

#include <string>

#include <tinyxml.h>

#include "common/error.h"
#include "common/tinybind.h"
#include "fuzz/fuzz_support.h"
#include "ui/web/session/backend_protocol.h"

namespace {

template <typename F>
void guarded(F call) {
    try {
        call();
    } catch (const error&) {
    } catch (const tinybind::err&) {
    }
}

void check_answer(const BackendProtocol& protocol) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    protocol.answer().Accept(&printer);
    TiXmlDocument back;
    back.Parse(printer.CStr(), nullptr, TIXML_ENCODING_UTF8);
    FUZZ_CHECK(!back.Error(), "the answer is not well-formed: " + std::string(printer.Str()).substr(0, 200));
    FUZZ_CHECK(back.RootElement() && back.RootElement()->ValueStr() == "velocamp", "answer root");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    bool parsed = false;
    try {
        parsed = tinybind::parseChecked(document, text);
    } catch (const tinybind::err&) {
    }
    if (!parsed) return 0;
    const tinybind::Element root(document.RootElement());

    guarded([&] { BackendProtocol::parseCommandName(root); });
    guarded([&] { BackendProtocol::parseProductSelection(root); });
    guarded([&] { BackendProtocol::parseComponentSelection(root); });
    guarded([&] { BackendProtocol::parseComponentParams(root); });
    guarded([&] { BackendProtocol::parseLocale(root); });
    guarded([&] {
        const long limit = BackendProtocol::parseLogRequest(root);
        FUZZ_CHECK(limit > 0, "a log limit of nothing was accepted");
    });
    guarded([&] { BackendProtocol::parseProductIconRequest(root); });

    BackendProtocol protocol;
    protocol.resetAnswer();
    guarded([&] {
        ElementLookup preferences(root);
        getChildElement(preferences, "preferences");
        if (!preferences.get()) return;
        BackendProtocol::preferences_t values;
        values.proxy_password = "kept";
        const bool accepted = protocol.parsePreferences(values, preferences);
        const std::string status = tinybind::getAttribute(protocol.answerRoot(), "status");
        FUZZ_CHECK(accepted == (status == "ok"), "status " + status + " after a parse that returned " +
                                                     (accepted ? "true" : "false"));
        FUZZ_CHECK(!values.proxy_password.empty(), "the stored proxy password was dropped");
    });
    check_answer(protocol);
    // Whatever the request held goes back as text, never as markup.
    protocol.sendError(text, "user");
    protocol.sendWarning(text);
    protocol.sendLog(text);
    check_answer(protocol);
    fuzz::clear_log();
    return 0;
}
