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

// Whether the text is a name XML allows for an element or an attribute:
// well-formed UTF-8, a name's first character, then name characters (a
// reader that takes the answer refuses any other, DEL, U+00D7 and U+2028
// among them), and no colon: the pages' reader knows namespaces.
inline bool xmlName(const std::string& text) {
    auto in = [](unsigned long c, unsigned long lo, unsigned long hi) { return c >= lo && c <= hi; };
    auto first = [&](unsigned long c) {
        return c == '_' || in(c, 'A', 'Z') || in(c, 'a', 'z') || in(c, 0xC0, 0xD6) ||
               in(c, 0xD8, 0xF6) || in(c, 0xF8, 0x2FF) || in(c, 0x370, 0x37D) || in(c, 0x37F, 0x1FFF) ||
               in(c, 0x200C, 0x200D) || in(c, 0x2070, 0x218F) || in(c, 0x2C00, 0x2FEF) || in(c, 0x3001, 0xD7FF) ||
               in(c, 0xF900, 0xFDCF) || in(c, 0xFDF0, 0xFFFD) || in(c, 0x10000, 0xEFFFF);
    };
    auto other = [&](unsigned long c) {
        return first(c) || c == '-' || c == '.' || in(c, '0', '9') || c == 0xB7 || in(c, 0x300, 0x36F) ||
               in(c, 0x203F, 0x2040);
    };
    if (text.empty() || xmlChars(text) != text) return false;
    for (size_t i = 0; i < text.size();) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        // xmlChars kept it: a whole, shortest sequence.
        const size_t length = u < 0x80 ? 1 : u < 0xE0 ? 2 : u < 0xF0 ? 3 : 4;
        unsigned long point = length == 1 ? u : u & (0xFFu >> (length + 1));
        for (size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        if (!(i == 0 ? first(point) : other(point))) return false;
        i += length;
    }
    return true;
}

// Makes a copy of outside XML (a request's part echoed in an answer)
// carry only what an answer can: texts and attribute values through
// xmlChars; attributes and elements whose names are not XML names, and
// nodes other than elements and texts, are left out.
inline void keepXmlChars(TiXmlElement* element) {
    for (TiXmlAttribute* a = element->FirstAttribute(); a;) {
        TiXmlAttribute* next = a->Next();
        if (!xmlName(a->Name()))
            element->RemoveAttribute(a->Name());
        else
            a->SetValue(xmlChars(a->ValueStr()));
        a = next;
    }
    for (TiXmlNode* child = element->FirstChild(); child;) {
        TiXmlNode* next = child->NextSibling();
        if (TiXmlText* text = child->ToText())
            text->SetValue(xmlChars(text->ValueStr()));
        else if (child->ToElement() && xmlName(child->ValueStr()))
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
