#ifndef QV_CATALOGUE_COMPONENT_H
#define QV_CATALOGUE_COMPONENT_H

#include <string>
#include <vector>

class Package;

// The build description's record of one component, the base part of every
// selectable component of the tree. It owns its strings and lists, not the
// packages its pointer lists point to.
class Component {
public:
    // One keypackages element: the names that must be installed and those
    // that must not be.
    struct keypackage_section_t {
        std::vector<std::string> positive;
        std::vector<std::string> negative;
    };
    typedef std::vector<keypackage_section_t> keypackages_t;

    bool component_1;   // the element was named "component_1"
    bool legacy;        // attribute legacy="true"
    std::vector<Package*> packages;
    std::vector<Package*> bootstrapper_packages;
    std::vector<std::string> hardwired_with;
    std::vector<std::string> requires;
    std::vector<std::string> expackages;
    std::vector<std::string> rmpackages;
    std::string name;
    std::string description;
    std::string environment;
    keypackages_t keypackages;
    std::vector<std::string> jx_templates;

    // Both flags false, every other list empty.
    Component(const std::string& name, const std::string& description, const std::string& environment,
              const keypackages_t& keypackages);
    ~Component();

    // The package format of the component, told by its first package alone.
    // No packages: the "err_empty_comp" error; a null first entry: false.
    bool isStdBased() const;
    bool isPkgBased() const;
    bool isDebBased() const;
    bool isRpmBased() const;

private:
    const Package* firstPackage() const;
};

#endif
