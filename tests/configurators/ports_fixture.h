// The harness of the FreeBSD ports configurator tests: stand-ins for the
// FreeBSD tools first on PATH (see standins/), a ports tree in a temporary
// directory whose path holds a blank, and a configurator whose
// configuration-sequence hooks do nothing.
#ifndef QV_TESTS_CONFIGURATORS_PORTS_FIXTURE_H
#define QV_TESTS_CONFIGURATORS_PORTS_FIXTURE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/source_manager.h"
#include "components/component_manager.h"
#include "configurators/bsd_ports_configurator.h"
#include "packages/repository.h"
#include "sources/file_fetcher.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace ports {

// One recorded call of a stand-in.
struct Call {
    std::string tool;
    std::string cwd;
    std::vector<std::string> args;
    std::string env;  // "BATCH=...;PACKAGE_BUILDING=...;PACKAGESITE=...;..."
    // The arguments joined by blanks.
    std::string line() const;
};

// The stand-ins on PATH and their state directory, for the life of the
// object; PATH, PORTSDIR and the stand-ins' variables are put back after.
class Standins {
public:
    Standins();
    ~Standins();
    Standins(const Standins&) = delete;
    Standins& operator=(const Standins&) = delete;

    // make -V answers in `dir`.
    void makeVars(const std::string& dir, const std::map<std::string, std::string>& vars);
    // make <target> in `dir` exits with `status`.
    void makeTarget(const std::string& dir, const std::string& target, int status);
    // Every make call in `dir` fails.
    void makeFails(const std::string& dir);
    // The other tools: their output and exit status.
    void answer(const std::string& tool, int status, const std::string& output = std::string());

    std::vector<Call> calls() const;
    // The calls of one tool, as "cwd: args".
    std::vector<std::string> callsOf(const std::string& tool) const;
    // The same without the directory: the arguments only.
    std::vector<std::string> argsOf(const std::string& tool) const;
    void clearCalls();

    // The scripts, for harnesses that place them themselves.
    static std::string script(const std::string& name);

    const std::string& state() const { return state_; }
    const std::string& bin() const { return bin_; }

private:
    std::string makeDir(const std::string& dir) const;

    testsupport::TempDir temp;
    std::string state_;
    std::string bin_;
    std::map<std::string, std::pair<bool, std::string>> saved;
};

// A ports tree below a temporary directory whose path holds a blank.
class PortsTree {
public:
    explicit PortsTree(Standins& standins, bool withMakefile = true);

    // UPDATING with this content.
    void updating(const std::string& content);
    // A port directory with a Makefile and make's answers for it.
    void port(const std::string& origin, const std::map<std::string, std::string>& vars = {});
    std::string path(const std::string& rel) const { return dir + "/" + rel; }

    Standins& standins;
    testsupport::TempDir temp;
    std::string dir;
};

// The configurator with the hooks of the configuration sequence left empty.
class TestConfigurator : public BSDPortsConfigurator {
public:
    using BSDPortsConfigurator::BSDPortsConfigurator;
    using BSDPortsConfigurator::queryPackage;
    void reconfigure() override {}
    Installer* createInstaller(checked_pointer<ComponentManager>) override { return nullptr; }

protected:
    void doConfigure() override {}
    void doRestore() override {}
};

// The run's objects a configurator is made with. With an update source URL
// the source manager has one updates source at that address; `buildXml` is
// added to the build description's `build` element (a `ports` element, say).
struct Objects {
    explicit Objects(const std::string& updatesUrl = std::string(), const std::string& buildXml = std::string());

    std::unique_ptr<TestConfigurator> make(const PortsOverride& settings = PortsOverride());
    // Adds an installed package.
    void installed(const std::string& name, const std::string& version);

    // The test's package records, the repository's members: deleted only
    // after the sources, which take their records out of the repository
    // when they go.
    struct Owned : std::vector<Package*> {
        ~Owned() {
            for (Package* p : *this) delete p;
        }
    };

    testsupport::TempDir temp;
    Owned owned;
    Repository repository;
    ComponentManager components;
    SourceManager sources;
    FileFetcher fetcher;
};

// The ground of the configurator tests: the stand-in tools, a ports tree
// named by PORTSDIR, the run's objects and a configurator made on them, the
// calls and the log taken so far forgotten. A dated tree carries the
// extraction date "d" in UPDATING and in the source manager.
class ConfiguratorTest : public ::testing::Test {
protected:
    explicit ConfiguratorTest(const std::string& updatesUrl = "http://127.0.0.1:9/tvx/", bool dated = false)
        : run(updatesUrl), dated_(dated) {}
    void SetUp() override;

    Standins standins;
    PortsTree tree{standins};
    Objects run;
    std::unique_ptr<TestConfigurator> configurator;

private:
    bool dated_;
};

// The test's log since the last call: the pending log text (no log file is
// open in the tests), at every level.
std::string takeLog();

} // namespace ports

#endif
