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

// A new element with one text child appended to `parent`.
inline TiXmlElement* appendText(TiXmlNode* parent, const char* name, const std::string& text) {
    TiXmlElement* element = append(parent, name);
    element->LinkEndChild(new TiXmlText(text));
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
