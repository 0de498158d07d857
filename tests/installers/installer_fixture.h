// Fixtures of the installer tests: components whose actions append their
// names to a marker file through /bin/sh, and a component tree holding them.
#ifndef QV_TESTS_INSTALLERS_INSTALLER_FIXTURE_H
#define QV_TESTS_INSTALLERS_INSTALLER_FIXTURE_H

#include <string>
#include <vector>

#include <tinyxml.h>

#include "components/component_manager.h"
#include "installers/bootstrapper.h"
#include "system/utils.h"
#include "tests/components/component_fixture.h"

namespace fixture {

// A component element of a build description, parsed from text.
struct ComponentXml {
    explicit ComponentXml(const std::string& text) {
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
    }
    tinybind::Element element() { return tinybind::Element(doc.RootElement()); }
    TiXmlDocument doc;
};

// One action element whose command appends `word` to the marker file and
// then exits with `status`.
inline std::string action(const std::string& marker, const std::string& word, const std::string& attributes,
                          int status = 0) {
    std::string cmd = "echo " + word + " >> " + shell_quote(marker) + "; exit " + std::to_string(status);
    TiXmlElement e("action");
    e.SetAttribute("exec-cmd", cmd);
    TiXmlPrinter printer;
    e.Accept(&printer);
    std::string text = printer.CStr();
    // The other attributes as written, ahead of exec-cmd.
    return "<action " + attributes + text.substr(7);
}

// A tree of components made on one catalogue, each with the actions of its
// element text; checked ones are marked so.
struct Tree {
    boost::shared_ptr<VcComponent> add(const std::string& name, const std::string& actions, bool checked = true) {
        auto c = catalogue.component(name);
        ComponentXml xml("<component>" + actions + "</component>");
        Bootstrapper::readComponentActions(c->actions, xml.element());
        if (checked) c->setRequired();
        manager.nodes().push_back(c);
        return c;
    }
    Catalogue catalogue;
    ComponentManager manager;
};

} // namespace fixture

#endif
