// The envelope of every answer: text lines and the one-line XML document
// with its status word, message and error class.

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "app/reporter.h"
#include "tests/app/answer_fixture.h"

namespace {
namespace reporter_test {

namespace {

// No newline follows the declaration, so an expected document has its root element on the same
// line.
const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// The two settings are static members of Reporter and outlive a test, so the destructor puts them
// back even when a test returns early. It restores the defaults and not the earlier values, so
// nested use would lose the outer settings.
struct Settings {
    Settings(bool xml, const std::string& prefix) {
        Reporter::xml_output = xml;
        Reporter::statusPrefix = prefix;
    }
    ~Settings() {
        Reporter::xml_output = false;
        Reporter::statusPrefix.clear();
    }
};

struct EnvelopeCase {
    int status;
    const char* prefix;
    const char* message;
    // Reaches the document only beside a non-empty message: the second row passes "user" without a
    // message and expects no error_class.
    const char* errorClass;
    std::string xml;  // standard output in XML mode
    std::string err;  // standard error in XML mode
};

TEST(Envelope, XmlDocumentAndStandardError) {
    const std::string special = "say \"no\" & <stop>\nnext line";
    // The special text as an attribute value, with its newline as &#x0A; so that the document
    // stays on one line. Standard error gets the unescaped text.
    const std::string escaped = "say &quot;no&quot; &amp; &lt;stop&gt;&#x0A;next line";
    // Statuses 0, 1 and 2 give ok, error and busy after the prefix; other numbers leave the prefix
    // alone, so 7 with "install_" gives "install_". Only status 1 writes to standard error, and it
    // adds a newline even to a message that ends in one. TinyXML puts a value holding a double
    // quote in single quotes, hence the different quoting in the row with the special text.
    const EnvelopeCase cases[] = {
        {0, "", "", "", decl + "<velocamp status=\"ok\" />\n", ""},
        {0, "", "", "user", decl + "<velocamp status=\"ok\" />\n", ""},
        {0, "", "Installation started", "", decl + "<velocamp status=\"ok\" error_message=\"Installation started\" />\n",
         ""},
        {0, "query_", "", "", decl + "<velocamp status=\"query_ok\" />\n", ""},
        {0, "install_", "done", "internal",
         decl + "<velocamp status=\"install_ok\" error_message=\"done\" error_class=\"internal\" />\n", ""},
        {1, "", "", "", decl + "<velocamp status=\"error\" />\n", "ERROR: \n"},
        {1, "", "", "repository", decl + "<velocamp status=\"error\" />\n", "ERROR: \n"},
        {1, "install_", "broken\n", "packages",
         decl + "<velocamp status=\"install_error\" error_message=\"broken&#x0A;\" error_class=\"packages\" />\n",
         "ERROR: broken\n\n"},
        {1, "query_", special.c_str(), "a\"&<b",
         decl + "<velocamp status=\"query_error\" error_message='" + escaped + "' error_class='a&quot;&amp;&lt;b' />\n",
         "ERROR: " + special + "\n"},
        {2, "", "", "", decl + "<velocamp status=\"busy\" />\n", ""},
        {2, "install_", "running", "system",
         decl + "<velocamp status=\"install_busy\" error_message=\"running\" error_class=\"system\" />\n", ""},
        {2, "query_", "", "", decl + "<velocamp status=\"query_busy\" />\n", ""},
        {7, "install_", "", "", decl + "<velocamp status=\"install_\" />\n", ""},
        {-1, "", "", "", decl + "<velocamp status=\"\" />\n", ""},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " '" + c.prefix + "' '" + c.message + "' '" + c.errorClass + "'");
        Settings settings(true, c.prefix);
        const answers::Answer a = answers::capture(Reporter(c.status, c.message, c.errorClass));
        EXPECT_EQ(a.out, c.xml);
        EXPECT_EQ(a.err, c.err);
    }
}

TEST(Envelope, TextLinesNeverUseStandardError) {
    // An answer is a newline, the word for the status, the message and a newline. Status 0 has no
    // word, so an empty message leaves just the two newlines; 5 is unknown and prints its message
    // bare.
    const struct {
        int status;
        const char* message;
        std::string out;
    } cases[] = {
        {0, "", "\n\n"},
        {0, "Installation started", "\nInstallation started\n"},
        {1, "It failed.\nTwice.", "\nERROR: It failed.\nTwice.\n"},
        {1, "", "\nERROR: \n"},
        {2, "Another installer runs", "\nBUSY: Another installer runs\n"},
        {5, "odd", "\nodd\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The expected text is the same for each prefix and never shows the class "user": both
        // belong to the XML form.
        for (const char* prefix : {"", "install_", "query_"}) {
            Settings settings(false, prefix);
            const answers::Answer a = answers::capture(Reporter(c.status, c.message, "user"));
            EXPECT_EQ(a.out, c.out);
            EXPECT_EQ(a.err, "");
        }
    }
}

TEST(Envelope, BodyIsTheRootsOnlyChild) {
    Settings settings(true, "");
    TiXmlElement body("releases");
    TiXmlElement release("release");
    release.SetAttribute("id", "a&b");
    // TinyXML inserts a copy, so the attribute must be set before this call; a later change to
    // release would not reach body.
    body.InsertEndChild(release);
    std::ostringstream out;
    Reporter(0, "", "").putXml(out, &body);
    // The ampersand is escaped once, a&b to a&amp;b, although the element passes through two
    // parents.
    EXPECT_EQ(out.str(), decl + "<velocamp status=\"ok\"><releases><release id=\"a&amp;b\" /></releases></velocamp>\n");
}

// The option parser sets the prefix and the XML flag that every answer of
// the run reads.
TEST(Envelope, PrefixFollowsTheCommandLine) {
    SKIP_UNLESS_ISOLATED();
    // The word --installation-type begins like the --install words but sets no prefix. The last
    // row lacks the XML flag, so its answer is plain text and the prefix does not show.
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"--install-everything", "--enable-xml-output"}, decl + "<velocamp status=\"install_error\" />\n"},
        {{"--install-component", "mail", "--enable-xml-output"}, decl + "<velocamp status=\"install_error\" />\n"},
        {{"--query-status", "--enable-xml-output"}, decl + "<velocamp status=\"query_error\" />\n"},
        {{"--upgrade-installed-components", "--enable-xml-output"}, decl + "<velocamp status=\"error\" />\n"},
        {{"--select-product-id", "p", "--installation-type", "Full", "--enable-xml-output"},
         decl + "<velocamp status=\"error\" />\n"},
        {{"--install-everything"}, "\nERROR: \n"},
    };
    for (const auto& c : cases) {
        // No Settings object is used here, as it would overwrite what the parser has set.
        answers::with_options(c.words, [&] { EXPECT_EQ(answers::capture(Reporter(1, "", "")).out, c.out); });
    }
}

} // namespace

}  // namespace reporter_test
}  // namespace
