// The data the abstract pages keep for the wizard.
#include "ui/console/dialog.h"

#include <gtest/gtest.h>

namespace {
namespace dialog_test {

namespace {

struct InstTypes : DlgInstTypes {
    InstTypes() : DlgInstTypes(nullptr, nullptr) {}
    int run() override { return result_next; }
};

} // namespace

TEST(DialogData, InstallationTypeSelectionKeepsFirstOrder) {
    InstTypes page;
    EXPECT_FALSE(page.view_components);
    EXPECT_TRUE(page.selection.empty());
    page.selectedType("panel") = "Typical";
    page.selectedType("builder") = "Full";
    // An existing product is found again (exact ids), not appended.
    page.selectedType("panel") = "Custom";
    EXPECT_EQ(page.selectedType("Panel"), "");
    const DlgInstTypes::selection_t expected = {{"panel", "Custom"}, {"builder", "Full"}, {"Panel", ""}};
    EXPECT_EQ(page.selection, expected);
}

}  // namespace dialog_test
}  // namespace
