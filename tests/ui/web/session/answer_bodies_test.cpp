// The answer bodies over the sample catalogue and its builds: releases with
// their installation types, the component tree, the component settings and
// the installation progress.

#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/products_progress.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "components/vc_group.h"
#include "tests/app/sample_catalogue.h"
#include "tests/components/param_settings_fixture.h"
#include "tests/ui/web/session/protocol_fixture.h"

namespace {
namespace answer_bodies_test {

namespace {

using answers::SampleCatalogue;

// Level-0 lines written while the capture lives.
class ErrorLog {
public:
    // Notes how long the summary already is, so text() can leave out what earlier cases and tests
    // wrote. Create it right before the call under test; the summary must not be shortened while
    // it lives.
    ErrorLog() : start(Log::summary.str().size()) {}
    std::string text() const { return Log::summary.str().substr(start); }

private:
    size_t start;
};

// The answer body in one line, without the declaration and the root.
std::string body(const BackendProtocol& p) {
    // The inner find reaches the root's opening tag, the outer one its end, and the added 1 steps
    // past it. Whatever comes before, such as the declaration, is cut off with the root's own
    // attributes; status() reads those from the tree instead.
    const std::string all = protocol::compact(p);
    const std::string::size_type open = all.find('>', all.find("<velocamp")) + 1;
    const std::string::size_type close = all.rfind("</velocamp>");
    // A root without children may be written without a closing tag. Nothing is found then, and the
    // result is empty text, not a wrong cut.
    return close == std::string::npos ? std::string() : all.substr(open, close - open);
}

std::string status(const BackendProtocol& p) {
    return tinybind::getAttribute(p.answerRoot(), "status");
}

// Each test gets its own protocol object with a freshly reset answer. A test that sends several
// answers must call resetAnswer() between them, or the later one is added to the earlier.
class AnswerBodies : public ::testing::Test {
protected:
    void SetUp() override {
        answers::on_debian();
        protocol.resetAnswer();
    }
    BackendProtocol protocol;
};

// ---------------------------------------------------------------- releases

// The products with their releases and types, one line each.
std::string releasesSummary(const BackendProtocol& p) {
    // Flattens the list to text that a table can hold: a product with one release of two types
    // reads "dorvel: dorvel-2.0(Full,Custom,);". The separators are written after every item, so a
    // product without releases still shows, as "loomsmith:;". Order and repetition of the products
    // are kept, which the split case below relies on.
    std::string out;
    const tinybind::Element products = tinybind::getChild(p.answerRoot(), "products");
    // A default-made iterator is the end mark, for this loop and the two inside it.
    for (auto it = tinybind::children(products, "product"); it != tinybind::ChildIterator(); ++it) {
        out += tinybind::getAttribute(*it, "id") + ":";
        const tinybind::Element releases = tinybind::getChild(*it, "releases");
        for (auto r = tinybind::children(releases, "release"); r != tinybind::ChildIterator(); ++r) {
            out += " " + tinybind::getAttribute(*r, "id") + "(";
            const tinybind::Element types = tinybind::getChild(*r, "installation_types");
            for (auto t = tinybind::children(types, "type"); t != tinybind::ChildIterator(); ++t)
                out += tinybind::getAttribute(*t, "name") + ",";
            out += ")";
        }
        out += ";";
    }
    return out;
}

// Torvi 10.0 is on the machine with two components noted as installed, while 10.1 is the release
// selected. The whole answer is compared with a stored file, then only the attributes that a
// pending update touches.
TEST_F(AnswerBodies, ReleasesOfTheSampleWithTorviInstalled) {
    SampleCatalogue s("10.0");
    s.release("torvi-10.1")->selected = true;
    s.release("torvi-10.0")->add_installed_component("web");
    s.release("torvi-10.0")->add_installed_component("tools");
    // A warning is sent before the list to show that sendReleases leaves the status it finds: the
    // status below is still "warning" and not "ok".
    protocol.sendWarning("kept");
    protocol.sendReleases(s.manager, s.fetcher);
    protocol::expect_file("releases_torvi_installed.xml", protocol::indented(protocol));
    EXPECT_EQ(status(protocol), "warning");

    // Component updates turn the installed release's action into "update".
    s.release("torvi-10.0")->set_update_available();
    // Starts a new answer, so that the text searched for below can only come from the second list.
    protocol.resetAnswer();
    protocol.sendReleases(s.manager, s.fetcher);
    EXPECT_TRUE(testsupport::contains(body(protocol), "<release id=\"torvi-10.0\" version=\"10.0\" name=\"Torvi 10.0\" "
                                                      "action=\"update\" num_of_not_installed_components=\"2\""))
        << body(protocol);
}

TEST_F(AnswerBodies, ReleasesOfTheSampleWithNothingInstalled) {
    SampleCatalogue s;
    protocol.sendReleases(s.manager, s.fetcher);
    protocol::expect_file("releases_fresh.xml", protocol::indented(protocol));
}

// One change to the sample catalogue and what the release list must then look like.
struct ReleasesCase {
    const char* what;
    // Applied to a catalogue made for this case alone, before the list is sent, so it may spoil
    // the catalogue freely.
    std::function<void(SampleCatalogue&)> change;
    // In the notation of releasesSummary(), compared as a whole.
    std::string summary;
    // Empty means only that no complaint about installation types was logged; other level-0 lines
    // are let through.
    std::string logged;  // part of the level-0 log
};

TEST_F(AnswerBodies, ReleasesEdgeCases) {
    // The types of the two products that have no Typical or Complete; Torvi's releases are spelled
    // out in the rows.
    const std::string full = "Full,Custom,";
    const ReleasesCase cases[] = {
        {"as catalogued", [](SampleCatalogue&) {},
         "torvi: torvi-10.0(Typical,Complete,Full,Custom,) torvi-10.1(Typical,Complete,Full,Custom,);loomsmith: loomsmith-5.0(" +
             full + ");dorvel: dorvel-2.0(" + full + ");", ""},
        {"product split A, B, A", [](SampleCatalogue& s) {
             // The order becomes torvi-10.0, dorvel-2.0, loomsmith-5.0, torvi-10.1. Only
             // neighbouring releases share a product element, so Torvi is expected twice, first
             // and last, with one release each.
             std::swap(s.manager.releases[1], s.manager.releases[3]);
         },
         "torvi: torvi-10.0(Typical,Complete,Full,Custom,);dorvel: dorvel-2.0(" + full + ");loomsmith: loomsmith-5.0(" + full +
             ");torvi: torvi-10.1(Typical,Complete,Full,Custom,);", ""},
        {"no fitting build", [](SampleCatalogue& s) {
             // With each of its builds deprecated the release drops out of the list, but its
             // product stays as an empty entry, and nothing is logged about types.
             for (const auto& b : s.release("loomsmith-5.0")->builds) b->deprecated = true;
         },
         "torvi: torvi-10.0(Typical,Complete,Full,Custom,) torvi-10.1(Typical,Complete,Full,Custom,);loomsmith:;dorvel: dorvel-2.0(" +
             full + ");", ""},
        {"description that is no XML", [](SampleCatalogue& s) {
             // The builds point at a file that is there but cannot be read as a description. That
             // costs only this release its place: the failure is logged, the other products are
             // listed and the status remains "ok". A file that is not there at all is treated
             // differently, see the end of this test.
             for (const auto& b : s.release("dorvel-2.0")->builds) b->config = "products.inf3";
         },
         "torvi: torvi-10.0(Typical,Complete,Full,Custom,) torvi-10.1(Typical,Complete,Full,Custom,);loomsmith: loomsmith-5.0(" +
             full + ");dorvel:;", "Can't get installation types for dorvel-2.0\n: "},
        {"empty catalogue", [](SampleCatalogue& s) { s.empty(); }, "", ""},
    };
    for (const ReleasesCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for every case, since the changes above are not undone.
        SampleCatalogue s;
        c.change(s);
        protocol.resetAnswer();
        // Opened after the change and just before the call, so the text it returns belongs to this
        // case's list.
        const ErrorLog log;
        protocol.sendReleases(s.manager, s.fetcher);
        EXPECT_EQ(releasesSummary(protocol), c.summary);
        EXPECT_EQ(status(protocol), "ok");
        if (c.logged.empty())
            EXPECT_FALSE(testsupport::contains(log.text(), "Can't get installation types")) << log.text();
        else
            EXPECT_TRUE(testsupport::contains(log.text(), c.logged)) << log.text();
    }
    // The summary of an empty list is empty text, and so would be that of an answer without any
    // products element. The body tells the two apart: the element must be there, with nothing in
    // it.
    SampleCatalogue s;
    s.empty();
    protocol.resetAnswer();
    protocol.sendReleases(s.manager, s.fetcher);
    EXPECT_EQ(body(protocol), "<products />");

    // A build description the catalogue names and the source does not
    // hold: the list would be false without it, so the source's failure is
    // the answer.
    SampleCatalogue gone;
    // Unlike the unreadable description above, this one cannot be fetched. The call has to throw
    // here and not log the failure and go on with a shorter list.
    for (const auto& b : gone.release("torvi-10.1")->builds) b->config = "torvi/10.1/gone.inf3";
    protocol.resetAnswer();
    // Returning normally is the failure of this check; the summary then shows what was listed. Any
    // other exception is not caught here and fails the test as well.
    try {
        protocol.sendReleases(gone.manager, gone.fetcher);
        ADD_FAILURE() << "listed without the description: " << releasesSummary(protocol);
    } catch (const BackendProtocol::source_failure& e) {
        // The message has to name the file, so that the user can tell which part of the source is
        // missing.
        EXPECT_TRUE(testsupport::contains(e.message(), "torvi/10.1/gone.inf3")) << e.message();
    }
}

// Listing needs the installation state of every release. One release without it makes the whole
// call fail, and what the answer held before must remain as it was.
TEST_F(AnswerBodies, ReleaseWithoutCalculatedStateLeavesTheAnswerAlone) {
    SampleCatalogue s;
    // A second Dorvel release, built by hand next to the sample's own and never given a state. It
    // uses the sample's product object, so it belongs to the same product as dorvel-2.0.
    const boost::shared_ptr<Release> fresh(
        new Release(s.release("dorvel-2.0")->prod(), "dorvel-2.1", "Dorvel 2.1", "2.1", "1.0"));
    fresh->add_build(boost::shared_ptr<Build>(new Build(fresh, "Linux", "Debian", "12", "x86_64", "", "",
                                                        "dorvel/2.0/debian-12-x86_64.inf3", "")));
    // Put last, behind releases that can be listed, so a list written step by step would already
    // hold several products when this one fails.
    s.manager.releases.push_back(fresh);
    // Gives the answer some content before the failing call. The body check below finds exactly
    // this page element: neither lost nor followed by a half-made list.
    protocol.sendCurrentPage("releases");
    // The outcome is the text of the error, or the lambda's own result when nothing is thrown. The
    // empty string returned here can therefore never pass for the expected error.
    protocol::expect_outcome("error 3113: release Dorvel 2.1 installation state not checked yet", protocol::outcome([&] {
                                 protocol.sendReleases(s.manager, s.fetcher);
                                 return std::string();
                             }));
    EXPECT_EQ(body(protocol), "<page id=\"releases\" />");
    unlinkBuilds(*fresh);
}

// ---------------------------------------------------------- component tree

struct Tree {
    // Builds component trees by hand over the sample catalogue. The helpers only create nodes; a
    // node becomes part of the tree when the test puts it into components.nodes() or into a group
    // that is there. The argument is the installed Torvi version, empty for none.
    explicit Tree(const std::string& installedTorvi = "") : s(installedTorvi) {}

    // The node hangs on the release's first build, so the release needs at least one. Its
    // description holds angle brackets on purpose: the answers must escape them, as the expected
    // texts show.
    boost::shared_ptr<VcComponent> component(const std::string& release, const std::string& name, int state,
                                             bool checked = false) {
        boost::shared_ptr<VcComponent> c =
            VcComponent::create(s.release(release)->builds.front(), name, name + " <text>", "", {});
        c->setStatus(state);
        if (checked) c->setChecked(true);
        return c;
    }
    // Members may be components or further groups, so a radio group can sit inside a subgroup.
    boost::shared_ptr<VcSubGroup> sub(const std::string& release, const std::string& name,
                                      std::vector<boost::shared_ptr<VcCompNode>> members) {
        boost::shared_ptr<VcSubGroup> g(new VcSubGroup(name, name + " group", s.release(release)));
        g->members = members;
        return g;
    }
    // Takes components only, and adds them one by one through the group's own method, not by
    // setting the list as sub() does.
    boost::shared_ptr<VcRadioGroup> radio(const std::string& release, const std::string& name,
                                          std::vector<boost::shared_ptr<VcComponent>> members) {
        boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup(name, name + " choice", s.release(release), ""));
        for (const auto& m : members) g->addComponent(m);
        return g;
    }

    // Declared before the component manager and so destroyed after it: the nodes were created with
    // releases of this catalogue.
    SampleCatalogue s;
    ComponentManager components;
};

TEST_F(AnswerBodies, ComponentTreeOfTwoProductsWithGroups) {
    Tree t("10.0");
    auto core = t.component("torvi-10.1", "core", VcComponent::status_upgrade);
    core->setRequired();
    auto classic = t.component("torvi-10.1", "theme-classic", VcComponent::status_up2date, true);
    auto dark = t.component("torvi-10.1", "theme-dark", VcComponent::status_install);
    auto mono = t.component("torvi-10.1", "mono", VcComponent::status_install);
    auto serif = t.component("torvi-10.1", "serif", VcComponent::status_install);
    // Mixes the shapes a tree can have: plain components, a radio group at the top and one inside
    // a subgroup. Torvi's last component comes after nodes of Dorvel and Loomsmith, so one
    // product's nodes are not all neighbours.
    t.components.nodes() = {
        core,
        t.component("torvi-10.1", "web", VcComponent::status_install, true),
        t.sub("torvi-10.1", "Appearance", {t.radio("torvi-10.1", "theme", {classic, dark}),
                                            t.component("torvi-10.1", "icons", VcComponent::status_error)}),
        t.radio("torvi-10.1", "font", {mono, serif}),
        t.component("dorvel-2.0", "dorvel-core", VcComponent::status_install, true),
        t.sub("loomsmith-5.0", "Looms", {t.component("loomsmith-5.0", "loom", VcComponent::status_install)}),
        t.component("torvi-10.1", "tools", VcComponent::status_install),
    };
    const ErrorLog log;
    const int saved = Log::file_level;
    // The line checked below is a debug line, which needs level 3. The level is shared by the
    // whole process, hence the copy saved before. A failed EXPECT does not leave the function, so
    // the level is put back in that case too.
    Log::file_level = 3;
    const size_t before = Log::pending.str().size();
    // The list names one product of the tree and one that does not exist. Both appear in the debug
    // line, in the order given; the unknown name is no error.
    protocol.sendComponents(&t.components, {"loomsmith", "nothing"});
    EXPECT_TRUE(testsupport::contains(Log::pending.str().substr(before),
                                      "DEBUG: BackendProtocol::sendComponents: show_prod_ids:  'loomsmith' 'nothing'\n"));
    Log::file_level = saved;
    protocol::expect_file("components_two_products.xml", protocol::indented(protocol));
}

// Each block makes its own tree and resets the answer, so their order does not matter.
TEST_F(AnswerBodies, ComponentTreeEdgeCases) {
    {
        SCOPED_TRACE("empty tree");
        Tree t;
        protocol.resetAnswer();
        protocol.sendComponents(&t.components, {});
        EXPECT_EQ(body(protocol), "<products />");
    }
    {
        SCOPED_TRACE("two sibling groups of one name keep their own members");
        Tree t;
        // The two groups agree in release, name and description and differ only in their member.
        // Merging or looking up groups by name would put both members into one group, or list one
        // of them twice.
        t.components.nodes() = {
            t.sub("dorvel-2.0", "Extras", {t.component("dorvel-2.0", "first", VcComponent::status_install)}),
            t.sub("dorvel-2.0", "Extras", {t.component("dorvel-2.0", "second", VcComponent::status_install)}),
        };
        protocol.resetAnswer();
        protocol.sendComponents(&t.components, {});
        // The attributes both components have in common, kept in one place. With neither package
        // times nor versions set, the times are written as 0 and the versions as empty text, not
        // left out.
        const std::string component = " action=\"install\" serverbuildtime=\"0\" localbuildtime=\"0\" serverversion=\"\" "
                                      "localversion=\"\" kernelupdate=\"false\" selected=\"false\"><description>";
        EXPECT_EQ(body(protocol),
                  "<products><product id=\"dorvel\" name=\"Dorvel\" action=\"install\"><components>"
                  "<group name=\"Extras\" description=\"Extras group\"><component id=\"first\"" + component +
                      "first &lt;text&gt;</description></component></group>"
                      "<group name=\"Extras\" description=\"Extras group\"><component id=\"second\"" + component +
                      "second &lt;text&gt;</description></component></group></components></product></products>");
    }
    {
        SCOPED_TRACE("no component manager");
        protocol.resetAnswer();
        // A null manager must end in the internal error, not in a crash or an empty tree.
        protocol::expect_outcome(protocol::internal, protocol::outcome([&] {
                                     protocol.sendComponents(nullptr, {});
                                     return std::string();
                                 }));
    }
    {
        SCOPED_TRACE("undetermined state");
        Tree t;
        t.components.nodes() = {t.component("dorvel-2.0", "odd", VcComponent::status_unknown)};
        protocol.resetAnswer();
        // Compares only the first 12 characters, the length of "error 3113: ". The code is what is
        // checked; the wording after it is left open.
        EXPECT_EQ(protocol::outcome([&] {
                      protocol.sendComponents(&t.components, {});
                      return std::string();
                  }).substr(0, 12),
                  "error 3113: ");
    }
}

// ---------------------------------------------------------------- settings

const char* const mail_settings =
    "<settings>"
    "<setting id='mail_server' type='enum' default-value='postfix'><name>Mail</name><description>Mail server"
    "</description><error-message>Pick one</error-message>"
    "  <choice id='postfix'><name>Postfix</name>"
    "    <setting id='postfix_size' type='integer' default-value='10'><description>Size</description></setting>"
    "  </choice>"
    "  <choice id='exim'><name>Exim</name>"
    "    <setting id='exim_relay' type='string'><description>Relay host</description></setting></choice>"
    "</setting>"
    "<setting id='spam_filter' type='boolean'><description>Filter spam</description>"
    "  <setting id='spam_level' type='integer' default-value='5'><description>Spam level</description></setting>"
    "</setting>"
    "<setting id='hostname' type='string'><description>Host name</description></setting>"
    "<group><description>Advanced</description>"
    "  <setting id='queue_dir' type='string' default-value='/var/spool'><description>Queue</description></setting>"
    "</group>"
    "<group><description>Limits</description>"
    "  <setting id='max_jobs' type='integer' default-value='4'><description>Jobs</description>"
    "<error-message>A number, please</error-message></setting>"
    "</group>"
    "</settings>";

// Runs the body in a child with a home of its own, reporting what it throws.
void isolated(const std::function<void()>& body) {
    // The exceptions are caught inside the child and turned into test failures there, with their
    // text. Types other than these two are left to in_home.
    settings_fixture::in_home([&] {
        answers::on_debian();
        try {
            body();
        } catch (const error& e) {
            ADD_FAILURE() << "error: " << e.message();
        } catch (const tinybind::err& e) {
            ADD_FAILURE() << "XML error " << e.code << ": " << e.text;
        }
    });
}

// The settings readers give each setting one owner; a shared one is made
// here.
class SharedEmail : public ParamEmail {
public:
    SharedEmail(const boost::shared_ptr<VcComponent>& owner, const std::string& id) : ParamEmail(owner, id) {}
    // Adds behind the owner given to the constructor, which stays the first one and so decides
    // where the setting is listed.
    void alsoOwnedBy(const boost::shared_ptr<VcComponent>& owner) { owners.push_back(owner); }
};

// First two rejected values and their effect on the status, then the same settings with the values
// corrected. The protocol is a local one, since the lambda captures nothing of the fixture.
TEST_F(AnswerBodies, ComponentSettings) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    isolated([] {
        Tree t;
        // Web, panel and dorvel-core are checked and "off" is not. Its setting, added below,
        // belongs to a component that will not be installed.
        auto web = t.component("torvi-10.1", "web", VcComponent::status_install, true);
        auto panel = t.component("torvi-10.1", "panel", VcComponent::status_install, true);
        auto off = t.component("torvi-10.1", "off", VcComponent::status_install);
        auto dorvel = t.component("dorvel-2.0", "dorvel-core", VcComponent::status_install, true);
        ParamManager settings;
        settings_fixture::add(settings, web, mail_settings);
        settings_fixture::add(settings, off, "<settings><setting id='hidden_away' type='string'/></settings>");
        // A setting that two components share, listed under the first.
        boost::shared_ptr<SharedEmail> shared(new SharedEmail(panel, "admin_email"));
        shared->setTexts("Admin", "Administrator's address", "An address");
        shared->alsoOwnedBy(dorvel);
        // Put straight into the manager's list, because no settings text can describe a setting
        // with two owners.
        settings.params.push_back(shared);
        // An unset boolean shows the settings of both its branches.
        boost::shared_ptr<Param> note(new ParamStatic(web, "spam_off_note"));
        note->setTexts("Note", "No filtering", "");
        // The cast yields null for a setting that has no branches, so this line relies on the
        // boolean being read as one that has them. The text above gives the setting spam_level
        // inside it; the note goes to the "false" side.
        boost::dynamic_pointer_cast<SubParams>(settings_fixture::top(settings, "spam_filter"))->addToBranch("false", note);
        settings_fixture::add(settings, dorvel, "<settings><setting id='port' type='integer' default-value='80'>"
                                                "<error-message>A port</error-message></setting>"
                                                "<setting id='data_dir' type='path' exists='false'><error-message>A directory"
                                                "</error-message></setting></settings>");
        // Picks the second choice, whose only setting, exim_relay, has no default. That makes
        // mail_server count as unset further down, although its own value is chosen.
        settings_fixture::top(settings, "mail_server")->setValue("exim");
        // A rejected value is reported by the return value, but it also leaves its mark: these two
        // refusals are what turns the status into "bad_values" below.
        EXPECT_FALSE(settings_fixture::top(settings, "port")->setValue("80x"));
        EXPECT_FALSE(settings_fixture::top(settings, "data_dir")->setValue("relative/dir"));
        // The choice of a branch whose setting is still unset.
        EXPECT_FALSE(settings_fixture::top(settings, "mail_server")->isSet());

        BackendProtocol p;
        p.resetAnswer();
        // The status is written by this call: it was reset just before, and nothing else sent a
        // warning or an error.
        p.sendComponentParams(&settings);
        EXPECT_EQ(status(p), "bad_values");
        protocol::expect_file("settings.xml", protocol::indented(p));

        // Without a rejected value the status stays as it was.
        EXPECT_TRUE(settings_fixture::top(settings, "port")->setValue("8080"));
        // Both rejected settings need a good value before the next answer; one left over would
        // bring "bad_values" back.
        EXPECT_TRUE(settings_fixture::top(settings, "data_dir")->setValue("/srv/data"));
        p.resetAnswer();
        p.sendComponentParams(&settings);
        EXPECT_EQ(status(p), "ok");
        // The given value replaces the default of 80. The name and description that the settings
        // text left out are still written, as empty elements.
        EXPECT_TRUE(testsupport::contains(body(p), "<setting id=\"port\" type=\"integer\" value=\"8080\">"
                                                   "<name></name><description></description>"
                                                   "<error-message>A port</error-message></setting>"))
            << body(p);
    });
}

// The settings of an unchecked component are left out. As it is the only component here, the list
// is empty but present, and the status is not touched.
TEST_F(AnswerBodies, ComponentSettingsEdgeCases) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs namespaces";
    isolated([] {
        Tree t;
        auto off = t.component("torvi-10.1", "off", VcComponent::status_install);
        ParamManager settings;
        settings_fixture::add(settings, off, mail_settings);
        BackendProtocol p;
        p.resetAnswer();
        p.sendComponentParams(&settings);
        EXPECT_EQ(body(p), "<products />");
        EXPECT_EQ(status(p), "ok");
        p.resetAnswer();
        // As with the component tree, a null manager ends in the internal error.
        protocol::expect_outcome(protocol::internal, protocol::outcome([&] {
                                     p.sendComponentParams(nullptr);
                                     return std::string();
                                 }));
    });
}

// ---------------------------------------------------------------- progress

struct ProgressCase {
    const char* what;
    // Empty rows make the answer fall back on the selected releases with checked components.
    std::vector<std::pair<std::string, std::pair<int, int>>> rows;  // release, (state, percent)
    bool finished;
    // Counts only once the job has finished; the running cases leave it false.
    bool succeeded;
    // Appears in the answer only together with rows, even when it is empty; without rows it is
    // dropped.
    std::string console;
    std::string body;
    // Stricter than in ReleasesCase: empty means that nothing at all may be logged at level 0.
    std::string logged;
};

// The tree separates the two conditions for the list without rows. Torvi 10.1 is selected and has
// a checked component; Dorvel is selected with nothing checked; Loomsmith has a checked component
// but is not selected. Only Torvi is expected there. Once there are rows, they alone decide, and
// Dorvel appears too.
TEST_F(AnswerBodies, Progress) {
    Tree t("10.0");
    t.s.release("torvi-10.1")->selected = true;
    t.s.release("dorvel-2.0")->selected = true;
    t.components.nodes() = {t.component("torvi-10.1", "core", VcComponent::status_install, true),
                            t.component("dorvel-2.0", "dorvel-core", VcComponent::status_install),
                            t.component("loomsmith-5.0", "loom", VcComponent::status_install, true)};
    // The action is "upgrade" because the sample has Torvi 10.0 installed; Dorvel is new and gets
    // "install".
    const std::string torvi = "<product id=\"torvi\" name=\"Torvi\" action=\"upgrade\" version=\"10.1\">";
    const std::string dorvel = "<product id=\"dorvel\" name=\"Dorvel\" action=\"install\" version=\"2.0\">";
    // While the job runs, the states 0, 1, 2 and -10000 read waiting, started, in_progress and
    // failed. Once it is over, its result replaces them: the row with -10000 and 33 percent is
    // then "completed", still at 33. State 7 is unknown, so the status is left out and an error
    // logged, but the row stays. Each row makes its own product element, even for a product seen
    // before. The attribute order differs with and without rows, and the comparison is literal.
    const ProgressCase cases[] = {
        {"no rows, running", {}, false, false, "never shown",
         "<products>" + torvi + "<progress percentage=\"0\" status=\"waiting\" /></product></products>", ""},
        {"no rows, finished", {}, true, true, "x",
         "<job_ended /><products>" + torvi + "<progress percentage=\"0\" status=\"completed\" /></product></products>", ""},
        {"no rows, failed", {}, true, false, "x",
         "<job_ended /><products>" + torvi + "<progress percentage=\"0\" status=\"failed\" /></product></products>", ""},
        {"each state",
         {{"torvi-10.1", {0, 0}}, {"dorvel-2.0", {1, 0}}, {"torvi-10.1", {2, 66}}, {"dorvel-2.0", {-10000, 33}}},
         false, false, "E: <b>\n",
         "<products>" + torvi + "<progress status=\"waiting\" percentage=\"0\" /></product>" + dorvel +
             "<progress status=\"started\" percentage=\"0\" /></product>" + torvi +
             "<progress status=\"in_progress\" percentage=\"66\" /></product>" + dorvel +
             "<progress status=\"failed\" percentage=\"33\" /></product></products><console>E: &lt;b&gt;&#x0A;</console>",
         ""},
        {"finished with success", {{"torvi-10.1", {2, 66}}, {"dorvel-2.0", {-10000, 33}}}, true, true, "",
         "<job_ended /><products>" + torvi + "<progress status=\"completed\" percentage=\"66\" /></product>" + dorvel +
             "<progress status=\"completed\" percentage=\"33\" /></product></products><console></console>",
         ""},
        {"finished with failure", {{"torvi-10.1", {3, 100}}}, true, false, "",
         "<job_ended /><products>" + torvi + "<progress status=\"failed\" percentage=\"100\" /></product></products><console></console>",
         ""},
        {"unknown state", {{"torvi-10.1", {7, 10}}}, false, false, "c",
         "<products>" + torvi + "<progress percentage=\"10\" /></product></products><console>c</console>",
         "ERROR: Internal error: product progress state=7\n"},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ProductsProgress::release_progress_t> rows;
        // The table holds release ids only; they are looked up here in the catalogue that is also
        // passed to sendProgress.
        for (const auto& r : c.rows) rows.push_back({t.s.release(r.first), r.second.first, r.second.second});
        protocol.resetAnswer();
        const ErrorLog log;
        protocol.sendProgress(rows, c.console, c.finished, c.succeeded, &t.s.manager, &t.components);
        EXPECT_EQ(body(protocol), c.body);
        if (c.logged.empty())
            EXPECT_EQ(log.text(), "");
        else
            EXPECT_TRUE(testsupport::contains(log.text(), c.logged)) << log.text();
    }
}

// This form of sendProgress takes no rows; it finds them in the ProductsProgress object that
// exists at the time. The blocks below limit the life of each record so that the next one starts
// empty.
TEST_F(AnswerBodies, ProgressFromTheProgressRecord) {
    Tree t;
    t.s.release("dorvel-2.0")->selected = true;
    t.components.nodes() = {t.component("dorvel-2.0", "dorvel-core", VcComponent::status_install, true)};
    // No record has been made yet, which is an internal error and must leave the answer empty.
    protocol::expect_outcome(protocol::internal, protocol::outcome([&] {
                                 protocol.sendProgress("", false, false, &t.s.manager, &t.components);
                                 return std::string();
                             }));
    EXPECT_EQ(body(protocol), "");
    {
        // Its mere existence is enough for the call to work. Without packages it gives no rows, so
        // the answer shows the selected release as waiting.
        ProductsProgress progress;
        protocol.resetAnswer();
        protocol.sendProgress("", false, false, &t.s.manager, &t.components);
        EXPECT_EQ(body(protocol), "<products><product id=\"dorvel\" name=\"Dorvel\" action=\"install\" version=\"2.0\">"
                                  "<progress percentage=\"0\" status=\"waiting\" /></product></products>");
        progress.add_product_package(t.s.release("dorvel-2.0"), "dorvel-core");
        progress.add_product_package(t.s.release("dorvel-2.0"), "dorvel-web");
        progress.set_started();
        // One of two packages is installed, so the row reads 1 of 2, which is 50 percent, and the
        // state is in_progress. With a row present the console text is written as well, its line
        // end as a character reference.
        progress.set_progress(ProductsProgress::stage_installed, "dorvel-core");
        protocol.resetAnswer();
        protocol.sendProgress("W: late\n", false, false, &t.s.manager, &t.components);
        EXPECT_EQ(body(protocol), "<products><product id=\"dorvel\" name=\"Dorvel\" action=\"install\" version=\"2.0\">"
                                  "<progress status=\"in_progress\" percentage=\"50\" /></product></products>"
                                  "<console>W: late&#x0A;</console>");
    }
    {
        // The last steps alone, their patch failed: no package of the record
        // is done. A failed row while the job runs, the job's end once over.
        ProductsProgress progress;
        progress.add_product_package(t.s.release("dorvel-2.0"), "dorvel-core patches");
        progress.set_started();
        progress.set_progress(ProductsProgress::stage_failed, "dorvel-core patches");
        // Shared by both checks: the end of the job adds only the element in front, as the row was
        // failed already and the job did not succeed.
        const std::string row = "<products><product id=\"dorvel\" name=\"Dorvel\" action=\"install\" version=\"2.0\">"
                                "<progress status=\"failed\" percentage=\"0\" /></product></products><console></console>";
        protocol.resetAnswer();
        protocol.sendProgress("", false, false, &t.s.manager, &t.components);
        EXPECT_EQ(body(protocol), row);
        protocol.resetAnswer();
        protocol.sendProgress("", true, false, &t.s.manager, &t.components);
        EXPECT_EQ(body(protocol), "<job_ended />" + row);
    }
    // Without rows a missing catalogue is met at once.
    ProductsProgress progress;
    // The record above is needed to get this far: without one the call would already stop at the
    // internal error from the start of this test.
    protocol.resetAnswer();
    protocol::expect_outcome("error 3103: Try of use NULL pointer*", protocol::outcome([&] {
                                 protocol.sendProgress("", false, false, nullptr, &t.components);
                                 return std::string();
                             }));
}

} // namespace

}  // namespace answer_bodies_test
}  // namespace
