// Components of the tree: marks, states, environment fit, selection and
// requirement rules, package lookup and micro-updates.
#include "components/vc_component.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/vc_group.h"
#include "messages/messages.h"
#include "tests/components/component_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace vc_component_test {

using fixture::Catalogue;
using fixture::with_state;
using testsupport::expect_error;
using testsupport::formatted;

namespace {

// The internal error of VcComponent, whatever its line.
void expect_internal(const std::function<void()>& call, const std::string& source) {
    // A call that returns normally is recorded as a failure. Only the project's own error type is
    // caught, so another exception would reach the test framework.
    try {
        call();
        ADD_FAILURE() << "no error thrown";
    } catch (const error& e) {
        // Checks a prefix that ends just before the line number, so the code may move within its
        // source while the class named in the message must match.
        EXPECT_EQ(e.message().rfind("An internal error occured in velocamp, rev.300417 " + source + ", line ", 0), 0u)
            << e.message();
        EXPECT_EQ(e.e_class, 3);
        EXPECT_EQ(e.e_rep, 1);
        EXPECT_EQ(e.e_sys, 1);
        EXPECT_EQ(e.e_supp, 3);
    }
}

TEST(VcComponent, MarkStateAndStateName) {
    // state is what the test sets, status what the component reports. They differ only for an
    // up-to-date component with a micro-update, where 3 is reported as 2. An unavailable one stays
    // 4 even then. A check mark overrides the sign of every state.
    struct Case {
        int state;
        bool checked;
        bool micro;
        char mark;
        int status;
        const char* name;
    } const cases[] = {
        {1, false, false, ' ', 1, "install"},  {1, true, false, '*', 1, "install"},
        {1, false, true, ' ', 1, "install"},   {2, false, false, ' ', 2, "upgrade"},
        {2, true, true, '*', 2, "upgrade"},    {3, false, false, '=', 3, "up2date"},
        {3, true, false, '*', 3, "up2date"},   {3, false, true, ' ', 2, "upgrade"},
        {3, true, true, '*', 2, "upgrade"},    {4, false, false, '!', 4, "error"},
        {4, true, false, '*', 4, "error"},     {4, false, true, '!', 4, "error"},
    };
    // The micro-update tells the release, whose status must be known.
    fixture::on_centos([&] {
        Catalogue cat;
        fixture::calculate(*cat.release, false);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.state) + (c.checked ? " checked" : "") + (c.micro ? " micro" : ""));
            boost::shared_ptr<VcComponent> comp = with_state(cat.component("base"), c.state);
            // setRequired() is used because setChecked(true) refuses an unavailable component, and
            // the table needs checked rows in state 4 too.
            if (c.checked) comp->setRequired();
            if (c.micro) comp->setMicroUpdateAvailable();
            EXPECT_EQ(comp->getMarkChar(), c.mark);
            EXPECT_EQ(comp->getStatus(), c.status);
            EXPECT_EQ(comp->getStatusName(), c.name);
        }
    });
}

TEST(VcComponent, StateNotDeterminedOrUnknown) {
    // A component fresh from the catalogue has no state yet. Each question below that depends on
    // it must throw instead of returning a default value.
    Catalogue cat;
    boost::shared_ptr<VcComponent> comp = cat.component("base");
    expect_internal([&] { comp->getStatus(); }, "VcComponent");
    expect_internal([&] { comp->getMarkChar(); }, "VcComponent");
    expect_internal([&] { comp->getStatusName(); }, "VcComponent");
    expect_internal([&] { comp->getInstTime(); }, "VcComponent");
    expect_internal([&] { comp->getAvblTime(); }, "VcComponent");
    expect_internal([&] { comp->getInstVer(); }, "VcComponent");
    expect_internal([&] { comp->getAvailVer(); }, "VcComponent");
    expect_internal([&] { comp->setChecked(true); }, "VcComponent");
    // The refusal came before the check mark was set, so the failed call leaves the component
    // unchecked.
    EXPECT_FALSE(comp->isChecked());
    // A checked component shows its mark without its state.
    comp->setRequired();
    EXPECT_EQ(comp->getMarkChar(), '*');

    // A state that is set but unknown differs from one not determined. Its name is refused with a
    // message of its own, while the install time and the available version are answered without an
    // error.
    comp->setStatus(5);
    expect_error([&] { comp->getStatusName(); }, Messages::get("err_unkn_comp_status"), 3, 1, 1, 3);
    EXPECT_EQ(comp->getInstTime(), 0);
    EXPECT_EQ(comp->getAvailVer(), "");

    // The constructor itself refuses a null build, so no component can exist without one.
    expect_internal([&] { VcComponent(boost::shared_ptr<Build>(), "base", "Base", "", {}); }, "VcComponent");
}

TEST(VcComponent, NamesAndTitle) {
    Catalogue torvi;
    boost::shared_ptr<VcComponent> base = torvi.component("base", "The panel");
    EXPECT_EQ(base->getFullName(), "torvi/base");
    EXPECT_EQ(base->getProductName(), "torvi");
    EXPECT_EQ(base->getTitle(), "The panel");
    // The component hands back the very build it was created on, compared here by pointer.
    EXPECT_EQ(base->getBuild(), torvi.build);

    Catalogue unnamed("");
    EXPECT_EQ(unnamed.component("base")->getFullName(), "base");

    // A build outside any release gives an internal error, not a crash.
    boost::shared_ptr<Build> loose(new Build(boost::shared_ptr<Release>(), "Linux", "CentOS", "5", "x86_64", "", "",
                                             "x.inf3", ""));
    // Creating the component succeeds although its build has no release. The gap shows only when
    // the full name needs the product.
    boost::shared_ptr<VcComponent> orphan = VcComponent::create(loose, "base", "Base", "", {});
    expect_internal([&] { orphan->getFullName(); }, "VcComponent");
}

TEST(VcComponent, EnvironmentFit) {
    // The columns of the table. "QZ" fits none of the systems, not even qz, which shows that the
    // comparison depends on case.
    const char* const environments[] = {"", "dedicated", "qz", "pelko", "vserver", "QZ"};
    struct Case {
        const char* system;
        // The first column is true in every row: a component that names no environment fits
        // everywhere. "dedicated" fits only the first row, the system outside any container.
        bool fits[6];  // in the order of `environments`
    } const cases[] = {
        {"", {true, true, false, false, false, false}},
        {"qz", {true, false, true, false, false, false}},
        {"pelko", {true, false, false, true, false, false}},
        {"vserver", {true, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("system environment '") + c.system + "'");
        // The override is a static member of Opsys, so each case sets it in a child process, where
        // it cannot leak into the following cases or tests.
        const int status = testsupport::run_in_child([&] {
            Opsys::override_environment = c.system;
            // An empty override keeps the detected environment: this case
            // needs a machine outside any container.
            if (Opsys()->environment != c.system) std::_Exit(77);
            Catalogue cat;
            // The bound must match both the list of environments and the length of fits.
            for (int i = 0; i < 6; ++i) {
                if (cat.component("c", "", environments[i])->isEnvironmentCompatible() != c.fits[i])
                    testsupport::child_failure(__FILE__, __LINE__, environments[i]);
            }
        });
        // Exit code 77 means that the system did not take on the wanted environment. That is
        // tolerated for the row without an override, which then goes unchecked on a machine inside
        // a container. For a named environment it fails the test.
        if (status == 77) {
            ASSERT_EQ(std::string(c.system), "") << "override not applied";
            continue;
        }
        EXPECT_EQ(status, 0);
    }
}

// Members a, b, c of radio group g, all available, and a lone component.
struct RadioWorld {
    RadioWorld() : group(new VcRadioGroup("g", "Group", cat.release, "a")) {
        for (const char* n : {"a", "b", "c"}) group->addComponent(with_state(cat.component(n), 1));
        lone = with_state(cat.component("lone"), 1);
    }
    // The index follows the order of adding: 0 is a, 1 is b and 2 is c. There is no range check.
    VcComponent& member(int i) { return *group->members[i]; }
    // One digit for each member in group order, so "010" means that b alone is checked.
    std::string checks() const {
        std::string s;
        for (const auto& m : group->members) s += m->isChecked() ? '1' : '0';
        return s;
    }

    // Must stay declared before the group: members are initialised in the order of declaration,
    // and the group's initialiser uses the catalogue's release.
    Catalogue cat;
    boost::shared_ptr<VcRadioGroup> group;
    boost::shared_ptr<VcComponent> lone;
};

TEST(VcComponent, SelectionInRadioGroups) {
    RadioWorld w;
    EXPECT_EQ(&w.member(1), w.group->members[1].get());
    // Adding a component to the group also gives it a pointer back to the group, through which a
    // member can clear its siblings.
    EXPECT_EQ(w.member(1).getRadioGroup(), w.group.get());

    w.member(0).setChecked(true);
    EXPECT_EQ(w.checks(), "100");
    w.member(1).setChecked(true);
    EXPECT_EQ(w.checks(), "010");
    // Unchecking a member clears the whole group too.
    w.member(2).setChecked(false);
    EXPECT_EQ(w.checks(), "000");

    // setRequired checks without clearing the others.
    w.member(0).setChecked(true);
    w.member(2).setRequired();
    EXPECT_EQ(w.checks(), "101");
    EXPECT_TRUE(w.member(2).isRequired());

    // Deselecting a required member is refused before anything changes.
    expect_error([&] { w.member(2).setChecked(false); }, formatted("err_comp_required", "torvi/c"), 2, 1, 1, 1);
    EXPECT_EQ(w.checks(), "101");
    // Checking it again is allowed (and clears the others).
    w.member(2).setChecked(true);
    // Checking c again cleared a, which setRequired() had left checked beside it. So
    // setChecked(true) restores a single checked member even if its own mark was already set.
    EXPECT_EQ(w.checks(), "001");

    // A refused check of an unavailable member has already cleared its group.
    w.member(1).setStatus(VcComponent::status_error);
    expect_error([&] { w.member(1).setChecked(true); }, formatted("err_comp_notavail", "torvi/b"), 1, 1, 1, 2);
    // c was the checked member and is still required, yet the failed check of b cleared it. The
    // clearing does not look at the required flag, so a caller that catches this error finds the
    // group empty.
    EXPECT_EQ(w.checks(), "000");
}

TEST(VcComponent, SelectionOutsideGroups) {
    RadioWorld w;
    w.lone->setChecked(true);
    EXPECT_TRUE(w.lone->isChecked());
    w.lone->setChecked(false);
    EXPECT_FALSE(w.lone->isChecked());

    w.lone->setStatus(VcComponent::status_error);
    expect_error([&] { w.lone->setChecked(true); }, formatted("err_comp_notavail", "torvi/lone"), 1, 1, 1, 2);
    // Outside a group there are no siblings to clear, so the refused check changes nothing at all.
    EXPECT_FALSE(w.lone->isChecked());
    // A required component stays checked, whatever its state.
    w.lone->setRequired();
    // setRequired() has checked the component in the error state, where setChecked(true) had just
    // refused. Unchecking is then refused because it is required, not because of its state.
    expect_error([&] { w.lone->setChecked(false); }, formatted("err_comp_required", "torvi/lone"), 2, 1, 1, 1);
    EXPECT_TRUE(w.lone->isChecked());
}

TEST(VcComponent, RequirementMatches) {
    Catalogue cat;
    Catalogue loom("loom");
    // Builds a component with both kinds of link: the names it requires, and the names of those it
    // is hard-wired to.
    auto make = [&](const Catalogue& c, const char* name, int state, std::vector<std::string> requires = {},
                    std::vector<std::string> hardwired = {}) {
        boost::shared_ptr<VcComponent> comp = with_state(c.component(name), state);
        comp->requires = requires;
        comp->hardwired_with = hardwired;
        return comp;
    };
    // The names cover a component to install, one up to date, a radio group created further down,
    // and a name that nothing bears.
    boost::shared_ptr<VcComponent> a = make(cat, "a", 1, {"b", "b3", "g", "unknown"});
    boost::shared_ptr<VcComponent> b = make(cat, "b", 1);
    boost::shared_ptr<VcComponent> b3 = make(cat, "b3", 3);
    // The hard-wired link is stored on the other component and names a, so a match has to read the
    // lists of both sides.
    boost::shared_ptr<VcComponent> hw2 = make(cat, "hw2", 2, {}, {"a"});
    boost::shared_ptr<VcComponent> hw3 = make(cat, "hw3", 3, {}, {"a"});
    // Fits a by its own name and by its hard-wired list, but belongs to another product, which
    // rules out both links.
    boost::shared_ptr<VcComponent> loomB = make(loom, "b", 1, {}, {"a"});
    boost::shared_ptr<VcComponent> unrelated = make(cat, "z", 1);

    // The states of names that do not match are never read.
    boost::shared_ptr<VcComponent> undetermined = cat.component("undetermined");

    struct Case {
        const char* what;
        VcComponent* other;
        bool match;
    } const cases[] = {
        {"required, to be installed", b.get(), true},
        {"required, up to date", b3.get(), false},
        {"hard-wired, to be upgraded", hw2.get(), true},
        {"hard-wired, up to date", hw3.get(), false},
        {"same name in another product", loomB.get(), false},
        {"not named", unrelated.get(), false},
        {"not named, state undetermined", undetermined.get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asking for the state of the undetermined component would throw, so a plain false for it
        // proves that the names are compared first.
        EXPECT_EQ(a->requiresMatch(c.other), c.match);
    }

    // Through radio group g: its default member while nothing is checked,
    // then the checked member alone.
    boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup("g", "G", cat.release, "y"));
    boost::shared_ptr<VcComponent> x = make(cat, "x", 1);
    boost::shared_ptr<VcComponent> y = make(cat, "y", 1);
    g->addComponent(x);
    g->addComponent(y);
    {
        fixture::LogCapture log;
        EXPECT_FALSE(a->requiresMatch(x.get()));
        EXPECT_TRUE(a->requiresMatch(y.get()));
        // Two queries leave one line: only the match through the group is logged, while the failed
        // query for x writes nothing.
        EXPECT_EQ(log.text(), "DEBUG: requires 'g' from component a was matched to component y\n");
    }
    // Checking x replaces the default as the member that counts, so the answers for x and y swap.
    x->setChecked(true);
    EXPECT_TRUE(a->requiresMatch(x.get()));
    EXPECT_FALSE(a->requiresMatch(y.get()));
    // An installed group needs nothing.
    x->setChecked(false);
    y->setStatus(VcComponent::status_up2date);
    // With x unchecked again the default y stands for the group. It is up to date, so neither
    // member is needed.
    EXPECT_FALSE(a->requiresMatch(x.get()));
    EXPECT_FALSE(a->requiresMatch(y.get()));
}

TEST(VcComponent, PackageLookup) {
    Catalogue cat;
    fixture::Packages own;
    boost::shared_ptr<VcComponent> comp = cat.component("web");
    // The component's own packages are found by bare name, without the repository or the
    // configurator.
    comp->packages = {own.add("httpd", "2.2-1"), own.add("apache", "1.3-1")};
    Repository repository;
    fixture::load(repository, fixture::record("php", "5.1", "1") + fixture::record("php", "5.2", "3"), 'u');
    fixture::Packages system;
    fixture::StandInConfigurator configurator;
    // The table is keyed by the whole origin, unlike the component's packages and the repository,
    // which go by the part after the slash.
    configurator.table["www/mod_perl"] = system.add("mod_perl", "2.0-1");

    // Before it is configured the configurator refuses, and is not asked.
    expect_error([&] { comp->findPackage("www/mod_perl", repository, &configurator); },
                 Messages::get("err_sysconf_init"), 3, 1, 1, 3);
    // The refusal came before the lookup: the configurator's list of requested names is still
    // empty. The comparison at the end of the test relies on that.
    EXPECT_TRUE(configurator.asked.empty());
    configurator.configure();
    // Configuring is allowed once, and a second call is an internal error of the configurator.
    expect_internal([&] { configurator.configure(); }, "SystemSpecificConfigurator");

    struct Case {
        const char* name;
        bool withConfigurator;
        const char* found;  // name-version, or "" for none
    } const cases[] = {
        {"httpd", true, "httpd-2.2-1"},
        {"www/apache", true, "apache-1.3-1"},  // the part after the origin's slash
        {"php", true, "php-5.2-3"},            // the repository's newest
        {"lang/php", false, "php-5.2-3"},
        {"www/mod_perl", true, "mod_perl-2.0-1"},  // the whole origin to the configurator
        {"mod_perl", true, ""},
        {"www/mod_perl", false, ""},
        {"nothing", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Package* p = comp->findPackage(c.name, repository, c.withConfigurator ? &configurator : nullptr);
        // Stays empty when no package is found, which is what the rows without a result expect.
        std::string found;
        if (p) found = std::string(p->getName().c_str()) + "-" + p->getVersion()->toString();
        EXPECT_EQ(found, c.found);
    }
    // The configurator is the last resort. It was passed along for httpd, www/apache and php as
    // well, but those were found before it was needed, so only two names reached it, each exactly
    // as given.
    EXPECT_EQ(configurator.asked, (std::vector<std::string>{"www/mod_perl", "mod_perl"}));
}

TEST(VcComponent, MicroUpdateMarksAnInstalledRelease) {
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed release" : "release to install");
        fixture::on_centos([&] {
            Catalogue cat;
            // The release's status has to be calculated before the micro-update is set, since
            // setting it reports to the release.
            fixture::calculate(*cat.release, installed);
            boost::shared_ptr<VcComponent> comp = with_state(cat.component("base"), 3);
            fixture::LogCapture log;
            comp->setMicroUpdateAvailable();
            CHILD_ASSERT(log.text() == "DEBUG: VcComponent::setMicroUpdateAvailable: base have microupdate\n");
            CHILD_ASSERT(comp->isMicroUpdateAvailable());
            // The state set was 3, but the pending micro-update turns the reported status into an
            // upgrade, whether or not the release is installed.
            CHILD_ASSERT(comp->getStatus() == 2);
            // Only an installed release has its grade raised to 1. One still to be installed stays
            // at 0, although its component reports an upgrade all the same.
            CHILD_ASSERT(cat.release->update_grade() == (installed ? 1 : 0));
        });
    }
}

} // namespace

}  // namespace vc_component_test
}  // namespace
