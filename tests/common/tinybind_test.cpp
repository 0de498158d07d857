/*
 * Exercises the XML wrapper around TinyXML: loading from a path or from text, picking the root,
 * stepping through children, reading attributes and text, and the class, code and wording of the
 * exceptions. Many tests read shared fixtures, while those on nesting and encoding write their own
 * input to a temporary directory. Input that could bring the parser down is loaded in a child
 * process, so a crash becomes a status to compare and the other tests still run. The array forms
 * of new and delete are replaced for the whole program and act as ordinary ones until a test arms
 * the guard.
 */
#include "common/tinybind.h"

#include <grp.h>
#include <sys/mman.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

using testsupport::TempDir;

// A block of one chosen size handed out by new[] ends right before a page
// that cannot be read, so that a parser reading past the end of its buffer
// faults at once instead of reading whatever lies behind it.
namespace guard {
// Size of the one allocation to place against the unreadable page; 0 means disarmed. Only an exact
// match triggers it, so the test must know the parser's buffer size to the byte.
size_t armed_size = 0;
// Start of the readable page of the guarded block, kept so that delete[] can recognise it. Null
// until a guarded block has been handed out.
char* region = nullptr;
}  // namespace guard

// Maps two pages, locks the second and counts the block back from the border between them. With a
// page of 4096 bytes and a size of 20, the block starts at offset 4076 and byte 20 is the first
// that faults. The size must fit in one page, and the address is not aligned for wider types, so
// this suits character buffers.
void* operator new[](std::size_t size) {
    if (guard::armed_size != 0 && size == guard::armed_size) {
        const long page = ::sysconf(_SC_PAGESIZE);
        void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // If either call fails, the request falls through to the ordinary allocation and the guard
        // stays armed.
        if (map != MAP_FAILED && ::mprotect(static_cast<char*>(map) + page, page, PROT_NONE) == 0) {
            guard::region = static_cast<char*>(map);
            // Disarmed after one use: a second match would overwrite region, and delete[] would no
            // longer recognise the first block.
            guard::armed_size = 0;
            return guard::region + page - size;
        }
    }
    // Plain operator new is the partner of the plain operator delete that both delete[] forms end
    // in.
    return ::operator new(size);
}

// A guarded block came from mmap, so handing it to operator delete would corrupt the heap. It is
// recognised by its address within the readable page and simply stays mapped until the process
// ends.
void operator delete[](void* block) noexcept {
    char* p = static_cast<char*>(block);
    if (guard::region && p >= guard::region && p < guard::region + ::sysconf(_SC_PAGESIZE)) return;
    ::operator delete(block);
}

// The compiler may call the sized form instead, so it has to go through the same address test.
void operator delete[](void* block, std::size_t) noexcept {
    operator delete[](block);
}

namespace {

std::string fixture(const std::string& name) {
    return std::string(QV_TEST_DATA_DIR) + "/tinybind/" + name;
}

// Runs `call`, which must throw exactly the exception type E, and checks
// its code and text.
template <typename E, typename F>
E expect_thrown(F call, int code, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.text, text);
        // The copy lets the caller go on to check fields not compared here, such as row and col.
        return e;
    } catch (const tinybind::err& e) {
        ADD_FAILURE() << "other exception class, text: " << e.text;
    }
    // Reached only after a failure has been recorded. ADD_FAILURE does not stop the test, so the
    // caller still needs an object to work with.
    return E(0, "", 0, 0);
}

// Accepts only a plain err. The handlers for notfound and parse_err stand first because the one
// for err would otherwise take them too and hide the wrong class.
template <typename F>
void expect_err(F call, int code, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const tinybind::notfound& e) {
        ADD_FAILURE() << "notfound instead of err: " << e.text;
    } catch (const tinybind::parse_err& e) {
        ADD_FAILURE() << "parse_err instead of err: " << e.text;
    } catch (const tinybind::err& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.text, text);
    }
}

// Lists the matching children as "name:id", for example "product:torvi", in the order of
// iteration. A default-constructed iterator serves as the end.
std::vector<std::string> ids(const tinybind::Element& parent, const std::string& name) {
    std::vector<std::string> out;
    for (tinybind::ChildIterator it = tinybind::children(parent, name); it != tinybind::ChildIterator(); ++it)
        out.push_back(tinybind::getElementName(*it) + ":" + tinybind::getAttribute(*it, "id"));
    return out;
}

} // namespace

TEST(TinybindDocument, LoadsAndWalks) {
    tinybind::Document doc(fixture("products.xml"));
    EXPECT_EQ(doc.ValueStr(), fixture("products.xml"));
    tinybind::Element root = doc.root("products");
    EXPECT_EQ(tinybind::getAttribute(root, "version"), "3");

    EXPECT_EQ(ids(root, "product"),
              (std::vector<std::string>{"product:torvi", "product:loomsmith", "product:third"}));
    // An empty name selects children of every name, so the addon shows up between the products in
    // document order.
    EXPECT_EQ(ids(root, ""), (std::vector<std::string>{"product:torvi", "addon:extra", "product:loomsmith",
                                                        "product:third"}));
    EXPECT_EQ(ids(root, "missing"), std::vector<std::string>{});
    // Stepping past the end stays at the end.
    tinybind::ChildIterator end;
    // There is a single addon, so one step already reaches the end.
    tinybind::ChildIterator last = tinybind::children(root, "addon");
    ++last;
    EXPECT_TRUE(last == end);
    ++last;
    EXPECT_TRUE(last == end);

    tinybind::Element torvi = *tinybind::children(root, "product");
    // An empty attribute and an absent one read alike.
    EXPECT_EQ(tinybind::getAttribute(torvi, "name"), "");
    EXPECT_EQ(tinybind::getAttribute(torvi, "absent"), "");
    EXPECT_EQ(tinybind::getElementText(tinybind::getChild(torvi, "title"), false), "Torvi Panel");
    EXPECT_EQ(tinybind::getElementText(tinybind::getChild(torvi, "description"), false), "Hosting <control> panel");
    EXPECT_EQ(tinybind::getElementText(tinybind::getChild(torvi, "remark"), false), "Remark text");
    // With true as second argument, an element without a text node reads as empty instead of
    // raising an error.
    EXPECT_EQ(tinybind::getElementText(tinybind::getChild(torvi, "note"), true), "");
}

TEST(TinybindDocument, RootNameIsComparedExactly) {
    // An empty name passed to root() accepts whatever the root is called; any other name must
    // match, including its case.
    tinybind::Document any(fixture("upper.xml"));
    EXPECT_EQ(tinybind::getElementName(any.root("")), "Products");
    EXPECT_EQ(tinybind::getElementName(any.root("Products")), "Products");
    expect_err([&] { any.root("products"); }, 1, "Root element name not match");
}

TEST(TinybindDocument, FileErrors) {
    TempDir dir;
    const std::string missing = dir.file("missing.xml");
    expect_err([&] { tinybind::Document doc(missing); }, -1, "File " + missing + " not exists");
    // A URL gets no special treatment: it is looked up as a file path and reported as missing.
    expect_err([&] { tinybind::Document doc("http://localhost/products.xml"); }, -1,
               "File http://localhost/products.xml not exists");
    expect_err([&] { tinybind::Document doc(dir.path()); }, -1, dir.path() + " is directory, xml file expected.");
}

TEST(TinybindDocument, ParseErrorsCarryTinyXmlsReportAndPlace) {
    struct Case {
        std::string file;
        int row;  // 0: not checked
    };
    // The expected values come from TinyXML itself, which loads the same file directly, so its
    // messages and positions need not be copied into the test.
    for (const Case& c : {Case{"broken_line3.xml", 3}, Case{"empty.xml", 0}}) {
        TiXmlDocument reference(fixture(c.file));
        ASSERT_FALSE(reference.LoadFile());
        tinybind::parse_err e = expect_thrown<tinybind::parse_err>(
            [&] { tinybind::Document doc(fixture(c.file)); }, reference.ErrorId(), reference.ErrorDesc());
        EXPECT_NE(e.code, 0) << c.file;
        EXPECT_NE(e.text, "") << c.file;
        EXPECT_EQ(e.row, reference.ErrorRow()) << c.file;
        EXPECT_EQ(e.col, reference.ErrorCol()) << c.file;
        // Comparing with the reference alone would also pass if both reported a wrong place, so
        // the known row is checked on its own.
        if (c.row) {
            EXPECT_EQ(e.row, c.row);
            EXPECT_GE(e.col, 1);
        }
    }
}

TEST(TinybindDocument, DocumentWithoutElement) {
    // TinyXML loads a document of a declaration and a comment without
    // complaint; asking for its root is the error, which names the file.
    tinybind::Document doc(fixture("no_element.xml"));
    const std::string told =
        "The XML file " + fixture("no_element.xml") + " holds no element: it is empty or ends before its first element.";
    expect_err([&] { doc.root(""); }, 0, told);
    expect_err([&] { doc.root("products"); }, 0, told);
    // The text_t tag selects the constructor that parses the string itself instead of opening it
    // as a path. With no file involved, the message speaks of the document only.
    tinybind::Document text("<?xml version=\"1.0\"?>", tinybind::Document::text_t());
    expect_err([&] { text.root("products"); }, 0,
               "The XML document holds no element: it is empty or ends before its first element.");
}

TEST(TinybindDocument, UnreadableFileIsAParseErrorNotACrash) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    int outer = testsupport::run_with_open_dir([&](const std::string& base) {
        // The directory is made accessible to everyone, so that the refusal comes from the mode of
        // the file and not from the path leading to it.
        TempDir dir(base);
        ::chmod(dir.path().c_str(), 0755);
        const std::string file = dir.file("secret.xml");
        testsupport::write_file(file, "<a/>");
        ::chmod(file.c_str(), 0600);
        // Root may read a file whatever its mode, so privileges have to go. They are dropped in a
        // child because the change cannot be undone.
        int status = testsupport::run_in_child([&] {
            // Groups go first, then the group id, and the user id last: once the user is no longer
            // root, the other two calls would be refused.
            CHILD_ASSERT(::setgroups(0, nullptr) == 0);
            CHILD_ASSERT(::setresgid(65534, 65534, 65534) == 0);
            CHILD_ASSERT(::setresuid(65534, 65534, 65534) == 0);
            try {
                tinybind::Document doc(file);
                ADD_FAILURE() << "loaded an unreadable file";
            } catch (const tinybind::parse_err& e) {
                EXPECT_EQ(e.code, TiXmlBase::TIXML_ERROR_OPENING_FILE);
            }
        });
        EXPECT_EQ(status, 0);
    });
    EXPECT_EQ(outer, 0);
}

// A document nested far deeper than any real one is refused before
// TinyXML's recursive parser could exhaust the stack; 256 levels load.
TEST(TinybindDocument, DeepNestingIsAParseError) {
    TempDir dir;
    // Writes all opening tags and then all closing ones: two levels of "<a>" give
    // "<a><a></a></a>".
    auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    const std::string ok = dir.file("ok.xml");
    testsupport::write_file(ok, nested(256, "<a x='1'>", "</a>"));
    EXPECT_NO_THROW(tinybind::Document doc(ok));

    struct Case {
        const char* what;
        std::string text;
        int row;
    };
    const std::vector<Case> cases = {
        {"257 levels", nested(257, "<a>", "</a>"), 1},
        {"60000 levels", "<?xml version=\"1.0\"?>\n<catalogue>\n" + nested(60000, "<p>", "</p>"), 3},
        // Closing tags where TinyXML sees none do not lower the count.
        {"in attribute values", nested(300, "<a b=\"</a></a>\" c = '</a>'>", "</a>"), 1},
        {"in comments and sections", nested(300, "<a><!-- </a> --><![CDATA[</a>]]><?pi </a>?>", "</a>"), 1},
        {"with other elements between", nested(300, "<a><b/><c d='/'/>", "</a>"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("deep.xml");
        testsupport::write_file(file, c.text);
        // Without the limit, the deep cases could overflow the stack, which would end the whole
        // test program if they ran in it.
        int status = testsupport::run_in_child([&] {
            tinybind::parse_err e = expect_thrown<tinybind::parse_err>(
                [&] { tinybind::Document doc(file); }, TiXmlBase::TIXML_ERROR_PARSING_ELEMENT,
                "Elements nested deeper than 256 levels");
            EXPECT_EQ(e.row, c.row);
        });
        EXPECT_EQ(status, 0) << "128+11 is a crash";
    }
}

// A text TinyXML reads as UTF-8 that ends, or goes on, inside a character
// is refused; TinyXML's reader would step over the end of its buffer.
TEST(TinybindDocument, CutUtf8CharacterIsAParseError) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        bool refused;
    };
    // F0 announces four bytes and E2 three, so both cut cases end inside a character. In the
    // third, F0 would swallow the first three bytes of "</a>". E9 would also be a lead byte in
    // UTF-8, yet it is accepted where the text is declared Latin-1 or has no declaration. A
    // declaration without an encoding counts as UTF-8.
    const std::vector<Case> cases = {
        {"byte order mark, cut at the end", "\xEF\xBB\xBF<a>text\xF0", true},
        {"declared UTF-8, cut at the end", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x\xE2\x82", true},
        {"declared without encoding, lead byte before markup", "<?xml version=\"1.0\"?><a>\xF0</a></a>", true},
        {"valid UTF-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xE2\x82\xAC \xC3\xA9</a>", false},
        {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>", false},
        {"no declaration", "<a>caf\xE9</a>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("text.xml");
        testsupport::write_file(file, c.text);
        int status = testsupport::run_in_child([&] {
            // Were TinyXML to load the file into its own buffer, that buffer
            // would end at a page that cannot be read.
            guard::armed_size = c.text.size() + 1;
            // The size armed above has one byte more than the text, for a terminator:
            // "<a>caf\xE9</a>" is 11 bytes and arms 12. Arming inside the child keeps the setting
            // out of the parent.
            if (c.refused) {
                expect_thrown<tinybind::parse_err>([&] { tinybind::Document doc(file); },
                                                   TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, "Invalid UTF-8 sequence");
            } else {
                tinybind::Document doc(file);
                EXPECT_EQ(tinybind::getElementName(doc.root("a")), "a");
            }
        });
        EXPECT_EQ(status, 0) << "128+11 is a read past the buffer";
    }
}

TEST(TinybindGetters, ChildAndTextErrors) {
    tinybind::Document doc(fixture("products.xml"));
    tinybind::Element root = doc.root("products");
    // Steps to the second product; the assertion stops the test early if the fixture's order has
    // changed, since the positions below depend on it.
    tinybind::Element loomsmith = *++tinybind::children(root, "product");
    ASSERT_EQ(tinybind::getAttribute(loomsmith, "id"), "loomsmith");

    try {
        tinybind::getChild(loomsmith, "description");
        ADD_FAILURE() << "missing child found";
    } catch (const tinybind::notfound& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.text, "There is no child element 'description' in tag 'product'");
    }

    // <mixed> is on line 13, its start tag in column 5.
    tinybind::Element mixed = tinybind::getChild(loomsmith, "mixed");
    // The optional flag excuses only absent text. Mixed content is an error either way.
    for (bool optional : {false, true})
        expect_err([&] { tinybind::getElementText(mixed, optional); }, 1,
                   "There is not only text node in element 'mixed' (row:13 col:5)");

    tinybind::Element empty = tinybind::getChild(loomsmith, "empty");
    EXPECT_EQ(tinybind::getElementText(empty, true), "");
    expect_err([&] { tinybind::getElementText(empty, false); }, 1,
               "Text node not found in element 'empty' (row:14 col:5)");
}

// Code 0 sets a null handle apart from a failed lookup, which gives 1. Neither the optional flag
// nor an empty name softens it, and children() throws at once instead of returning an end
// iterator.
TEST(TinybindGetters, NullHandles) {
    tinybind::Element none;
    expect_err([&] { tinybind::getAttribute(none, "id"); }, 0, "no element pointer");
    expect_err([&] { tinybind::getElementName(none); }, 0, "no element pointer");
    expect_err([&] { tinybind::getChild(none, "x"); }, 0, "no element pointer");
    expect_err([&] { tinybind::getElementText(none, true); }, 0, "no element pointer");
    expect_err([&] { tinybind::children(none, ""); }, 0, "no element pointer");
}

TEST(TinybindGetters, FirstTextChild) {
    tinybind::Document doc(fixture("products.xml"));
    tinybind::Element torvi = *tinybind::children(doc.root(""), "product");
    // Works on the raw TinyXML pointer and answers null both for an element without text and for a
    // null argument, where the wrapper's getters would throw.
    TiXmlText* text = firstTextChild(tinybind::getChild(torvi, "remark").get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->ValueStr(), "Remark text");
    EXPECT_EQ(firstTextChild(tinybind::getChild(torvi, "note").get()), nullptr);
    EXPECT_EQ(firstTextChild(nullptr), nullptr);
}
