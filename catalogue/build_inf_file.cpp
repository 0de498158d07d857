// The build description: the document, the build and OS attributes, the
// product and release data, and the order in which the sections are read.

#include "catalogue/build_inf_file.h"

#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "updates/self_upgrade.h"

// A null element counts as a missing attribute. An attribute that is present but empty is
// accepted, and on failure `target` keeps its old value.
void readRequiredAttr(std::string& target, const tinybind::Element& element, const char* name) {
    const std::string* value = element.get() ? element->Attribute(std::string(name)) : nullptr;
    if (!value) throw error(1, 1, 1, 3) << message_format("err_missing_attr") % name;
    target = *value;
}

// A missing attribute leaves `target` as it was, so whatever the caller put there serves as the
// default.
void readOptionalAttr(std::string& target, const tinybind::Element& element, const char* name) {
    const std::string* value = element.get() ? element->Attribute(std::string(name)) : nullptr;
    if (value) target = *value;
}

// Frees what the component still holds through raw pointers. Lists are cleared and pointers set to
// null, so a second call does no harm. Code that takes over one of these objects must remove it
// from the component first, or it is deleted here as well.
void deleteHandedOn(BuildInfFile::component_t& component) {
    for (Package* p : component.packages) delete p;
    component.packages.clear();
    for (Package* p : component.bootstrapper_packages) delete p;
    component.bootstrapper_packages.clear();
    delete component.bootstrapper;
    component.bootstrapper = nullptr;
    delete component.settings;
    component.settings = nullptr;
}

void deleteHandedOn(BuildInfFile& record) {
    for (const Package* p : record.update_packages) delete p;
    record.update_packages.clear();
    for (const Package* p : record.thirdparty_packages) delete p;
    record.thirdparty_packages.clear();
    // The components stay in the list; only the objects they own are freed.
    for (const boost::shared_ptr<BuildInfFile::component_t>& c : record.components)
        if (c) deleteHandedOn(*c);
}

BuildInfFile::BuildInfFile(const std::string& path, const std::string& config_name) : config_name(config_name) {
    if (path.empty()) throw error(1, 1, 1, 3) << Messages::get("err_inf_fname");
    // C++ does not run the destructor of an object whose constructor throws, so the handler has to
    // do the destructor's work itself.
    try {
        read(path);
    } catch (...) {
        // Nobody can take over what a failed record made.
        deleteHandedOn(*this);
        throw;
    }
}

BuildInfFile::~BuildInfFile() {
    deleteHandedOn(*this);
}

// Fills the record from the document, which is destroyed on return, so anything kept must be a
// copy. Build attributes come first because the last step depends on the OS vendor.
void BuildInfFile::read(const std::string& path) {
    Log(3) << "Load and parse component list from " << path << "\n";

    // The helpers refuse missing files, directories and documents nested
    // too deep before TinyXML sees them; each is a syntax error here.
    std::unique_ptr<tinybind::Document> doc;
    // Turns the XML helper's exception into the program's own error type, with the path and the
    // parser's text in the message.
    try {
        doc.reset(new tinybind::Document(path));
    } catch (const tinybind::err& e) {
        throw error(1, 1, 1, 3) << message_format("err_config_parse") % path % e.text;
    }

    tinybind::Element root(doc->RootElement());
    if (!root.get()) throw error(1, 1, 1, 3) << message_format("err_inf3_root") % path;

    // Any root may ask for a newer installer, so this comes before the name.
    SelfUpgrade::check_required_VC_version(root);

    if (root->ValueStr() != "build") throw error(1, 1, 1, 3) << message_format("err_binf3_build") % path;

    readBuildAttributes(root);
    readProduct(root);
    readRequiredAttr(build.dir, root, "build_dir");
    readOptionalAttr(build.headers_file, root, "headers_file");

    // The section readers do not know the file, so its path is appended here. The error is caught
    // by reference and rethrown as the same object, so the added text travels with it. Steps
    // outside this block raise their errors without that suffix.
    try {
        readSections(root);
    } catch (error& e) {
        e << ". Error while parse " << path;
        throw;
    }

    readOptionalAttr(os.apt_repository, root, "apt_repository");
    readOptionalAttr(os.apt_source, root, "apt_source");

    if (os.os_vendor == "FreeBSD") readPorts(root);
}

void BuildInfFile::readSections(const tinybind::Element& root) {
    // An error in one section stops the ones after it; a description without components therefore
    // gets no further than this call.
    readComponents(root);
    readInstallationTypes(root);
    readComponentGroups(root);
    readDiskspace(root);
    readUpdates(root);
    readThirdparty(root);
    readRemovablePackages(root);
    readForceRemovePackages(root);
    readPreferredPackages(root);
}

void BuildInfFile::readBuildAttributes(const tinybind::Element& root) {
    readRequiredAttr(os.os_name, root, "os_name");
    readRequiredAttr(os.os_vendor, root, "os_vendor");
    readRequiredAttr(os.os_version, root, "os_version");
    readRequiredAttr(os.os_arch, root, "os_arch");
    // The attribute has to be there even when no environment is meant, in which case it may be
    // empty.
    readRequiredAttr(os.environment, root, "environment");

    readOptionalAttr(os.os_release_name, root, "os_release_name");
    readOptionalAttr(os.jx_template_prefix, root, "jx-template-prefix");
    readOptionalAttr(os.jx_template_suffix, root, "jx-template-suffix");
    readOptionalAttr(os.deprecated, root, "deprecated");

    std::string repodata;
    readOptionalAttr(repodata, root, "repodata");
    // Only the exact text "yes" switches this on; a missing attribute or another spelling means
    // false.
    os.repodata = repodata == "yes";

    // The `yum` element is optional, but once present both of its attributes are required. The
    // release id is looked up for the log line alone.
    if (TiXmlElement* yum = root->FirstChildElement("yum")) {
        std::string release;
        if (TiXmlElement* product_element = root->FirstChildElement("product"))
            if (TiXmlElement* release_element = product_element->FirstChildElement("release"))
                release = tinybind::getAttribute(release_element, "id");
        Log(3) << "DEBUG: release " << release << " have facilities for install/update and use yum." << "\n";
        readRequiredAttr(os.yum_source, yum, "source");
        readRequiredAttr(os.yum_minimal_version, yum, "minimal_version");
    }
}

void BuildInfFile::readProduct(const tinybind::Element& root) {
    // The whole section is optional: a fault in it is only a warning, and
    // what was read before the fault stays.
    try {
        // A missing child throws and lands in the handlers below. A product without a `release`
        // element thus keeps its id, key packages and codes, while the release fields stay unset.
        tinybind::Element p = getRequiredChild(root, "product");
        product.id = tinybind::getAttribute(p, "id");
        for (tinybind::ChildIterator k = tinybind::children(p, "keypackages"), end; k != end; ++k) {
            std::vector<std::string> section;
            for (tinybind::ChildIterator it = tinybind::children(*k, "keypackage"); it != end; ++it)
                section.push_back(tinybind::getElementText(*it, false));
            // Each `keypackages` element becomes one section, even an empty one, whereas the codes
            // of all elements run together: two elements with two and one packages give sections
            // of 2 and 1, but a single list of upgrade codes.
            product.keypackages.push_back(section);
            for (tinybind::ChildIterator it = tinybind::children(*k, "upgrade_code"); it != end; ++it)
                product.upgrade_codes.push_back(tinybind::getElementText(*it, false));
            for (tinybind::ChildIterator it = tinybind::children(*k, "product_code"); it != end; ++it)
                product.product_codes.push_back(tinybind::getElementText(*it, false));
        }
        tinybind::Element release = getRequiredChild(p, "release");
        product.release_id = tinybind::getAttribute(release, "id");
        product.release_name = tinybind::getAttribute(release, "name");
        product.release_version = tinybind::getAttribute(release, "version");
        product.upgrade_allowed_from = tinybind::getAttribute(release, "upgrade_allowed_from");
        product.parameters_file = tinybind::getAttribute(release, "parameters_file");
    } catch (const error& e) {
        // The two exception types carry their text differently, hence two handlers. Any other
        // exception leaves the method and fails the whole record.
        Log(1) << "Warning: There is some error during read optional config section 'product': " << e.message()
               << "\n";
    } catch (const tinybind::err& e) {
        Log(1) << "Warning: There is some error during read optional config section 'product': " << e.text << "\n";
    }
}
