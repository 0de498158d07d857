// The sample catalogue with the Debian builds of some releases loaded into
// a component tree and their installation types, as the build loader does.
#ifndef QV_TESTS_APP_LOADED_SAMPLE_H
#define QV_TESTS_APP_LOADED_SAMPLE_H

#include <memory>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "catalogue/product.h"
#include "components/component_manager.h"
#include "components/param_manager.h"
#include "tests/app/sample_catalogue.h"

namespace answers {

// Builds a component tree, installation types and settings on top of a sample catalogue, giving
// tests something to hand to the reporters. load reads a release's build file and appends its
// components; addSettings then parses XML and attaches it to one of them, so load has to come
// first. The lookups let a test adjust single components and settings afterwards.
struct LoadedSample {
    explicit LoadedSample(const std::string& installedTorvi = "") : sample(installedTorvi) {}

    // Loads the release's first build; its components get the state given.
    void load(const std::string& releaseId, bool selected, int state) {
        boost::shared_ptr<Release> release = sample.release(releaseId);
        release->selected = selected;
        const boost::shared_ptr<Build> build = release->builds.front();
        BuildInfFile d(sample.fetcher.getFile(build->config, ""), build->config);
        for (const auto& c : d.components) {
            boost::shared_ptr<VcComponent> vc =
                VcComponent::create(build, c->name, c->description, c->environment, {});
            vc->component_1 = c->is_component_1;
            vc->legacy = c->legacy;
            vc->requires = c->requires;
            vc->hardwired_with = c->hardwired_with;
            vc->setStatus(state);
            // Nothing checks for duplicates: loading a release twice appends its components twice.
            components.nodes().push_back(vc);
        }
        // Full and Custom follow the build's own types and carry empty component lists.
        if (release->install_state() == Release::state_install) {
            typedef InstTypesData::InstType Type;
            for (const auto& t : d.installation_types)
                components.instTypes().add(*build, Type{t.name, t.description, Type::kind_build, t.component_names});
            components.instTypes().add(*build, Type{"Full", "Install all components.", Type::kind_full, {}});
            components.instTypes().add(
                *build,
                Type{"Custom", "Custom components selection. Recommended only for experienced users.", Type::kind_custom, {}});
        }
    }

    // The cast skips nodes of other types. A missing name records a test failure but does not stop
    // the test, so a caller that dereferences the null result crashes.
    VcComponent* component(const std::string& name) const {
        for (const auto& node : components.nodes())
            if (VcComponent* c = dynamic_cast<VcComponent*>(node.get()))
                if (c->name == name) return c;
        ADD_FAILURE() << "no component " << name;
        return nullptr;
    }

    // Adds the settings of the text, owned by the component.
    void addSettings(const std::string& owner, const std::string& text) {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        // A parse error leaves only this function; the calling test goes on without the settings.
        ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
        settings.addComponentSettings(component(owner), tinybind::Element(doc.RootElement()));
    }

    // Matches by id alone, so if two owners use the same id, the first in params is returned.
    boost::shared_ptr<Param> setting(const std::string& id) const {
        for (const auto& p : settings.params)
            if (p->getId() == id) return p;
        ADD_FAILURE() << "no setting " << id;
        return boost::shared_ptr<Param>();
    }

    // Members are destroyed in reverse order: the settings go before the components whose raw
    // pointers they were given, and the catalogue goes last.
    SampleCatalogue sample;
    ComponentManager components;
    ParamManager settings;
};

} // namespace answers

#endif
