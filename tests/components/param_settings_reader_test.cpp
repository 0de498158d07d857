/*
 * Feeds short settings texts to ParamManager::addComponentSettings and checks the settings that
 * come out, or the exception that stops the reading. The add helper parses a text and hands its
 * root to the manager together with the owning component; top-level settings land in params,
 * nested ones in the branches of their parent. The tests go from faults and half-finished readings
 * to types, behaviours, choice of language, and finally branches, groups and owners. Repeated
 * calls on one manager append to it, so table rows that must not mix get a manager each.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "components/param.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "messages/messages.h"
#include "tests/components/component_fixture.h"
#include "tests/components/param_settings_fixture.h"

namespace {
namespace param_settings_reader_test {

namespace {

using settings_fixture::add;
using settings_fixture::branch_ids;
using settings_fixture::in_home;
using settings_fixture::top;

// The owner is taken from the catalogue, so the catalogue has to be declared first: members are
// initialised in declaration order.
struct Reader : ::testing::Test {
    fixture::Catalogue catalogue;
    boost::shared_ptr<VcComponent> owner = fixture::with_state(catalogue.component("core"), 1);
};

// What a reading throws: the kind and the one text.
std::string failure_of(const std::function<void()>& call) {
    // Turns the exception into one string, so that the tables can compare kind, code and text at
    // once. Handlers are tried from the top, so notfound stands before err; if the err handler
    // also matched it, the other order would report "err 1" in place of "notfound 1".
    try {
        call();
    } catch (const tinybind::notfound& e) {
        return "notfound " + std::to_string(e.code) + ": " + e.text;
    } catch (const tinybind::err& e) {
        return "err " + std::to_string(e.code) + ": " + e.text;
    } catch (const error& e) {
        // An error with other classification fields comes back as a text that no test expects, so
        // these four values are checked along with every message compared.
        if (e.e_class != 1 || e.e_rep != 1 || e.e_sys != 1 || e.e_supp != 3) return "wrong classification";
        return "error: " + e.message();
    }
    return "nothing thrown";
}

// The later rows pin the order of the checks: id, then texts, then type with its own attributes
// and choices, then behaviour. A setting with a bad type and an empty name therefore reports the
// name, while one with a bad type and a bad behaviour reports the type. Moving a step in the
// reader changes which fault the user sees first.
TEST_F(Reader, ErrorsAndTheFirstFaultInStepOrder) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        const struct {
            const char* setting;  // placed at row 2, column 3
            const char* thrown;
        } cases[] = {
            {"<setting id='a.b' type='string'/>", "error: ERROR: invalid '<setting id=' in config: 'a.b'\n"},
            {"<setting id='a b' type='string'/>", "error: ERROR: invalid '<setting id=' in config: 'a b'\n"},
            {"<setting id='' type='string'/>", "error: ERROR: invalid '<setting id=' in config: ''\n"},
            {"<setting type='string'/>", "error: ERROR: invalid '<setting id=' in config: ''\n"},
            // A line break would pass a line-by-line match of the expression.
            {"<setting id='a&#10;b' type='string'/>", "error: ERROR: invalid '<setting id=' in config: 'a\nb'\n"},
            {"<setting id='a' type='String'/>", "error: Unsupported 'setting type' in config: String\n"},
            {"<setting id='a'/>", "error: Unsupported 'setting type' in config: \n"},
            {"<setting id='a' type='string' behaviour='Secure'/>",
             "error: Unsupported attribute 'behaviour' value Secure\n"},
            {"<setting id='a' type='string' behaviour='detectable' lock='true'/>",
             "notfound 1: There is no child element 'read-setting-value' in tag 'setting'"},
            {"<setting id='a' type='path'/>", "err 1: There is no attribute 'exists' in element setting (row:2 col:3)"},
            {"<setting id='a' type='path' exists='1'/>",
             "err 1: There is incorrect boolean attribute 'exists' in element setting (row:2 col:3). Must be 'true' or "
             "'false'."},
            {"<setting id='a' type='string'><name/></setting>",
             "err 1: Text node not found in element 'name' (row:2 col:33)"},
            {"<setting id='a' type='string'><description>x<b/>y</description></setting>",
             "err 1: There is not only text node in element 'description' (row:2 col:33)"},
            // The first fault in step order wins.
            {"<setting id='a.b' type='bad' behaviour='bad'><name/></setting>",
             "error: ERROR: invalid '<setting id=' in config: 'a.b'\n"},
            {"<setting id='a' type='bad'><name/></setting>",
             "err 1: Text node not found in element 'name' (row:2 col:30)"},
            {"<setting id='a' type='bad' behaviour='bad'/>", "error: Unsupported 'setting type' in config: bad\n"},
            {"<setting id='a' type='path' exists='x' behaviour='bad'/>",
             "err 1: There is incorrect boolean attribute 'exists' in element setting (row:2 col:3). Must be 'true' or "
             "'false'."},
            {"<setting id='a' type='enum' behaviour='bad'><choice id='x'><name/></choice></setting>",
             "err 1: Text node not found in element 'name' (row:2 col:62)"},
            {"<setting id='a' type='string' behaviour='bad' default-value='x'/>",
             "error: Unsupported attribute 'behaviour' value bad\n"},
        };
        for (const auto& c : cases) {
            ParamManager m;
            // The line break and the two spaces put the setting at row 2, column 3, which the
            // expected positions rely on. With type='string' its start tag is 30 characters long,
            // so a name element right after it opens at 2 + 30 + 1 = column 33; with type='bad' it
            // is 27 long, which gives column 30.
            const std::string text = std::string("<settings>\n  ") + c.setting + "\n</settings>";
            EXPECT_EQ(failure_of([&] { add(m, owner, text); }), c.thrown) << c.setting;
        }
    });
}

// Nothing is rolled back when a reading fails: a caller that catches the error still holds a
// manager with the settings made so far. Settings are read in document order, so the bad type of d
// is reported and the unsupported option element after it is not reached.
TEST_F(Reader, AFailureKeepsWhatWasMadeBeforeIt) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager m;
        const std::string text =
            "<settings><!-- c -->text<setting id='a' type='string'/>"
            "<setting id='b' type='boolean'><setting id='c' type='string'/><setting id='d' type='bad'/></setting>"
            "<option/></settings>";
        EXPECT_EQ(failure_of([&] { add(m, owner, text); }), "error: Unsupported 'setting type' in config: bad\n");
        ASSERT_EQ(m.params.size(), 2u);
        EXPECT_EQ(m.params[1]->getId(), "b");
        // The parent is kept although one of its children failed, and its branch holds the child
        // read before the fault.
        EXPECT_EQ(branch_ids(m.params[1], "true"), std::vector<std::string>{"c"});

        ParamManager n;
        EXPECT_EQ(failure_of([&] {
                      add(n, owner,
                          "<settings><setting id='a' type='string'/><group/><option/><setting id='z' "
                          "type='string'/></settings>");
                  }),
                  "error: Unsupported tag <option> in config.\n");
        // The two are the setting a and the empty group; z comes after the fault and is not made.
        EXPECT_EQ(n.params.size(), 2u);

        // Text and comments between elements are skipped, so neither an empty root nor one holding
        // just these is a fault.
        for (const char* empty : {"<settings/>", "<settings> text <!-- only a comment --> </settings>"}) {
            ParamManager e;
            add(e, owner, empty);
            EXPECT_TRUE(e.params.empty()) << empty;
        }
    });
}

// Each row gives a value that the type takes and, where there is one, a value that it refuses.
// Several sit on a limit: 10 with max='10', and "abcd" with max-length='4'. The refused "bcd" has
// a fitting length and fails on the regex alone. The path rows show what exists changes:
// /opt/not/there/yet is taken with no and refused with yes, while a relative path is refused even
// with no.
TEST_F(Reader, TheThirteenTypesAndTheirInputs) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        const struct {
            const char* attributes;
            const char* typeName;
            const char* accepted;
            const char* refused;
        } cases[] = {
            {"type='integer' min='1' max='10'", "integer", "10", "11"},
            {"type='boolean'", "boolean", "yes", "maybe"},
            {"type='string' min-length='2' max-length='4' regex='^a'", "string", "abcd", "bcd"},
            {"type='string' min-length='2' max-length='4'", "string", "ab", "abcde"},
            {"type='password' min-length='3' max-length='8' regex='^[a-z]+$' validate-with-login='false'", "password",
             "secret", "ab"},
            {"type='float' min='0.5' max='2'", "float", "1.5", "0.25"},
            {"type='email'", "email", "admin@example.com", "admin"},
            {"type='domain-name'", "domain-name", "example.com", "localhost.rev"},
            {"type='host-name'", "host-name", "www.example.com", "bad host"},
            {"type='static-text'", "static-text", "anything", nullptr},
            {"type='hidden'", "__type_hidden__tei9Rae9__", "anything", nullptr},
            {"type='enum'><choice id='mysql'><name>MySQL</name></choice><choice id='pgsql'/></setting", "enum", "pgsql",
             "sqlite"},
            {"type='path' exists='no'", "path", "/opt/not/there/yet", "relative/path"},
            {"type='path' exists='yes'", "path", "/root", "/opt/not/there/yet"},
            {"type='url'", "url", "http://example.com/", "example.com"},
        };
        for (const auto& c : cases) {
            ParamManager m;
            // An attribute list that opens the element ends it itself.
            const std::string attributes = c.attributes;
            // The enum row carries its choices and stops just before the last bracket of its
            // closing tag, so a single bracket completes it. The other rows are bare attributes
            // and become an element without content.
            const bool whole = attributes.find("</setting") != std::string::npos;
            add(m, owner, "<settings><setting id='s' " + attributes + (whole ? ">" : "/>") + "</settings>");
            ASSERT_EQ(m.params.size(), 1u) << c.attributes;
            boost::shared_ptr<Param> p = m.params[0];
            EXPECT_EQ(std::string(p->getTypeName()), c.typeName);
            EXPECT_EQ(p->getOwners().front(), owner);
            EXPECT_TRUE(p->setValue(c.accepted)) << c.attributes << " " << c.accepted;
            // The static-text and hidden rows have no refused value.
            if (c.refused) {
                EXPECT_FALSE(p->setValue(c.refused)) << c.attributes << " " << c.refused;
            }
        }

        ParamManager m;
        add(m, owner,
            "<settings><setting id='pw' type='password' validate-with-login='true'/>"
            "<setting id='db' type='enum'><choice id='b'><name>B</name></choice><choice><name>none</name></choice>"
            "<choice id='b'><name>B2</name></choice></setting></settings>");
        EXPECT_EQ(boost::dynamic_pointer_cast<ParamPassword>(m.params[0])->getValidateWithLogin(), "true");
        // Choices keep document order and duplicates: b appears twice with its two names, and a
        // choice without an id gets the empty string as its id.
        const ParamEnum::choices_t expected{{"b", "B"}, {"", "none"}, {"b", "B2"}};
        EXPECT_EQ(boost::dynamic_pointer_cast<ParamEnum>(m.params[1])->getChoices(), expected);
    });
}

// A missing, an empty and a regular behaviour all read as 0, secure as 1 and detectable as 2. An
// empty default-value still counts as a default, so getHasDefault is needed to tell it from a
// missing one: getDefaultValue returns an empty string for both.
TEST_F(Reader, BehavioursDefaultsAndTexts) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager m;
        add(m, owner,
            "<settings>"
            "<setting id='plain' type='string'/>"
            "<setting id='reg' type='string' behaviour='regular' default-value=''/>"
            "<setting id='empty' type='string' behaviour='' default-value='x[LOCALE]'/>"
            "<setting id='sec' type='password' behaviour='secure'/>"
            "<setting id='det' type='string' behaviour='detectable' "
            "lock='yes'><read-setting-value>cmd</read-setting-value>"
            "</setting>"
            "<setting id='texts' type='string'><name>N</name><description><![CDATA[D <b>]]></description>"
            "<error-message>E</error-message></setting>"
            "</settings>");
        ASSERT_EQ(m.params.size(), 6u);
        const struct {
            const char* id;
            int behaviour;
            bool hasDefault;
            const char* defaultValue;
        } cases[] = {
            {"plain", 0, false, ""}, {"reg", 0, true, ""},  {"empty", 0, true, "x[LOCALE]"},
            {"sec", 1, false, ""},   {"det", 2, false, ""}, {"texts", 0, false, ""},
        };
        for (const auto& c : cases) {
            boost::shared_ptr<Param> p = top(m, c.id);
            EXPECT_EQ(p->getBehaviour(), c.behaviour) << c.id;
            EXPECT_EQ(p->getHasDefault(), c.hasDefault) << c.id;
            // The default comes back raw, with its placeholder unexpanded.
            EXPECT_EQ(p->getDefaultValue(), c.defaultValue) << c.id;
            // A default is not a value: the setting counts as unset until setValue is called.
            EXPECT_FALSE(p->isSet()) << c.id;
        }
        boost::shared_ptr<Param> plain = top(m, "plain");
        // The joined string is empty just when all three texts are, so one comparison covers them.
        EXPECT_EQ(plain->getName() + plain->getDescription() + plain->getErrorMessage(), "");
        EXPECT_TRUE(plain->setValue(std::string(300, 'x')));  // no bounds
        boost::shared_ptr<Param> texts = top(m, "texts");
        EXPECT_EQ(texts->getName(), "N");
        // CDATA makes the b tag plain text. As a real child element it would be refused, as the
        // "not only text node" row of the error table expects.
        EXPECT_EQ(texts->getDescription(), "D <b>");
        EXPECT_EQ(texts->getErrorMessage(), "E");
    });
}

// A text whose lang equals the locale without its codeset comes first, then the one without a
// lang, then one in another language rather than none. The match is on the whole name, so
// lang='de' does not serve de_DE. When two texts match, the later one is taken, hence "zwei". A
// setting with no name element gets an empty name.
TEST_F(Reader, TheLanguageOfTexts) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        const struct {
            const char* locale;
            const char* names;
            const char* chosen;
        } cases[] = {
            {"de_DE.UTF-8", "<name>default</name><name lang='de_DE'>deutsch</name>", "deutsch"},
            {"fr_FR.UTF-8", "<name>default</name><name lang='de_DE'>deutsch</name>", "default"},
            {"fr_FR.UTF-8", "<name lang='de_DE'>deutsch</name>", "deutsch"},
            {"de_DE.UTF-8", "<name>default</name><name lang='de'>kurz</name>", "default"},
            {"de_DE.UTF-8", "<name lang='de_DE'>eins</name><name>x</name><name lang='de_DE'>zwei</name>", "zwei"},
            {"en_US", "<name lang='fr_FR'>fr</name><name lang='en_US'>en</name>", "en"},
            {"en_US", "", ""},
        };
        for (const auto& c : cases) {
            // The locale outlives the row that set it, so each row sets its own before its texts
            // are read.
            Messages::setLocale(c.locale);
            ParamManager m;
            add(m, owner, std::string("<settings><setting id='s' type='string'>") + c.names + "</setting></settings>");
            ASSERT_EQ(m.params.size(), 1u);
            EXPECT_EQ(m.params[0]->getName(), c.chosen) << c.locale << " " << c.names;
        }
    });
}

// Where a nested setting goes depends on its parent: under a boolean into the branch "true", under
// an enum choice into the branch named by the choice's id, under a group into the branch with the
// empty key. Groups may stand at the top level or inside a branch, and share the id __SUBGROUP, so
// an id alone does not tell two groups apart.
TEST_F(Reader, BranchesGroupsAndOwnership) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        // The capture has to start before the reading, since the log lines checked at the end are
        // written while settings are made.
        fixture::LogCapture log;
        ParamManager m;
        add(m, owner,
            "<settings>"
            "<setting id='on' type='boolean'><name>On</name>"
            "  <setting id='when-on' type='string'/><group><setting id='grouped' type='string'/></group></setting>"
            "<setting id='db' type='enum'><choice id='mysql'><name>M</name><setting id='port' type='integer'/>"
            "  <group><description>g</description></group></choice>"
            "  <choice id='pgsql'><setting id='pg' type='string'/></choice>"
            "  <setting id='outside' type='string'/></setting>"
            "<setting id='text' type='string'><setting id='ignored' type='string'/></setting>"
            "<group><description lang='xx'>members</description><setting id='m1' type='string'/>"
            "  <setting id='m2' type='boolean'/></group>"
            "</settings>");
        fixture::Catalogue other("loomsmith");
        // A second reading into the same manager, for a component of another product, adds its
        // setting behind the first five.
        add(m, fixture::with_state(other.component("site"), 1),
            "<settings><setting id='port' type='integer'/></settings>");

        std::vector<std::string> ids;
        for (const auto& p : m.params) ids.push_back(p->getId());
        // The setting named outside sits directly under the enum, not in a choice. It shows up
        // neither here nor in the branches checked below, and causes no error.
        EXPECT_EQ(ids, (std::vector<std::string>{"on", "db", "text", "__SUBGROUP", "port"}));

        boost::shared_ptr<Param> on = top(m, "on");
        EXPECT_EQ(boost::dynamic_pointer_cast<SubParams>(on)->getBranchKeys(), std::vector<std::string>{"true"});
        EXPECT_EQ(branch_ids(on, "true"), (std::vector<std::string>{"when-on", "__SUBGROUP"}));
        // The group is the last member of the branch "true"; its own members are one level deeper,
        // under the empty key.
        EXPECT_EQ(branch_ids(boost::dynamic_pointer_cast<SubParams>(on)->getBranch("true").back(), ""),
                  std::vector<std::string>{"grouped"});

        boost::shared_ptr<Param> db = top(m, "db");
        EXPECT_EQ(boost::dynamic_pointer_cast<SubParams>(db)->getBranchKeys(),
                  (std::vector<std::string>{"mysql", "pgsql"}));
        EXPECT_EQ(branch_ids(db, "mysql"), (std::vector<std::string>{"port", "__SUBGROUP"}));
        EXPECT_EQ(branch_ids(db, "pgsql"), std::vector<std::string>{"pg"});
        EXPECT_EQ(boost::dynamic_pointer_cast<SubParams>(db)->getBranch("mysql")[1]->getDescription(), "g");

        boost::shared_ptr<Param> group = m.params[3];
        EXPECT_TRUE(boost::dynamic_pointer_cast<ParamGroup>(group));
        // Groups answer with fixed texts for name and error message, while their description is
        // read from the element.
        EXPECT_EQ(group->getName(), "__group_cant_have_name__");
        EXPECT_EQ(group->getErrorMessage(), "__group_cant_have_errmsg__");
        // No locale matches lang='xx', so the description is used as the one text there is.
        EXPECT_EQ(group->getDescription(), "members");
        EXPECT_EQ(branch_ids(group, ""), (std::vector<std::string>{"m1", "m2"}));
        // A string setting has no branches, so the setting nested in it is dropped without an
        // error.
        EXPECT_TRUE(boost::dynamic_pointer_cast<SubParams>(m.params[2]) == nullptr);

        // Two components with one id: two settings, each of its own owner.
        EXPECT_NE(m.params[4], boost::dynamic_pointer_cast<SubParams>(db)->getBranch("mysql")[0]);
        EXPECT_EQ(m.params[4]->getOwners().front()->getProductName(), "loomsmith");
        EXPECT_NE(log.text().find("ParamManager::create: push back __SUBGROUP\n"), std::string::npos);
        EXPECT_NE(log.text().find("ParamManager::create: push back port\n"), std::string::npos);
    });
}

} // namespace

}  // namespace param_settings_reader_test
}  // namespace
