#ifndef QV_CATALOGUE_INST_TYPES_DATA_H
#define QV_CATALOGUE_INST_TYPES_DATA_H

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

class Build;

// The installation types of the products installed anew, per product: the
// build description's own types, then "Full" and "Custom". Entries and
// types are only ever appended; references handed out stay valid while the
// table lives.
class InstTypesData {
public:
    struct InstType {
        enum kind_t : std::int32_t { kind_build = 0, kind_full = 1, kind_custom = 2 };

        std::string name;
        std::string description;
        std::int32_t kind;
        std::vector<std::string> components;
    };

    struct ProductTypes {
        std::string product_id;
        std::string product_name;
        std::deque<InstType> types;
    };

    // Appends a copy of the type under the product of the build's release.
    void add(const Build& build, const InstType& type);
    // Throws when the product has no entry (ids compare exactly).
    const ProductTypes& getProductTypes(const std::string& product_id) const;
    // The first type whose name equals tname ignoring ASCII case; throws
    // when tname is empty or no type matches.
    static const InstType& getType(const ProductTypes& product, const std::string& tname);

    const std::list<ProductTypes>& products() const { return entries; }

private:
    std::list<ProductTypes> entries;
};

#endif
