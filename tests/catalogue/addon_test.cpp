/*
 * Tests which product releases an addon accepts and how a product finds its installed version. The
 * addon tests feed windows to an Addon through addCompatible, compare applicableTo with a table,
 * then provoke the errors for missing windows and half-open bounds. The version tests hand
 * detectInstalledVersion a lookup that turns a package name into a version, an empty string
 * meaning not found. Answers serves from a map and records the questions, while SystemDatabase is
 * registered with a Repository and reached through GetPkgVerDirectlyFromSystem.
 */
#include "catalogue/addon.h"

#include <map>

#include <gtest/gtest.h>

#include "catalogue/product.h"
#include "catalogue/release.h"
#include "packages/repository.h"
#include "tests/support/test_support.h"

namespace {
namespace addon_test {

namespace {

// The id doubles as the product's name. Callers dereference the result inside the call expression,
// which keeps the temporary release alive until that call ends.
boost::shared_ptr<Release> release_of(const std::string& product_id, const std::string& version) {
    boost::shared_ptr<Product> p(new Product(product_id, product_id));
    return boost::shared_ptr<Release>(new Release(p, "id-" + version, "", version, "1.0"));
}

TEST(AddonWindows, ApplicableTo) {
    struct Case {
        const char* what;
        std::vector<std::vector<const char*>> windows;  // product, from, to
        const char* product;
        const char* release;
        bool fits;
    };
    const std::vector<std::vector<const char*>> one = {{"torvi", "9.0", "9.5"}};
    const std::vector<std::vector<const char*>> two = {{"torvi", "8.0", "8.6"}, {"torvi", "9.0", "9.5"}};
    const Case cases[] = {
        {"lower bound", one, "torvi", "9.0", true},
        {"inside", one, "torvi", "9.3", true},
        {"upper bound", one, "torvi", "9.5", true},
        {"too low", one, "torvi", "8.6", false},
        {"too high", one, "torvi", "9.5.1", false},
        {"second window after the first was too high", two, "torvi", "9.2", true},
        {"between the windows", two, "torvi", "8.7", false},
        {"window of another product only", {{"loomsmith", "1.0", "99.0"}}, "torvi", "9.2", false},
        {"product ids are exact", {{"Torvi", "9.0", "9.5"}}, "torvi", "9.2", false},
        {"release part counts", {{"torvi", "9.0", "9.5-3"}}, "torvi", "9.5-4", false},
        {"epoch counts", {{"torvi", "9.0", "9.5"}}, "torvi", "1:9.1", false},
    };
    for (const Case& c : cases) {
        Addon addon("ext", "Extension", "1.2", false);
        for (const auto& w : c.windows) addon.addCompatible(w[0], w[1], w[2]);
        EXPECT_TRUE(addon.hasCompatibleInfo());
        // Both bounds belong to the window, so 9.5 fits 9.0 to 9.5 but 9.5.1 does not. The epoch
        // outranks the rest: 1:9.1 lies above 9.5, although 9.1 alone would be inside.
        EXPECT_EQ(addon.applicableTo(*release_of(c.product, c.release)), c.fits) << c.what;
    }
}

TEST(AddonWindows, BadBoundsAndMissingWindows) {
    Addon addon("ext", "Extension", "1.2", true);
    EXPECT_FALSE(addon.hasCompatibleInfo());
    try {
        // Without a window the question is an error, not a plain "no".
        addon.applicableTo(*release_of("torvi", "9.0"));
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_EQ(e.e_class, class_internal);
        EXPECT_NE(e.message().find("An internal error occured in velocamp"), std::string::npos);
    }

    addon.addCompatible("torvi", "9.0", "9.5");
    for (const auto& bounds : std::vector<std::pair<const char*, const char*>>{{"9.0", ""}, {"", "9.5"}}) {
        try {
            addon.addCompatible("torvi", bounds.first, bounds.second);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            // Guards the back() below, which is undefined on an empty vector. For "9.0" and an
            // empty upper bound the last line ends in "from 9.0 to " with its trailing space.
            ASSERT_EQ(e.lines.size(), 2u);
            EXPECT_EQ(e.lines.back(),
                      std::string("Wrong addon's compat info: torvi  from ") + bounds.first + " to " + bounds.second);
            EXPECT_EQ(e.e_class, class_repository);
        }
    }
    // The two refused windows leave nothing behind; the one accepted before them remains.
    EXPECT_EQ(addon.compatibleInfo().size(), 1u);

    std::ostringstream out;
    out << addon;
    EXPECT_EQ(out.str(), "ext");
}

class Answers : public Product::GetSystemPackage {
public:
    explicit Answers(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}
    std::string operator()(const std::string& name) const override {
        // Recorded before the lookup, so names without an answer show up too. The member is
        // mutable because the call operator is const.
        asked.push_back(name);
        auto at = answers_.find(name);
        return at == answers_.end() ? std::string() : at->second;
    }
    mutable std::vector<std::string> asked;

private:
    std::map<std::string, std::string> answers_;
};

TEST(ProductVersion, DetectInstalledVersion) {
    Product p("torvi", "Torvi");
    p.keypackage_sections = {{"a", "b"}, {"c"}};

    Answers second({{"b", "9.1"}, {"c", "9.5"}});
    EXPECT_EQ(p.detectInstalledVersion(second), "9.1");
    // The search goes through the groups in order and stops at the first non-empty answer: "a"
    // gives nothing, "b" gives 9.1, "c" is not asked.
    EXPECT_EQ(second.asked, (std::vector<std::string>{"a", "b"}));

    Answers later(std::map<std::string, std::string>{{"c", "9.5"}});
    EXPECT_EQ(p.detectInstalledVersion(later), "9.5");

    Answers none{std::map<std::string, std::string>()};
    EXPECT_EQ(p.detectInstalledVersion(none), "");
    EXPECT_EQ(none.asked, (std::vector<std::string>{"a", "b", "c"}));
}

// A system source that answers from its own table.
class SystemDatabase : public RepositorySource {
public:
    explicit SystemDatabase(bool system) : system_(system) {}
    void getBrief() override {}
    void getFull() override {}
    bool needDownload() const override { return false; }
    void downloadPackage(Package*) const override {}
    bool readsSystemPackageDatabase() const override { return system_; }
    std::string getPkgVersionFromSystemDirectly(const std::string& name) const override {
        // Answers whatever system_ says, so the repository has to look at
        // readsSystemPackageDatabase itself to pass over a source that is not the system's.
        return name == "torvi-core" ? "9.5.4-1" : "";
    }

private:
    bool system_;
};

TEST(ProductVersion, DirectlyFromSystemDatabase) {
    Product p("torvi", "Torvi");
    p.keypackage_sections = {{"torvi-base", "torvi-core"}};
    Repository repository;
    EXPECT_EQ(p.detectInstalledVersion(Product::GetPkgVerDirectlyFromSystem(&repository)), "");
    SystemDatabase notSystem(false), system(true);
    repository.registerSource(&notSystem);
    EXPECT_EQ(p.detectInstalledVersion(Product::GetPkgVerDirectlyFromSystem(&repository)), "");
    repository.registerSource(&system);
    EXPECT_EQ(p.detectInstalledVersion(Product::GetPkgVerDirectlyFromSystem(&repository)), "9.5.4-1");
    // The sources are declared after the repository and die before it, so it must let go of their
    // addresses here.
    repository.unregisterSource(&system);
    repository.unregisterSource(&notSystem);
}

} // namespace

}  // namespace addon_test
}  // namespace
