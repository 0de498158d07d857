// Fixtures of the installer tests: components whose actions append their
// names to a marker file through /bin/sh, and a component tree holding them.
#ifndef QV_TESTS_INSTALLERS_INSTALLER_FIXTURE_H
#define QV_TESTS_INSTALLERS_INSTALLER_FIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "components/component_manager.h"
#include "installers/bootstrapper.h"
#include "system/utils.h"
#include "tests/components/component_fixture.h"
#include "tests/support/apt_repo.h"
#include "tests/support/test_support.h"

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

// A signed repository of `packages` that the namespace's apt alone knows
// and trusts, its index fetched. Runs inside a private namespace: it
// writes /tmp/qvsrc, /tmp/qvgpg and /etc/apt/sources.list.
inline void apt_world(const std::vector<testsupport::DebSpec>& packages) {
    testsupport::AptRepo repo("/tmp/qvsrc/repo", "/tmp/qvgpg");
    for (const testsupport::DebSpec& p : packages) repo.add(p);
    repo.publish("stable", "bookworm", "12.15");
    testsupport::isolate_apt(repo.publicKeyFile());
    testsupport::write_file("/etc/apt/sources.list", "deb file:///tmp/qvsrc/repo stable main\n");
    int status = 0;
    const std::string out = testsupport::shell("apt-get update 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
}

} // namespace fixture

#endif
