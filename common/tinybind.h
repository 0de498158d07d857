#ifndef QV_COMMON_TINYBIND_H
#define QV_COMMON_TINYBIND_H

#include <string>

#include <tinyxml.h>

// The installer's XML helpers over TinyXML: a document loaded with checks
// that name the file, element handles, child iteration and getters. Every
// missing or malformed piece is thrown as one of the exceptions below;
// callers never test TinyXML's results themselves.
namespace tinybind {

// Codes: -1 file missing or a directory, 0 null element handle, 1 a
// document of the wrong shape, otherwise TinyXML's own error id.
class err {
public:
    err(int code, const std::string& text) : code(code), text(text) {}

    int code;
    std::string text;
};

// A required child element is missing (code 1).
class notfound : public err {
public:
    notfound(int code, const std::string& text) : err(code, text) {}
};

// TinyXML could not load or parse the file; row and column are 1-based.
class parse_err : public err {
public:
    parse_err(int code, const std::string& text, int row, int col) : err(code, text), row(row), col(col) {}

    int row;
    int col;
};

// Parses a text held in memory into `document` with the checks the file
// loader makes first (valid UTF-8, at most 256 levels of nesting): throws
// parse_err for what the checks refuse, returns false when TinyXML reports
// an error (the document holds it).
bool parseChecked(TiXmlDocument& document, std::string text);

// A document named after its file and loaded at once.
class Document : public TiXmlDocument {
public:
    explicit Document(const std::string& file);
    // A document parsed at once from a text held in memory, with the same
    // checks and line ends as a file's.
    struct text_t {};
    Document(const std::string& text, text_t);

    // The first element of the document; when `name` is not empty its tag
    // must be exactly that name.
    TiXmlElement* root(const std::string& name);
};

// A non-owning handle on one element (null allowed); valid while its
// document lives.
class Element {
public:
    Element(TiXmlElement* element = nullptr) : element_(element) {}

    TiXmlElement* get() const { return element_; }
    TiXmlElement* operator->() const { return element_; }

private:
    TiXmlElement* element_;
};

// Walks the child elements of one element, all of them or those of one tag
// name. The default-constructed iterator is the end.
class ChildIterator {
public:
    ChildIterator() = default;
    ChildIterator(const std::string& name, TiXmlElement* current) : name_(name), current_(current) {}

    ChildIterator& operator++();
    Element operator*() const { return Element(current_); }
    bool operator==(const ChildIterator& other) const { return current_ == other.current_; }
    bool operator!=(const ChildIterator& other) const { return current_ != other.current_; }

private:
    std::string name_;
    TiXmlElement* current_ = nullptr;
};

// The first child element named `name` (any child element when empty).
ChildIterator children(const Element& element, const std::string& name);

// The attribute's value; an absent attribute reads as the empty text.
std::string getAttribute(const Element& element, const std::string& name);
std::string getElementName(const Element& element);
// The first child element named `name`; throws notfound when there is none.
Element getChild(const Element& element, const std::string& name);
// The text of the element's one text child (CDATA included). Two text
// children always throw; none throws unless `optional`.
std::string getElementText(const Element& element, bool optional);

} // namespace tinybind

// The node's first child that is a text node, or null.
TiXmlText* firstTextChild(TiXmlNode* node);

// The first child element named `name`; throws tinybind::notfound (code 1)
// naming the child and the parent's tag when there is none.
tinybind::Element getRequiredChild(const tinybind::Element& element, const std::string& name);
// The attribute's text (empty when present and empty); an absent attribute
// throws tinybind::err code 1 naming the attribute, the tag and the
// element's row and column, a null handle code 0 "no element pointer".
std::string getRequiredAttribute(const tinybind::Element& element, const std::string& name);

#endif
