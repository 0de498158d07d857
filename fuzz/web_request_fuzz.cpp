// A request of the web server child as the installer reads it: every
// reader of request parameters, including the preferences with their
// "bad_values" answer, must either give a record or fail with the
// installer's own exceptions, and every answer must stay well-formed XML,
// its element and attribute names too.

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

// The length of the character XML allows at `at`, in its shortest UTF-8
// form; 0 when none begins there. (The well-formed sequences, byte by byte,
// less the surrogates, U+FFFE, U+FFFF and the control characters XML
// refuses.)
size_t xml_char_at(const std::string& s, size_t at) {
    auto byte = [&](size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2), b3 = byte(3);
    if (b0 < 0x80) return b0 >= 0x20 || b0 == '\t' || b0 == '\n' || b0 == '\r' ? 1 : 0;
    if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
    if (b0 == 0xEF && b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)) return 0;
    const unsigned lo1 = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi1 = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
    if (in(b0, 0xE0, 0xEF)) return in(b1, lo1, hi1) && in(b2, 0x80, 0xBF) ? 3 : 0;
    if (in(b0, 0xF0, 0xF4)) return in(b1, lo1, hi1) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// The code point of the character at `at`, n bytes long as xml_char_at
// measured it.
unsigned long code_point(const std::string& s, size_t at, size_t n) {
    const unsigned char b0 = static_cast<unsigned char>(s[at]);
    unsigned long point = n == 1 ? b0 : b0 & (0xFFu >> (n + 1));
    for (size_t k = 1; k < n; ++k) point = (point << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3Fu);
    return point;
}

// Whether the text is a name a namespace-aware XML reader takes (the
// productions NameStartChar and NameChar of XML 1.0, less the colon).
bool xml_name(const std::string& s) {
    if (s.empty()) return false;
    for (size_t at = 0; at < s.size();) {
        const size_t n = xml_char_at(s, at);
        if (n == 0) return false;
        const unsigned long c = code_point(s, at, n);
        const bool start = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
                           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C ||
                           c == 0x200D || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
                           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
                           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
        const bool later = c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
                           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
        if (!(start || (at > 0 && later))) return false;
        at += n;
    }
    return true;
}

// Every element's and attribute's name under the element is an XML name.
void check_names(const TiXmlElement* element) {
    FUZZ_CHECK(xml_name(element->ValueStr()), "the answer holds an element named " + element->ValueStr());
    for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
        FUZZ_CHECK(xml_name(a->Name()), "the answer holds an attribute named " + std::string(a->Name()));
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
        check_names(child);
}

void check_answer(const BackendProtocol& protocol) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    protocol.answer().Accept(&printer);
    const std::string printed = printer.Str();
    for (size_t at = 0; at < printed.size();) {
        const size_t n = xml_char_at(printed, at);
        FUZZ_CHECK(n > 0, "the answer holds a byte sequence no XML reader takes at " + std::to_string(at));
        at += n;
    }
    TiXmlDocument back;
    back.Parse(printer.CStr(), nullptr, TIXML_ENCODING_UTF8);
    FUZZ_CHECK(!back.Error(), "the answer is not well-formed: " + std::string(printer.Str()).substr(0, 200));
    FUZZ_CHECK(back.RootElement() && back.RootElement()->ValueStr() == "velocamp", "answer root");
    check_names(protocol.answer().RootElement());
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
