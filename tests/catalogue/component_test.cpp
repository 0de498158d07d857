/*
 * Checks that the component record stores what its constructor is given and answers its four
 * package-format questions from the head of its package list. The tests write that list straight
 * into the public packages field as raw pointers, so the record can be queried without a catalogue
 * or loader. An empty list is a separate case: there the same four questions raise an error naming
 * the component.
 */
#include "catalogue/component.h"

#include <memory>

#include <gtest/gtest.h>

#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "tests/support/test_support.h"

namespace {
namespace component_test {

namespace {

TEST(ComponentRecord, ConstructionKeepsGivenFields) {
    Component::keypackages_t sections(2);
    sections[0].positive = {"torvi-core"};
    sections[1].negative = {"torvi-old"};
    Component c("panel", "Control panel", "qz", sections);
    EXPECT_EQ(c.name, "panel");
    EXPECT_EQ(c.description, "Control panel");
    EXPECT_EQ(c.environment, "qz");
    ASSERT_EQ(c.keypackages.size(), 2u);
    EXPECT_EQ(c.keypackages[1].negative, std::vector<std::string>{"torvi-old"});
    EXPECT_FALSE(c.component_1);
    EXPECT_FALSE(c.legacy);
    EXPECT_TRUE(c.packages.empty() && c.bootstrapper_packages.empty() && c.requires.empty() &&
                c.hardwired_with.empty() && c.expackages.empty() && c.rmpackages.empty() && c.jx_templates.empty());
}

TEST(ComponentRecord, PackageFormatFromFirstPackage) {
    // The unique_ptrs own the packages, while the table and the components below hold bare
    // pointers. The same rpm and port objects outlive several short-lived components, so a
    // Component must not delete what its list points to.
    std::unique_ptr<Package> rpm(new RPMPackage("torvi-core", "9.5-1"));
    std::unique_ptr<Package> deb(new DebPackage("torvi-core", new DebVersion("9.5-1")));
    std::unique_ptr<Package> port(new PkgPackage("torvi-core", "9.5"));
    std::unique_ptr<Package> script(new StdPackage("torvi-core", "9.5"));
    std::unique_ptr<Package> plain(new Package("torvi-core", "9.5"));

    // Rows with two packages show that the order decides: rpm then script is RPM based, and the
    // same two reversed are script based. A null or plain Package at the head answers false to all
    // four questions, even with an RPM package behind it.
    struct Case {
        const char* what;
        std::vector<Package*> packages;
        bool std_based, pkg_based, deb_based, rpm_based;
    } const cases[] = {
        {"rpm then script", {rpm.get(), script.get()}, false, false, false, true},
        {"script then rpm", {script.get(), rpm.get()}, true, false, false, false},
        {"debian", {deb.get()}, false, false, true, false},
        {"port", {port.get(), deb.get()}, false, true, false, false},
        {"plain package record", {plain.get()}, false, false, false, false},
        {"null first entry", {nullptr, rpm.get()}, false, false, false, false},
    };
    for (const Case& c : cases) {
        Component comp("panel", "Control panel", "", {});
        comp.packages = c.packages;
        EXPECT_EQ(comp.isStdBased(), c.std_based) << c.what;
        EXPECT_EQ(comp.isPkgBased(), c.pkg_based) << c.what;
        EXPECT_EQ(comp.isDebBased(), c.deb_based) << c.what;
        EXPECT_EQ(comp.isRpmBased(), c.rpm_based) << c.what;
    }
}

TEST(ComponentRecord, NoPackagesIsAnError) {
    Component comp("webmail", "Web mail", "", {});
    const std::string text = testsupport::formatted("err_empty_comp", "webmail");
    // Makes sure the expected text really carries the component's name, since the comparisons
    // below would also hold for a message that left it out.
    EXPECT_NE(text.find("webmail"), std::string::npos);
    testsupport::expect_error([&] { comp.isStdBased(); }, text, 1, 1, 1, 3);
    testsupport::expect_error([&] { comp.isPkgBased(); }, text, 1, 1, 1, 3);
    testsupport::expect_error([&] { comp.isDebBased(); }, text, 1, 1, 1, 3);
    testsupport::expect_error([&] { comp.isRpmBased(); }, text, 1, 1, 1, 3);
}

} // namespace

}  // namespace component_test
}  // namespace
