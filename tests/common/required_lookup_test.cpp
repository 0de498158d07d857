// The required lookups that the catalogue and source readers share.
#include <string>

#include <gtest/gtest.h>

#include "common/tinybind.h"
#include "tests/support/tree_paths.h"

namespace {
namespace required_lookup_test {

namespace {

std::string fixture(const std::string& name) {
    return std::string(QV_TEST_DATA_DIR) + "/tinybind/" + name;
}

} // namespace

// Covers the split in how the two lookups fail: a missing child raises notfound, while a missing
// attribute raises a plain err that also carries the element's position.
TEST(TinybindRequired, ChildAndAttribute) {
    tinybind::Document doc(fixture("products.xml"));
    tinybind::Element root = doc.root("products");
    tinybind::Element torvi = getRequiredChild(root, "product");
    EXPECT_EQ(getRequiredAttribute(torvi, "id"), "torvi");
    // Present and empty is a value, not a missing attribute.
    EXPECT_EQ(getRequiredAttribute(torvi, "name"), "");
    EXPECT_EQ(getRequiredAttribute(getRequiredChild(root, "addon"), "id"), "extra");

    // The text names both the wanted child and the parent tag, but gives no row or column.
    try {
        getRequiredChild(torvi, "release");
        ADD_FAILURE() << "missing child found";
    } catch (const tinybind::notfound& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.text, "There is no child element 'release' in tag 'product'");
    }

    // The second <product> starts on line 11, column 3; names are exact.
    struct Row {
        tinybind::Element element;
        const char* attribute;
        int code;
        std::string text;
    } rows[] = {
        {*++tinybind::children(root, "product"), "name", 1,
         "There is no attribute 'name' in element product (row:11 col:3)"},
        {torvi, "ID", 1, "There is no attribute 'ID' in element product (row:4 col:3)"},
        {tinybind::Element(), "id", 0, "no element pointer"},
    };
    // Code 1 marks a name that a real element lacks; code 0 marks a default-constructed Element,
    // which has no position to report.
    for (const Row& row : rows) {
        try {
            getRequiredAttribute(row.element, row.attribute);
            ADD_FAILURE() << "no exception for " << row.text;
        } catch (const tinybind::notfound& e) {
            // Tried before err, so that a notfound cannot pass for the plain err these rows
            // require.
            ADD_FAILURE() << "notfound instead of err: " << e.text;
        } catch (const tinybind::err& e) {
            EXPECT_EQ(e.code, row.code);
            EXPECT_EQ(e.text, row.text);
        }
    }
    // Only the type is checked here, and EXPECT_THROW would accept a class derived from err as
    // well.
    EXPECT_THROW(getRequiredChild(tinybind::Element(), "x"), tinybind::err);
}

}  // namespace required_lookup_test
}  // namespace
