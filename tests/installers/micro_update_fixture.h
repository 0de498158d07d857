// The micro-update manager's tests: a product with its releases and builds,
// a component tree on them, and patch catalogues served over loopback HTTP
// in the harness of tests/updates.
#ifndef QV_TESTS_INSTALLERS_MICRO_UPDATE_FIXTURE_H
#define QV_TESTS_INSTALLERS_MICRO_UPDATE_FIXTURE_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/build_manager.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "components/component_manager.h"
#include "installers/micro_update_manager.h"
#include "packages/repository.h"
#include "tests/components/component_fixture.h"
#include "tests/updates/mu_fixture.h"
#include "updates/mu_entity_file.h"

namespace mufix {

// One product with one release and one build whose patch catalogues are
// the given names.
struct ProductTree {
    ProductTree(const std::string& id, const std::string& version, const std::vector<std::string>& catalogues) {
        product.reset(new Product(id, id));
        product->keypackage_sections = {{id + "-core"}};
        release.reset(new Release(product, id + "-" + version, id + " " + version, version, "0.1"));
        build.reset(new Build(release, "Linux", "CentOS", "5", "x86_64", "", "", "b/" + id + ".inf3", ""));
        build->patches = catalogues;
        release->add_build(build);
        Repository none;
        release->calculate_status(none);
    }
    ~ProductTree() { unlinkBuilds(*release); }
    // The product's main component "base" in the tree, in that state.
    boost::shared_ptr<VcComponent> base(ComponentManager& tree, int state = VcComponent::status_up2date) {
        auto c = VcComponent::create(build, "base", product->id + " base", "", {});
        c->setStatus(state);
        tree.nodes().push_back(c);
        return c;
    }
    boost::shared_ptr<Product> product;
    boost::shared_ptr<Release> release;
    boost::shared_ptr<Build> build;
};

// The registry: "id-version{patch(timestamp)[items] ...}" per entry; items
// "F:<name>><target>" with ":uid:gid:0mode" when permissions were given,
// "C:<command>".
inline std::string registry(const MicroUpdateManager& manager) {
    std::ostringstream out;
    for (const auto& entry : manager.getEntries()) {
        out << entry.id << "-" << entry.version << "{";
        bool first = true;
        for (const auto& patch : entry.patches) {
            if (!first) out << " ";
            first = false;
            out << patch->getVersion() << "(" << patch->getTimestamp() << ")[";
            bool firstItem = true;
            for (const auto& item : patch->getItems()) {
                if (!firstItem) out << ",";
                firstItem = false;
                if (const MUEntityFile* f = dynamic_cast<const MUEntityFile*>(item.get())) {
                    out << "F:" << f->getName() << ">" << f->getTarget() << (f->isCreateNew() ? "+" : "");
                    if (f->hasPermissions())
                        out << ":" << f->getUid() << ":" << f->getGid() << ":" << modeText(f->getMode());
                } else if (const MUEntityCmd* c = dynamic_cast<const MUEntityCmd*>(item.get())) {
                    out << "C:" << c->getCommand();
                }
            }
            out << "]";
        }
        out << "}";
    }
    return out.str();
}

inline std::string catalogue(const std::string& products) {
    return "<?xml version=\"1.0\"?>\n<patches>" + products + "</patches>";
}

} // namespace mufix

#endif
