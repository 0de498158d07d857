/*
 * Parses an XML document in pieces with expat and hands each matching child of the root to a
 * callback as a small tree. The expat handlers track the depth, build elements while inside a
 * record and gather character data until a tag, comment, processing instruction or CDATA boundary
 * ends it. When the record's end tag arrives, the callback gets the tree, whose storage the next
 * record then overwrites. Elements refer to their children by index into the tree, so lookups go
 * through the tree they belong to. An exception raised in a guarded handler is kept until expat
 * has returned, then thrown again.
 */
#include "sources/metadata_stream.h"

#include <cstring>
#include <exception>
#include <memory>

#include <expat.h>

#include "common/tinybind.h"

namespace metadata_stream {

namespace {

// Starts with the quote that closes the element name in the caller's message, as in "' (row:3
// col:5)".
std::string place(const Element& e) {
    return "' (row:" + std::to_string(e.row()) + " col:" + std::to_string(e.column()) + ")";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// The pointer leads into the element, so it must not be used once the next record has started.
const std::string* Element::attribute(const char* name) const {
    for (const auto& a : attributes_)
        if (a.first == name) return &a.second;
    return nullptr;
}

// An absent attribute and an empty one look alike here; attribute() tells them apart.
std::string Element::getAttribute(const char* name) const {
    const std::string* value = attribute(name);
    return value ? *value : std::string();
}

// The index is not checked: it must be below childCount().
const Element& Element::child(std::size_t i) const {
    return tree_->at(children_[i]);
}

// Looks at direct children, not at deeper descendants.
const Element* Element::findChild(const char* name) const {
    for (std::size_t i : children_) {
        const Element& c = tree_->at(i);
        if (c.name_ == name) return &c;
    }
    return nullptr;
}

const Element& Element::getChild(const char* name) const {
    const Element* c = findChild(name);
    if (!c)
        throw tinybind::notfound(1, std::string("There is no child element '") + name + "' in tag '" + name_ + "'");
    return *c;
}

// `optional` excuses a missing text, not several: "x<b/>y" inside an element makes two texts and
// throws either way.
std::string Element::getText(bool optional) const {
    if (texts_.size() > 1) throw tinybind::err(1, "There is not only text node in element '" + name_ + place(*this));
    if (texts_.size() == 1) return texts_[0];
    if (optional) return std::string();
    throw tinybind::err(1, "Text node not found in element '" + name_ + place(*this));
}

// The element may have served an earlier record, so every field is set anew; one left out would
// carry old data into this record.
void Element::reset(const Tree* tree, const char* name, int row, int column) {
    tree_ = tree;
    name_.assign(name);
    attributes_.clear();
    children_.clear();
    texts_.clear();
    row_ = row;
    column_ = column;
}

// The expat handlers and the state of one reading.
class Reader {
public:
    // The arguments are kept by reference and must outlive the reader.
    Reader(const std::string& root, const std::string& record, const std::function<void(const Tree&)>& onRecord)
        : root_(root), record_(record), onRecord_(onRecord) {}

    void run(const Source& source) {
        // The parser is created without namespace handling, so names are compared as written,
        // prefix included. The unique_ptr frees it when an exception leaves run().
        std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
        if (!parser) throw std::bad_alloc();
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Reader::start, &Reader::end);
        XML_SetCharacterDataHandler(parser_, &Reader::characters);
        XML_SetCdataSectionHandler(parser_, &Reader::cdataStart, &Reader::cdataEnd);
        XML_SetCommentHandler(parser_, &Reader::comment);
        XML_SetProcessingInstructionHandler(parser_, &Reader::instruction);
        XML_SetStartDoctypeDeclHandler(parser_, &Reader::doctype);

        const std::size_t piece = 1 << 18;
        for (;;) {
            void* buffer = XML_GetBuffer(parser_, static_cast<int>(piece));
            if (!buffer) throw std::bad_alloc();
            // No expat call is active here, so an exception from the source can pass straight
            // through.
            const std::size_t n = source(static_cast<char*>(buffer), piece);
            // A count of 0 marks the end of input, which lets expat report elements still open.
            const XML_Status status = XML_ParseBuffer(parser_, static_cast<int>(n), n == 0);
            // Checked before the status: a stopped parser also reports an error, and its "aborted"
            // code would hide the real cause.
            if (failure_) std::rethrow_exception(failure_);
            if (status != XML_STATUS_OK) {
                const XML_Error code = XML_GetErrorCode(parser_);
                // Expat counts columns from 0, hence the + 1.
                throw tinybind::parse_err(static_cast<int>(code), XML_ErrorString(code),
                                          static_cast<int>(XML_GetCurrentLineNumber(parser_)),
                                          static_cast<int>(XML_GetCurrentColumnNumber(parser_)) + 1);
            }
            if (n == 0) break;
        }
        if (!seenRoot_) throw tinybind::err(0, "Document empty");
    }

private:
    static void start(void* self, const XML_Char* name, const XML_Char** attributes) {
        static_cast<Reader*>(self)->onStart(name, attributes);
    }
    static void end(void* self, const XML_Char*) { static_cast<Reader*>(self)->onEnd(); }
    static void characters(void* self, const XML_Char* text, int length) {
        static_cast<Reader*>(self)->onText(text, length);
    }
    static void cdataStart(void* self) {
        Reader* r = static_cast<Reader*>(self);
        // Runs before inCdata_ is set, so the text ahead of the section is still condensed as
        // ordinary text.
        r->closeText();
        r->inCdata_ = true;
    }
    static void cdataEnd(void* self) {
        Reader* r = static_cast<Reader*>(self);
        // An empty section is a text all the same, as for the XML helpers.
        if (r->text_.empty() && r->inRecord_ && !r->stack_.empty())
            r->tree_.elements_[r->stack_.back()].texts_.emplace_back();
        // Runs while inCdata_ is still set, so the section's white space is kept.
        r->closeText();
        r->inCdata_ = false;
    }
    static void comment(void* self, const XML_Char*) { static_cast<Reader*>(self)->closeText(); }
    // A document type with declarations of its own (entities, default
    // attributes) would make the records read otherwise than the XML
    // helpers read the same file, which refuse it.
    static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int has_internal_subset) {
        Reader* r = static_cast<Reader*>(self);
        if (!has_internal_subset) return;
        r->guarded([&] {
            throw tinybind::parse_err(TiXmlBase::TIXML_ERROR_PARSING_UNKNOWN,
                                      "Document type declaration with an internal subset",
                                      static_cast<int>(XML_GetCurrentLineNumber(r->parser_)),
                                      static_cast<int>(XML_GetCurrentColumnNumber(r->parser_)) + 1);
        });
    }
    static void instruction(void* self, const XML_Char*, const XML_Char*) {
        static_cast<Reader*>(self)->closeText();
    }

    // Stops the parser at the first failure of a handler; run() rethrows it.
    template <typename F>
    void guarded(F body) {
        // Expat may still call some handlers after it was stopped; they must not change the state
        // or replace the first failure.
        if (failure_) return;
        try {
            body();
        } catch (...) {
            // An exception must not unwind through expat's C code, so it is stored here.
            failure_ = std::current_exception();
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    void onStart(const XML_Char* name, const XML_Char** attributes) {
        guarded([&] {
            // The root has depth 1, a record depth 2 and its contents 3 or more. Other children of
            // the root are counted too, so that depth 2 is recognised again after them.
            ++depth_;
            if (depth_ == 1) {
                seenRoot_ = true;
                if (root_ != name) throw tinybind::err(1, "Root element name not match");
                return;
            }
            if (depth_ == 2) {
                inRecord_ = record_ == name;
                if (!inRecord_) return;
                // Only the count goes back to 0; the elements stay allocated and are reset one by
                // one as they are taken.
                tree_.used_ = 0;
                stack_.clear();
            }
            if (!inRecord_) return;
            // Must come before the new element is pushed, so that the text goes to its parent.
            closeText();
            // Growing the vector may move the elements, which is why the reference is taken
            // afterwards and links are indexes.
            if (tree_.used_ == tree_.elements_.size()) tree_.elements_.emplace_back();
            const std::size_t index = tree_.used_++;
            Element& e = tree_.elements_[index];
            e.reset(&tree_, name, static_cast<int>(XML_GetCurrentLineNumber(parser_)),
                    static_cast<int>(XML_GetCurrentColumnNumber(parser_)) + 1);
            // Expat passes names and values in turn, ended by a null pointer.
            for (const XML_Char** a = attributes; *a; a += 2) e.attributes_.emplace_back(a[0], a[1]);
            if (!stack_.empty()) tree_.elements_[stack_.back()].children_.push_back(index);
            stack_.push_back(index);
        });
    }

    void onEnd() {
        guarded([&] {
            if (inRecord_ && depth_ >= 2) {
                // Must come before the pop, while the closing element is still on top of the
                // stack.
                closeText();
                stack_.pop_back();
                if (depth_ == 2) {
                    inRecord_ = false;
                    onRecord_(tree_);
                }
            }
            --depth_;
        });
    }

    void onText(const XML_Char* text, int length) {
        if (!inRecord_ || stack_.empty() || failure_) return;
        // Expat may report one run of text in several calls, so the pieces are joined until
        // closeText().
        text_.append(text, static_cast<std::size_t>(length));
        // For "a&#32;b" text_ becomes "a b" and the marks are 0, 1, 0.
        referenced_.append(static_cast<std::size_t>(length), fromReference() ? 1 : 0);
    }

    // Whether the character data being reported was written as a
    // reference ("&#32;", "&amp;"): its input starts with '&'.
    bool fromReference() const {
        // Inside CDATA a '&' is an ordinary character, not the start of a reference.
        if (inCdata_) return false;
        int offset = 0, size = 0;
        const char* input = XML_GetInputContext(parser_, &offset, &size);
        return input && offset >= 0 && offset < size && input[offset] == '&';
    }

    // Ends the text gathered so far as one text of the open element.
    void closeText() {
        if (text_.empty()) return;
        if (!inRecord_ || stack_.empty()) {
            text_.clear();
            referenced_.clear();
            return;
        }
        std::vector<std::string>& texts = tree_.elements_[stack_.back()].texts_;
        if (inCdata_) {
            texts.push_back(text_);
        } else {
            // Trimmed, runs of white space made one blank; white space
            // written as a reference is kept as it is. A text of white
            // space alone is none.
            std::string condensed;
            bool blank = false;
            bool solid = false;
            for (std::size_t i = 0; i < text_.size(); ++i) {
                const char c = text_[i];
                if (is_blank(c) && !referenced_[i]) {
                    blank = true;
                    continue;
                }
                // A blank is written only between kept characters: "  a \n b " becomes "a b", the
                // leading and trailing runs being dropped.
                if (blank && !condensed.empty()) condensed += ' ';
                blank = false;
                condensed += c;
                // "&#32;" alone leaves one blank in condensed but never sets solid, so no text is
                // stored.
                if (!is_blank(c)) solid = true;
            }
            if (solid) texts.push_back(condensed);
        }
        text_.clear();
        referenced_.clear();
    }

    const std::string& root_;
    const std::string& record_;
    const std::function<void(const Tree&)>& onRecord_;
    XML_Parser parser_ = nullptr;
    Tree tree_;
    // Indexes of the open elements of the current record, the record itself first.
    std::vector<std::size_t> stack_;
    std::string text_;
    std::string referenced_;  // per byte of text_: 1 when written as a reference
    // Counts open elements in the whole document, unlike stack_, which covers the record alone.
    int depth_ = 0;
    bool seenRoot_ = false;
    bool inRecord_ = false;
    bool inCdata_ = false;
    std::exception_ptr failure_;
};

void read(const Source& source, const std::string& root, const std::string& record,
          const std::function<void(const Tree&)>& onRecord) {
    // The tree lives inside this reader, so nothing taken from it by pointer or reference may be
    // used after the call returns.
    Reader reader(root, record, onRecord);
    reader.run(source);
}

} // namespace metadata_stream
