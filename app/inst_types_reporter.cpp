/*
 * Lists the installation types the component manager holds, grouped by product, as text or as XML.
 * An empty product list is answered with a user error before anything is written.
 */
#include "app/inst_types_reporter.h"

#include <tinyxml.h>

#include "common/error.h"
#include "components/component_manager.h"

InstallationTypesReporter::InstallationTypesReporter(ComponentManager* components) : components(components) {}

std::ostream& InstallationTypesReporter::put(std::ostream& out) const {
    const auto& products = components->instTypes().products();
    if (products.empty())
        throw error(class_user, rep_none, sys_stable, supp_none)
            << "Installation types may be showed only for no yet installed products.\n";

    if (xml_output) {
        TiXmlElement list("products");
        // Each inner element is filled before it is inserted, because TinyXML stores a copy. A
        // product without types keeps an empty "installation_types" element.
        for (const InstTypesData::ProductTypes& product : products) {
            TiXmlElement element("product");
            element.SetAttribute("id", product.product_id);
            element.SetAttribute("name", product.product_name);
            TiXmlElement types("installation_types");
            for (const InstTypesData::InstType& type : product.types) {
                TiXmlElement t("type");
                t.SetAttribute("name", type.name);
                t.SetAttribute("description", type.description);
                types.InsertEndChild(t);
            }
            element.InsertEndChild(types);
            list.InsertEndChild(element);
        }
        return putXml(out, &list);
    }

    // The text names products by product_name alone; the product id is given only in the XML. A
    // product without types still gets its heading line.
    for (const InstTypesData::ProductTypes& product : products) {
        out << "Installation types for " << product.product_name << ":\n";
        for (const InstTypesData::InstType& type : product.types)
            out << "    " << type.name << " - " << type.description << "\n";
    }
    return out;
}
