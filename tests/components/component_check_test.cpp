// The install state of components: the check of one component against
// package-cache repositories, and the visitor that runs it over a tree.
#include "components/component_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "system/progress.h"
#include "tests/components/component_fixture.h"
#include "tests/support/test_support.h"

namespace {
namespace component_check_test {

using fixture::Catalogue;
using fixture::record;

namespace {

// One package as a table row gives it. The version includes the release, as in "1.0-1", the form
// in which the component reports versions.
struct Pkg {
    const char* name;
    const char* version;
    int buildTime;
};

// One row of the table: the inputs of a check, then what it must leave behind. Rows are filled by
// position, so a new field has to be added at the same place in every row. In the expected state,
// 1 means to be installed, 2 to be upgraded, 3 up to date and 4 unavailable.
struct Scenario {
    const char* what;
    // Each section pairs the packages that must be present with those that must be absent. An
    // empty list of sections leaves the decision to the build packages.
    Component::keypackages_t sections;
    std::vector<Pkg> build;        // the component's build packages
    // Kept apart from the offered records by the flag given on loading: 's' for what is installed,
    // 'u' for an update source.
    std::string installed;         // package-cache records
    std::string offered;           // records of an update source
    const char* vendor;            // of the component's build
    bool configurator;             // a configured stand-in answering from `system`
    std::vector<Pkg> system;       // by origin or name
    bool presetError;              // the container agent marked it 4
    bool releaseInstalled;
    // Expected
    int state;
    // Stays 0 when no relevant package is installed, as in the rows with nothing installed.
    int instTime;
    int avblTime;
    const char* instVer;
    const char* availVer;
    // Filled only when the release itself counts as installed and the component is still to be
    // installed. An unavailable component is not recorded.
    std::vector<std::string> notInstalledComponents;  // recorded by the release
    // 2 in the rows whose state is 2, and 0 in the others.
    int updateGrade;
    // Compared in order. Names already settled from the repository do not appear, so this also
    // shows when the configurator is left out.
    std::vector<std::string> asked;  // what the configurator was asked
};

typedef Component::keypackage_section_t Section;

// The last argument is the record's time. With both packages installed at 50 and 60, the component
// reports the later one, 60.
const std::string two_installed = record("p1", "1.0", "1", 50) + record("p2", "2.0", "1", 60);
// Both match the installed versions above. The later build time, 200, becomes the available time.
const std::vector<Pkg> two_build = {{"p1", "1.0-1", 100}, {"p2", "2.0-1", 200}};

// The rows differ from their neighbours in few inputs, so a failure points at one rule. With p1
// installed at 0.9 against a build of 1.0, the state is 2 although p2 is current and supplies the
// reported 2.0-1. With p1 at 1.1 the state is 3, since a newer package counts as current.
const std::vector<Scenario>& scenarios() {
    // In the row with an excluded section, "old" is installed and rules out the first section, so
    // "b" decides the state and both versions. The time of "a" still counts: 300 beats the 70 and
    // 90 of "b" in both times. In the last row, "gone" is found nowhere, so the scan moves to the
    // second section. There "mod" is known to the configurator but not installed, which gives
    // state 1.
    static const std::vector<Scenario> all = {
        {"marked unavailable beforehand", {Section{{"torvi-core"}, {}}}, two_build, two_installed, "", "CentOS",
         false, {}, true, true, 4, 0, 0, "", "", {}, 0, {}},
        {"no sections, build packages installed at their versions", {}, two_build, two_installed, "", "CentOS",
         false, {}, false, true, 3, 60, 200, "2.0-1", "2.0-1", {}, 0, {}},
        {"no sections, one build package installed older", {}, two_build,
         record("p1", "0.9", "1", 50) + record("p2", "2.0", "1", 60), "", "CentOS", false, {}, false, true, 2, 60,
         200, "2.0-1", "2.0-1", {}, 2, {}},
        {"no sections, one build package installed newer", {}, two_build,
         record("p1", "1.1", "1", 50) + record("p2", "2.0", "1", 60), "", "CentOS", false, {}, false, true, 3, 60,
         200, "2.0-1", "2.0-1", {}, 0, {}},
        {"no sections, nothing installed", {}, two_build, "", "", "CentOS", false, {}, false, true, 1, 0, 200, "",
         "2.0-1", {"base"}, 0, {}},
        {"no sections, nothing installed, release to install", {}, two_build, "", "", "CentOS", false, {}, false,
         false, 1, 0, 200, "", "2.0-1", {}, 0, {}},
        {"no sections and no build packages", {}, {}, "", "", "CentOS", false, {}, false, true, 3, 0, 0, "", "", {}, 0,
         {}},
        {"first section excluded, second installed at its build",
         {Section{{"a"}, {"old"}}, Section{{"b"}, {}}}, {{"b", "2.0-1", 90}},
         record("old", "1", "1") + record("a", "1.0", "1", 300) + record("b", "2.0", "1", 70), "", "CentOS", false,
         {}, false, true, 3, 300, 300, "2.0-1", "2.0-1", {}, 0, {}},
        {"installed section ends the scan", {Section{{"a"}, {}}, Section{{"missing"}, {}}}, {},
         record("a", "1.0", "1", 30), "", "CentOS", false, {}, false, true, 3, 30, 30, "1.0-1", "1.0-1", {}, 0, {}},
        {"negative-only section, build package current", {Section{{}, {"legacy"}}}, {{"p1", "1.0-1", 100}},
         record("p1", "1.0", "1", 50), "", "CentOS", false, {}, false, true, 3, 50, 100, "1.0-1", "1.0-1", {}, 0, {}},
        {"negative-only section, build package older", {Section{{}, {"legacy"}}}, {{"p1", "1.0-1", 100}},
         record("p1", "0.5", "1", 50), "", "CentOS", false, {}, false, true, 2, 50, 100, "0.5-1", "1.0-1", {}, 2, {}},
        {"negative package installed, nothing else", {Section{{}, {"legacy"}}}, {}, record("legacy", "1", "1"), "",
         "CentOS", false, {}, false, true, 1, 0, 0, "", "", {"base"}, 0, {}},
        {"key package installed, offered only by itself", {Section{{"k"}, {}}}, {}, record("k", "1.0", "1", 40), "",
         "CentOS", false, {}, false, true, 3, 40, 40, "1.0-1", "1.0-1", {}, 0, {}},
        {"key package installed older than an update", {Section{{"k"}, {}}}, {{"p1", "1.0-1", 100}},
         record("k", "1.0", "1", 40) + record("p1", "1.0", "1", 50), record("k", "2.0", "1", 45), "CentOS", false,
         {}, false, true, 2, 40, 100, "1.0-1", "2.0-1", {}, 2, {}},
        {"key package neither installed nor offered", {Section{{"k"}, {}}}, two_build, two_installed, "", "CentOS",
         false, {}, false, true, 4, 0, 0, "", "", {}, 0, {}},
        {"key package only offered", {Section{{"k"}, {}}}, {}, "", record("k", "2.0", "1", 45), "CentOS", false, {},
         false, true, 1, 0, 45, "", "2.0-1", {"base"}, 0, {}},
        {"FreeBSD: a bare name is checked for installation only", {Section{{"perl", "www/apache"}, {}}}, {},
         record("perl", "5.8", "1", 40), "", "FreeBSD", true, {{"www/apache", "2.4-1", 500}}, false, true, 1, 0,
         500, "", "2.4-1", {"base"}, 0, {"www/apache"}},
        {"FreeBSD: origins installed", {Section{{"www/apache"}, {}}}, {}, record("apache", "2.4", "1", 40), "",
         "FreeBSD", true, {}, false, true, 3, 40, 40, "2.4-1", "2.4-1", {}, 0, {}},
        {"FreeBSD without a configurator: every name looked up", {Section{{"perl", "www/apache"}, {}}}, {},
         record("perl", "5.8", "1", 40), "", "FreeBSD", false, {}, false, true, 4, 0, 0, "5.8-1", "5.8-1", {}, 0,
         {}},
        {"elsewhere the configurator gets the whole origin", {Section{{"perl", "www/apache"}, {}}}, {},
         record("perl", "5.8", "1", 40), "", "CentOS", true, {{"www/apache", "2.4-1", 500}}, false, true, 1, 0, 500,
         "5.8-1", "5.8-1", {"base"}, 0, {"www/apache"}},
        {"a section with a missing name gives way to the next",
         {Section{{"k", "gone"}, {}}, Section{{"k", "mod"}, {}}}, {}, record("k", "1.0", "1", 40), "", "CentOS", true,
         {{"mod", "1-1", 7}}, false, true, 1, 0, 40, "1.0-1", "1.0-1", {"base"}, 0, {"gone", "mod"}},
    };
    // The FreeBSD rows turn on the slash. "www/apache" is matched by the installed "apache", while
    // the bare "perl" needs only to be installed and lends no version to the result. Without a
    // configurator "www/apache" is found nowhere, and the state becomes 4.
    return all;
}

TEST(ComponentCheck, Scenarios) {
    // The host is CentOS for all rows; only the vendor of the component's build varies, so the
    // FreeBSD rules follow the build and not the machine.
    fixture::on_centos([] {
        for (const Scenario& s : scenarios()) {
            SCOPED_TRACE(s.what);
            // A new catalogue for each row, because the release collects missing components and
            // the update grade during a check, and leftovers would spoil the next row.
            Catalogue cat("torvi", s.vendor);
            fixture::calculate(*cat.release, s.releaseInstalled);
            // Declared before the component and the configurator, so it is destroyed after them
            // and the packages they refer to outlast both.
            fixture::Packages owned;
            boost::shared_ptr<VcComponent> comp = cat.component("base", "", "", s.sections);
            for (const Pkg& p : s.build) comp->packages.push_back(owned.add(p.name, p.version, p.buildTime));
            Repository repository;
            fixture::load(repository, s.installed, 's');
            fixture::load(repository, s.offered, 'u');
            fixture::StandInConfigurator configurator;
            configurator.configure();
            for (const Pkg& p : s.system) {
                const std::string name = p.name;
                // The key is the full origin, the package name only its last part: for
                // "www/apache" the slash is at 3 and substr(4) gives "apache". For "mod" rfind
                // returns npos, adding 1 wraps to 0, and the whole name is kept.
                configurator.table[name] = owned.add(name.substr(name.rfind('/') + 1), p.version, p.buildTime);
            }
            // Has to come before the check, which then leaves the component as it is: times stay 0
            // and versions empty even though its packages are installed.
            if (s.presetError) comp->setStatus(VcComponent::status_error);

            comp->checkInstalled(&repository, s.configurator ? &configurator : nullptr);
            EXPECT_EQ(comp->getStatus(), s.state);
            EXPECT_EQ(comp->getInstTime(), s.instTime);
            EXPECT_EQ(comp->getAvblTime(), s.avblTime);
            EXPECT_EQ(comp->getInstVer(), s.instVer);
            EXPECT_EQ(comp->getAvailVer(), s.availVer);
            EXPECT_EQ(cat.release->installed_components(), s.notInstalledComponents);
            EXPECT_EQ(cat.release->update_grade(), s.updateGrade);
            // Also compared when no configurator was passed; the list must then be empty.
            EXPECT_EQ(configurator.asked, s.asked);
        }
    });
}

TEST(ComponentCheck, LogOfOneCheck) {
    fixture::on_centos([] {
        Catalogue cat;
        fixture::calculate(*cat.release, true);
        fixture::Packages owned;
        boost::shared_ptr<VcComponent> comp = cat.component("base", "", "", {Section{{"k"}, {"gone"}}});
        // Chosen so that the two packages disagree: k is at its build version, while lib is
        // installed at 0.9 against 1.0. The key package alone would make the component current,
        // and lib turns that into an upgrade.
        comp->packages = {owned.add("k", "2.0-1", 90), owned.add("lib", "1.0-1", 95)};
        Repository repository;
        fixture::load(repository, record("k", "2.0", "1", 70) + record("lib", "0.9", "1", 60), 's');
        repository.findByName(InternedString("k"));  // builds the name cache before the capture

        fixture::LogCapture log;
        comp->checkInstalled(&repository, nullptr);
        // The times are maxima over both packages: installed 70 from 70 and 60, available 95 from
        // 90 and 95. The versions stay those of k, because lib's are not taken over.
        EXPECT_EQ(log.text(),
                  "Check installation state for component torvi/base:\n"
                  "test negative keypackages set:  'gone'\n"
                  "Package gone is not installed\n"
                  "test positive keypackages set:  'k'\n"
                  "In system installed k-2.0-1.x86_64\n"
                  "Following package is available: k-2.0-1.x86_64\n"
                  "by keypackages: available=true, installed_latest=true, comp_any=true, avbl_time=90, "
                  "inst_ver=2.0-1, avail_ver=2.0-1\n"
                  "Iterate for build packages...\n"
                  "Compare system k-2.0-1.x86_64\n"
                  "    with build k-2.0-1.x86_64\n"
                  "  currently installed_latest=true\n"
                  "Compare system lib-0.9-1.x86_64\n"
                  "    with build lib-1.0-1.x86_64\n"
                  "  currently installed_latest=false\n"
                  "VcComponent: after build packages: inst_time=70, avbl_time=95, inst_ver=2.0-1, avail_ver=2.0-1\n"
                  "finally check installed: installed_latest=false, available=true, comp_any=true\n"
                  "Component torvi/base: mode=2\n"
                  "Component torvi/base: mode upgrade,  installed=70,  available=95\n");
        // The verdict line is a warning: it reaches the run's summary.
        EXPECT_NE(Log::summary.str().find("Component torvi/base: mode upgrade,  installed=70,  available=95\n"),
                  std::string::npos);

        // An unavailable component logs one line and keeps everything.
        boost::shared_ptr<VcComponent> absent = cat.component("absent", "", "", {Section{{"k"}, {}}});
        absent->setStatus(VcComponent::status_error);
        // A fresh capture, so that the comparison sees the lines of this check alone.
        fixture::LogCapture second;
        absent->checkInstalled(&repository, nullptr);
        EXPECT_EQ(second.text(), "Check installation state for component torvi/absent:\n");
    });
}

TEST(ComponentCheck, WalkOverTheTree) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root to make namespaces";
    // The system overrides are static and the step goes to shared memory, so the test runs
    // isolated and leaves neither behind for other tests.
    const int status = testsupport::run_isolated([] {
        Opsys::override_os_name = "Linux";
        Opsys::override_os_vendor = "CentOS";
        Opsys::override_os_version = "5.3";
        Opsys::override_os_arch = "x86_64";
        Catalogue cat;
        fixture::calculate(*cat.release, true);
        Repository repository;
        // Only a and x are installed. y is known to the configurator alone and z to nobody, so the
        // walk meets three different outcomes.
        fixture::load(repository, record("a", "1.0", "1") + record("x", "1.0", "1"), 's');
        boost::shared_ptr<VcComponent> a = cat.component("a", "", "", {Section{{"a"}, {}}});
        boost::shared_ptr<VcComponent> x = cat.component("x", "", "", {Section{{"x"}, {}}});
        boost::shared_ptr<VcComponent> y = cat.component("y", "", "", {Section{{"www/y"}, {}}});
        boost::shared_ptr<VcComponent> z = cat.component("z", "", "", {Section{{"z"}, {}}});
        boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup("g", "G", cat.release, ""));
        g->addComponent(x);
        g->addComponent(y);
        boost::shared_ptr<VcSubGroup> s(new VcSubGroup("s", "S", cat.release));
        // The group comes before z, so the walk goes a, x, y, z and has to descend through two
        // levels of groups to reach x and y.
        s->members = {g, z};
        ComponentManager manager;
        manager.nodes() = {a, s};
        fixture::Packages owned;
        fixture::StandInConfigurator configurator;
        configurator.table["www/y"] = owned.add("y", "1-1");

        // Before the configurator is configured its refusal ends the walk;
        // the components checked before keep their state.
        {
            ComponentManager::CheckInstalled check(&repository, &configurator);
            // a and x are settled from the repository; y is the first to need the configurator, so
            // the error is raised there and z is not reached.
            testsupport::expect_error([&] { manager.accept(check); }, Messages::get("err_sysconf_init"), 3, 1, 1, 3);
        }
        EXPECT_EQ(a->getStatus(), VcComponent::status_up2date);
        EXPECT_EQ(x->getStatus(), VcComponent::status_up2date);
        // A component that has not been given a state throws when asked for it, which proves that
        // the failed check stored nothing for y.
        EXPECT_THROW(y->getStatus(), error);

        configurator.configure();
        {
            // A new visitor starts again from the top, so a and x are checked a second time.
            ComponentManager::CheckInstalled check(&repository, &configurator);
            manager.accept(check);
        }
        EXPECT_EQ(y->getStatus(), VcComponent::status_install);
        EXPECT_EQ(z->getStatus(), VcComponent::status_error);
        // z is missing too, but nothing offers it, so it is unavailable and not listed as a
        // component to install.
        EXPECT_EQ(cat.release->installed_components(), std::vector<std::string>{"y"});

        // Each visitor announced the step.
        StatusShm shm;
        // Two visitors were made, and the one whose walk broke off counts as well.
        EXPECT_EQ(shm.record()->step, 2u);
        EXPECT_EQ(std::string(shm.record()->step_id), "checking_comps_status");
        EXPECT_EQ(std::string(shm.record()->step_title), Messages::get("checking_comps_status"));
    });
    EXPECT_EQ(status, 0);
}

} // namespace

}  // namespace component_check_test
}  // namespace
