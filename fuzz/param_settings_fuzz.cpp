// The `settings` part of a build description: the input is loaded as the
// build description reader loads its files (tinybind::Document, with its
// nesting limit) and its root element read as one component's settings.
// The settings are then walked, loaded from a fixed set of values and
// collected for the settings file. A guard manager that lives for the whole
// run makes every manager of an input a nested one, which never saves, so
// no settings file is written.

#include <sstream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/tinybind.h"
#include "components/param.h"
#include "components/param_files.h"
#include "components/param_manager.h"
#include "components/vc_component.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string document_file;
boost::shared_ptr<Build> build;
ParamManager* guard = nullptr;  // never destroyed: it would save

class Counter : public ParamManager::Visitor {
public:
    void visit(boost::shared_ptr<Param> param) override {
        FUZZ_CHECK(param, "a null setting in the walk");
        ++visited;
    }
    void beginBranch(boost::shared_ptr<SubParams>, const std::string&) override { ++depth; }
    void endBranch(boost::shared_ptr<SubParams>, const std::string&) override { --depth; }
    int visited = 0;
    int depth = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    document_file = fuzz::scratch_dir() + "/settings.xml";
    guard = new ParamManager;
    boost::shared_ptr<Product> product(new Product("torvi", "Torvi"));
    boost::shared_ptr<Release> release(new Release(product, "torvi-1", "Torvi 1", "1.0", "1.0"));
    build.reset(new Build(release, "Linux", "Debian", "12", "x86_64", "", "", "b/fuzz.inf3", ""));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(document_file, data, size);
    boost::shared_ptr<VcComponent> owner = VcComponent::create(build, "core", "Core", "", {});
    owner->setStatus(1);
    owner->setChecked(true);
    try {
        tinybind::Document doc(document_file);
        ParamManager manager;
        try {
            manager.addComponentSettings(owner.get(), tinybind::Element(doc.root("")));
        } catch (const error&) {
        } catch (const tinybind::err&) {
        }
        for (const boost::shared_ptr<Param>& p : manager.params) {
            FUZZ_CHECK(p, "a null top-level setting");
            FUZZ_CHECK(p->getOwners().size() == 1 && p->getOwners().front() == owner, "a setting of another owner");
        }
        Counter counter;
        manager.accept(counter, boost::shared_ptr<Param>(), false);
        FUZZ_CHECK(counter.depth == 0, "unbalanced branches");

        ParamManager::values_t values;
        for (const char* id : {"a", "on", "db", "port", "path", "mail", "x"})
            for (const char* value : {"true", "mysql", "8080", "/opt", "a@b.c", ""}) values["torvi"][id] = value;
        ParamManager::ParamLoader loader(values);
        manager.accept(loader, boost::shared_ptr<Param>(), false);
        FUZZ_CHECK(manager.countComponentsWithAllParamsSet() <= manager.countComponentsWithParams(),
                   "more complete components than components");

        std::ostringstream saved;
        {
            ParamManager::ParamFileSaver saver(saved);
            manager.accept(saver, boost::shared_ptr<Param>(), true);
        }
        const std::string text = saved.str();
        FUZZ_CHECK(text.empty() || text.compare(0, 7, "[torvi]") == 0, "a section of another product");
    } catch (const tinybind::err&) {
    } catch (const error&) {
    }
    fuzz::clear_log();
    return 0;
}
