/*
 * Checks how a Build decides whether it fits a system and how a BuildList picks one build among
 * several. The rule tests work from tables: each row builds a Build through a shared helper and
 * compares one answer with the expected one. Selection is tested on top of those rules, since the
 * best build depends on compatibility, exactness and the order in which builds were added. The
 * last test covers moving a build between releases.
 */
#include "catalogue/build.h"

#include <sstream>

#include <gtest/gtest.h>

#include "catalogue/product.h"
#include "catalogue/release.h"

namespace {
namespace build_test {

namespace {

// The build starts with a null release, so rule tests need no product or release. The empty last
// constructor argument is the deprecated text, which leaves the flag false. Name comes last among
// the defaults because nearly all callers keep "Linux".
boost::shared_ptr<Build> make_build(const std::string& vendor, const std::string& version, const std::string& arch,
                                    const std::string& environment = "", const std::string& config = "",
                                    const std::string& name = "Linux") {
    return boost::shared_ptr<Build>(
        new Build(boost::shared_ptr<Release>(), name, vendor, version, arch, "", environment, config, ""));
}

// Captures the whole output, so a comparison also catches a stray space or trailing newline from
// print().
std::string printed(const Build& b) {
    std::ostringstream out;
    b.print(out);
    return out.str();
}

TEST(BuildRules, ArchitectureFallbacks) {
    // Rows read system first, then build; the version table below has them the other way round.
    // The rule is one-directional: an i686 system takes an i386 build, but an i386 system refuses
    // an i686 one. Matching is case-sensitive, so "I686" does not fit "i686".
    struct Case {
        const char* system;
        const char* build;
        bool fits;
    } const cases[] = {
        {"i686", "i686", true},    {"i686", "i586", true},     {"i686", "i486", true},  {"i686", "i386", true},
        {"i586", "i586", true},    {"i586", "i486", true},     {"i586", "i386", true},  {"i586", "i686", false},
        {"i486", "i386", false},   {"i386", "i686", false},    {"i386", "i386", true},  {"x86_64", "x86_64", true},
        {"x86_64", "i686", false}, {"x86_64", "i386", false},  {"i686", "x86_64", false}, {"I686", "i686", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(make_build("CentOS", "5", c.build)->isArchCompatible(c.system), c.fits)
            << "system " << c.system << ", build " << c.build;
}

TEST(BuildRules, VersionRulePerVendor) {
    // The vendor selects the rule and is matched with case: "centos" falls to plain equality, so
    // its "5" does not fit "5.3", while "CentOS" compares "5" with "5" and fits. A version without
    // the separator counts whole, which is why Microsoft "5.2" and "5.3" differ.
    struct Case {
        const char* vendor;
        const char* build;
        const char* system;
        bool fits;
    } const cases[] = {
        // Debian: one is a prefix of the other, cut at a component boundary.
        {"Debian", "5.0", "5.0.4", true},
        {"Debian", "5.0.4", "5.0", true},
        {"Debian", "4", "4.0", true},
        {"Debian", "4.0", "5.0", false},
        {"Debian", "", "5.0", true},
        {"Debian", "5.0", "", true},
        {"Debian", "1", "12.11", false},
        {"Debian", "12.11", "1", false},
        {"Debian", "5.0", "5.01", false},
        {"Debian", "12", "12.11", true},
        // Part before the first "."
        {"CentOS", "5", "5.3", true},
        {"CentOS", "5.2", "5.4", true},
        {"CentOS", "4", "5.3", false},
        {"RedHat", "5", "5.3", true},
        {"CloudLinux", "5.5", "5", true},
        {"FreeBSD", "7.2", "7.0", true},
        {"FreeBSD", "6.4", "7.0", false},
        // Part before the first "-"
        {"Microsoft", "2003-sp1", "2003-sp2", true},
        {"Microsoft", "2003", "2008", false},
        {"Microsoft", "5.2", "5.3", false},
        // Other vendors: equality only.
        {"SuSE", "10", "10", true},
        {"SuSE", "5", "5.3", false},
        {"FedoraCore", "6", "6.1", false},
        {"Mandrake", "5.0", "5.0.4", false},
        {"centos", "5", "5.3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(make_build(c.vendor, c.build, "i386")->isOsVersionCompatible(c.system), c.fits)
            << c.vendor << " build " << c.build << " on " << c.system;
}

TEST(BuildRules, CompatibilityComparesVendorAndNameExactly) {
    // Each check below changes one property from the fitting build, so a failure points at a
    // single rule.
    const Opsys os("Linux", "CentOS", "5.3", "i686", "");
    EXPECT_TRUE(make_build("CentOS", "5", "i386")->isCompatibleWith(os));
    EXPECT_FALSE(make_build("centos", "5", "i386")->isCompatibleWith(os));
    EXPECT_FALSE(make_build("CentOS", "5", "i386", "", "", "linux")->isCompatibleWith(os));
    EXPECT_FALSE(make_build("CentOS", "4", "i386")->isCompatibleWith(os));
    EXPECT_FALSE(make_build("CentOS", "5", "x86_64")->isCompatibleWith(os));
    // The environment is no part of compatibility.
    EXPECT_TRUE(make_build("CentOS", "5", "i686", "qz")->isCompatibleWith(os));
}

TEST(BuildRules, PrintedForm) {
    // The environment and config parts each vanish together with their "under" or parentheses when
    // empty, as the next two checks show.
    EXPECT_EQ(printed(*make_build("CentOS", "5", "i386", "qz", "dir/build.inf3")),
              "build for Linux CentOS 5 i386 under qz (dir/build.inf3)");
    EXPECT_EQ(printed(*make_build("CentOS", "5", "i386")), "build for Linux CentOS 5 i386");
    EXPECT_EQ(printed(*make_build("Debian", "5.0", "i386", "", "b.inf3")), "build for Linux Debian 5.0 i386 (b.inf3)");
}

TEST(BuildRules, DeprecatedOnlyForExactTrue) {
    const char* texts[] = {"true", "True", "yes", "1", ""};
    for (const char* t : texts) {
        Build b(boost::shared_ptr<Release>(), "Linux", "CentOS", "5", "i386", "", "", "", t);
        // The std::string wrapper makes this a comparison of text; two const char* values would
        // compare addresses.
        EXPECT_EQ(b.deprecated, std::string(t) == "true") << t;
    }
}

TEST(BestBuild, TiesAndFallbacks) {
    struct Case {
        const char* what;
        std::vector<boost::shared_ptr<Build>> builds;
        int expected;  // index into builds, -1 for none
    };
    const Opsys os("Linux", "CentOS", "5.3", "i686", "qz");
    const Opsys plain("Linux", "CentOS", "5.3", "i686", "");
    // The architecture stays i386 while the systems are i686, so an exact match here depends on
    // version and environment, not on an identical architecture.
    auto b = [](const char* version, const char* env, const char* vendor = "CentOS") {
        return make_build(vendor, version, "i386", env);
    };
    const Case cases[] = {
        {"exact match after a compatible one", {b("5", ""), b("5.3", "qz")}, 1},
        {"two exact matches: the later", {b("5.3", "qz"), b("5", ""), b("5.3", "qz")}, 2},
        {"no exact match: the first compatible", {b("5", ""), b("5.1", "qz"), b("5.3", "")}, 0},
        {"incompatible ones skipped", {b("4", "qz"), b("5.3", "", "Debian"), b("5.2", "")}, 2},
        {"none compatible", {b("4", "qz"), b("6", "")}, -1},
        {"empty list", {}, -1},
    };
    for (const Case& c : cases) {
        BuildList list;
        // Order of adding matters: the first compatible build is the fallback, while among exact
        // matches the last one wins.
        for (const auto& build : c.builds) list.add(build);
        boost::shared_ptr<Build> best = list.getBestBuild(os);
        if (c.expected < 0)
            EXPECT_FALSE(best) << c.what;
        else
            EXPECT_EQ(best, c.builds[c.expected]) << c.what;
        // The expected count comes from isCompatibleWith itself, so this checks that the two
        // agree, not the rule. In the row with incompatible builds, only "5.2" counts, giving 1.
        EXPECT_EQ(countCompatibleBuilds(list.begin(), list.end(), os),
                  static_cast<int>(std::count_if(c.builds.begin(), c.builds.end(),
                                                 [&](const boost::shared_ptr<Build>& x) {
                                                     return x->isCompatibleWith(os);
                                                 })))
            << c.what;
    }

    // A qz build first on a system without environment is chosen, but never
    // displaces an earlier compatible build.
    BuildList first;
    first.add(b("5", "qz"));
    first.add(b("5.2", ""));
    EXPECT_EQ(first.getBestBuild(plain), first[0]);
    BuildList later;
    later.add(b("5", ""));
    later.add(b("5.3", "qz"));
    EXPECT_EQ(later.getBestBuild(plain), later[0]);
    // An exact version and empty environment on a plain system wins.
    later.add(b("5.3", ""));
    EXPECT_EQ(later.getBestBuild(plain), later[2]);
}

TEST(BuildParent, ChangeParentMovesToLatestRelease) {
    boost::shared_ptr<Product> product(new Product("torvi", "Torvi"));
    boost::shared_ptr<Release> r1(new Release(product, "r1", "", "9.0", "8.0"));
    boost::shared_ptr<Release> r2(new Release(product, "r2", "Second", "9.1", "8.0"));
    boost::shared_ptr<Build> build = make_build("CentOS", "5", "i386");
    // make_build passed a null release, so there is no parent until the first changeParent.
    EXPECT_FALSE(build->getRelease());
    build->changeParent(r1);
    EXPECT_EQ(build->getRelease(), r1);
    build->changeParent(r2);
    EXPECT_EQ(build->getRelease(), r2);
    // Repeating the current parent must leave it in place.
    build->changeParent(r2);
    EXPECT_EQ(build->getRelease(), r2);
    // r1 has an empty third argument, so its label falls back to "r1"; r2 shows its own text.
    EXPECT_EQ(r1->label(), "r1");
    EXPECT_EQ(r2->label(), "Second");
    // Keep the test free of the cycle release -> build -> release.
    build->parent.reset();
}

} // namespace

}  // namespace build_test
}  // namespace
