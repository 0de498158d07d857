/*
 * Both lookups report a missing part by exception: the child lookup relies on getChild to throw
 * notfound, while the attribute lookup tests TinyXML's pointers itself, so an absent attribute and
 * an empty one stay apart.
 */
#include "common/tinybind_required.h"

namespace tinybind {

Element getRequiredChild(const Element& parent, const std::string& name) {
    return getChild(parent, name);
}

std::string getRequiredAttribute(const Element& element, const std::string& name) {
    const TiXmlElement* e = element.get();
    if (!e) throw err(0, "no element pointer");
    const std::string* value = e->Attribute(name);
    if (!value)
        throw err(1, "There is no attribute '" + name + "' in element " + e->ValueStr() + " (row:" +
                         std::to_string(e->Row()) + " col:" + std::to_string(e->Column()) + ")");
    return *value;
}

} // namespace tinybind
