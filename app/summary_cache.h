#ifndef QV_APP_SUMMARY_CACHE_H
#define QV_APP_SUMMARY_CACHE_H

// What the summary needs of the installed releases' builds, kept between
// runs: loading those builds fetches them, prepares the package manager
// (apt-get update and all) and checks every component, which costs more
// than the rest of the summary together. The facts are kept with a key
// that holds everything they were found from: the source's signed index
// (which lists every file of the source, its package repositories
// included), the package databases and the package manager's sources on
// this machine, the micro-updates installed, the system, the options that
// change what is loaded, the installed releases and the installer itself.
// Any change of them changes the key, and the builds are loaded again.
//
// A job learns these facts as it ends (JobFacts): its builds are loaded and
// the package manager prepared, so it checks its components again against
// the packages installed now, and the summary after it takes them under the
// key of the state the job left, without loading the builds again. Every
// front end's job does so: the pages', the command line's and the
// console's.

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "system/options.h"

class BuildManager;
class ComponentManager;
class MicroUpdateManager;
class Repository;
class SystemSpecificConfigurator;
class VcComponent;

namespace summary_cache {

// The file that holds the facts, in the target directory.
extern const char* const file_name;

// The key of the catalogue's selected releases as things are now; empty
// when none can be made (a source without a signed index): then nothing is
// kept. `extra` are further words the answer depends on (options).
std::string key(const std::string& source, const std::string& target, const BuildManager& catalogue,
                const std::vector<std::string>& extra);
// The same for the installed releases `releases`.
std::string key(const std::string& source, const std::string& target, const std::vector<std::string>& releases,
                const std::vector<std::string>& extra);

// The words of the key for the options' additional sources.
std::vector<std::string> option_words(const std::vector<Options::additional_source_t>& additionalSources);

// The folders of rpm's database the key looks at: /var/lib/rpm and, when
// it is another, the one the installed rpm is configured with (SUSE's
// /usr/lib/sysimage/rpm, for one); asked of rpm's configuration once a run.
std::vector<std::string> rpm_database_dirs();

// The lines of the key that stand for the package databases: dpkg's status,
// the installed ports, and rpm's database in each of its forms
// ("Packages", "Packages.db", "rpmdb.sqlite") in each of `rpm_dirs`.
std::string package_database_lines(const std::vector<std::string>& rpm_dirs);

// Sets the kept facts on the catalogue's installed releases when the file
// holds them for `key`; false (nothing changed) otherwise, and for an empty
// key.
bool apply(const std::string& target, const std::string& key, BuildManager& catalogue);

// Keeps the facts of the catalogue's installed releases under `key`. A
// failure is logged; nothing else happens.
void store(const std::string& target, const std::string& key, const BuildManager& catalogue);

// What a job learns of its builds for the summary after it.
class JobFacts {
public:
    // Takes the components of `tree` as its install check has just left
    // them, before anything edits the tree.
    void take(const ComponentManager& tree);
    // Once the job's packages are in place, with the package manager still
    // prepared as the job had it: reads the installed packages of
    // `repository` again, checks the taken components again and notes the
    // facts of their releases, with the package databases as they were
    // read. A failure is logged and leaves no facts.
    void learn(Repository& repository, SystemSpecificConfigurator* configurator, const ComponentManager& tree,
               const MicroUpdateManager& microUpdates);
    // The releases the facts are of; empty when none were learnt.
    const std::vector<std::string>& releases() const { return ids; }
    // Keeps the facts under `key` when the package databases are still as
    // they were read; false (nothing kept) otherwise.
    bool store(const std::string& target, const std::string& key) const;
    // At the end of a job whose objects are released (the package
    // manager's files put back): keeps the facts learnt under the key of
    // the state the job left, from the source `source` to `target` with the
    // options' additional sources, and lets go of them.
    void keep(const std::string& source, const std::string& target,
              const std::vector<Options::additional_source_t>& additionalSources);
    // Lets go of the taken components and of the facts.
    void forget();

private:
    struct taken_t {
        boost::shared_ptr<VcComponent> component;
        std::string name;
        std::string release;
    };
    std::vector<taken_t> taken;
    std::vector<std::string> ids;
    std::string facts;
    std::string databases;
};

} // namespace summary_cache

#endif
