#ifndef QV_CATALOGUE_PRODUCT_H
#define QV_CATALOGUE_PRODUCT_H

#include <string>
#include <vector>

class Repository;

// One product of the catalogue with what recognises an installed copy: its
// key packages, in sections. The readers fill the record right after
// construction; nothing changes it afterwards. The key-package sections are
// never empty and the first one names at least one package (the product
// file reader refuses anything else).
class Product {
public:
    typedef std::vector<std::vector<std::string>> keypackages_t;

    // The installed version of one package as some authority sees it.
    class GetSystemPackage {
    public:
        // The installed version of the package, or "" when it is not installed.
        virtual std::string operator()(const std::string& package_name) const = 0;
        virtual ~GetSystemPackage();
    };

    // Asks the system's own package database through the repository's RPM
    // or Debian system source.
    class GetPkgVerDirectlyFromSystem : public GetSystemPackage {
    public:
        explicit GetPkgVerDirectlyFromSystem(Repository* repository) : repository(repository) {}
        std::string operator()(const std::string& package_name) const override;

    private:
        Repository* repository;  // not owned
    };

    std::string id;
    std::string name;
    keypackages_t keypackage_sections;
    std::vector<std::string> upgrade_codes;
    std::vector<std::string> product_codes;
    std::string active_icon;
    std::string disabled_icon;
    std::string product_site;
    std::vector<std::string> incompatible_with;  // product ids

    Product(const std::string& id, const std::string& name) : id(id), name(name) {}

    const keypackages_t& keypackages() const { return keypackage_sections; }

    // The first non-empty answer of the query for the key packages, section
    // by section and name by name; "" when every answer is empty.
    std::string detectInstalledVersion(const GetSystemPackage& query) const;
};

#endif
