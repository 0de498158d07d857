// The wizard's page rules, walked with stand-in pages that play a script and
// stand-in steps that only note what they did.
#include "ui/console/text_wizard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/product_inf3_file_guard.h"
#include "common/error.h"
#include "components/component_manager.h"
#include "system/options.h"
#include "tests/components/component_fixture.h"
#include "ui/console/dlg_maker.h"

namespace {
namespace text_wizard_test {

namespace {

// One answer of the script: the page (or question) that must be showing,
// the result it returns and an optional change it makes first.
//   W welcome, S source, X proxy, R releases, T installation types,
//   C components, D disk space, O settings, K packages,
//   y yes/no question, s strong question, m message.
// Results: N next, P back, Q quit, Y yes, n no, A acknowledged,
// ! the end of input (the dialog throws).
// Changes: "target=...", "source=...", "host=...", "rel=...", "type=...",
// "sel=...".
struct Answer {
    char dialog;
    char result;
    std::string change;
};

std::vector<Answer> parse(const std::string& script) {
    std::vector<Answer> answers;
    std::istringstream in(script);
    std::string word;
    while (in >> word) {
        Answer a{word[0], word[2], std::string()};
        if (word.size() > 4) a.change = word.substr(4);
        answers.push_back(a);
    }
    return answers;
}

class Script {
public:
    std::deque<Answer> answers;
    std::vector<std::string> trace;
    class Wizard* wizard = nullptr;

    int play(char dialog, Dialog* shown);
};

class Wizard;

template <class Base, char Kind>
struct Stand : Base {
    template <class... A>
    Stand(Script* script, A&&... args) : Base(std::forward<A>(args)...), script(script) {}
    int run() override { return script->play(Kind, this); }
    Script* script;
};

class Maker : public DlgMaker {
public:
    explicit Maker(Script* script) : script(script) {}
    Script* script;
    DlgInstTypes::selection_t types{{"torvi", "Custom"}};

    DlgHello* createHello() override { return new Stand<DlgHello, 'W'>(script); }
    DlgSource* createSource(const std::string& source, const std::string& target) override {
        return new Stand<DlgSource, 'S'>(script, source, target);
    }
    DlgProxy* createProxy(const std::string& host, std::int32_t port, const std::string& user,
                          const std::string& password) override {
        return new Stand<DlgProxy, 'X'>(script, host, port, user, password);
    }
    DlgReleases* createReleases(BuildManager* b, Repository* r) override {
        return new Stand<DlgReleases, 'R'>(script, b, r);
    }
    DlgInstTypes* createInstTypes(BuildManager* b, ComponentManager* c) override {
        auto* page = new Stand<DlgInstTypes, 'T'>(script, b, c);
        page->selection = types;
        return page;
    }
    DlgComponents* createComponents(ComponentManager* c, BuildManager*) override {
        return new Stand<DlgComponents, 'C'>(script, c);
    }
    DlgOptions* createOptions(ParamManager* p, Repository*) override { return new Stand<DlgOptions, 'O'>(script, p); }
    DlgPackages* createPackages(const cpkgs_t& packages, Repository* r, bool kernel) override {
        return new Stand<DlgPackages, 'K'>(script, packages, r, kernel);
    }
    DlgDiskSpace* createDiskSpace(const DlgDiskSpace::required_t& required) override {
        return new Stand<DlgDiskSpace, 'D'>(script, required);
    }
    DlgYesNo* createYesNo(const std::string& q) override { return new Stand<DlgYesNo, 'y'>(script, q); }
    DlgStrongYesNo* createStrongYesNo(const std::string& q) override {
        return new Stand<DlgStrongYesNo, 's'>(script, q);
    }
    DlgMessage* createMessage(const std::string& m) override { return new Stand<DlgMessage, 'm'>(script, m); }
    DlgPrompt* createPrompt(const std::string& q, const std::string& d) override {
        return new Stand<DlgPrompt, 'p'>(script, q, d);
    }
};

// What the stand-in steps see and do.
struct World {
    bool hostnameFails = false;
    bool loadFails = false;
    bool nothingToInstall = false;
    int settingsCount = 1;
    DlgDiskSpace::required_t needs{{"/opt", 10}};
    std::vector<std::string> releases{"torvi-18"};
    std::vector<std::string> selection{"base"};
};

class Wizard : public TextWizard {
public:
    Wizard(Options& options, Maker* maker, Script* script, World* world)
        : TextWizard(options, maker), script(script), world(world), packages() {
        script->wizard = this;
    }
    Script* script;
    World* world;
    cpkgs_t packages;

    void note(const std::string& what) { script->trace.push_back(what); }
    DlgSource* sourcePage() { return sourceDlg.get(); }
    DlgProxy* proxyPage() { return proxyDlg.get(); }

protected:
    void checkHostname() override {
        note("host");
        if (world->hostnameFails) throw error(class_system, rep_none, sys_stable, supp_none) << "no address";
    }
    void applyProxy(const std::string& host, std::int32_t, const std::string&, const std::string&) override {
        note("proxy=" + host);
    }
    void loadCatalogue() override {
        note("load");
        if (world->loadFails) throw error(class_repository, rep_again, sys_stable, supp_none) << "unreachable";
    }
    std::vector<std::string> selectedReleaseIds() override { return world->releases; }
    void selectReleasesFromOptions() override { note("select"); }
    void buildComponents() override {
        note("build");
        // A tree of one main component, enough for the pages' own rules.
        components.reset(new ComponentManager());
        components->nodes().push_back(
            fixture::with_state(catalogue().component("base"), VcComponent::status_install));
    }
    static fixture::Catalogue& catalogue() {
        static fixture::Catalogue products;
        return products;
    }
    void inspectInstalled() override { note("inspect"); }
    std::vector<std::string> selectedProducts() override { return {"torvi"}; }
    void applyInstallationType(const std::string& product, const std::string& type) override {
        note("type:" + product + "=" + type);
    }
    std::vector<std::string> componentSelection() override { return world->selection; }
    void prepare() override {
        note("prepare");
        if (world->nothingToInstall) finished = true;
    }
    DlgDiskSpace::required_t diskSpaceNeeds() override { return world->needs; }
    int componentsWithSettings() override { return world->settingsCount; }
    DlgPackages* makePackagesDialog() override { return maker->createPackages(packages, nullptr, false); }
    void install() override {
        note("install");
        finished = true;
    }
    void selfUpgrade() override {
        note("upgrade");
        finished = true;
    }
    void reportFailure(const error&) override { note("report"); }
    void recordFailure(const error&) override { note("fail"); }
};

int Script::play(char dialog, Dialog* shown) {
    std::string name(1, dialog);
    if (answers.empty()) {
        trace.push_back(name + "?");
        throw error(class_internal, rep_none, sys_stable, supp_none) << "script ended at " << name;
    }
    const Answer a = answers.front();
    answers.pop_front();
    trace.push_back(name);
    if (a.dialog != dialog) {
        trace.push_back(std::string("expected ") + a.dialog);
        throw error(class_internal, rep_none, sys_stable, supp_none) << "wrong page";
    }
    if (!a.change.empty()) {
        const std::string key = a.change.substr(0, a.change.find('='));
        const std::string value = a.change.substr(a.change.find('=') + 1);
        if (key == "target") dynamic_cast<DlgSource*>(shown)->target = value;
        if (key == "source") dynamic_cast<DlgSource*>(shown)->source = value;
        if (key == "host") dynamic_cast<DlgProxy*>(shown)->host = value;
        if (key == "rel") wizard->world->releases = {value};
        if (key == "sel") wizard->world->selection = {value};
        if (key == "type") dynamic_cast<DlgInstTypes*>(shown)->selection = {{"torvi", value}};
        if (key == "view") dynamic_cast<DlgInstTypes*>(shown)->view_components = true;
    }
    switch (a.result) {
    case 'N': return Dialog::result_next;
    case 'P': return Dialog::result_back;
    case 'Q': return Dialog::result_quit;
    case 'Y': return Dialog::result_yes;
    case 'n': return Dialog::result_no;
    case 'A': return Dialog::result_done;
    default: throw error(4, 2, 1, 1) << "input lost";
    }
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

struct Case {
    const char* name;
    const char* source;
    const char* script;
    const char* expected;  // the trace: pages shown and steps done
    void (*prepare)(World&);
};

void none(World&) {}

// The straight way for a network source, as a prefix of several cases.
#define TO_PACKAGES "W:N S:N X:N R:N T:N C:N D:N O:N "
#define TRACE_TO_PACKAGES "W host S X proxy= load R build inspect T type:torvi=Custom C prepare D O "

const Case cases[] = {
    {"whole_run", "http://127.0.0.1/u/", TO_PACKAGES "K:N", TRACE_TO_PACKAGES "K install", none},
    {"quit_on_welcome", "http://127.0.0.1/u/", "W:Q", "W", none},
    {"quit_on_components", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N C:Q",
     "W host S X proxy= load R build inspect T type:torvi=Custom C", none},
    {"quit_on_packages", "http://127.0.0.1/u/", TO_PACKAGES "K:Q", TRACE_TO_PACKAGES "K", none},
    // Back from the source page and forward again: one host name check.
    {"back_from_source", "http://127.0.0.1/u/", "W:N S:P W:N S:Q", "W host S W S", none},
    // A local source passes the proxy page in both directions.
    {"local_source_skips_proxy", "/srv/updates/", "W:N S:N R:P S:N R:Q", "W host S load R S load R", none},
    // Back from the packages to the components page; nothing changed there,
    // so nothing is prepared again, and the disk-space page, once passed,
    // passes on.
    {"back_from_packages", "http://127.0.0.1/u/", TO_PACKAGES "K:P C:N O:N K:N",
     TRACE_TO_PACKAGES "K C O K install", none},
    // A changed selection prepares again and redoes the disk-space page.
    {"changed_selection", "http://127.0.0.1/u/", TO_PACKAGES "K:P C:N:sel=extra D:N O:N K:Q",
     TRACE_TO_PACKAGES "K C prepare D O K", none},
    // Back from the settings page: the disk-space page passes on forward.
    {"back_from_settings", "http://127.0.0.1/u/", TO_PACKAGES "K:P C:N O:P O:N K:Q",
     TRACE_TO_PACKAGES "K C O O K", none},
    // A changed target redoes the proxy, the catalogue and pages 5 to 8.
    {"changed_target", "http://127.0.0.1/u/",
     TO_PACKAGES "K:P C:P T:P R:P X:P S:N:target=/var/other X:N R:N T:N C:N D:N O:N K:Q",
     TRACE_TO_PACKAGES "K C T R X S X proxy= load R build inspect T type:torvi=Custom C prepare D O K", none},
    // Coming back to an unchanged source page redoes nothing.
    {"unchanged_source", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N C:P T:P R:P X:P S:N X:N R:N T:N C:Q",
     "W host S X proxy= load R build inspect T type:torvi=Custom C T R X S X R T C", none},
    // A changed proxy host applies the proxy again, and what follows.
    {"changed_proxy", "http://127.0.0.1/u/", "W:N S:N X:N R:P X:N:host=proxy.test R:Q",
     "W host S X proxy= load R X proxy=proxy.test load R", none},
    // Another release builds the component tree anew; the same one does not
    // (the installation-type page, left backwards before its commit, makes
    // its set-up again).
    {"changed_release", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:P R:N:rel=torvi-19 T:P R:N T:Q",
     "W host S X proxy= load R build inspect T R build inspect T R inspect T", none},
    // A changed installation type commits again; Full leaves the components
    // page out.
    {"full_type", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N:type=Full D:Q",
     "W host S X proxy= load R build inspect T type:torvi=Full prepare D", none},
    {"full_type_with_view", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N:view=1 C:Q",
     "W host S X proxy= load R build inspect T type:torvi=Custom C", none},
    {"changed_type", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N C:P T:N:type=Full D:Q",
     "W host S X proxy= load R build inspect T type:torvi=Custom C T type:torvi=Full prepare D", none},
    // No installation types: page 6 passes in both directions (without a
    // commit, so its set-up runs at each visit).
    {"no_types", "http://127.0.0.1/u/", "W:N S:N X:N R:N C:P R:Q", "W host S X proxy= load R build inspect C inspect R",
     nullptr},
    // Nothing to install ends the run at the commit of the components page.
    {"nothing_to_install", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N C:N",
     "W host S X proxy= load R build inspect T type:torvi=Custom C prepare",
     [](World& w) { w.nothingToInstall = true; }},
    // No disk needs and no settings: both pages pass.
    {"no_disk_no_settings", "http://127.0.0.1/u/", "W:N S:N X:N R:N T:N C:N K:P C:N K:N",
     "W host S X proxy= load R build inspect T type:torvi=Custom C prepare K C K install",
     [](World& w) {
         w.needs.clear();
         w.settingsCount = 0;
     }},
    // A failed host name check: only the strong yes goes on.
    {"hostname_refused", "http://127.0.0.1/u/", "W:N s:n", "W host s", [](World& w) { w.hostnameFails = true; }},
    {"hostname_accepted", "http://127.0.0.1/u/", "W:N s:Y S:Q", "W host s S",
     [](World& w) { w.hostnameFails = true; }},
    // An unreachable source: the report, then the source page again.
    {"load_fails", "http://127.0.0.1/u/", "W:N S:N X:N m:A S:Q", "W host S X proxy= load m S",
     [](World& w) { w.loadFails = true; }},
};

class TextWizardRules : public ::testing::TestWithParam<Case> {};

TEST_P(TextWizardRules, PagesAndSteps) {
    const Case& c = GetParam();
    Options options;
    options.source = std::string(c.source);
    options.target = "/var/cache/torvi";
    World world;
    if (c.prepare) c.prepare(world);
    Script script;
    Maker maker(&script);
    if (!c.prepare && std::string(c.name) == "no_types") maker.types.clear();
    for (const Answer& a : parse(c.script)) script.answers.push_back(a);
    Wizard wizard(options, &maker, &script, &world);
    wizard.run();
    EXPECT_EQ(join(script.trace), c.expected);
    EXPECT_TRUE(script.answers.empty()) << script.answers.size() << " answers left";
}

INSTANTIATE_TEST_SUITE_P(Walks, TextWizardRules, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The furthest page as the walk goes: it rises by commits and a change
// drops it to the page before the changed one.
TEST(TextWizardFurthest, RisesByCommitsFallsByChanges) {
    struct Row {
        const char* script;
        int page;
        int furthest;
    };
    const Row rows[] = {
        {"W:N S:Q", 2, 1},
        {"W:N S:N X:Q", 3, 2},
        {"W:N S:N X:N R:N T:Q", 6, 5},
        {"W:N S:N X:N R:N T:N C:N D:N O:N K:Q", 10, 8},
        {"W:N S:N X:N R:N T:N C:P T:P R:P X:P S:Q:target=/elsewhere", 2, 6},
        // The commit after the change drops to page - 1 and commits again.
        {"W:N S:N X:N R:N T:N C:P T:P R:P X:P S:N:target=/elsewhere X:Q", 3, 2},
    };
    for (const Row& row : rows) {
        Options options;
        options.source = std::string("http://127.0.0.1/u/");
        World world;
        Script script;
        Maker maker(&script);
        for (const Answer& a : parse(row.script)) script.answers.push_back(a);
        Wizard wizard(options, &maker, &script, &world);
        wizard.run();
        EXPECT_EQ(wizard.page, row.page) << row.script;
        EXPECT_EQ(wizard.furthest, row.furthest) << row.script;
    }
}

// A restarted installer starts after the releases, loading the catalogue
// once; back from there reaches the release page without loading it again.
TEST(TextWizardRestart, StartsAtTheBuildsAndGoesBackWithoutReloading) {
    Options options;
    options.source = std::string("http://127.0.0.1/u/");
    options.userInteractionModeSet = true;
    options.releaseSelections.emplace_back("torvi", Options::release_latest);
    World world;
    Script script;
    Maker maker(&script);
    for (const Answer& a : parse("T:P R:P X:P S:P W:N S:Q")) script.answers.push_back(a);
    Wizard wizard(options, &maker, &script, &world);
    wizard.run();
    // No host name check: the welcome page lies within the furthest page.
    EXPECT_EQ(join(script.trace), "load select build inspect T R X S W S");
}

TEST(TextWizardRestart, WithoutReleasesStartsAtTheReleasePage) {
    Options options;
    options.source = std::string("http://127.0.0.1/u/");
    options.userInteractionModeSet = true;
    World world;
    Script script;
    Maker maker(&script);
    for (const Answer& a : parse("R:Q")) script.answers.push_back(a);
    Wizard wizard(options, &maker, &script, &world);
    wizard.run();
    EXPECT_EQ(join(script.trace), "load R");
}

// An error leaving a page: reported and recorded, then passed on; with a
// new build published meanwhile, the operator may start again at the
// source page.
TEST(TextWizardFailure, EscapingErrorsAndTheNewBuildQuestion) {
    struct Row {
        bool newBuild;
        const char* script;
        bool escapes;
        const char* expected;
    };
    const Row rows[] = {
        {false, "W:N S:!", true, "W host S report fail"},
        {true, "W:N S:! y:n", true, "W host S report y"},
        {true, "W:N S:! y:Y S:Q", false, "W host S report y S"},
    };
    for (const Row& row : rows) {
        newBuildAvailable = row.newBuild;
        Options options;
        options.source = std::string("http://127.0.0.1/u/");
        World world;
        Script script;
        Maker maker(&script);
        for (const Answer& a : parse(row.script)) script.answers.push_back(a);
        Wizard wizard(options, &maker, &script, &world);
        bool escaped = false;
        try {
            wizard.run();
        } catch (const error& e) {
            escaped = true;
            EXPECT_EQ(e.message(), "input lost\n");
        }
        newBuildAvailable = false;
        EXPECT_EQ(escaped, row.escapes) << row.script;
        EXPECT_EQ(join(script.trace), row.expected) << row.script;
    }
}

} // namespace

}  // namespace text_wizard_test
}  // namespace
#undef TO_PACKAGES
#undef TRACE_TO_PACKAGES
