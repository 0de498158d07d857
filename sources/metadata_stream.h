#ifndef QV_SOURCES_METADATA_STREAM_H
#define QV_SOURCES_METADATA_STREAM_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A streaming reader of large metadata documents made of many records (the
// yum primary and filelists files): the document is parsed piece by piece
// and each child element of the root with a given name is handed over as a
// small tree of its own, which lives until the next record. Memory stays
// bounded by the largest record, whatever the size of the document.
//
// The trees offer the lookups of the XML helpers with the same failures:
// tinybind::notfound for a missing child, tinybind::err for a missing text,
// tinybind::parse_err (with a 1-based row and column) for a document that is
// not well-formed. As with the helpers, text is trimmed and its runs of
// white space made one blank (white space written as a character reference
// and CDATA sections are kept as they are), text split by child elements,
// comments or CDATA sections is several texts (an empty CDATA section is
// one), and a document type with an internal subset (entity declarations,
// default attributes) is refused with tinybind::parse_err.
namespace metadata_stream {

class Tree;

// One element of a record.
class Element {
public:
    const std::string& name() const { return name_; }
    int row() const { return row_; }
    int column() const { return column_; }

    // The attribute's value, null when absent.
    const std::string* attribute(const char* name) const;
    // The attribute's value; absent reads as empty.
    std::string getAttribute(const char* name) const;
    // The first child element with that name, or null.
    const Element* findChild(const char* name) const;
    // The same; none throws tinybind::notfound.
    const Element& getChild(const char* name) const;
    // The one text; none throws unless `optional`, several always throw.
    std::string getText(bool optional) const;

    // The child elements in document order.
    std::size_t childCount() const { return children_.size(); }
    const Element& child(std::size_t i) const;

private:
    friend class Reader;
    void reset(const Tree* tree, const char* name, int row, int column);

    const Tree* tree_ = nullptr;
    std::string name_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::vector<std::size_t> children_;
    std::vector<std::string> texts_;
    int row_ = 0;
    int column_ = 0;
};

// The elements of one record; element 0 is the record itself.
class Tree {
public:
    const Element& root() const { return elements_[0]; }
    const Element& at(std::size_t i) const { return elements_[i]; }

private:
    friend class Reader;
    std::vector<Element> elements_;  // reused from record to record
    std::size_t used_ = 0;
};

// Feeds a document to the reader in pieces: each call stores up to `size`
// bytes in `buffer` and returns how many, 0 at the end.
typedef std::function<std::size_t(char* buffer, std::size_t size)> Source;

// Reads the document from `source`. Its root element must be named `root`
// (else tinybind::err code 1 "Root element name not match"); `onRecord`
// gets every child element of the root named `record`, in document order.
// An exception of `onRecord` or `source` ends the reading and leaves.
void read(const Source& source, const std::string& root, const std::string& record,
          const std::function<void(const Tree&)>& onRecord);

} // namespace metadata_stream

#endif
