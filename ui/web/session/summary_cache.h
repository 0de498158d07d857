#ifndef QV_UI_WEB_SESSION_SUMMARY_CACHE_H
#define QV_UI_WEB_SESSION_SUMMARY_CACHE_H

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

#include <string>
#include <vector>

class BuildManager;

namespace summary_cache {

// The file that holds the facts, in the target directory.
extern const char* const file_name;

// The key of the catalogue's selected releases as things are now; empty
// when none can be made (a source without a signed index): then nothing is
// kept. `extra` are further words the answer depends on (options).
std::string key(const std::string& source, const std::string& target, const BuildManager& catalogue,
                const std::vector<std::string>& extra);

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

} // namespace summary_cache

#endif
