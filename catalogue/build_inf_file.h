#ifndef QV_CATALOGUE_BUILD_INF_FILE_H
#define QV_CATALOGUE_BUILD_INF_FILE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/tinybind.h"

class Package;

// A list of packages that owns none of them.
typedef std::vector<const Package*> cpkgs_t;

// The build description of one build (root element `build`), read whole by
// the constructor and kept as plain data; the document is not kept.
//
// The record owns the packages and element copies it made and deletes them
// when it goes; whoever loads the build uses them while the build (which
// holds the record) lives, as its components do. A construction that fails
// deletes every one of them before the exception leaves.
class BuildInfFile {
public:
    typedef std::map<std::string, std::map<std::string, std::string>> options_map_t;

    struct product_t {
        std::string id;
        // One inner list per `keypackages` element: its `keypackage` texts.
        std::vector<std::vector<std::string>> keypackages;
        std::vector<std::string> upgrade_codes;
        std::vector<std::string> product_codes;
        std::string release_id;
        std::string release_name;
        std::string release_version;
        std::string upgrade_allowed_from;
        std::string parameters_file;
    };

    struct os_t {
        std::string os_name;
        std::string os_vendor;
        std::string os_version;
        std::string os_release_name;
        std::string os_arch;
        std::string environment;
        std::string jx_template_prefix;
        std::string jx_template_suffix;
        std::string apt_repository;
        std::string apt_source;
        bool repodata = false;
        std::string deprecated;
        std::string yum_source;
        std::string yum_minimal_version;
    };

    // A directory of the update source, relative to the directory part of
    // config_name, and the name of its package-cache headers file.
    struct dir_t {
        std::string dir;
        std::string headers_file;
    };

    struct keypackage_section_t {
        std::vector<std::string> positive;
        std::vector<std::string> negative;
    };

    struct component_t {
        std::string name;
        std::string description;
        std::string environment;
        std::vector<std::string> requires;
        std::vector<std::string> hardwired_with;
        std::vector<keypackage_section_t> keypackages;
        std::vector<std::string> expackages;
        std::vector<std::string> rmpackages;
        std::vector<std::string> jx_templates;
        bool legacy = false;
        bool is_component_1 = false;
        options_map_t ports_options;
        std::vector<Package*> bootstrapper_packages;
        TiXmlElement* bootstrapper = nullptr;  // a deep copy
        std::vector<Package*> packages;
        TiXmlElement* settings = nullptr;      // a deep copy
    };

    struct group_t {
        std::string name;
        std::string description;
        bool radio = false;
        std::string default_member;
        std::vector<std::string> members;
        std::vector<group_t> subgroups;
        bool has_switch_rules = false;
        std::vector<std::pair<std::string, std::string>> switch_rules;  // (from, to)
    };

    struct installation_type_t {
        std::string name;
        std::string description;
        std::vector<std::string> component_names;
    };

    // The deepest nesting of `group` elements that readGroups follows.
    static const int max_group_depth = 256;

    // Reads the build description in the local file `path`; `config_name`
    // is the name by which the catalogue knows it. Throws `error`,
    // tinybind::err or SelfUpgrade::NeedSelfUpgrade.
    BuildInfFile(const std::string& path, const std::string& config_name);
    ~BuildInfFile();
    BuildInfFile(const BuildInfFile&) = delete;
    BuildInfFile& operator=(const BuildInfFile&) = delete;

    std::vector<group_t> groups;
    std::vector<installation_type_t> installation_types;
    std::string config_name;
    product_t product;
    os_t os;
    dir_t build;
    dir_t updates;
    dir_t thirdparty;
    cpkgs_t update_packages;
    cpkgs_t thirdparty_packages;
    std::string ports_date;
    std::vector<std::string> ports_archives;
    options_map_t package_options;
    std::vector<boost::shared_ptr<component_t>> components;
    std::vector<std::string> preferred_packages;
    std::vector<std::string> force_remove_packages;
    std::vector<std::string> removable_packages;
    // Directory -> KiB the build needs there.
    std::map<std::string, std::int64_t> diskspace;

private:
    void read(const std::string& path);
    void readSections(const tinybind::Element& build);
    void readBuildAttributes(const tinybind::Element& build);
    void readProduct(const tinybind::Element& build);

    void readComponents(const tinybind::Element& build);
    void readComponent(const tinybind::Element& element);
    void readInclude(const tinybind::Element& element);
    void readBootstrapper(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);
    void readKeyPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);
    void readExPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);
    void readRmPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);
    void readJXTemplates(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);
    void readRequires(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);
    void readPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element);

    void readInstallationTypes(const tinybind::Element& build);
    void readComponentGroups(const tinybind::Element& build);
    std::vector<group_t> readGroups(const tinybind::Element& element, int depth = 1);

    void readDiskspace(const tinybind::Element& build);
    void readUpdates(const tinybind::Element& build);
    void readThirdparty(const tinybind::Element& build);
    void readRemovablePackages(const tinybind::Element& build);
    void readForceRemovePackages(const tinybind::Element& build);
    void readPreferredPackages(const tinybind::Element& build);
    void readPorts(const tinybind::Element& build);
};

// Deletes the packages and element copies that a record owns, and empties
// the lists that held them.
void deleteHandedOn(BuildInfFile& record);
// Deletes what one component record holds and clears those fields.
void deleteHandedOn(BuildInfFile::component_t& component);

// Assigns the attribute's value to `target`; a missing attribute throws the
// "err_missing_attr" error.
void readRequiredAttr(std::string& target, const tinybind::Element& element, const char* name);
// Assigns the attribute's value to `target` when the attribute is present.
void readOptionalAttr(std::string& target, const tinybind::Element& element, const char* name);

// The FreeBSD port options of a `comp_ports_options` element.
void readPortsOptions(const tinybind::Element& element, BuildInfFile::options_map_t& target);

#endif
