// The components of a build description: `component`, `component_1` and
// `include` elements directly under `build`.

#include "catalogue/build_inf_file.h"

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"

namespace {

// A deep copy of an element that outlives its document.
TiXmlElement* copyElement(const tinybind::Element& element) {
    // Clone returns a plain node, so the copy is checked to be an element; if it is not, it is
    // deleted before the throw.
    TiXmlNode* copy = element->Clone();
    TiXmlElement* result = copy ? copy->ToElement() : nullptr;
    if (!result) {
        delete copy;
        throw internal_error("BuildInfFile", __LINE__);
    }
    return result;
}

// A build package ('b') of a `package` element.
Package* makeBuildPackage(const tinybind::Element& element) {
    // The caller owns the package. An element that yields none is reported as an internal error,
    // so callers never store null as a result.
    Package* p = Package::createFromXml(element.get());
    if (!p) throw internal_error("BuildInfFile", __LINE__);
    p->setType('b');
    return p;
}

} // namespace

void BuildInfFile::readComponents(const tinybind::Element& build) {
    // A single pass keeps components and includes in document order; a pass per name would regroup
    // them. Children with other names are skipped.
    for (tinybind::ChildIterator it = tinybind::children(build, ""), end; it != end; ++it) {
        const std::string& name = (*it)->ValueStr();
        if (name == "component" || name == "component_1")
            readComponent(*it);
        else if (name == "include")
            readInclude(*it);
    }
    // Includes count as entries, but components dropped by readComponent do not, so a description
    // whose components were all dropped fails here.
    if (components.empty()) throw error(1, 1, 1, 3) << message_format("err_binf3_comps") % config_name;
}

// Fills a new component section by section and appends it to `components` only once it is complete
// and has content. Until then the raw pointers inside it are known to this method alone, which is
// why both early exits free them.
void BuildInfFile::readComponent(const tinybind::Element& element) {
    boost::shared_ptr<component_t> c(new component_t);
    try {
        c->is_component_1 = element->ValueStr() == "component_1";

        std::string legacy;
        readOptionalAttr(legacy, element, "legacy");
        c->legacy = legacy == "true";

        readRequiredAttr(c->name, element, "name");
        readRequiredAttr(c->description, element, "description");
        // The attribute must be present but may be empty; a component "web" then gets "web
        // (description empty)".
        if (c->description.empty()) c->description = c->name + " (description empty)";
        readOptionalAttr(c->environment, element, "environment");

        readBootstrapper(c, element);
        readKeyPackages(c, element);
        readExPackages(c, element);
        readRmPackages(c, element);
        readJXTemplates(c, element);
        readRequires(c, element);
        readPackages(c, element);
        if (TiXmlElement* ports = element->FirstChildElement("comp_ports_options"))
            readPortsOptions(ports, c->ports_options);

        // Only these four lists count as content. A component with nothing but a bootstrapper,
        // requirements or packages to remove is dropped with a warning, not an error.
        if (c->packages.empty() && c->keypackages.empty() && c->jx_templates.empty() && c->ports_options.empty()) {
            Log(0) << "Warning: component " << c->name << " have no build or keypackages, ignore." << "\n";
            // A dropped component reaches nobody, so neither do its
            // bootstrapper packages and copy.
            deleteHandedOn(*c);
            return;
        }
        components.push_back(c);
    } catch (...) {
        // The cleanup of the whole record walks `components`, which this component has not joined,
        // so it has to be freed here.
        deleteHandedOn(*c);
        throw;
    }
}

void BuildInfFile::readInclude(const tinybind::Element& element) {
    boost::shared_ptr<component_t> c(new component_t);
    // An include shares the list with real components: the fixed name tells it apart, and
    // `description` carries the path from its `config` attribute. Code that walks `components` has
    // to expect such entries.
    c->name = "dummy_component_name_for_include";
    readRequiredAttr(c->description, element, "config");
    components.push_back(c);
}

void BuildInfFile::readBootstrapper(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    TiXmlElement* bootstrapper = element->FirstChildElement("bootstrapper");
    if (!bootstrapper) return;
    Log(3) << "parse bootstrapper for component " << c->name << "\n";
    c->bootstrapper = copyElement(bootstrapper);
    for (tinybind::ChildIterator it = tinybind::children(bootstrapper, "package"), end; it != end; ++it) {
        // The slot is made before the package, so a failing push_back cannot lose a package
        // already created. If creation throws, the slot stays null, and deleting null does
        // nothing.
        c->bootstrapper_packages.push_back(nullptr);
        c->bootstrapper_packages.back() = makeBuildPackage(*it);
        Log(3) << " add package " << c->bootstrapper_packages.back()->getFileName() << "\n";
    }
    Log(3) << c->bootstrapper_packages.size() << " build packages added" << "\n";
}

void BuildInfFile::readKeyPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    for (tinybind::ChildIterator k = tinybind::children(element, "keypackages"), end; k != end; ++k) {
        keypackage_section_t section;
        // `end` from the outer loop serves here too, since a default-constructed iterator marks
        // the end of any child list.
        for (tinybind::ChildIterator it = tinybind::children(*k, "keypackage"); it != end; ++it) {
            section.positive.emplace_back();
            readRequiredAttr(section.positive.back(), *it, "name");
        }
        for (tinybind::ChildIterator it = tinybind::children(*k, "nokeypackage"); it != end; ++it) {
            section.negative.emplace_back();
            readRequiredAttr(section.negative.back(), *it, "name");
        }
        // Either list alone is enough, so a section may consist only of packages that must be
        // absent; a section with neither makes the whole description fail.
        if (section.positive.empty() && section.negative.empty())
            throw error(1, 1, 1, 3) << message_format("err_binf3_compkey") % c->name;
        c->keypackages.push_back(section);
    }
}

void BuildInfFile::readJXTemplates(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    for (tinybind::ChildIterator it = tinybind::children(element, "jxtemplate"), end; it != end; ++it) {
        c->jx_templates.emplace_back();
        readRequiredAttr(c->jx_templates.back(), *it, "name");
    }
}

void BuildInfFile::readRequires(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    // Elements without a text child are skipped, so no empty names get into either list.
    for (tinybind::ChildIterator it = tinybind::children(element, "hardwired_with"), end; it != end; ++it)
        if (TiXmlText* text = firstTextChild(it.operator*().get())) c->hardwired_with.push_back(text->ValueStr());
    for (tinybind::ChildIterator it = tinybind::children(element, "requires"), end; it != end; ++it)
        if (TiXmlText* text = firstTextChild(it.operator*().get())) c->requires.push_back(text->ValueStr());
}

void BuildInfFile::readPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    for (tinybind::ChildIterator it = tinybind::children(element, "package"), end; it != end; ++it) {
        c->packages.push_back(nullptr);
        c->packages.back() = makeBuildPackage(*it);
        if (TiXmlElement* settings = (*it)->FirstChildElement("settings")) {
            // The last package that carries settings wins; the earlier copy
            // would reach nobody.
            TiXmlElement* copy = copyElement(settings);
            // The new copy is made before the old one goes: if copying throws, `settings` still
            // points to a live element that the cleanup can free.
            delete c->settings;
            c->settings = copy;
        }
    }
}
