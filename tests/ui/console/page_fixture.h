// Small catalogues and component trees for the console page tests: a
// catalogue manager over the sample source whose releases are replaced by
// releases made here, with builds for the running system (Debian 12 on
// x86_64) or for another one, and components, sub-groups and radio groups
// made on those releases' builds.
#ifndef QV_TESTS_UI_CONSOLE_PAGE_FIXTURE_H
#define QV_TESTS_UI_CONSOLE_PAGE_FIXTURE_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "components/component_manager.h"
#include "system/options.h"
#include "tests/app/sample_catalogue.h"

namespace pages {

// The running system of every page test, set before its first detection.
inline bool debian_system() {
    static const bool set = [] {
        answers::on_debian();
        Options::instance().noClear = true;
        return true;
    }();
    return set;
}

typedef boost::shared_ptr<Release> ReleasePtr;

struct Catalogue {
    Catalogue() : ready(debian_system()) { sample.empty(); }

    // A product whose key package is "<id>-core".
    boost::shared_ptr<Product> product(const std::string& id, const std::string& name) {
        boost::shared_ptr<Product> p(new Product(id, name));
        p->keypackage_sections = {{id + "-core"}};
        return p;
    }

    // Appends a release of the product with a build for the running system
    // (or, with `elsewhere`, for CentOS 5 only).
    ReleasePtr release(const boost::shared_ptr<Product>& p, const std::string& version, bool elsewhere = false) {
        ReleasePtr r(new Release(p, p->id + "-" + version, p->name + " " + version, version, "0.1"));
        r->add_build(boost::shared_ptr<Build>(new Build(r, "Linux", elsewhere ? "CentOS" : "Debian",
                                                        elsewhere ? "5" : "12", "x86_64", "", "",
                                                        p->id + "/" + version + ".inf3", "")));
        sample.manager.releases.push_back(r);
        return r;
    }

    // The product's key package installed at that version.
    void install(const std::string& productId, const std::string& version) {
        answers::add_installed(sample.repository, productId + "-core", version);
    }

    // Decides the status of every release, as the catalogue loading does.
    void calculate() {
        for (const ReleasePtr& r : sample.manager.releases) r->calculate_status(sample.repository);
    }

    ReleasePtr find(const std::string& id) const { return sample.manager.findRelease(id); }

    // The ids of the selected releases in catalogue order.
    std::string selected() const {
        std::string ids;
        for (const ReleasePtr& r : sample.manager.releases)
            if (r->selected) ids += (ids.empty() ? "" : " ") + r->id;
        return ids;
    }

    bool ready;
    answers::SampleCatalogue sample;
};

typedef boost::shared_ptr<VcCompNode> Node;
typedef boost::shared_ptr<VcComponent> Comp;

// A component of the release's build in that install state.
inline Comp component(const ReleasePtr& r, const std::string& name, int state, bool legacy = false,
                      std::vector<std::string> requires = {}) {
    Comp c = VcComponent::create(r->builds.front(), name, name + " text", "", {});
    c->setStatus(state);
    c->legacy = legacy;
    c->requires = requires;
    return c;
}

inline boost::shared_ptr<VcSubGroup> sub(const ReleasePtr& r, const std::string& name, std::vector<Node> members) {
    boost::shared_ptr<VcSubGroup> g(new VcSubGroup(name, name + " text", r));
    g->members = members;
    return g;
}

inline boost::shared_ptr<VcRadioGroup> radio(const ReleasePtr& r, const std::string& name, std::vector<Comp> members) {
    boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup(name, name + " text", r, ""));
    for (const Comp& m : members) g->addComponent(m);
    return g;
}

// The checked components of the tree, by name, in tree order; a required
// one carries a trailing '!'.
inline std::string checked(const ComponentManager& manager) {
    class Names : public ComponentManager::Visitor {
    public:
        void visit(VcComponent* c) override {
            if (c->isChecked()) text += (text.empty() ? "" : " ") + c->name + (c->isRequired() ? "!" : "");
        }
        std::string text;
    } names;
    manager.accept(names);
    return names.text;
}

// The component of the tree with that name, or null.
inline VcComponent* find(const ComponentManager& manager, const std::string& name) {
    class Find : public ComponentManager::Visitor {
    public:
        explicit Find(const std::string& name) : name(name), found(nullptr) {}
        void visit(VcComponent* c) override {
            if (c->name == name) found = c;
        }
        std::string name;
        VcComponent* found;
    } finder(name);
    manager.accept(finder);
    return finder.found;
}

} // namespace pages

#endif
