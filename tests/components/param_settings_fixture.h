// Settings read from `settings` elements, for the settings tests.
#ifndef QV_TESTS_COMPONENTS_PARAM_SETTINGS_FIXTURE_H
#define QV_TESTS_COMPONENTS_PARAM_SETTINGS_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "common/tinybind.h"
#include "components/param.h"
#include "components/param_manager.h"
#include "components/vc_component.h"
#include "tests/system/options_fixture.h"

namespace settings_fixture {

// Runs the body in an isolated child whose home (/root) is a fresh tmpfs:
// every settings manager saves its file there when it goes.
inline void in_home(const std::function<void()>& body) { EXPECT_EQ(optest::run_with_home(body), 0); }

// A parsed `settings` element (the document's root).
class Xml {
public:
    explicit Xml(const std::string& text) {
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc() << "\n" << text;
    }
    tinybind::Element root() { return tinybind::Element(doc.RootElement()); }

private:
    TiXmlDocument doc;
};

// Adds the settings of the text to the manager, owned by the component.
inline void add(ParamManager& manager, const boost::shared_ptr<VcComponent>& owner, const std::string& text) {
    Xml xml(text);
    manager.addComponentSettings(owner.get(), xml.root());
}

// The setting with the id at the top level; fails the test when missing.
inline boost::shared_ptr<Param> top(const ParamManager& manager, const std::string& id) {
    for (const boost::shared_ptr<Param>& p : manager.params)
        if (p->getId() == id) return p;
    ADD_FAILURE() << "no top-level setting " << id;
    return boost::shared_ptr<Param>();
}

// The ids of a branch, in order.
inline std::vector<std::string> branch_ids(const boost::shared_ptr<Param>& param, const std::string& key) {
    std::vector<std::string> ids;
    boost::shared_ptr<SubParams> sub = boost::dynamic_pointer_cast<SubParams>(param);
    if (!sub) return ids;
    for (const boost::shared_ptr<Param>& p : sub->getBranch(key)) ids.push_back(p->getId());
    return ids;
}

} // namespace settings_fixture

#endif
