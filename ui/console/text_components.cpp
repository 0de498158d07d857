/*
 * Shows the component tree as a numbered text page and applies the operator's commands until one
 * leaves it. Item numbers are not stored: showPage() prints them and chooseItem() counts them
 * again, both through walk(), so the two must count alike. currentProduct limits the nodes to one
 * product, and groupStack holds the sub groups opened so far, empty at the top level. `products`
 * here pairs ids with names for every selected release, while DlgComponents::products is the set
 * the wizard fills; product lines show only entries found in both.
 */
#include "ui/console/text_components.h"

#include <iomanip>

#include <boost/shared_ptr.hpp>

#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/checked_pointer"
#include "common/error.h"
#include "components/selection_rules.h"
#include "messages/messages.h"
#include "ui/console/console_text.h"

namespace {

const std::string& text(const char* key) {
    return Messages::get(key);
}


} // namespace

// Collects the selected releases in catalogue order and throws when there are none. The upgrade
// marks are applied here, after the base constructor has marked the required components.
TextDlgComponents::TextDlgComponents(ComponentManager* component_manager, BuildManager* build_manager)
    : DlgComponents(component_manager), buildManager(build_manager) {
    for (const boost::shared_ptr<Release>& release : checked_pointer<BuildManager>(build_manager)->releases)
        if (release->selected) products.emplace_back(release->prod()->id, release->prod()->name);
    if (products.empty()) throw internal_error("TextDlgComponents", __LINE__);
    currentProduct = products.front().first;
    ComponentManager::MarkComponentsForUpgrade upgrade;
    this->component_manager->accept(upgrade);
}

TextDlgComponents::~TextDlgComponents() {}

// Visits the items of one level in display order, numbering them from `counter`, which goes on
// across calls. A radio group takes no number, but its members do: a component, a radio group of
// two and a sub group, counted from 1, get 1, 2, 3 and 4. Stops and returns true as soon as `item`
// does; the closing `group` call is then not made.
bool TextDlgComponents::walk(node_iterator first, node_iterator last, int& counter,
                             const std::function<bool(const item_t&)>& item,
                             const std::function<void(VcRadioGroup*, bool)>& group) const {
    for (node_iterator it = first; it != last; ++it) {
        VcCompNode* node = it->get();
        if (!node) throw internal_error("TextDlgComponents", __LINE__);
        // Nodes of other products take no number, so the list shown has no gaps.
        if (node->getProductName() != currentProduct) continue;
        if (VcRadioGroup* radio = dynamic_cast<VcRadioGroup*>(node)) {
            group(radio, true);
            for (const boost::shared_ptr<VcComponent>& member : radio->members) {
                if (!member) throw internal_error("TextDlgComponents", __LINE__);
                if (item(item_t{counter++, member.get(), radio})) return true;
            }
            group(radio, false);
            continue;
        }
        const VcComponent* component = dynamic_cast<const VcComponent*>(node);
        // Legacy components are hidden here for display and choice alike; skipping them in one
        // place only would shift the numbers.
        if (component && component->legacy) continue;
        if (item(item_t{counter++, node, nullptr})) return true;
    }
    return false;
}

void TextDlgComponents::listNodes(node_iterator first, node_iterator last, int& counter) {
    walk(
        first, last, counter,
        [](const item_t& item) {
            output() << std::setw(2) << item.number;
            const VcComponent* component = dynamic_cast<const VcComponent*>(item.node);
            // Group membership is tested first, so a required member of a radio group still shows
            // its mark in parentheses and not the star.
            if (item.group)
                output() << ". (" << item.node->getMarkChar() << ") ";
            else if (component && component->isRequired())
                output() << ".  *  ";
            else
                output() << ". [" << item.node->getMarkChar() << "] ";
            output() << item.node->getTitle() << "\n";
            // False keeps the walk going to the end of the level.
            return false;
        },
        [](VcRadioGroup* group, bool begin) {
            if (begin)
                output() << "\n  " << group->getTitle() << "\n";
            else
                output() << "\n";
        });
}

// Looks at this level only, to pick the hint on toggling; groups nested deeper do not count.
bool TextDlgComponents::hasSubGroups(node_iterator first, node_iterator last) {
    for (node_iterator it = first; it != last; ++it)
        if (dynamic_cast<const VcSubGroup*>(it->get())) return true;
    return false;
}

std::string TextDlgComponents::selectedCount(const std::string& product_id) const {
    ComponentManager::SelectedCounter counter(product_id);
    component_manager->accept(counter);
    return (message_format("components_page_num_selected") % counter.selectedCount % counter.totalCount).str();
}

// Prints the level the operator is on. At the top level with several products, the product lines
// take the first numbers: with two products shown, the first node is number 3. chooseItem()
// repeats this count, so a change to the numbering here must be made there too.
void TextDlgComponents::showPage() {
    if (products.empty() || DlgComponents::products.empty()) throw internal_error("TextDlgComponents", __LINE__);
    const ComponentManager::nodes_t* range = &component_manager->nodes();
    int counter = 1;
    if (groupStack.empty()) {
        std::string name;
        // A single product gets no line of its own; its name and count go into the header, and
        // nodes start at 1.
        if (DlgComponents::products.size() == 1) {
            const std::pair<std::string, std::string>* shown = nullptr;
            for (const auto& product : products)
                if (DlgComponents::products.count(product.first)) {
                    shown = &product;
                    break;
                }
            if (!shown) throw internal_error("TextDlgComponents", __LINE__);
            name = shown->second;
            showHeader(text("components_page_hdr1") + name + " " + selectedCount(shown->first));
        } else {
            showHeader(text("components_page_hdr"));
            output() << text("components_page_body1") << "\n\n";
            for (const auto& product : products) {
                if (!DlgComponents::products.count(product.first)) continue;
                if (product.first == currentProduct) name = product.second;
                output() << counter++ << ". (" << (product.first == currentProduct ? '*' : ' ') << ") "
                         << product.second << "  ........ " << selectedCount(product.first) << "\n";
            }
        }
        output() << "\n" << (message_format("components_page_body2") % name).str() << "\n\n";
        listNodes(range->begin(), range->end(), counter);
        output() << "\n"
                 << text("components_page_bottom_head_main")
                 << text(hasSubGroups(range->begin(), range->end()) ? "components_page_bottom_toggle_groups"
                                                                    : "components_page_bottom_toggle_components")
                 << text("components_page_bottom_bottom_main");
    } else {
        // Inside a sub group only its members are listed, and numbering starts again at 1.
        range = &groupStack.back()->members;
        showHeader(text("components_page_hdr") + " / " + groupStack.back()->name);
        output() << text("components_page_body3") << "\n\n";
        listNodes(range->begin(), range->end(), counter);
        output() << "\n"
                 << text("components_page_bottom_head_group")
                 << text(hasSubGroups(range->begin(), range->end()) ? "components_page_bottom_toggle_groups"
                                                                    : "components_page_bottom_toggle_components")
                 << text("components_page_bottom_bottom_group");
    }
}

// Finds what a typed number stands for by counting as showPage() did, then switches product, opens
// a sub group or toggles a component.
void TextDlgComponents::chooseItem(int number) {
    int counter = 1;
    if (groupStack.empty() && DlgComponents::products.size() > 1) {
        for (const auto& product : products) {
            if (!DlgComponents::products.count(product.first)) continue;
            // Without a match the counter is left at the first node's number: for 4 with two
            // products, the loop ends at 3, and walk() gives 4 to the second node.
            if (counter++ == number) {
                currentProduct = product.first;
                return;
            }
        }
    }
    const ComponentManager::nodes_t& range = groupStack.empty() ? component_manager->nodes() : groupStack.back()->members;
    VcCompNode* chosen = nullptr;
    bool member = false;
    walk(
        range.begin(), range.end(), counter,
        [&](const item_t& item) {
            if (item.number != number) return false;
            chosen = item.node;
            member = item.group != nullptr;
            return true;
        },
        [](VcRadioGroup*, bool) {});
    // Zero, or a number past the end, matches nothing and changes nothing.
    if (!chosen) {
        showMessage(text("wizard_no_item_num"));
        return;
    }
    if (member) {
        changeSelection(dynamic_cast<VcComponent*>(chosen));
    } else if (VcSubGroup* group = dynamic_cast<VcSubGroup*>(chosen)) {
        // Nothing is checked yet; the next showPage() lists the group's members.
        groupStack.push_back(group);
    } else if (VcComponent* component = dynamic_cast<VcComponent*>(chosen)) {
        changeSelection(component);
    } else {
        throw internal_error("TextDlgComponents", __LINE__);
    }
}

bool TextDlgComponents::canContinue() {
    // Must come first, as it may rewrite the two fields read below.
    if (judgeSteps) judgeSteps(*this);
    // Tested before the pending steps, so a block holds the page even when steps are waiting.
    if (!stepsBlocked.empty()) {
        showMessage(stepsBlocked);
        return false;
    }
    // Nothing chosen anew: the installation runs the last steps alone.
    if (stepsPending || component_manager->isAnySelected()) return true;
    showMessage(text("components_atleast_one"));
    return false;
}

// Works on the level shown and passes the current product on, so the command is not meant for the
// other products listed.
void TextDlgComponents::selectAll(bool value) {
    const ComponentManager::nodes_t& range = groupStack.empty() ? component_manager->nodes() : groupStack.back()->members;
    ComponentManager::setAllChecked(range.begin(), range.end(), value, currentProduct);
    // Clearing the top level is followed by the same required pass the base constructor runs, so
    // that needed components are marked again.
    if (!value && groupStack.empty()) {
        ComponentManager::MarkNeedForRequired required(component_manager);
        component_manager->accept(required);
    }
}

int TextDlgComponents::run() {
    if (DlgComponents::products.empty()) throw internal_error("TextDlgComponents", __LINE__);
    // A page run again opens at the top level, on the first product in id order, whatever was open
    // before.
    groupStack.clear();
    currentProduct = *DlgComponents::products.begin();
    // With everything installed no page is shown, and the fields as last set decide: blocked goes
    // back, pending goes on, neither quits. judgeSteps is not asked on this path.
    if (component_manager->isAllInstalled()) {
        if (!stepsBlocked.empty()) {
            // Nothing to choose, and nothing may run: back to the releases.
            output() << "\n" << console_text::wrapped(stepsBlocked) << "\n";
            return result_back;
        }
        if (stepsPending) {
            output() << "\n" << console_text::wrapped(text("components_steps_not_run")) << "\n";
            return result_next;
        }
        output() << "\n" << text("components_allready_installed") << "\n";
        return result_quit;
    }
    for (;;) {
        showPage();
        const command_t command = readCommand('N');
        if (command.kind == command_t::number_kind) {
            // A refused choice becomes a message and the page is shown again. Errors from reading
            // the command lie outside this block and end run().
            try {
                chooseItem(command.number);
            } catch (const error& e) {
                showMessage(e.message());
            }
        } else if (command.is('A')) {
            selectAll(true);
        } else if (command.is('D')) {
            selectAll(false);
        } else if (groupStack.empty()) {
            // Zero means stay on the page; the result codes start at 200, so a real result always
            // ends the loop.
            if (const int result = pageMove(command, 'P', [this] { return canContinue(); })) return result;
        } else if (command.is('L') || command.is('N')) {
            groupStack.pop_back();
        } else if (command.is('Q')) {
            return result_quit;
        } else {
            showMessage(text("wizard_listed_only"));
        }
    }
}
