#ifndef QV_UI_CONSOLE_TEXT_RELEASES_H
#define QV_UI_CONSOLE_TEXT_RELEASES_H

#include <string>
#include <vector>

#include "ui/console/dialog.h"
#include "ui/console/text_dialog.h"

class Release;

// The console release page: the products with their listed releases; the
// operator marks products and selects one release of each. The selection
// lives in the catalogue (each release's selected flag). N leaves when the
// release rules agree, P goes back, Q cancels.
class TextDlgReleases : public DlgReleases, private TextDialog {
public:
    struct line_t {
        const Release* release;   // not owned; null on a product heading
        bool marked;              // headings: the product's releases are shown
        std::string product_id;   // headings only; empty on a release line
        std::string product_name; // headings only
    };

    // Builds the lines and applies the first selection: a product with an
    // installed release starts marked with that release selected.
    TextDlgReleases(BuildManager* build_manager, Repository* repository);
    int run() override;

    // The page's lines in display order.
    std::vector<line_t> lines;

private:
    // The indexes of the numbered lines: item k is numbered()[k - 1].
    std::vector<std::size_t> numbered() const;
    // Marks the headings of a product whose release was selected outside
    // the page and that no heading shows yet.
    void markSelectedProducts();
    void show() const;
    void toggle(std::int32_t number);
};

// The console installation-type page: one type for each product installed
// anew, or L to review the components instead.
class TextDlgInstTypes : public DlgInstTypes, private TextDialog {
public:
    TextDlgInstTypes(BuildManager* unused, ComponentManager* component_manager)
        : DlgInstTypes(unused, component_manager) {}
    int run() override;

    // The product whose types are listed.
    std::string current_product;

private:
    // How many products lead the numbering (none with a single product).
    std::size_t listedProducts() const;
    void show();
    void choose(std::int32_t number);
};

#endif
