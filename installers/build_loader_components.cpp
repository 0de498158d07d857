// The components, groups and installation types of the loaded builds.
#include "installers/build_loader.h"

#include "catalogue/build.h"
#include "catalogue/inst_types_data.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/log.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "components/vc_component.h"
#include "components/vc_group.h"
#include "installers/bootstrapper.h"
#include "packages/interned_string.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "sources/source_config.h"
#include "system/opsys.h"

namespace {

// A record of this name carries no component to create: loadComponents takes its description as
// the file to fetch and then ends the build's loading with an error.
const char* const include_placeholder = "dummy_component_name_for_include";

// Gives the first entry of that name, whatever its product, or end(). The iterator holds only
// until the list grows, so loadComponents looks the name up anew for the next record.
BuildLoader::loaded_components_t::iterator findByName(BuildLoader::loaded_components_t& list,
                                                      const std::string& name) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->first->name == name) return it;
    return list.end();
}

// Copies the sections one for one and in order into the type that VcComponent::create takes; a
// record without sections gives an empty list.
Component::keypackages_t keyPackagesOf(const BuildInfFile::component_t& record) {
    Component::keypackages_t sections;
    for (const BuildInfFile::keypackage_section_t& s : record.keypackages) {
        Component::keypackage_section_t section;
        section.positive = s.positive;
        section.negative = s.negative;
        sections.push_back(section);
    }
    return sections;
}

} // namespace

// Turns the build's parsed description into components, in the order of its records.
// build->build_inf must be set, as it is dereferenced at once. A throw midway leaves the
// components already added in loadedComponents, but the build does not reach loadedBuilds.
void BuildLoader::loadComponents(const boost::shared_ptr<Build>& build, int mode) {
    const BuildInfFile& d = *build->build_inf;
    Log(3) << "Load components from build " << d.config_name << std::endl;
    Log(3) << "Debug: from inf " << d.components.size() << " components\n";
    for (const auto& record : d.components) Log(3) << record->name << " ";
    Log(3) << "\n";

    for (const boost::shared_ptr<BuildInfFile::component_t>& recordPtr : d.components) {
        const BuildInfFile::component_t& record = *recordPtr;
        if (record.name == include_placeholder) {
            fileFetcher->getFile(record.description, "", FileFetcher::catalogue_max_size);
            throw error() << "  included components inside .build.inf3 temporary not supported";
        }
        if (loomsmithSelected && d.product.id == "torvi" && record.name == "loomsmith") {
            Log(3) << "Skip component " << record.name << " by some hack\n";
            continue;
        }
        const auto same = findByName(loadedComponents, record.name);
        // The mode settles a name that is already in the list: a release keeps the earlier
        // component and drops its own record, while both add-on modes go on and put theirs in its
        // place below. A name repeated within one release's description therefore keeps the first
        // component taken.
        if (mode == mode_release && same != loadedComponents.end()) {
            Log(2) << "Skip component " << same->first->name << " - it is already come from <include> product"
                   << std::endl;
            continue;
        }

        const boost::shared_ptr<VcComponent> k =
            VcComponent::create(build, record.name, record.description, record.environment, keyPackagesOf(record));
        if (mode == mode_lazy_addon) k->lazyAddonBuild = build;
        // This check comes before the packages go to configSource and the settings to
        // paramManager, so a component that does not fit the environment is dropped without
        // leaving entries there.
        if (!k->isEnvironmentCompatible()) {
            Log(2) << "Skip component " << k->name << " because incompatible environment\n";
            continue;
        }

        k->requires = record.requires;
        k->hardwired_with = record.hardwired_with;
        k->legacy = record.legacy;
        k->component_1 = record.is_component_1;
        makeJXTemplateName(k.get(), record.jx_templates, d.os.jx_template_prefix);
        k->portsOptions = record.ports_options;
        // Appended, not assigned, so that packages the new component already holds stay in its
        // list.
        k->packages.insert(k->packages.end(), record.packages.begin(), record.packages.end());
        k->expackages = record.expackages;
        k->rmpackages = record.rmpackages;
        for (Package* p : record.packages) configSource->addPackage(p);
        k->bootstrapper_packages.insert(k->bootstrapper_packages.end(), record.bootstrapper_packages.begin(),
                                        record.bootstrapper_packages.end());
        for (Package* p : record.bootstrapper_packages) configSource->addPackage(p);
        if (record.bootstrapper) Bootstrapper::readComponentActions(k->actions, tinybind::Element(record.bootstrapper));
        if (record.settings) paramManager->addComponentSettings(k.get(), tinybind::Element(record.settings));

        if (same == loadedComponents.end()) {
            loadedComponents.push_back(std::make_pair(k, false));
        } else {
            Log(2) << "Overwrite component " << k->name << " with component from <include>" << std::endl;
            // Only the component is exchanged: the entry keeps its place in the list and its
            // grouped flag.
            same->first = k;
        }
    }

    Log(3) << "Debug: after create VcComponent objects: " << loadedComponents.size() << " components\n";
    for (const auto& entry : loadedComponents) Log(3) << entry.first->name << " ";
    Log(3) << "\n";
    loadedBuilds.push_back(build);
}

// Sets the component's template names, generating one when the record gives none. With an empty
// prefix, "base" becomes "torvi8" and "mysql" becomes "torvi8-mysql". The list is taken by value,
// so changing it here leaves the description's own list as it was.
void BuildLoader::makeJXTemplateName(VcComponent* k, std::vector<std::string> templates, const std::string& prefix) {
    if (templates.empty()) {
        const std::string base = prefix.empty() ? std::string("torvi8") : prefix;
        const std::string name = k->name == "base" ? base : base + "-" + k->name;
        templates.push_back(name);
        Log(3) << "JX template name for component " << k->name << " was generated: " << name << std::endl;
    }
    const Opsys os;
    // On SuSE the first two characters of the version decide, so "10" and "10.3" both match. There
    // the list for lm-publish, given or generated, is replaced by one name chosen by whether the
    // PHP 5 module for Apache is installed.
    if (os->vendor == "SuSE" && os->version.compare(0, 2, "10") == 0 && k->name == "lm-publish") {
        templates.clear();
        const bool php5 = repository->getInstalledPackage(InternedString("apache2-mod_php5")) != nullptr;
        templates.push_back(prefix + (php5 ? "-php5-lm-publish" : "-php4-lm-publish"));
        Log log(2);
        log << "Info: JX templates for component " << k->name << " was corrected: ";
        for (const std::string& t : templates) log << " '" << t << "'";
        log << std::endl;
    }
    k->jx_templates = templates;
}

// Builds the group and, for a plain group, its nested groups by recursion, which ends at groups
// without subgroups. Entries stay in the list; those placed in a group get their flag set to true.
// A member that is not found is logged and left out, so a group may come back empty.
boost::shared_ptr<VcGroup> BuildLoader::groupComponents(BuildInfFile::group_t group, loaded_components_t& list,
                                                        const boost::shared_ptr<Release>& release) {
    const std::string productId = release->prod()->id;
    // Matches the product as well as the name, because the list can hold components of several
    // products. The iterators stay valid throughout, since grouping changes flags and not the
    // list's size.
    auto find = [&](const std::string& name) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->first->name == name && it->first->getProductName() == productId) return it;
        return list.end();
    };

    // A radio group takes components as its members and returns before the recursion, so subgroups
    // are read for plain groups alone.
    if (group.radio) {
        const boost::shared_ptr<VcRadioGroup> radio(
            new VcRadioGroup(group.name, group.description, release, group.default_member));
        if (group.has_switch_rules) {
            radio->hasSwitchRules = true;
            for (const auto& rule : group.switch_rules) radio->addSwitchRule(rule.first, rule.second);
        }
        for (const std::string& member : group.members) {
            const auto found = find(member);
            if (found == list.end()) {
                Log(3) << "components group warning: unable to find specified component " << member << " for group "
                       << group.name << ", ignore\n";
                continue;
            }
            radio->addComponent(found->first);
            found->second = true;
        }
        return radio;
    }

    const boost::shared_ptr<VcSubGroup> sub(new VcSubGroup(group.name, group.description, release));
    for (const std::string& member : group.members) {
        const auto found = find(member);
        if (found == list.end()) {
            Log(3) << "Components grouping warning: unable to find component with name " << member << " for group '"
                   << group.name << "'\n";
            continue;
        }
        sub->members.push_back(found->first);
        found->second = true;
    }
    // Nested groups follow the direct components in the members, and they search the same list for
    // the same release.
    for (const BuildInfFile::group_t& nested : group.subgroups)
        sub->members.push_back(groupComponents(nested, list, release));
    return sub;
}

// Enters the build's own installation types first, in the description's order, then "Full" and
// "Custom". A build that describes no types still gets these two.
void BuildLoader::addInstallationTypes(const boost::shared_ptr<Build>& build) {
    const BuildInfFile& d = *build->build_inf;
    InstTypesData& table = componentManager->instTypes();
    for (const BuildInfFile::installation_type_t& t : d.installation_types) {
        InstTypesData::InstType type;
        type.name = t.name;
        type.description = t.description;
        type.kind = InstTypesData::InstType::kind_build;
        type.components = t.component_names;
        table.add(*build, type);
    }
    // "Full" and "Custom" go in without component names; their kind is what sets them apart from
    // the types listed by the build.
    InstTypesData::InstType full;
    full.name = "Full";
    full.description = "Install all components.";
    full.kind = InstTypesData::InstType::kind_full;
    table.add(*build, full);
    InstTypesData::InstType custom;
    custom.name = "Custom";
    custom.description = "Custom components selection. Recommended only for experienced users.";
    custom.kind = InstTypesData::InstType::kind_custom;
    table.add(*build, custom);
}
