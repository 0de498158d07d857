// Component groups and installation types of a build description.

#include "catalogue/build_inf_file.h"

#include "common/error.h"

// Fills installation_types and groups from two optional child sections of the build element; an
// absent section leaves its vector as it was. An installation type must name at least one
// component, and none with empty text, or internal_error ends the read. Groups may be empty and
// may nest: readComponentGroups passes its section to readGroups, which calls itself for inner
// groups and returns a level as a value, so the member is assigned only once the whole tree has
// been read.
void BuildInfFile::readInstallationTypes(const tinybind::Element& build) {
    TiXmlElement* section = build->FirstChildElement("installation_types");
    if (!section) return;
    for (tinybind::ChildIterator it = tinybind::children(section, "type"), end; it != end; ++it) {
        installation_type_t type;
        type.name = tinybind::getAttribute(*it, "name");
        type.description = tinybind::getAttribute(*it, "description");
        for (tinybind::ChildIterator c = tinybind::children(*it, "component"); c != end; ++c) {
            std::string name = tinybind::getElementText(*c, false);
            if (name.empty()) throw internal_error("BuildInfFile", __LINE__);
            type.component_names.push_back(name);
        }
        if (type.component_names.empty()) throw internal_error("BuildInfFile", __LINE__);
        installation_types.push_back(type);
    }
}

void BuildInfFile::readComponentGroups(const tinybind::Element& build) {
    TiXmlElement* section = build->FirstChildElement("component_groups");
    if (!section) return;
    groups = readGroups(section);
}

// Direct children of the section are depth 1. A group at depth 256 is accepted, and the call made
// for its children throws only if it finds a group there, at depth 257.
std::vector<BuildInfFile::group_t> BuildInfFile::readGroups(const tinybind::Element& element, int depth) {
    std::vector<group_t> result;
    for (tinybind::ChildIterator it = tinybind::children(element, "group"), end; it != end; ++it) {
        // The XML helpers refuse documents this deep before they are parsed;
        // the bound keeps the recursion finite on its own as well.
        if (depth > max_group_depth)
            throw tinybind::err(1, "Element 'group' nested more than " + std::to_string(max_group_depth) +
                                       " levels deep (row:" + std::to_string((*it)->Row()) +
                                       " col:" + std::to_string((*it)->Column()) + ")");
        group_t group;
        group.radio = tinybind::getAttribute(*it, "type") == "radio";
        group.name = tinybind::getAttribute(*it, "name");
        group.description = tinybind::getAttribute(*it, "description");
        for (tinybind::ChildIterator c = tinybind::children(*it, "component"); c != end; ++c) {
            std::string name = getRequiredAttribute(*c, "name");
            // If several components are marked as default, the last one wins; if none is,
            // default_member stays empty.
            if (tinybind::getAttribute(*c, "default") == "true") group.default_member = name;
            group.members.push_back(name);
        }
        if (TiXmlElement* rules = (*it)->FirstChildElement("switch_rules")) {
            // Set even when no allow element follows, so an empty rule list can be told from a
            // missing one.
            group.has_switch_rules = true;
            for (tinybind::ChildIterator a = tinybind::children(rules, "allow"); a != end; ++a)
                group.switch_rules.emplace_back(tinybind::getAttribute(*a, "from"), tinybind::getAttribute(*a, "to"));
        }
        group.subgroups = readGroups(*it, depth + 1);
        result.push_back(group);
    }
    return result;
}
