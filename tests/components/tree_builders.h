// Groups for the selection, pruning and package-list tests: sub-groups and
// radio groups made on a fixture catalogue's release.
#ifndef QV_TESTS_COMPONENTS_TREE_BUILDERS_H
#define QV_TESTS_COMPONENTS_TREE_BUILDERS_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "components/component_manager.h"
#include "tests/components/component_fixture.h"

namespace fixture {

typedef boost::shared_ptr<VcCompNode> Node;
typedef boost::shared_ptr<VcComponent> Comp;

inline boost::shared_ptr<VcSubGroup> sub(const Catalogue& cat, const std::string& name, std::vector<Node> members) {
    boost::shared_ptr<VcSubGroup> g(new VcSubGroup(name, name + " text", cat.release));
    g->members = members;
    return g;
}

inline boost::shared_ptr<VcRadioGroup> radio(const Catalogue& cat, const std::string& name, std::vector<Comp> members,
                                             const std::string& defaultName = "") {
    boost::shared_ptr<VcRadioGroup> g(new VcRadioGroup(name, name + " text", cat.release, defaultName));
    for (const Comp& m : members) g->addComponent(m);
    return g;
}

// A component in that state that requires the named ones.
inline Comp needing(const Catalogue& cat, const std::string& name, int state, std::vector<std::string> requires = {}) {
    Comp c = with_state(cat.component(name), state);
    c->requires = requires;
    return c;
}

// A checked component in a state in which setChecked(true) would refuse.
inline Comp checked_in_state(const Comp& c, int state) {
    c->setStatus(VcComponent::status_install);
    c->setChecked(true);
    c->setStatus(state);
    return c;
}

} // namespace fixture

#endif
