#ifndef QV_UI_WEB_SESSION_ANSWER_ELEMENTS_H
#define QV_UI_WEB_SESSION_ANSWER_ELEMENTS_H

// Small builders of the answer documents' elements.

#include <string>

#include <tinyxml.h>

#include "ui/web/session/backend_protocol.h"

namespace answer_elements {

// A new element appended to `parent`, owned by it.
inline TiXmlElement* append(TiXmlNode* parent, const char* name) {
    return parent->LinkEndChild(new TiXmlElement(name))->ToElement();
}

// The text as an answer can carry it: without the control characters XML
// cannot hold, even as character references (all below a blank but tab,
// line feed and carriage return), and with each byte that does not begin a
// character XML allows, written in its shortest UTF-8 form, as "?": a byte
// that begins no whole sequence, an overlong form, a surrogate, a code
// point above U+10FFFF, U+FFFE and U+FFFF. An answer that holds outside
// text thus stays well-formed.
inline std::string xmlChars(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            if (u >= 0x20 || u == '\t' || u == '\n' || u == '\r') kept += text[i];
            ++i;
            continue;
        }
        const size_t length = u >= 0xC2 && u <= 0xDF ? 2 : u >= 0xE0 && u <= 0xEF ? 3 : u >= 0xF0 && u <= 0xF4 ? 4 : 0;
        size_t whole = length && i + length <= text.size() ? length : 0;
        unsigned long point = whole ? u & (0xFFu >> (length + 1)) : 0;
        for (size_t k = 1; k < whole; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) whole = 0;
            point = (point << 6) | (next & 0x3Fu);
        }
        // The least code point each length may carry (C2 already keeps the
        // two-byte forms shortest).
        const unsigned long least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
        if (whole && (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) ||
                      point == 0xFFFE || point == 0xFFFF))
            whole = 0;
        if (whole) {
            kept.append(text, i, whole);
            i += whole;
        } else {
            kept += '?';
            ++i;
        }
    }
    return kept;
}

// Makes a copy of outside XML (a request's part echoed in an answer)
// carry only what an answer can: texts and attribute values through
// xmlChars; attributes and elements whose names would change that way, and
// nodes other than elements and texts, are left out.
inline void keepXmlChars(TiXmlElement* element) {
    for (TiXmlAttribute* a = element->FirstAttribute(); a;) {
        TiXmlAttribute* next = a->Next();
        if (xmlChars(a->Name()) != a->Name())
            element->RemoveAttribute(a->Name());
        else
            a->SetValue(xmlChars(a->ValueStr()));
        a = next;
    }
    for (TiXmlNode* child = element->FirstChild(); child;) {
        TiXmlNode* next = child->NextSibling();
        if (TiXmlText* text = child->ToText())
            text->SetValue(xmlChars(text->ValueStr()));
        else if (child->ToElement() && xmlChars(child->ValueStr()) == child->ValueStr())
            keepXmlChars(child->ToElement());
        else
            element->RemoveChild(child);
        child = next;
    }
}

// A new element with one text child appended to `parent`.
inline TiXmlElement* appendText(TiXmlNode* parent, const char* name, const std::string& text) {
    TiXmlElement* element = append(parent, name);
    element->LinkEndChild(new TiXmlText(xmlChars(text)));
    return element;
}

// The first child element named `name` whose attribute "id" is `id`.
inline TiXmlElement* childWithId(TiXmlElement* parent, const char* name, const std::string& id) {
    ElementLookup handle(parent);
    return getChildElement(handle, name, "id", id).get();
}

// The first child element named `name`, made empty when there is none.
inline TiXmlElement* firstOrNew(TiXmlElement* parent, const char* name) {
    TiXmlElement* child = parent->FirstChildElement(name);
    return child ? child : append(parent, name);
}

inline void appendType(TiXmlElement* types, const std::string& name, const std::string& description) {
    TiXmlElement* type = append(types, "type");
    type->SetAttribute("name", name);
    type->SetAttribute("description", description);
}

inline const char* flag(bool value) {
    return value ? "true" : "false";
}

} // namespace answer_elements

#endif
