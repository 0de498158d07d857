#include "common/tinybind.h"

#include <cerrno>
#include <sys/stat.h>

namespace tinybind {

namespace {

TiXmlElement* checked(const Element& element) {
    if (!element.get()) throw err(0, "no element pointer");
    return element.get();
}

std::string place(const TiXmlElement* element) {
    return "' (row:" + std::to_string(element->Row()) + " col:" + std::to_string(element->Column()) + ")";
}

} // namespace

Document::Document(const std::string& file) : TiXmlDocument(file) {
    // Only local files load; a stat error other than a missing path is left
    // for TinyXML to report.
    struct stat st;
    bool remote = file.rfind("http://", 0) == 0 || file.rfind("ftp://", 0) == 0;
    int rc = remote ? -1 : ::stat(file.c_str(), &st);
    if (remote || (rc != 0 && (errno == ENOENT || errno == ENOTDIR))) throw err(-1, "File " + file + " not exists");
    if (rc == 0 && S_ISDIR(st.st_mode)) throw err(-1, file + " is directory, xml file expected.");
    if (!LoadFile()) throw parse_err(ErrorId(), ErrorDesc() ? ErrorDesc() : "", ErrorRow(), ErrorCol());
}

TiXmlElement* Document::root(const std::string& name) {
    TiXmlElement* element = RootElement();
    if (!element) throw err(ErrorId(), Error() && ErrorDesc() ? ErrorDesc() : "");
    if (!name.empty() && element->ValueStr() != name) throw err(1, "Root element name not match");
    return element;
}

ChildIterator& ChildIterator::operator++() {
    if (!current_) return *this;
    current_ = name_.empty() ? current_->NextSiblingElement() : current_->NextSiblingElement(name_.c_str());
    return *this;
}

ChildIterator children(const Element& element, const std::string& name) {
    TiXmlElement* parent = checked(element);
    TiXmlElement* first = name.empty() ? parent->FirstChildElement() : parent->FirstChildElement(name.c_str());
    return ChildIterator(name, first);
}

std::string getAttribute(const Element& element, const std::string& name) {
    const std::string* value = checked(element)->Attribute(name);
    return value ? *value : std::string();
}

std::string getElementName(const Element& element) {
    return checked(element)->ValueStr();
}

Element getChild(const Element& element, const std::string& name) {
    TiXmlElement* parent = checked(element);
    TiXmlElement* child = parent->FirstChildElement(name.c_str());
    if (!child)
        throw notfound(1, "There is no child element '" + name + "' in tag '" + parent->ValueStr() + "'");
    return Element(child);
}

std::string getElementText(const Element& element, bool optional) {
    TiXmlElement* parent = checked(element);
    const TiXmlText* text = nullptr;
    for (const TiXmlNode* node = parent->FirstChild(); node; node = node->NextSibling()) {
        const TiXmlText* candidate = node->ToText();
        if (!candidate) continue;
        if (text) throw err(1, "There is not only text node in element '" + parent->ValueStr() + place(parent));
        text = candidate;
    }
    if (text) return text->ValueStr();
    if (optional) return std::string();
    throw err(1, "Text node not found in element '" + parent->ValueStr() + place(parent));
}

} // namespace tinybind

TiXmlText* firstTextChild(TiXmlNode* node) {
    if (!node) return nullptr;
    for (TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        if (TiXmlText* text = child->ToText()) return text;
    }
    return nullptr;
}
