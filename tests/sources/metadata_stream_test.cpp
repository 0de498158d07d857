// The streamed reader of the yum metadata files against the XML helpers'
// document reader: both must read a record alike, or both refuse it.
#include "sources/metadata_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tinybind.h"
#include "tests/support/test_support.h"

namespace {
namespace metadata_stream_test {

namespace {

// What a record's name text and version epoch read as: "name=[...]
// epoch=[...]" (an absent attribute is "-"), or "refused".
std::string streamed(const std::string& document) {
    std::string result = "no record";
    size_t at = 0;
    const metadata_stream::Source source = [&](char* buffer, size_t size) {
        // Small pieces: a reference or a section may be cut between two.
        const size_t n = std::min<size_t>({size, 7, document.size() - at});
        std::memcpy(buffer, document.data() + at, n);
        at += n;
        return n;
    };
    try {
        metadata_stream::read(source, "metadata", "package", [&](const metadata_stream::Tree& tree) {
            const metadata_stream::Element& package = tree.root();
            const std::string* epoch = package.getChild("version").attribute("epoch");
            result = "name=[" + package.getChild("name").getText(false) + "] epoch=[" + (epoch ? *epoch : "-") + "]";
        });
    } catch (const tinybind::err&) {
        return "refused";
    }
    return result;
}

std::string documented(const std::string& document) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("primary.xml"), document);
    try {
        tinybind::Document doc(dir.file("primary.xml"));
        const tinybind::Element package = tinybind::getChild(doc.root("metadata"), "package");
        const TiXmlElement* version = tinybind::getChild(package, "version").get();
        const std::string* epoch = version->Attribute(std::string("epoch"));
        return "name=[" + tinybind::getElementText(tinybind::getChild(package, "name"), false) + "] epoch=[" +
               (epoch ? *epoch : "-") + "]";
    } catch (const tinybind::err&) {
        return "refused";
    }
}

TEST(MetadataStream, ReadsRecordsAsTheDocumentReaderDoes) {
    const std::string decl = "<?xml version=\"1.0\"?>\n";
    const auto record = [](const std::string& name, const std::string& version = "<version ver=\"1\"/>") {
        return "<metadata><package><name>" + name + "</name>" + version + "</package></metadata>\n";
    };
    const struct {
        const char* what;
        std::string document;
        std::string expected;
    } cases[] = {
        {"plain record", decl + record("one"), "name=[one] epoch=[-]"},
        {"condensed and trimmed", decl + record("\n  two \t words \n"), "name=[two words] epoch=[-]"},
        {"document type without declarations", decl + "<!DOCTYPE metadata>\n" + record("one"),
         "name=[one] epoch=[-]"},
        {"internal entity", decl + "<!DOCTYPE metadata [<!ENTITY n \"evil\">]>\n" + record("&n;"), "refused"},
        {"default attribute", decl + "<!DOCTYPE metadata [<!ATTLIST version epoch CDATA \"7\">]>\n" + record("one"),
         "refused"},
        {"entity used in an attribute",
         decl + "<!DOCTYPE metadata [<!ENTITY e \"9\">]>\n" + record("one", "<version epoch=\"&e;\" ver=\"1\"/>"),
         "refused"},
        {"blank written as references", decl + record("&#32;a&#32;&#32;b&#10;"), "name=[ a  b\n] epoch=[-]"},
        {"reference between blanks", decl + record("a \t&#9; b"), "name=[a \t b] epoch=[-]"},
        {"hexadecimal reference", decl + record("a&#x20;"), "name=[a ] epoch=[-]"},
        {"white space alone is no text", decl + record("&#32;&#10;"), "refused"},
        {"predefined entities", decl + record(" &lt;&amp;&gt; "), "name=[<&>] epoch=[-]"},
        {"CDATA kept as written", decl + record(" <![CDATA[ a  b ]]> "), "name=[ a  b ] epoch=[-]"},
        {"empty CDATA alone", decl + record("<![CDATA[]]>"), "name=[] epoch=[-]"},
        {"text before an empty CDATA", decl + record("abc<![CDATA[]]>"), "refused"},
        {"text after an empty CDATA", decl + record("<![CDATA[]]>abc"), "refused"},
        {"text split by a comment", decl + record("a<!-- c -->b"), "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(documented(c.document), c.expected);
        EXPECT_EQ(streamed(c.document), c.expected);
    }
}

} // namespace

}  // namespace metadata_stream_test
}  // namespace
