/*
 * Loads the catalogue of an update source, selects releases in it and turns an installation type
 * or a list of ids into a checked component choice. load_catalogue fills holders that the caller
 * owns, and select_releases_from_options works on a catalogue that is already loaded. The
 * remaining functions work on a component tree that the caller has built. The two check functions
 * change nothing in that tree: they return quietly or throw a user error listing the valid names,
 * so they can run before select_by_installation_type marks components.
 */
#include "app/catalogue_loading.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

#include "app/system_choice.h"
#include "catalogue/build_manager.h"
#include "catalogue/inst_types_data.h"
#include "common/error.h"
#include "components/component_manager.h"
#include "components/selection_rules.h"
#include "components/vc_component.h"
#include "components/vc_group.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/options.h"

void load_catalogue(const SourceUrl& source, const std::string& targetDir,
                    checked_autoclean_pointer<Repository>& repository,
                    checked_autoclean_pointer<FileFetcher>& fetcher,
                    checked_autoclean_pointer<BuildManager>& catalogue) {
    // A repository from an earlier call is reused as it is, so its system source and brief package
    // information are not set up again.
    if (!repository) {
        repository = new Repository();
        make_system_source(repository.get(), false);
        repository->getBrief();
    }
    // The old catalogue was read through the old fetcher: both go before
    // the new ones are made.
    catalogue = nullptr;
    // The catalogue holder is already empty here, so a throw from this or a later constructor
    // leaves no catalogue behind.
    SourceTrust::establish(source, targetDir);
    fetcher = new FileFetcher(source, targetDir);
    // The catalogue file is read through the fetcher, which therefore has to be in its holder
    // first and stay there as long as the catalogue does.
    catalogue = new BuildManager(fetcher.get(), source.getFileName());
    // The states are worked out against the installed packages in the repository, and must be
    // known before the releases are filtered.
    catalogue->calculateReleasesStatus(repository.get());
    catalogue->removeNotActualReleases();
}

void select_releases_from_options(BuildManager* catalogue) {
    // A missing catalogue is a mistake in the calling code, so it is reported as an internal error
    // and not as a user error.
    if (!catalogue) throw internal_error("main.cpp", 826);
    for (const Options::release_selection_t& s : Options::instance().releaseSelections) {
        switch (s.kind) {
        case Options::release_latest:
            catalogue->selectRelease(s.productId, catalogue->getLatestReleaseId(s.productId));
            break;
        case Options::release_current: {
            const std::string id = catalogue->getInstalledReleaseId(s.productId);
            // An empty id means that no release of the product is installed, so there is no
            // current one to select.
            if (id.empty())
                throw error(class_user, rep_none, sys_stable, supp_maybe)
                    << (message_format("err_rel_nocurrent") % s.productId).str();
            catalogue->selectRelease(s.productId, id);
            break;
        }
        case Options::release_by_id:
            catalogue->selectRelease(s.productId, s.releaseId);
            break;
        default:
            throw internal_error("main.cpp", 843);
        }
    }
}

void select_by_installation_type(ComponentManager* components, std::string& typeName,
                                 const std::string& productId) {
    // This changes the caller's string, so whoever reads the type name after the call sees it in
    // lower case.
    boost::algorithm::to_lower(typeName);
    if (typeName == "full") {
        ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), true,
                                        std::string());
        return;
    }
    const InstTypesData::ProductTypes& product = components->instTypes().getProductTypes(productId);
    std::vector<std::string> names;
    // "custom" starts from the components of the product's first type. With no types, or an empty
    // first list, it falls back to the main component and those checked with it: a main component
    // "core" that brings "x" gives the names x, core.
    if (typeName == "custom") {
        if (!product.types.empty()) names = product.types.front().components;
        if (names.empty()) {
            VcComponent* main = components->getMainComponent(productId);
            names = components->getComponentsForCheckWith(main);
            // The main component's own name is added after the assignment above, which would
            // otherwise overwrite it.
            names.push_back(main->name);
        }
    } else {
        // The command line driver has already refused unknown type names through
        // check_installation_type before it gets here.
        names = InstTypesData::getType(product, typeName).components;
    }
    ComponentManager::MarkSpecifiedNamesComponents mark(components, productId, names,
                                                        ComponentManager::MarkSpecifiedNamesComponents::mode_check);
    components->accept(mark);
}

void check_installation_type(const ComponentManager* components, const std::string& typeName,
                             const std::string& productId) {
    // The comparison uses a lower-case copy, so the refusal below can quote the type name as the
    // user wrote it.
    std::string lower = typeName;
    boost::algorithm::to_lower(lower);
    const InstTypesData::ProductTypes* product = nullptr;
    for (const InstTypesData::ProductTypes& entry : components->instTypes().products())
        if (entry.product_id == productId) product = &entry;
    if (!product) {
        // Only a product installed anew has installation types.
        throw error(class_user, rep_none, sys_stable, supp_none)
            << "The product '" << productId << "' has no installation types to choose from: they are offered "
            << "only for a product that is not installed yet and whose release is selected.";
    }
    // These two pass without being listed, but only once the product was found: "full" for a
    // product without an entry is still refused above.
    if (lower == "full" || lower == "custom") return;
    for (const InstTypesData::InstType& type : product->types) {
        std::string name = type.name;
        boost::algorithm::to_lower(name);
        if (name == lower) return;
    }
    std::string names;
    // Holds the lower-case names already listed, so types that differ only in case are offered
    // once, in the spelling met first: Client, client, Server gives "Client, Server".
    std::vector<std::string> listed;
    for (const InstTypesData::InstType& type : product->types) {
        std::string name = type.name;
        boost::algorithm::to_lower(name);
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
        listed.push_back(name);
        names += (names.empty() ? "" : ", ") + type.name;
    }
    throw error(class_user, rep_none, sys_stable, supp_none)
        << "There is no installation type '" << typeName << "' for " << product->product_name
        << ". Give --installation-type one of: " << names << ".";
}

void check_component_ids(const ComponentManager* components, const std::vector<std::string>& ids,
                         const std::string& productId) {
    // The names a component selection can meet: components and radio
    // groups, of the product when one is selected.
    class Names : public ComponentManager::Visitor {
    public:
        // An empty product lets the names of every product count as known.
        explicit Names(const std::string& product) : product(product) {}
        void visit(VcComponent* component) override { note(component->name, component->getProductName()); }
        void beginRadioGroup(VcRadioGroup* group) override { note(group->name, group->getProductName()); }
        std::vector<std::string> names;

    private:
        // Keeps each name once, in the order the tree is visited, which is also the order the
        // refusal lists them in.
        void note(const std::string& name, const std::string& owner) {
            if (!product.empty() && owner != product) return;
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        std::string product;
    } known(productId);
    components->accept(known);
    std::string unknown;
    // All unknown ids are gathered before anything is thrown, so one refusal names them all: with
    // only a known, the ids a, x, y give 'x', 'y'. Unlike installation types, ids must match in
    // case.
    for (const std::string& id : ids)
        if (std::find(known.names.begin(), known.names.end(), id) == known.names.end())
            unknown += (unknown.empty() ? "'" : ", '") + id + "'";
    // An empty list of ids ends here too, as it holds nothing unknown.
    if (unknown.empty()) return;
    std::string names;
    for (const std::string& name : known.names) names += (names.empty() ? "" : ", ") + name;
    // The error is built in steps because the product is mentioned only when one was given.
    error refusal(class_user, rep_none, sys_stable, supp_none);
    refusal << "There is no component " << unknown;
    if (!productId.empty()) refusal << " in product " << productId;
    refusal << ". Give --install-component one of: " << names << " (--show-components describes them).";
    throw refusal;
}
