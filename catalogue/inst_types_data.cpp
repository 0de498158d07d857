/*
 * Groups install types by product and finds them again by product id and type name. A type is
 * filed under the product of its build's release, and a failed lookup throws instead of returning
 * null. The lookups return references into the stored lists, which a later add may invalidate.
 */
#include "catalogue/inst_types_data.h"

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"

// The build needs a release, as the product is reached through it.
void InstTypesData::add(const Build& build, const InstType& type) {
    const Product& product = *build.getRelease()->prod();
    for (ProductTypes& entry : entries) {
        if (entry.product_id == product.id) {
            entry.types.push_back(type);
            return;
        }
    }
    entries.push_back(ProductTypes{product.id, product.name, {type}});
}

const InstTypesData::ProductTypes& InstTypesData::getProductTypes(const std::string& product_id) const {
    for (const ProductTypes& entry : entries)
        if (entry.product_id == product_id) return entry;
    throw error(class_internal, rep_none, sys_stable, supp_need)
        << "InstTypes data: can't get product by id='" << product_id << "'";
}

namespace {

char ascii_lower(char c) {
    // Changes only A to Z, whatever the locale; other bytes must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

} // namespace

const InstTypesData::InstType& InstTypesData::getType(const ProductTypes& product, const std::string& tname) {
    if (tname.empty())
        throw error(class_internal, rep_none, sys_stable, supp_need) << "InstTypes data: tname is empty in request";
    // With names that differ only in case, the one added first wins.
    for (const InstType& type : product.types)
        if (equal_ignoring_ascii_case(type.name, tname)) return type;
    throw error(class_internal, rep_none, sys_stable, supp_need)
        << "InstTypes data: can't get install type from product: " << product.product_id << "/" << tname;
}
