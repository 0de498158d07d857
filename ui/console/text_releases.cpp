/*
 * Lets the operator pick releases on one console page and installation types on the next. The
 * release page keeps its headings and marks in `lines`, but the selection itself is changed
 * through the BuildManager and read back from the releases at each drawing. The type page records
 * its choices in `selection`. On both pages a typed number is resolved with the same counting that
 * show() used, so the two must change together.
 */
#include "ui/console/text_releases.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>

#include <boost/shared_ptr.hpp>

#include "catalogue/build_manager.h"
#include "catalogue/inst_types_data.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/checked_pointer"
#include "common/error.h"
#include "components/component_manager.h"
#include "messages/messages.h"
#include "system/opsys.h"
#include "ui/console/console_text.h"

namespace {

const std::string& text(const char* key) {
    return Messages::get(key);
}

bool among(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The type chosen for the product, empty when it has none yet.
std::string selected_of(const DlgInstTypes::selection_t& selection, const std::string& product_id) {
    for (const auto& entry : selection)
        if (entry.first == product_id) return entry.second;
    return std::string();
}


} // namespace

TextDlgReleases::TextDlgReleases(BuildManager* build_manager, Repository* repository)
    : DlgReleases(build_manager, repository) {
    const checked_pointer<BuildManager> manager(build_manager);
    const Opsys os;
    // A heading is added whenever the product id changes, so the releases of one product must
    // stand together in the catalogue. The order A, A, B gives the headings A and B; A, B, A would
    // give A a second one.
    std::string previous;
    for (const boost::shared_ptr<Release>& release : manager->releases) {
        // Tested before the heading is made: a product with no release that passes gets no heading
        // either.
        if (!IsBestBuildNotDeprecated(*release, os)) continue;
        const Product& product = *release->prod();
        if (product.id != previous) {
            const std::string installed = manager->getInstalledReleaseId(product.id);
            lines.push_back(line_t{nullptr, !installed.empty(), product.id, product.name});
            // Done by id, so the installed release is selected even when the filter above keeps it
            // off the page. The test further down reaches listed releases only.
            if (!installed.empty()) manager->selectRelease(product.id, installed);
        }
        // The empty product_id is what marks a release line for the rest of the class. The pointer
        // is borrowed from the catalogue, which must outlive this page.
        lines.push_back(line_t{release.get(), false, std::string(), std::string()});
        if (release->is_installed()) manager->selectRelease(product.id, release->id);
        previous = product.id;
    }
}

std::vector<std::size_t> TextDlgReleases::numbered() const {
    std::vector<std::size_t> result;
    // Holds the mark of the last heading passed, which decides whether the releases below it get
    // numbers. With the lines A (marked), a1, a2, B (unmarked), b1 the result is 0, 1, 2, 3, so
    // item 4 is B. With A unmarked it is 0, 3, and B becomes item 2.
    bool shown = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].product_id.empty()) {
            if (shown) result.push_back(i);
        } else {
            result.push_back(i);
            shown = lines[i].marked;
        }
    }
    return result;
}

void TextDlgReleases::show() const {
    showHeader(text("releases_page_hdr"));
    // Asks the catalogue, not `lines`: releases that were all filtered out still lead to the
    // normal page, with no items on it.
    if (build_manager->releases.empty()) {
        std::ostringstream system;
        system << Opsys();
        output() << (message_format("releases_no_avail") % system.str()).str() << "\n\n\n";
    } else {
        output() << text("releases_page_body") << "\n";
        const std::vector<std::size_t> items = numbered();
        for (std::size_t k = 0; k < items.size(); ++k) {
            const line_t& line = lines[items[k]];
            if (!line.product_id.empty()) {
                output() << "\n" << k + 1 << ". [" << (line.marked ? '*' : ' ') << "] " << line.product_name << "\n";
                continue;
            }
            // The constructor gives each release line its release, so a null here means that the
            // public `lines` were altered elsewhere.
            if (!line.release)
                throw error(class_internal, rep_none, sys_stable, supp_need) << "bad item object";
            // A release whose packages dpkg must first finish is not
            // installed yet: the box below says so.
            const bool installed = line.release->is_installed() && !among(stepsBlocked, line.release->id);
            // The selected flag is read afresh from the catalogue, so a choice made by toggle()
            // shows at the next drawing without any change to `lines`.
            output() << "  " << k + 1 << ". " << (line.release->selected ? "(*) " : "( ) ") << line.release->name
                     << (installed ? " (currently installed)" : "") << "\n";
        }
        output() << "\n";
        // Installations whose last steps were not run, said once each.
        bool remedyTold = false;
        // Goes through the whole catalogue, so a release that has no line on the page is told as
        // well. One found in both lists is told only as not run, since that test comes first.
        for (const boost::shared_ptr<Release>& release : build_manager->releases) {
            if (among(stepsPending, release->id)) {
                output() << console_text::wrapped((message_format("releases_steps_not_run") % release->label()).str())
                         << "\n\n";
            } else if (among(stepsBlocked, release->id)) {
                output() << console_text::wrapped((message_format("releases_steps_blocked") % release->label()).str() +
                                                  "\n" + stepsRemedy)
                         << "\n\n";
                remedyTold = true;
            }
        }
        // Packages dpkg must finish first that no release listed names:
        // no installation starts until then.
        if (!remedyTold && !stepsRemedy.empty()) output() << console_text::wrapped(stepsRemedy) << "\n\n";
    }
    output() << text("releases_page_bottom");
}

void TextDlgReleases::toggle(std::int32_t number) {
    // Computed anew, because each change of a mark shifts the numbers. It matches the screen since
    // no line changes between show() and this call.
    const std::vector<std::size_t> items = numbered();
    if (number < 1 || static_cast<std::size_t>(number) > items.size()) {
        showMessage(text("wizard_no_item_num"));
        return;
    }
    line_t& line = lines[items[number - 1]];
    if (line.product_id.empty()) {
        if (!line.release) throw error(class_internal, rep_none, sys_stable, supp_need) << "bad item object";
        build_manager->selectRelease(line.release->prod()->id, line.release->id);
    } else if (line.marked) {
        // Hiding the releases must also drop the selection, or the product would stay chosen with
        // nothing on the page to show it.
        build_manager->deselectProduct(line.product_id);
        line.marked = false;
    } else {
        line.marked = true;
        // The installed release when the product has one, else its first
        // release in the catalogue, listed or not.
        bool first = true;
        for (const boost::shared_ptr<Release>& release : build_manager->releases) {
            if (release->prod()->id != line.product_id) continue;
            // The first release is a fallback that an installed one then replaces. For releases 1,
            // 2, 3 with 2 installed, the calls select 1 and then 2; with none installed, only 1.
            if (first || release->is_installed()) build_manager->selectRelease(line.product_id, release->id);
            first = false;
        }
    }
}

void TextDlgReleases::markSelectedProducts() {
    std::set<std::string> selected;
    for (const boost::shared_ptr<Release>& release : build_manager->releases)
        if (release->selected) selected.insert(release->prod()->id);
    // Products that already have a marked heading are taken out, so a product with several
    // headings does not get a further one marked.
    for (const line_t& line : lines)
        if (line.marked) selected.erase(line.product_id);
    for (line_t& line : lines)
        if (!line.product_id.empty() && selected.count(line.product_id)) line.marked = true;
}

int TextDlgReleases::run() {
    // A restarted installer selects the releases it was given after the
    // page was made: they are shown like a selection made here.
    markSelectedProducts();
    for (;;) {
        show();
        const command_t command = readCommand('N');
        if (command.kind == command_t::number_kind) {
            toggle(command.number);
        } else if (const int result = pageMove(command, 'P', [this] { return canContinue(); })) {
            return result;
        }
    }
}

std::size_t TextDlgInstTypes::listedProducts() const {
    // Counts the products that show() lists, which come from instTypes() and not from `selection`.
    // choose() subtracts this number, so both must use it.
    return selection.size() == 1 ? 0 : component_manager->instTypes().products().size();
}

void TextDlgInstTypes::show() {
    const InstTypesData& data = component_manager->instTypes();
    const InstTypesData::ProductTypes& current = data.getProductTypes(current_product);
    const std::string current_title = (message_format("insttypes_page_hdr1") % current.product_name).str();
    // One count runs through both lists: with two products and three types, the products are 1 and
    // 2 and the types 3 to 5.
    std::size_t n = 1;
    if (listedProducts() == 0) {
        showHeader(current_title);
        output() << text("insttypes_page_body") << "\n\n";
    } else {
        showHeader(text("insttypes_page_hdr"));
        output() << text("insttypes_page_body") << "\n\n";
        for (const InstTypesData::ProductTypes& product : data.products()) {
            output() << n++ << ". (" << (product.product_id == current_product ? '*' : ' ') << ") "
                     << product.product_name << " (" << selected_of(selection, product.product_id) << " installation" << ")\n";
        }
        output() << "\n" << current_title << ":\n\n";
    }
    const std::string selected = selected_of(selection, current_product);
    for (const InstTypesData::InstType& type : current.types)
        output() << n++ << ". (" << (type.name == selected ? '*' : ' ') << ") " << type.name << "\n       "
                 << type.description << "\n\n";
    output() << "\n" << text("insttypes_page_bottom");
}

void TextDlgInstTypes::choose(std::int32_t number) {
    // A number out of range is ignored without a message, here and at the end; the page is simply
    // drawn again.
    if (number < 1) return;
    const InstTypesData& data = component_manager->instTypes();
    std::size_t k = static_cast<std::size_t>(number);
    const std::size_t listed = listedProducts();
    if (k <= listed) {
        auto product = data.products().begin();
        std::advance(product, k - 1);
        // Only changes whose types are listed; the types chosen so far stay as they are.
        current_product = product->product_id;
        return;
    }
    // What is left counts within the types. With two products listed, number 4 becomes 2 and picks
    // types[1].
    k -= listed;
    const InstTypesData::ProductTypes& current = data.getProductTypes(current_product);
    if (k <= current.types.size()) selectedType(current_product) = current.types[k - 1].name;
}

int TextDlgInstTypes::run() {
    // The dialog can be run again when the operator comes back, so an L from an earlier visit must
    // not linger.
    view_components = false;
    // With nothing to choose the page passes on undrawn. This also guards the front() below, which
    // needs a non-empty selection.
    if (selection.empty()) return result_next;
    if (!component_manager) throw QV_INTERNAL_ERROR();
    current_product = selection.front().first;
    for (;;) {
        show();
        const command_t command = readCommand('N');
        if (command.kind == command_t::number_kind) {
            choose(command.number);
        } else if (command.is('L')) {
            // L leaves with result_next just as N does; this flag is how the caller tells them
            // apart.
            view_components = true;
            return result_next;
        } else if (const int result = pageMove(command, 'P', [] { return true; })) {
            return result;
        }
    }
}
