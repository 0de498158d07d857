// The settings page on a settings tree of every kind: the page's three
// cases and their keys, the questions of each kind with refused answers,
// the redefinition of a component's values, and the question of only the
// settings without a value.
#include "ui/console/text_options_page.h"

#include <memory>
#include <string>

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include "components/param.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "components/vc_component.h"
#include "system/options.h"
#include "tests/components/component_fixture.h"
#include "tests/components/param_settings_fixture.h"
#include "tests/ui/console/console_script.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace options_page_test {

using consoletest::error_of;
using consoletest::msg;
using consoletest::Script;
using settings_fixture::add;
using settings_fixture::in_home;
using settings_fixture::top;

namespace {

// Drives the console settings page with scripted input on trees of settings built from XML, and
// compares the return code, the text shown, the input left over and the values stored. Tree sets
// up the components and their settings, run_page runs the page once on its manager, and the small
// text helpers rebuild the expected screen piece by piece. The page gives 200 when it is left
// forwards, 201 for L and 202 for Q. Running the page changes the tree, so each run starts from a
// fresh one.
const char* const web_settings =
    "<settings>"
    "<setting id='db' type='enum' default-value='pgsql'><name>Database</name><description>Pick the database</description>"
    "  <choice id='mysql'><name>MySQL</name>"
    "    <setting id='dbport' type='integer' min='1' max='65535'><name>Port</name>"
    "      <description>Database port</description><error-message>Bad port</error-message></setting></choice>"
    "  <choice id='pgsql'><name>PostgreSQL</name></choice></setting>"
    "<setting id='mail' type='boolean' default-value='true'><name>Mail</name><description>Send mail</description>"
    "  <setting id='admin' type='email'><name>Admin</name><description>Admin address</description>"
    "    <error-message>Not an address</error-message></setting></setting>"
    "<group><description>Access</description>"
    "  <setting id='pw' type='password' min-length='3'><name>Password</name><description>Admin password</description>"
    "    <error-message>Too short</error-message></setting></group>"
    "<setting id='note' type='static-text' default-value='Read me'><name>Note</name><description>About</description>"
    "</setting>"
    "<setting id='key' type='hidden' default-value='k1'/>"
    "</settings>";

// The one setting has a default, so an empty line at its question is a valid answer and stores
// relay.example.
const char* const relay_settings =
    "<settings><setting id='relay' type='host-name' default-value='relay.example'><name>Relay</name>"
    "<description>Mail relay</description><error-message>Not a host</error-message></setting></settings>";

// The description doubles as a marker: a test searches the screen for "Stays" to prove that this
// setting was not shown.
const char* const kept_settings =
    "<settings><setting id='kept' type='string' default-value='as is'><name>Kept</name>"
    "<description>Stays</description></setting></settings>";

// Begins the page text, so a redrawn page appears in the compared output as a second header.
std::string header() {
    return "\n\n\n\n\n" + msg("options_page_hdr") + "\n" + std::string(79, '=') + "\n\n";
}

// Printed when a key is not among those offered. It then waits for Enter, which is why the scripts
// have an empty line after a refused key: in "R\n\nQ\n" the empty line dismisses this message and
// Q answers the page drawn again.
std::string listed_only() {
    return "\n\n" + msg("wizard_listed_only") + "\n" + msg("message_press_enter") + " ";
}

// The page for `total` components of which `defined` have every setting.
std::string page(int total, int defined) {
    // The total leaves out a component that is being upgraded: Tree has three components, yet its
    // untouched page is page(2, 0).
    std::string text = header() + std::to_string(total) + msg("options_page_body1");
    if (defined == 0) return text + msg("options_page_body3") + "\n" + msg("options_page_bottom");
    if (defined == total) return text + msg("options_page_body4") + "\n" + msg("options_page_bottom3");
    // The message counts what is still missing, not what is done: page(2, 1) puts 2 - 1 = 1 into
    // it.
    return text + (boost::format(msg("options_page_body2")) % (total - defined)).str() + msg("options_page_bottom2");
}

// The number is the place in the order of asking, not a property of the component, so one id can
// appear under different numbers in a single run.
std::string component(int number, const std::string& id) {
    return "\n\n" + std::to_string(number) + ") Component: " + id + "\n\n";
}

// The prompt after a component's last question. An empty line goes on, and R asks the same
// component again.
std::string done(const std::string& id) {
    return (boost::format(msg("options_page_body5")) % id).str();
}

// The preselected choice is counted from one: pgsql is the second choice of "db", so its prompt is
// pick(2).
std::string pick(int preselected) {
    return (boost::format(msg("options_page_body7")) % preselected).str();
}

// Three components: "web" with a setting of each kind, "mail" with one
// host name, "old" being upgraded, whose setting is read-only.
struct Tree {
    // Members are initialised in the order of declaration, and the three components below are made
    // from the catalogue, so it has to stay first.
    fixture::Catalogue catalogue;
    boost::shared_ptr<VcComponent> web = fixture::with_state(catalogue.component("web"), VcComponent::status_install);
    boost::shared_ptr<VcComponent> mail = fixture::with_state(catalogue.component("mail"), VcComponent::status_install);
    // The upgrade status is what keeps this component's setting out of the questions, although the
    // component is checked like the others.
    boost::shared_ptr<VcComponent> old = fixture::with_state(catalogue.component("old"), VcComponent::status_upgrade);
    ParamManager manager;

    // The order of the calls fixes the positions in manager.params that the tests rely on: db,
    // mail, the group, note and key of "web" at 0 to 4, then relay at 5 and kept at 6.
    Tree() {
        for (auto* c : {&web, &mail, &old}) (*c)->setChecked(true);
        add(manager, web, web_settings);
        add(manager, mail, relay_settings);
        add(manager, old, kept_settings);
    }

    // Reaches settings at the top level of the tree; those nested under a choice, a boolean or a
    // group are fetched with in_branch.
    std::string value(const std::string& id) const { return top(manager, id)->getValue(); }
};

// What one run of the page left behind. The result stays 0, which is none of the page's codes,
// when run() ends with an exception; the failure text then tells why.
struct PageRun {
    int result = 0;
    std::string failure;
    std::string shown;
    std::string rest;
};

// Scripts the console before the page is made and collects the output and the unread input while
// the script still exists. The result is assigned inside the lambda, so an exception leaves its
// initial 0 in place.
PageRun run_page(ParamManager& manager, const std::string& input) {
    Options::instance().noClear = true;
    Script script(input);
    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    std::unique_ptr<DlgOptions> dialog(maker->createOptions(&manager, nullptr));
    PageRun run;
    run.failure = error_of([&] { run.result = dialog->run(); });
    run.shown = script.out();
    run.rest = script.rest();
    return run;
}

} // namespace

namespace {

// The key names the branch: the id of a choice for an enumeration, "true" for a boolean that is
// on, and the empty string for a group. The cast is not tested, so the setting passed must be one
// that has branches, and at() throws for an index beyond the branch.
boost::shared_ptr<Param> in_branch(const boost::shared_ptr<Param>& param, const std::string& key, size_t index) {
    return boost::dynamic_pointer_cast<SubParams>(param)->getBranch(key).at(index);
}

// The questions of "web" answered with the defaults (PostgreSQL, mail on,
// the address, the password "secret").
const std::string web_answers = "\n\nadmin@example.com\nsecret\nsecret\n";

// What the console shows for those answers.
// The second time, the answers are the defaults offered.
std::string web_questions(bool again = false) {
    // The port question is absent because it belongs to the MySQL choice, and the hidden setting
    // leaves no trace. The note is printed but takes no answer, so the five lines of web_answers
    // cover the two defaults, the address and the password typed twice. A password already stored
    // is offered as asterisks.
    return "Pick the database\nDatabase:\n  1) MySQL\n  2) PostgreSQL\n" + pick(2) + "Send mail\nMail [yes]: " +
           "Admin address\nAdmin" + (again ? " [admin@example.com]" : "") + ": \n\n --- Access ---\n\n" +
           "Admin password\nPassword" + (again ? " [******]" : "") + ": " + msg("retype_password") +
           "\nAbout\nNote: Read me\n\n";
}

// The text in brackets is the value an empty answer keeps.
std::string relay_question(const std::string& current) {
    return "Mail relay\nRelay [" + current + "]: ";
}

} // namespace

// Each kind of setting first gets a bad answer and then a good one, to show that a refusal repeats
// that question and neither skips it nor leaves the page.
TEST(OptionsPage, EachKindAskedUntilAccepted) {
    in_home([&] {
        Tree tree;
        // Each literal is the input of one question or prompt. After the refused 0 comes an empty
        // line that dismisses the message; the other kinds print their error and ask again at
        // once, without waiting for Enter.
        const std::string input =
            "\n"                                  // page: N
            "0\n\n1\n"                            // enum: 0 refused, then MySQL
            "70000\n8080\n"                       // its port: out of range, then accepted
            "maybe\ny\n"                          // boolean
            "admin\nadmin@example.com\n"          // e-mail with a bad value
            "ab\nab\nsecret\nsecret\n"            // password too short, then accepted
            "\n"                                  // web done
            "bad host\n\n"                        // relay: refused, then the default
            "\n";                                 // mail done
        const PageRun run = run_page(tree.manager, input);
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.result, 200);
        EXPECT_EQ(run.rest, "");
        const std::string expected =
            page(2, 0) + component(1, "web") + "Pick the database\nDatabase:\n  1) MySQL\n  2) PostgreSQL\n" + pick(2) +
            listed_only() + pick(2) + "Database port\nPort: Bad port\nPort: " + "Send mail\nMail [yes]: \nMail [yes]: " +
            "Admin address\nAdmin: Not an address\nAdmin: " + "\n\n --- Access ---\n\n" + "Admin password\nPassword: " +
            msg("retype_password");
        // The screen is compared from the start up to the first request to retype the password,
        // and from the end back to the accepted password. That request already appears for "ab",
        // so the length is checked after the second typing.
        ASSERT_EQ(run.shown.substr(0, expected.size()), expected);
        const std::string after_password = "Password: " + msg("retype_password") + "\nAbout\nNote: Read me\n\n" +
                                           done("web") + component(2, "mail") + "Mail relay\nRelay [relay.example]: " +
                                           "Not a host\nRelay [relay.example]: " + done("mail");
        EXPECT_EQ(run.shown.substr(run.shown.size() - after_password.size()), after_password);
        EXPECT_NE(run.shown.find("Too short - "), std::string::npos);
        // Neither the password nor the read-only setting reach the screen.
        EXPECT_EQ(run.shown.find("secret"), std::string::npos);
        EXPECT_EQ(run.shown.find("Stays"), std::string::npos);

        // Nested values are read through the branch that the answer opened: choosing MySQL makes
        // the port reachable under "mysql".
        EXPECT_EQ(tree.value("db"), "mysql");
        EXPECT_EQ(in_branch(top(tree.manager, "db"), "mysql", 0)->getValue(), "8080");
        // The operator typed "y", and the value reads back as "true".
        EXPECT_EQ(tree.value("mail"), "true");
        EXPECT_EQ(in_branch(top(tree.manager, "mail"), "true", 0)->getValue(), "admin@example.com");
        // The group has no id to look it up by, so it is taken by its position, after db and mail.
        const boost::shared_ptr<Param> group = tree.manager.params.at(2);
        EXPECT_EQ(in_branch(group, "", 0)->getValue(), "secret");
        EXPECT_EQ(tree.value("note"), "Read me");
        EXPECT_EQ(tree.value("key"), "k1");
        EXPECT_EQ(tree.value("relay"), "relay.example");
        // The setting of the component being upgraded was neither asked nor stored.
        EXPECT_FALSE(top(tree.manager, "kept")->Param::isSet());
    });
}

// Which keys the page accepts depends on how many components are defined. With none defined R and
// U are refused, with all defined both ask everything again, and with some defined R is still
// refused.
TEST(OptionsPage, ModesAndTheirKeys) {
    in_home([&] {
        struct Case {
            const char* name;
            bool web;        // web's settings in the tree
            bool relay_set;  // mail's one setting has a value
            std::string input;
            int result;
            std::string shown;
        };
        // mail alone, set: every component defined.
        const Case cases[] = {
            {"none defined: R and U refused, L", true, false, "R\n\nU\n\nL\n", 201,
             page(2, 0) + listed_only() + page(2, 0) + listed_only() + page(2, 0)},
            {"none defined: Q", true, false, "Q\n", 202, page(2, 0)},
            {"none defined: a number refused", true, false, "1\n\nq\n", 202, page(2, 0) + listed_only() + page(2, 0)},
            {"all defined: N leaves without asking", false, true, "\n", 200, page(1, 1)},
            {"all defined: R asks again", false, true, "R\nother.example\n\n", 200,
             page(1, 1) + component(1, "mail") + relay_question("relay.example") + done("mail")},
            {"all defined: U asks all again", false, true, "U\n\n\n", 200,
             page(1, 1) + component(1, "mail") + relay_question("relay.example") + done("mail")},
            {"all defined: X refused, L", false, true, "X\n\nL\n", 201, page(1, 1) + listed_only() + page(1, 1)},
            {"some defined: R refused", true, true, "R\n\nQ\n", 202, page(2, 1) + listed_only() + page(2, 1)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Tree tree;
            // The first five entries are those of "web"; without them the relay setting is the
            // first, and "mail" is the one component the page counts.
            if (!c.web) tree.manager.params.erase(tree.manager.params.begin(), tree.manager.params.begin() + 5);
            // This single value makes "mail" fully defined, which moves the page from page(2, 0)
            // to page(2, 1), or to page(1, 1) when "web" was removed.
            if (c.relay_set) top(tree.manager, "relay")->setValue("relay.example");
            const PageRun run = run_page(tree.manager, c.input);
            EXPECT_EQ(run.failure, "");
            EXPECT_EQ(run.result, c.result);
            EXPECT_EQ(run.shown, c.shown);
            EXPECT_EQ(run.rest, "");
        }
    });
}

// R at the prompt after a component asks that component again and numbers it from one. After
// "mail", shown as 2, R brings it back as 1 and does not return to "web"; after "web" it repeats
// "web" as 1, and "mail" follows as 2.
TEST(OptionsPage, RedefineStartsAgainAtTheComponentNumberedOne) {
    in_home([&] {
        struct Case {
            const char* name;
            std::string input;
            std::string shown;  // after the page
            std::string relay;
        } const cases[] = {
            {"R after the second component", "\n" + web_answers + "\n\nR\nother.example\n\n",
             component(1, "web") + web_questions() + done("web") + component(2, "mail") +
                 relay_question("relay.example") + done("mail") + component(1, "mail") +
                 relay_question("relay.example") + done("mail"),
             "other.example"},
            {"R after the first component", "\n" + web_answers + "R\n" + web_answers + "\nmx.example\n\n",
             component(1, "web") + web_questions() + done("web") + component(1, "web") + web_questions(true) +
                 done("web") + component(2, "mail") + relay_question("relay.example") + done("mail"),
             "mx.example"},
            {"a word at the prompt", "\n" + web_answers + "\n\nRedo\nx\n\n\n",
             component(1, "web") + web_questions() + done("web") + component(2, "mail") +
                 relay_question("relay.example") + done("mail") + msg("wizard_invalid_input") + "\n" + listed_only() +
                 done("mail"),
             "relay.example"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Tree tree;
            // In the last case "Redo" is not taken for R: it gets the invalid input message and
            // another line is read. The "x" is then a single key that is not offered, the next
            // empty line dismisses that message, and the last one accepts the component.
            const PageRun run = run_page(tree.manager, c.input);
            EXPECT_EQ(run.failure, "");
            EXPECT_EQ(run.result, 200);
            EXPECT_EQ(run.shown, page(2, 0) + c.shown);
            EXPECT_EQ(tree.value("relay"), c.relay);
        }
    });
}

// A component's heading is printed whenever the owner changes from one setting to the next, so
// "web" appears as 1 and again as 3, while the page still counts two components.
TEST(OptionsPage, AlternatingOwnersAreNumberedInTurn) {
    in_home([&] {
        Tree tree;
        tree.manager.params.clear();
        add(tree.manager, tree.web, "<settings><setting id='a' type='string'><name>A</name></setting></settings>");
        add(tree.manager, tree.mail, relay_settings);
        add(tree.manager, tree.web, "<settings><setting id='b' type='string'><name>B</name></setting></settings>");
        // In order: leave the page, 1 for A, accept, the default relay, accept, 2 for B, accept.
        const PageRun run = run_page(tree.manager, "\n1\n\n\n\n2\n\n");
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.result, 200);
        // A setting without a description leaves an empty line in its place, hence the line break
        // before "A: " and "B: ".
        EXPECT_EQ(run.shown, page(2, 0) + component(1, "web") + "\nA: " + done("web") + component(2, "mail") +
                                 relay_question("relay.example") + done("mail") + component(3, "web") + "\nB: " +
                                 done("web"));
        EXPECT_EQ(tree.value("a"), "1");
        EXPECT_EQ(tree.value("b"), "2");
    });
}

// U leaves out the settings that have a value, and with them the whole "mail" component. R at the
// prompt afterwards drops that restriction and asks all of "web", with the stored values as
// defaults.
TEST(OptionsPage, UpdateAsksOnlyTheSettingsWithoutAValue) {
    in_home([&] {
        struct Case {
            const char* name;
            std::string input;
            std::string shown;  // after the page
        };
        // The administrator's address has no value either, but it is not asked because mail is
        // switched off. The static note is shown even in this mode.
        const std::string unset_of_web = "\n\n --- Access ---\n\nAdmin password\nPassword: " + msg("retype_password") +
                                         "\nAbout\nNote: Read me\n\n";
        const Case cases[] = {
            {"only unset", "U\nsecret\nsecret\n\n", component(1, "web") + unset_of_web + done("web")},
            {"redefining asks the whole component", "U\nsecret\nsecret\nR\n\n\nsecret\nsecret\n\n",
             component(1, "web") + unset_of_web + done("web") + component(1, "web") +
                 "Pick the database\nDatabase:\n  1) MySQL\n  2) PostgreSQL\n" + pick(2) + "Send mail\nMail [no]: " +
                 "\n\n --- Access ---\n\nAdmin password\nPassword [******]: " + msg("retype_password") + "\nAbout\nNote: Read me\n\n" + done("web")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Tree tree;
            top(tree.manager, "db")->setValue("pgsql");
            top(tree.manager, "mail")->setValue("no");
            top(tree.manager, "relay")->setValue("relay.example");
            const PageRun run = run_page(tree.manager, c.input);
            EXPECT_EQ(run.failure, "");
            EXPECT_EQ(run.result, 200);
            EXPECT_EQ(run.shown, page(2, 1) + c.shown);
            EXPECT_EQ(run.rest, "");
            EXPECT_EQ(in_branch(tree.manager.params.at(2), "", 0)->getValue(), "secret");
            EXPECT_EQ(run.shown.find("secret"), std::string::npos);
        }
    });
}

// With nothing to choose from, the enumeration prints not even its description and reads no line;
// otherwise "value" would be used up before it reached the second setting.
TEST(OptionsPage, EnumerationWithoutChoicesIsPassedOver) {
    in_home([&] {
        Tree tree;
        tree.manager.params.clear();
        add(tree.manager, tree.web,
            "<settings><setting id='e' type='enum'><description>Empty</description></setting>"
            "<setting id='s' type='string'><name>S</name></setting></settings>");
        const PageRun run = run_page(tree.manager, "\nvalue\n\n");
        EXPECT_EQ(run.failure, "");
        EXPECT_EQ(run.result, 200);
        EXPECT_EQ(run.shown, page(1, 0) + component(1, "web") + "\nS: " + done("web"));
        EXPECT_FALSE(top(tree.manager, "e")->Param::isSet());
        EXPECT_EQ(tree.value("s"), "value");
    });
}

}  // namespace options_page_test
}  // namespace
