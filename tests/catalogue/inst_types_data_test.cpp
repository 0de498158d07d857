/*
 * Checks the store of installation types kept per product, and the lookup of one type by name. The
 * fixture builds a minimal release and build, add_types fills the store in the order a loader
 * would, and the tests then read it back by product id and type name. Products and types keep
 * their order of arrival, type names match regardless of ASCII case, and a failed lookup raises an
 * error with fixed codes. References handed out by a lookup have to survive later additions.
 */
#include "catalogue/inst_types_data.h"

#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "tests/support/test_support.h"

namespace {
namespace inst_types_data_test {

namespace {

using Type = InstTypesData::InstType;

// A release of the product with one build, as the build loader sees it.
struct Loaded {
    // The product's name is derived from its id, so "p" becomes "p name"; the lookup test relies
    // on this to see that the store takes both from the build's release.
    explicit Loaded(const std::string& product_id) {
        release.reset(new Release(boost::shared_ptr<Product>(new Product(product_id, product_id + " name")), "r",
                                  "", "1.0", "1.0"));
        build.reset(new Build(release, "Linux", "CentOS", "5", "x86_64", "", "", "b.inf3", ""));
    }
    // Cuts the build's link to its release by hand before the members go. They are destroyed in
    // reverse order of declaration, the build pointer first and then the release.
    ~Loaded() { build->parent.reset(); }
    boost::shared_ptr<Release> release;
    boost::shared_ptr<Build> build;
};

// The build description's types, then the two built-in ones.
void add_types(InstTypesData& data, const Build& build, const std::vector<Type>& own) {
    // The given types go in first so that Full and Custom end up last, the order the tests expect.
    // With no types of its own a product still gets these two.
    for (const Type& t : own) data.add(build, t);
    data.add(build, Type{"Full", "Install all components.", Type::kind_full, {}});
    data.add(build, Type{"Custom", "Custom components selection. Recommended only for experienced users.",
                         Type::kind_custom, {}});
}

std::vector<std::string> names(const InstTypesData::ProductTypes& entry) {
    std::vector<std::string> out;
    for (const Type& t : entry.types) out.push_back(t.name);
    return out;
}

TEST(InstTypesData, OrderAndLookup) {
    Loaded p("p"), q("q");
    InstTypesData data;
    // "A" and "a" differ in case alone. Both are kept as entries, which lets the lookups below
    // show which of them wins.
    add_types(data, *p.build, {{"A", "first", 0, {"x", "y"}}, {"B", "second", 0, {"z"}}, {"a", "dup", 0, {}}});
    add_types(data, *q.build, {});

    ASSERT_EQ(data.products().size(), 2u);
    EXPECT_EQ(data.products().front().product_id, "p");
    EXPECT_EQ(data.products().back().product_id, "q");
    // Held by reference through the rest of the test, including the additions at its end, so the
    // product entry must not move either.
    const InstTypesData::ProductTypes& pt = data.getProductTypes("p");
    EXPECT_EQ(pt.product_name, "p name");
    EXPECT_EQ(names(pt), (std::vector<std::string>{"A", "B", "a", "Full", "Custom"}));
    EXPECT_EQ(names(data.getProductTypes("q")), (std::vector<std::string>{"Full", "Custom"}));

    struct Case {
        const char* asked;
        const char* found;
        const char* description;
    } const cases[] = {
        {"full", "Full", "Install all components."},
        {"FULL", "Full", "Install all components."},
        {"cUsToM", "Custom", "Custom components selection. Recommended only for experienced users."},
        {"a", "A", "first"},  // the first of two names equal but for case
        {"B", "B", "second"},
    };
    for (const Case& c : cases) {
        // The result carries the spelling it was stored with, not the one asked for: "FULL" finds
        // "Full".
        const Type& t = InstTypesData::getType(pt, c.asked);
        EXPECT_EQ(t.name, c.found) << c.asked;
        EXPECT_EQ(t.description, c.description) << c.asked;
    }
    EXPECT_EQ(InstTypesData::getType(pt, "A").components, (std::vector<std::string>{"x", "y"}));
    // Compares with plain numbers on purpose of pinning the values: the entries were added with
    // kind_full and kind_custom, which therefore have to stay 1 and 2.
    EXPECT_EQ(InstTypesData::getType(pt, "full").kind, 1);
    EXPECT_EQ(InstTypesData::getType(pt, "custom").kind, 2);

    // A reference stays valid while more types arrive.
    const Type& first = InstTypesData::getType(pt, "A");
    // One hundred additions to the same product would make a contiguous array reallocate and leave
    // the reference dangling, so the container must keep its elements in place.
    for (int i = 0; i < 100; ++i) data.add(*p.build, Type{"more", "", 0, {}});
    EXPECT_EQ(first.name, "A");
}

TEST(InstTypesData, Failures) {
    Loaded p("p");
    InstTypesData data;
    // The store is still empty here, so an unknown product is an error and not an empty entry.
    testsupport::expect_error([&] { data.getProductTypes("p"); }, "InstTypes data: can't get product by id='p'", 3, 1,
                              1, 3);
    add_types(data, *p.build, {});
    // Product ids, unlike type names, are compared with their case: "p" is present and "P" is not.
    testsupport::expect_error([&] { data.getProductTypes("P"); }, "InstTypes data: can't get product by id='P'", 3, 1,
                              1, 3);
    const InstTypesData::ProductTypes& pt = data.getProductTypes("p");
    // An empty name gets its own message, apart from that for a name that matches nothing.
    testsupport::expect_error([&] { InstTypesData::getType(pt, ""); }, "InstTypes data: tname is empty in request", 3,
                              1, 1, 3);
    testsupport::expect_error([&] { InstTypesData::getType(pt, "Minimal"); },
                              "InstTypes data: can't get install type from product: p/Minimal", 3, 1, 1, 3);
    // Only ASCII letters fold: a non-ASCII byte must match exactly.
    data.add(*p.build, Type{"\xc3\x84rger", "", 0, {}});
    // The stored name has the bytes C3 84 and the request C3 A4. They differ by 0x20, the distance
    // between ASCII upper and lower case, so a fold applied to any byte would wrongly match them.
    testsupport::expect_error([&] { InstTypesData::getType(pt, "\xc3\xa4rger"); },
                              "InstTypes data: can't get install type from product: p/\xc3\xa4rger", 3, 1, 1, 3);
    // Here the two leading bytes agree and just the ASCII letters differ in case, so the entry is
    // found and returned in its stored spelling.
    EXPECT_EQ(InstTypesData::getType(pt, "\xc3\x84RGER").name, "\xc3\x84rger");
}

} // namespace

}  // namespace inst_types_data_test
}  // namespace
