#ifndef QV_INSTALLERS_UNFINISHED_STEPS_H
#define QV_INSTALLERS_UNFINISHED_STEPS_H

// An installation stopped once its packages were in place (a stop while
// dpkg works: apt-get lets dpkg finish every package it has) has not run
// its last steps: the components' "post" actions and the micro-updates.
// The releases of such a run are noted in the target directory, so that
// the pages and the summary can say so, and so that the same installation
// run again (which then finds every package installed) runs those steps.

#include <string>
#include <vector>

#include "packages/repository.h"

class BuildManager;
class ComponentManager;
class Installer;
class MicroUpdateManager;

namespace unfinished_steps {

// The file of the noted releases, in the target directory. Without a
// target directory nothing is noted, and nothing is found.
extern const char* const file_name;

// Whether the package database (dpkg's or rpm's, as the back-end uses)
// lists every package the installer resolved installed at its resolved
// build. False where it cannot tell (another back-end, a tool that fails),
// and for an empty list.
bool packagesInPlace(Installer& installer, bool systemOnly);

// The same asked of dpkg for the packages of an apt-get run.
bool dpkgInPlace(const cpkgs_t& packages, bool systemOnly);

// Whether the output of "dpkg-query -W -f '${Package} ${Version}
// ${db:Status-Abbrev}\n'" lists each wanted package fully installed ("ii")
// at its version (any version where the record has none). Lines of another
// form (dpkg-query's complaints about a name it does not know) count for
// nothing.
bool dpkgListsInstalled(const std::string& output, const std::vector<const Package*>& wanted);

// The noted releases; none when the file is missing or is not root's own.
std::vector<std::string> releases(const std::string& target);
// The components noted with the releases `ids` (full names).
std::vector<std::string> components(const std::string& target, const std::vector<std::string>& ids);
// Notes the releases with the run's checked components (full names),
// keeping the other releases noted before.
void note(const std::string& target, const std::vector<std::string>& ids, const std::vector<std::string>& components);
// Takes the releases off the note (the file goes with the last one).
void clear(const std::string& target, const std::vector<std::string>& ids);
// The releases of `ids` that are noted.
std::vector<std::string> pending(const std::string& target, const std::vector<std::string>& ids);

// The last steps of the catalogue's selected releases, when they are noted:
// the "post" actions of the components the stopped run had checked
// (checked again now; not with systemOnly), then the micro-updates; the
// note is then taken off. False (nothing run) when none is noted. A failed
// step throws and leaves the note.
bool finish(const std::string& target, Installer& installer, MicroUpdateManager& microUpdates,
            const BuildManager& catalogue, ComponentManager& tree, const Repository& repository, bool systemOnly);

} // namespace unfinished_steps

#endif
