#include "app/catalogue_loading.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "app/system_choice.h"
#include "catalogue/build_manager.h"
#include "catalogue/inst_types_data.h"
#include "common/error.h"
#include "components/component_manager.h"
#include "components/selection_rules.h"
#include "components/vc_component.h"
#include "messages/messages.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_trust.h"
#include "system/options.h"

void load_catalogue(const SourceUrl& source, const std::string& targetDir,
                    checked_autoclean_pointer<Repository>& repository,
                    checked_autoclean_pointer<FileFetcher>& fetcher,
                    checked_autoclean_pointer<BuildManager>& catalogue) {
    if (!repository) {
        repository = new Repository();
        make_system_source(repository.get(), false);
        repository->getBrief();
    }
    // The old catalogue was read through the old fetcher: both go before
    // the new ones are made.
    catalogue = nullptr;
    SourceTrust::establish(source, targetDir);
    fetcher = new FileFetcher(source, targetDir);
    catalogue = new BuildManager(fetcher.get(), source.getFileName());
    catalogue->calculateReleasesStatus(repository.get());
    catalogue->removeNotActualReleases();
}

void select_releases_from_options(BuildManager* catalogue) {
    if (!catalogue) throw internal_error("main.cpp", 826);
    for (const Options::release_selection_t& s : Options::instance().releaseSelections) {
        switch (s.kind) {
        case Options::release_latest:
            catalogue->selectRelease(s.productId, catalogue->getLatestReleaseId(s.productId));
            break;
        case Options::release_current: {
            const std::string id = catalogue->getInstalledReleaseId(s.productId);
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
    boost::algorithm::to_lower(typeName);
    if (typeName == "full") {
        ComponentManager::setAllChecked(components->nodes().begin(), components->nodes().end(), true,
                                        std::string());
        return;
    }
    const InstTypesData::ProductTypes& product = components->instTypes().getProductTypes(productId);
    std::vector<std::string> names;
    if (typeName == "custom") {
        if (!product.types.empty()) names = product.types.front().components;
        if (names.empty()) {
            VcComponent* main = components->getMainComponent(productId);
            names = components->getComponentsForCheckWith(main);
            names.push_back(main->name);
        }
    } else {
        names = InstTypesData::getType(product, typeName).components;
    }
    ComponentManager::MarkSpecifiedNamesComponents mark(components, productId, names,
                                                        ComponentManager::MarkSpecifiedNamesComponents::mode_check);
    components->accept(mark);
}
