#include "common/tinybind.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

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

// Far deeper than any real document, far shallower than what TinyXML's
// recursive parser survives.
const int max_nesting = 256;

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// TinyXML takes every byte from 127 up as a letter.
bool is_name_start(unsigned char c) {
    return std::isalpha(c) || c == '_' || c >= 127;
}

bool is_name_char(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c >= 127;
}

bool starts_at(const std::string& text, size_t pos, const char* what) {
    return text.compare(pos, std::strlen(what), what) == 0;
}

// White space as TinyXML skips it, plus the UTF-8 byte order marks it skips
// in UTF-8 mode.
size_t skip_blanks(const std::string& text, size_t pos) {
    for (;;) {
        if (pos < text.size() && is_blank(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        } else if (starts_at(text, pos, "\xEF\xBB\xBF") || starts_at(text, pos, "\xEF\xBF\xBE") ||
                   starts_at(text, pos, "\xEF\xBF\xBF")) {
            pos += 3;
        } else {
            return pos;
        }
    }
}

// Whether TinyXML may read the text as UTF-8: it starts with the byte order
// mark, or a declaration names UTF-8 or no encoding.
bool may_be_utf8(const std::string& text) {
    if (starts_at(text, 0, "\xEF\xBB\xBF")) return true;
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t decl = lower.find("<?xml"); decl != std::string::npos; decl = lower.find("<?xml", decl + 1)) {
        size_t end = lower.find('>', decl);
        size_t enc = lower.find("encoding", decl);
        if (enc == std::string::npos || (end != std::string::npos && enc > end)) return true;
        size_t quote = lower.find_first_of("\"'", enc);
        if (quote == std::string::npos) return true;
        size_t close = lower.find(lower[quote], quote + 1);
        std::string name = lower.substr(quote + 1, close == std::string::npos ? 0 : close - quote - 1);
        if (name.empty() || name == "utf-8" || name == "utf8") return true;
    }
    return false;
}

// The offset of the first lead byte that is not followed by the continuation
// bytes its length calls for, or npos. TinyXML's UTF-8 reader would step
// over the bytes after it, the end of the text included.
size_t broken_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= text.size()) return i;
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return i;
        }
        i += length - 1;
    }
    return std::string::npos;
}

// The offset of the first element start deeper than `limit`, or npos. The
// scan follows TinyXML's reading of markup (comments, CDATA sections,
// declarations and other "<!"/"<?" nodes, quoted attribute values), so it
// never counts fewer levels than TinyXML would descend.
size_t too_deep(const std::string& text, int limit) {
    const size_t n = text.size();
    int depth = 0;
    size_t i = 0;
    auto skip_past = [&](size_t from, const char* end) {
        size_t found = text.find(end, from);
        return found == std::string::npos ? n : found + std::strlen(end);
    };
    while (i < n) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        if (starts_at(text, i, "<!--")) {
            i = skip_past(i + 4, "-->");
        } else if (starts_at(text, i, "<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
        } else if (starts_at(text, i, "</")) {
            if (depth > 0) --depth;
            i = skip_past(i + 2, ">");
        } else if (i + 1 < n && is_name_start(static_cast<unsigned char>(text[i + 1]))) {
            if (++depth > limit) return i;
            i += 1;
            while (i < n && is_name_char(static_cast<unsigned char>(text[i]))) ++i;
            // Attributes up to the end of the tag. Anything TinyXML would
            // refuse is stepped over byte by byte.
            while (i < n) {
                i = skip_blanks(text, i);
                if (i >= n) break;
                if (text[i] == '/') {
                    --depth;
                    i = skip_past(i, ">");
                    break;
                }
                if (text[i] == '>') {
                    ++i;
                    break;
                }
                if (!is_name_start(static_cast<unsigned char>(text[i]))) {
                    ++i;
                    continue;
                }
                while (i < n && is_name_char(static_cast<unsigned char>(text[i]))) ++i;
                i = skip_blanks(text, i);
                if (i >= n || text[i] != '=') continue;
                i = skip_blanks(text, i + 1);
                if (i < n && (text[i] == '"' || text[i] == '\'')) {
                    size_t close = text.find(text[i], i + 1);
                    i = close == std::string::npos ? n : close + 1;
                } else {
                    while (i < n && !is_blank(static_cast<unsigned char>(text[i])) && text[i] != '/' &&
                           text[i] != '>' && text[i] != '"' && text[i] != '\'')
                        ++i;
                }
            }
        } else {
            // A declaration, a processing instruction, a document type or
            // anything else TinyXML keeps as an unknown node.
            i = skip_past(i + 1, ">");
        }
    }
    return std::string::npos;
}

void position_of(const std::string& text, size_t offset, int& row, int& col) {
    row = 1;
    col = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++row;
            col = 1;
        } else {
            ++col;
        }
    }
}

// The text with its line ends made "\n", as TinyXML's own loader makes
// them.
std::string unix_line_ends(const std::string& raw) {
    std::string text;
    text.reserve(raw.size() + 8);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text += raw[i];
        }
    }
    return text;
}

// Loads the file as TinyXML's own loader does, but checks the text before
// TinyXML parses it (parseChecked).
bool load_checked(TiXmlDocument& document, const std::string& file) {
    std::ifstream in(file.c_str(), std::ios::in | std::ios::binary);
    if (!in) return document.LoadFile();  // TinyXML's own error for a file it cannot open
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return document.LoadFile();
    return parseChecked(document, unix_line_ends(raw));
}

} // namespace

bool parseChecked(TiXmlDocument& document, std::string text) {
    int row, col;
    size_t bad = may_be_utf8(text) ? broken_utf8(text) : std::string::npos;
    if (bad != std::string::npos) {
        position_of(text, bad, row, col);
        throw parse_err(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, "Invalid UTF-8 sequence", row, col);
    }
    size_t deep = too_deep(text, max_nesting);
    if (deep != std::string::npos) {
        position_of(text, deep, row, col);
        throw parse_err(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT,
                        "Elements nested deeper than " + std::to_string(max_nesting) + " levels", row, col);
    }
    text.append(8, '\0');
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return !document.Error();
}

Document::Document(const std::string& file) : TiXmlDocument(file) {
    // Only local files load; a stat error other than a missing path is left
    // for TinyXML to report.
    struct stat st;
    bool remote = file.rfind("http://", 0) == 0 || file.rfind("ftp://", 0) == 0;
    int rc = remote ? -1 : ::stat(file.c_str(), &st);
    if (remote || (rc != 0 && (errno == ENOENT || errno == ENOTDIR))) throw err(-1, "File " + file + " not exists");
    if (rc == 0 && S_ISDIR(st.st_mode)) throw err(-1, file + " is directory, xml file expected.");
    if (!load_checked(*this, file)) throw parse_err(ErrorId(), ErrorDesc() ? ErrorDesc() : "", ErrorRow(), ErrorCol());
}

Document::Document(const std::string& text, text_t) {
    if (!parseChecked(*this, unix_line_ends(text)))
        throw parse_err(ErrorId(), ErrorDesc() ? ErrorDesc() : "", ErrorRow(), ErrorCol());
}

TiXmlElement* Document::root(const std::string& name) {
    TiXmlElement* element = RootElement();
    if (!element && Error() && ErrorDesc()) throw err(ErrorId(), ErrorDesc());
    // A document cut before its first element parses without a fault.
    if (!element)
        throw err(ErrorId(), (ValueStr().empty() ? std::string("The XML document") : "The XML file " + ValueStr()) +
                                 " holds no element: it is empty or ends before its first element.");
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

tinybind::Element getRequiredChild(const tinybind::Element& element, const std::string& name) {
    return tinybind::getChild(element, name);
}

std::string getRequiredAttribute(const tinybind::Element& element, const std::string& name) {
    TiXmlElement* e = element.get();
    if (!e) throw tinybind::err(0, "no element pointer");
    const std::string* value = e->Attribute(name);
    if (!value)
        throw tinybind::err(1, "There is no attribute '" + name + "' in element " + e->ValueStr() + " (row:" +
                                   std::to_string(e->Row()) + " col:" + std::to_string(e->Column()) + ")");
    return *value;
}
