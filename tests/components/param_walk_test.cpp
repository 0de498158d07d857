/*
 * Checks how a visitor is led through the settings of a ParamManager, and how option values are
 * loaded, components counted and install states verified. Settings come mostly from short XML
 * texts, where nested settings become branches of their parent. The walk chooses branches by the
 * values stored at that moment, so a visitor that sets values, as the loader does, also decides
 * what it will see next. Each test is skipped unless it runs isolated, and does its work inside
 * in_home.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "components/component_manager.h"
#include "components/param.h"
#include "components/param_manager.h"
#include "components/param_types.h"
#include "tests/components/component_fixture.h"
#include "tests/components/param_settings_fixture.h"

namespace {
namespace param_walk_test {

namespace {

using settings_fixture::add;
using settings_fixture::in_home;
using settings_fixture::top;

// Records every call of the walk as one word.
class Recorder : public ParamManager::Visitor {
public:
    void beginVisit() override { calls.push_back("begin"); }
    void visit(boost::shared_ptr<Param> p) override { calls.push_back(p->getId()); }
    // Opening and closing calls get matching marks, round brackets for a setting with branches and
    // angle brackets for one branch. A missing, extra or misplaced call therefore shows in the
    // joined text.
    void beginSubParams(boost::shared_ptr<SubParams> p) override { calls.push_back("(" + p->getId()); }
    void beginBranch(boost::shared_ptr<SubParams> p, const std::string& key) override {
        calls.push_back("<" + p->getId() + ":" + key);
    }
    void endBranch(boost::shared_ptr<SubParams> p, const std::string& key) override {
        calls.push_back(p->getId() + ":" + key + ">");
    }
    void endSubParams(boost::shared_ptr<SubParams> p) override { calls.push_back(p->getId() + ")"); }
    void endVisit() override { calls.push_back("end"); }

    // Puts a space before each word but the first, so that a whole walk can be compared with one
    // literal.
    std::string text() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : " ") + c;
        return out;
    }

    std::vector<std::string> calls;
};

// Settings nested directly in a boolean go to its branch "true". The choices are written with z
// before m while the walks below report m before z, so branches follow the order of their keys and
// not that of the text.
const char* const tree =
    "<settings>"
    "<setting id='a' type='string'/>"
    "<setting id='on' type='boolean'><setting id='x' type='string'/><setting id='y' type='string'/></setting>"
    "<setting id='db' type='enum'><choice id='z'><setting id='zz' type='string'/></choice>"
    "  <choice id='m'><setting id='mm' type='string'/></choice></setting>"
    "<setting id='last' type='string'/>"
    "</settings>";

struct Walk : ::testing::Test {
    fixture::Catalogue catalogue;
    boost::shared_ptr<VcComponent> owner = fixture::with_state(catalogue.component("core"), 1);

    // An empty start pointer means a walk from the first setting.
    std::string walk(const ParamManager& m, const boost::shared_ptr<Param>& start = boost::shared_ptr<Param>(),
                     bool onlyChecked = false) {
        // A new recorder for each walk, because it never clears its calls.
        Recorder r;
        m.accept(r, start, onlyChecked);
        return r.text();
    }
};

TEST_F(Walk, ValuesChooseTheBranches) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager empty;
        EXPECT_EQ(walk(empty), "begin end");

        ParamManager m;
        add(m, owner, tree);
        // Without a value no branch is ruled out, so both branches of db are walked. A setting is
        // itself visited before its branches are opened.
        EXPECT_EQ(walk(m),
                  "begin a on (on <on:true x y on:true> on) db (db <db:m mm db:m> <db:z zz db:z> db) last end");

        top(m, "on")->setValue("true");
        top(m, "db")->setValue("sqlite");  // refused: not a choice
        // The text is unchanged: "true" selects the only branch that "on" has, and the refused
        // value leaves db without one.
        EXPECT_EQ(walk(m),
                  "begin a on (on <on:true x y on:true> on) db (db <db:m mm db:m> <db:z zz db:z> db) last end");

        top(m, "on")->setValue("false");
        // The new list allows a value that has no branch, which the choices in the tree could not
        // offer.
        boost::dynamic_pointer_cast<ParamEnum>(top(m, "db"))->setChoices({{"z", ""}, {"m", ""}, {"other", ""}});
        top(m, "db")->setValue("other");
        // A stored value without a branch of its own walks no branch at all, unlike a missing
        // value, which walks them all. The opening and closing calls for the setting are still
        // made.
        EXPECT_EQ(walk(m), "begin a on (on on) db (db db) last end");

        top(m, "db")->setValue("z");
        EXPECT_EQ(walk(m), "begin a on (on on) db (db <db:z zz db:z> db) last end");
    });
}

TEST_F(Walk, StartAndOnlyChecked) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager m;
        add(m, owner, tree);
        boost::shared_ptr<Param> x = boost::dynamic_pointer_cast<SubParams>(top(m, "on"))->getBranch("true")[0];
        // Calls before the start are left out, including those that opened the branch around it,
        // while the closing calls still come. A visitor must therefore cope with endBranch and
        // endSubParams that had no matching begin.
        EXPECT_EQ(walk(m, x), "begin x y on:true> on) db (db <db:m mm db:m> <db:z zz db:z> db) last end");
        EXPECT_EQ(walk(m, top(m, "db")), "begin db (db <db:m mm db:m> <db:z zz db:z> db) last end");
        // Identity, not id, marks the start.
        boost::shared_ptr<Param> twin(new ParamString(owner, "db", "", "", ""));
        // A start that is not in the tree is never reached, so nothing is visited, yet beginVisit
        // and endVisit are still called.
        EXPECT_EQ(walk(m, twin), "begin end");

        EXPECT_EQ(walk(m, boost::shared_ptr<Param>(), true), "begin end");  // the owner is not checked
        fixture::Catalogue other("loomsmith");
        boost::shared_ptr<VcComponent> checked = fixture::with_state(other.component("site"), 1);
        checked->setChecked(true);
        add(m, checked,
            "<settings><setting id='site' type='boolean'><setting id='s2' type='string'/></setting></settings>");
        // The filter goes by the owner, so the settings of the first component vanish together
        // with their branches and only the checked component is walked.
        EXPECT_EQ(walk(m, boost::shared_ptr<Param>(), true), "begin site (site <site:true s2 site:true> site) end");
        // The start belongs to an unchecked owner and so is never met. The checked settings added
        // after it are not visited either.
        EXPECT_EQ(walk(m, top(m, "a"), true), "begin end");
    });
}

TEST_F(Walk, LoaderTakesTheOptions) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        fixture::Catalogue installed("loomsmith");
        // State 3 makes the settings of this component read-only, which the loader has to respect.
        boost::shared_ptr<VcComponent> upToDate = fixture::with_state(installed.component("site"), 3);
        ParamManager m;
        add(m, owner,
            "<settings><setting id='on' type='boolean'><setting id='x' type='string' max-length='3'/></setting>"
            "<setting id='off' type='boolean'><setting id='hidden-in-false' type='string'/></setting>"
            "<setting id='pw' type='password'/><setting id='api_token' type='string'/>"
            "<setting id='p' type='path' exists='no'><error-message>bad path</error-message></setting>"
            "<setting id='st' type='static-text'/><setting id='hd' type='hidden'/></settings>");
        add(m, upToDate, "<settings><setting id='ro' type='string'/></settings>");

        // The outer key is the product of the owner and the inner key is the id of the setting.
        const ParamManager::values_t values{
            {"torvi",
             {{"on", "true"},
              {"x", "toolong"},
              {"off", "false"},
              {"hidden-in-false", "v"},
              {"pw", "s3cret"},
              {"api_token", "tok"},
              {"p", "relative"},
              {"st", "s"},
              {"hd", "h"},
              {"unknown", "u"}}},
            {"loomsmith", {{"ro", "changed"}}},
        };
        fixture::LogCapture log;
        ParamManager::ParamLoader loader(values);
        // Values are set during the walk. "on" becomes true before its branch is chosen, so x is
        // reached. "off" becomes false, so the setting below it is never visited and its option
        // goes unused.
        m.accept(loader, boost::shared_ptr<Param>(), false);

        EXPECT_EQ(loader.errorCount, 2);  // x too long, p relative
        EXPECT_EQ(top(m, "on")->getValue(), "true");
        // "toolong" has seven characters and the limit is three, so x stays without a value
        // although its option was found.
        EXPECT_FALSE(boost::dynamic_pointer_cast<SubParams>(top(m, "on"))->getBranch("true")[0]->isSet());
        EXPECT_EQ(top(m, "off")->getValue(), "false");
        // The qualified call goes to the base version directly, without virtual dispatch.
        EXPECT_FALSE(boost::dynamic_pointer_cast<SubParams>(top(m, "off"))->getBranch("true")[0]->Param::isSet());
        EXPECT_EQ(top(m, "pw")->getValue(), "s3cret");
        EXPECT_FALSE(top(m, "p")->isSet());
        // Static text and hidden settings accept any value, yet the loader passes over them and
        // leaves their options unused.
        EXPECT_FALSE(top(m, "st")->isSet());
        EXPECT_FALSE(top(m, "hd")->isSet());
        // A read-only setting is skipped with a log line and is not counted as an error, which is
        // why errorCount is 2 and not 3.
        EXPECT_FALSE(top(m, "ro")->isSet());

        const std::string text = log.text();
        for (const char* line : {
                 "DEBUG: ParamLoader: set component from option: [torvi][on]=true\n",
                 "DEBUG: ParamLoader: set component from option: [torvi][pw]=********\n",
                 "DEBUG: ParamLoader: set component from option: [torvi][api_token]=********\n",
                 "DEBUG: ParamLoader: skip of set read-only option: [loomsmith][ro]=changed\n",
                 "DEBUG: ParamLoader: Set param error: bad path - ",
                 "ParamManager::ParamLoader::visit: entry\n",
             })
            EXPECT_NE(text.find(line), std::string::npos) << line;
        // The masked lines above do not rule out that the value appears elsewhere in the log. The
        // token has an ordinary string type, so its masking cannot rest on the type alone.
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find("=tok"), std::string::npos);
        EXPECT_EQ(text.find("[hidden-in-false]"), std::string::npos);
    });
}

TEST_F(Walk, LoaderRefusesOwnersWithoutProduct) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        fixture::Catalogue noProduct("");
        ParamManager m;
        add(m, fixture::with_state(noProduct.component("c"), 1),
            "<settings><setting id='a' type='string'/></settings>");
        // An entry exists under the same product key as the catalogue's, so the error does not
        // come from a missing entry.
        ParamManager::values_t values{{"", {{"a", "v"}}}};
        ParamManager::ParamLoader loader(values);
        EXPECT_THROW(m.accept(loader, boost::shared_ptr<Param>(), false), error);

        ParamManager n;
        // Put into the list by hand, to have a setting whose owner is null. Loading and both
        // counts throw for it instead of passing over it.
        n.params.push_back(
            boost::shared_ptr<Param>(new ParamString(boost::shared_ptr<VcComponent>(), "a", "", "", "")));
        ParamManager::ParamLoader other(values);
        EXPECT_THROW(n.accept(other, boost::shared_ptr<Param>(), false), error);
        EXPECT_THROW(n.countComponentsWithParams(), error);
        EXPECT_THROW(n.countComponentsWithAllParamsSet(), error);
    });
}

TEST_F(Walk, Counts) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ParamManager m;
        EXPECT_EQ(m.countComponentsWithParams(), 0);
        EXPECT_EQ(m.countComponentsWithAllParamsSet(), 0);

        boost::shared_ptr<VcComponent> c101 = fixture::with_state(catalogue.component("c101"), 1);
        boost::shared_ptr<VcComponent> c100 = fixture::with_state(catalogue.component("c100"), 1);
        boost::shared_ptr<VcComponent> done = fixture::with_state(catalogue.component("done"), 3);
        // Adds one setting more than it fills. With set = 2 it creates s0, s1 and s2, then gives
        // values to s2 and s1 and leaves s0 empty. Counting back from the end relies on add
        // appending to params.
        auto settings = [&](const boost::shared_ptr<VcComponent>& c, int set) {
            std::string text = "<settings>";
            for (int i = 0; i <= set; ++i) text += "<setting id='s" + std::to_string(i) + "' type='string'/>";
            add(m, c, text + "</settings>");
            for (int i = 0; i < set; ++i) m.params[m.params.size() - 1 - static_cast<size_t>(i)]->setValue("v");
        };
        settings(c101, 101);
        settings(c100, 100);
        add(m, done, "<settings><setting id='ro' type='string'/></settings>");
        // The component in state 3 has a setting too, but is left out of the count.
        EXPECT_EQ(m.countComponentsWithParams(), 2);
        EXPECT_EQ(m.countComponentsWithAllParamsSet(), 1);

        // A boolean counts as set only with its chosen branch set.
        ParamManager b;
        add(b, owner, "<settings><setting id='on' type='boolean'><setting id='x' type='string'/></setting></settings>");
        top(b, "on")->setValue("true");
        EXPECT_EQ(b.countComponentsWithAllParamsSet(), 0);
        boost::dynamic_pointer_cast<SubParams>(top(b, "on"))->getBranch("true")[0]->setValue("v");
        EXPECT_EQ(b.countComponentsWithAllParamsSet(), 1);
    });
}

TEST_F(Walk, InvestigateComponentsStatus) {
    SKIP_UNLESS_ISOLATED();
    in_home([&] {
        ComponentManager components;
        boost::shared_ptr<VcComponent> unknown = catalogue.component("unknown");
        components.nodes().push_back(unknown);
        components.nodes().push_back(fixture::with_state(catalogue.component("known"), 1));
        ParamManager m;
        // A component without an install state is tolerated as long as it is not checked.
        EXPECT_NO_THROW(m.investigateComponentsStatus(&components));
        // Checking the component whose state is known does not lead to an error either.
        boost::dynamic_pointer_cast<VcComponent>(components.nodes().back())->setChecked(true);
        EXPECT_NO_THROW(m.investigateComponentsStatus(&components));
        // setChecked asks for the state itself; a checked component whose state
        // was reset stands for one the install check never reached.
        unknown->setStatus(1);
        unknown->setChecked(true);
        unknown->setStatus(0);
        EXPECT_THROW(m.investigateComponentsStatus(&components), error);
    });
}

} // namespace

}  // namespace param_walk_test
}  // namespace
