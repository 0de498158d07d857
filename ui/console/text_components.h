#ifndef QV_UI_CONSOLE_TEXT_COMPONENTS_H
#define QV_UI_CONSOLE_TEXT_COMPONENTS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "components/component_manager.h"
#include "ui/console/dialog.h"
#include "ui/console/text_dialog.h"

// The console components page: the components of the products in
// `products`, numbered; a number toggles a component or opens a sub-group
// (the opened ones form a stack), A and D select or deselect everything in
// view. With several products the products are listed and numbered first.
// All selection state lives in the component tree.
class TextDlgComponents : public DlgComponents, private TextDialog {
public:
    typedef ComponentManager::nodes_t::const_iterator node_iterator;

    // Throws an internal error when the catalogue has no selected release.
    TextDlgComponents(ComponentManager* component_manager, BuildManager* build_manager);
    ~TextDlgComponents() override;
    int run() override;

    BuildManager* buildManager;  // not owned
    // (product id, product name) of each selected release, catalogue order.
    std::vector<std::pair<std::string, std::string>> products;
    // The product whose components the main view lists.
    std::string currentProduct;
    // The opened sub-groups, innermost last; empty in the main view.
    std::vector<VcSubGroup*> groupStack;

private:
    // One numbered item of a range: a component or sub-group, or a member
    // of a radio group (`group` is then that group).
    struct item_t {
        int number;
        VcCompNode* node;
        VcRadioGroup* group;
    };
    // Numbering and drawing both walk a range through here, so the number
    // shown is the number chosen. `enter`/`leave` are told of each radio
    // group that has members in view; `item` returns true to stop.
    bool walk(node_iterator first, node_iterator last, int& counter, const std::function<bool(const item_t&)>& item,
              const std::function<void(VcRadioGroup*, bool)>& group) const;

    void showPage();
    void listNodes(node_iterator first, node_iterator last, int& counter);
    void chooseItem(int number);
    bool canContinue();
    static bool hasSubGroups(node_iterator first, node_iterator last);
    // "k of n components selected" for the product.
    std::string selectedCount(const std::string& product_id) const;
    void selectAll(bool value);
};

#endif
