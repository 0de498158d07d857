// Small fixtures of the component tree tests: a product with a release and
// builds, components made on them, package-cache repositories, a stand-in
// configurator, and a capture of the debug log.
#ifndef QV_TESTS_COMPONENTS_COMPONENT_FIXTURE_H
#define QV_TESTS_COMPONENTS_COMPONENT_FIXTURE_H

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "catalogue/build_manager.h"
#include "common/log.h"
#include "components/system_specific_configurator.h"
#include "components/vc_component.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/opsys.h"
#include "tests/support/test_support.h"

namespace fixture {

// One product ("torvi" unless named otherwise) with one release 9.5.4 that
// has a build for CentOS 5 on x86_64; the key package "torvi-core". The
// components are made on that build, or for another vendor on a build of
// that vendor attached to the same release.
struct Catalogue {
    explicit Catalogue(const std::string& productId = "torvi", const std::string& vendor = "CentOS") {
        product.reset(new Product(productId, "Product " + productId));
        product->keypackage_sections = {{productId + "-core"}};
        release.reset(new Release(product, productId + "-9.5.4", "Release 9.5.4", "9.5.4", "8.0"));
        release->add_build(boost::shared_ptr<Build>(
            new Build(release, "Linux", "CentOS", "5", "x86_64", "", "", "b/" + productId + ".inf3", "")));
        if (vendor == "CentOS")
            build = release->builds.front();
        else
            build.reset(new Build(release, vendor, vendor, "7", "amd64", "", "", "b/" + productId + "-bsd.inf3", ""));
    }

    // A release and its builds point at each other; the catalogue's owner
    // breaks the ring when it lets go, as the catalogue manager does.
    ~Catalogue() { unlinkBuilds(*release); }
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    boost::shared_ptr<VcComponent> component(const std::string& name, const std::string& description = "",
                                             const std::string& environment = "",
                                             const Component::keypackages_t& sections = {}) const {
        return VcComponent::create(build, name, description.empty() ? name + " text" : description, environment,
                                   sections);
    }

    boost::shared_ptr<Product> product;
    boost::shared_ptr<Release> release;
    boost::shared_ptr<Build> build;
};

// A component whose install state is already decided.
inline boost::shared_ptr<VcComponent> with_state(const boost::shared_ptr<VcComponent>& c, int state,
                                                 bool legacy = false) {
    c->setStatus(state);
    c->legacy = legacy;
    return c;
}

// A package-cache record (RPM kind) with an optional build time.
inline std::string record(const std::string& name, const std::string& version, const std::string& release,
                          int buildTime = 0) {
    std::string r = "F:" + name + "-" + version + "-" + release + ".x86_64.rpm\nN:" + name + "\nV:" + version +
                    "\nL:" + release + "\nA:x86_64\n";
    if (buildTime) r += "B:" + std::to_string(buildTime) + "\n";
    return r + "X:\n";
}

// Loads records of that kind ('s' installed, 'u' offered by an update source).
inline void load(Repository& repository, const std::string& records, Package::type_t type) {
    if (records.empty()) return;
    std::string text = records;
    FILE* f = fmemopen(&text[0], text.size(), "r");
    ASSERT_NE(f, nullptr);
    repository.addFromCache(f, type, Repository::dups_append, nullptr);
    std::fclose(f);
}

// Build packages, owned here (the component only points to them).
class Packages {
public:
    // version "1.0-1"
    Package* add(const std::string& name, const std::string& version, int buildTime = 0) {
        owned.emplace_back(new RPMPackage(name, version));
        owned.back()->setArch("x86_64");
        owned.back()->setBuildTime(buildTime);
        return owned.back().get();
    }

private:
    std::vector<std::unique_ptr<Package>> owned;
};

// A configurator that answers from a table and records what it was asked.
class StandInConfigurator : public SystemSpecificConfigurator {
public:
    std::map<std::string, Package*> table;
    std::vector<std::string> asked;

protected:
    Package* queryPackage(const std::string& name) override {
        asked.push_back(name);
        auto it = table.find(name);
        return it == table.end() ? nullptr : it->second;
    }
    void doConfigure() override {}
    void doRestore() override {}

public:
    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }
};

// The debug log written while the capture lives.
class LogCapture {
public:
    LogCapture() : level(Log::file_level), start(Log::pending.str().size()) { Log::file_level = 3; }
    ~LogCapture() { Log::file_level = level; }
    std::string text() const { return Log::pending.str().substr(start); }

private:
    int level;
    size_t start;
};

// Runs `body` in a child whose running system is CentOS 5.3 on x86_64 (the
// catalogue's builds fit it), so releases can have their status calculated.
inline void on_centos(const std::function<void()>& body) {
    const int status = testsupport::run_in_child([&] {
        Opsys::override_os_name = "Linux";
        Opsys::override_os_vendor = "CentOS";
        Opsys::override_os_version = "5.3";
        Opsys::override_os_arch = "x86_64";
        body();
    });
    EXPECT_EQ(status, 0);
}

// Calculates the release's status: installed when `installed` is set (its
// key package present at the release's version), else to be installed.
inline void calculate(Release& release, bool installed) {
    Repository repository;
    if (installed) load(repository, record(release.prod()->id + "-core", "9.5.4", "1"), 's');
    release.calculate_status(repository);
}

} // namespace fixture

#endif
