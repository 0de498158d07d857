#ifndef QV_INSTALLERS_UNFINISHED_STEPS_H
#define QV_INSTALLERS_UNFINISHED_STEPS_H

// An installation whose packages are in place but whose last steps (the
// components' "post" actions and the micro-updates) were not run: stopped
// while dpkg worked (apt-get lets dpkg finish every package it has), killed
// once its package tool had finished, or ended by a package script that
// failed (the steps can run once dpkg has finished the packages). The
// releases of such a run are noted in the target directory, in a file that
// root alone may change; every front end reads it, says so and runs those
// steps when the same installation is asked again. The steps are kept one
// by one: the release's "post" actions until they have run to their end
// (the line is then marked), then its patches until they are applied (each
// patch the installation applied is noted on the line, and is not applied
// again); the line goes once every step has run. A step that fails or is stopped stays, and nothing that ran runs
// again.

#include <string>
#include <utility>
#include <vector>

#include "installers/package_database.h"
#include "packages/repository.h"

class BuildManager;
class ComponentManager;
class Installer;
class MicroUpdateManager;
class ParamManager;

namespace unfinished_steps {

// The file of the noted releases, in the target directory. Without a
// target directory nothing is noted, and nothing is found.
extern const char* const file_name;

// A package as the note names it: its name and version (as its package
// database writes it).
typedef package_database::package_t package_t;

// One noted release: its id, the full names of the components its run had
// checked, and, where dpkg installs them, the packages the run installed
// (the note is written before dpkg starts: only these packages in place
// tell that the package tool finished).
struct noted_t {
    std::string release;
    std::vector<std::string> components;
    std::vector<package_t> packages;
    // The components' "post" actions have run to their end: the patches
    // alone are left.
    bool postRan = false;
    // The packages are rpm's, noted as rpm lists them
    // ("<epoch>:<version>-<release>.<arch>"); else dpkg's.
    bool rpm = false;
    // The packages are FreeBSD's, noted as pkg_info names them (the
    // version is what follows the name and its '-').
    bool pkg = false;
    // The patches the release's installation has applied (their names): a
    // patch of the release named here is not applied again, every other is,
    // whatever an earlier installation of the release recorded.
    std::vector<std::string> patched;
    // The installation type the release was installed by (lower case), as
    // the command line chose it; empty where components were chosen
    // otherwise.
    std::string type;
    // The update source the release was installed from, as its normalised
    // address. Only that source's catalogue judges the line; a line
    // without one (as earlier versions noted them) is judged by any.
    std::string source;
};

// The word of a line whose "post" actions have run.
extern const char* const post_ran_word;
// The word of a line whose packages are rpm's.
extern const char* const rpm_word;
// The word of a line whose packages are FreeBSD's.
extern const char* const pkg_word;
// The start of the word that names a line's source (the address follows,
// blanks, control characters and '%' written as %-escapes).
extern const char* const source_word;
// The start of the word that names a line's installation type.
extern const char* const type_word;
// The start of a word that names a patch the installation applied.
extern const char* const patched_word;

// The note's text: a line a release,
// "<release> <component>... +<package>=<version>... [!post-ran] [!patched=<patch>]... [!rpm|!pkg] [!type=<name>]
// [!source=<address>]",
// words apart by one blank; other words beginning with "!" are steps a
// later version may note, and are skipped. A line whose words are not plain (a control
// character, a blank of another kind) is left out whole; a release noted
// twice keeps its first line.
std::vector<noted_t> parse(const std::string& text);
std::string format(const std::vector<noted_t>& lines);

// What the note says now, as every front end tells it. Only what the note
// can prove is pending: a line's packages installed at its noted builds.
// A line that cannot be proved (no packages, as an earlier version noted
// some; a release its own source no longer has) is stale: no front end
// tells it, and the next installation from that source drops it. A line of
// another source is told as its packages are.
struct state_t {
    // Releases whose last steps can be run now: their packages are in
    // place and dpkg lists nothing left unfinished.
    std::vector<std::string> pending;
    // Every pending release has run its "post" actions: its patches alone
    // are left.
    bool patchesOnly = false;
    // Releases whose last steps wait until dpkg has finished the packages
    // that a failed package script (or an interrupted run) left.
    std::vector<std::string> blocked;
    // Noted lines that cannot be proved.
    std::vector<std::string> stale;
    // For the blocked ones, and wherever dpkg (asked as `dpkgSystem` says)
    // lists packages left unfinished: the packages left, the scripts that
    // failed and what the operator does. No installation goes on while it
    // is set.
    std::string remedy;
    // The note is there but cannot be read (cut, emptied, not a file of
    // root's own, a line the installer never writes): the file, the fault
    // and what the operator does. No installation goes on while it is set.
    std::string unreadable;
};
// `offered`: the run's source's catalogue, where the front end has it: a
// release noted from that source that it does not list is stale. `dpkgSystem`: dpkg keeps the system's
// packages, and is asked what is unfinished whatever the note holds (once).
state_t state(const std::string& target, const BuildManager* offered = nullptr, bool dpkgSystem = false);

// Refuses (throws the same refusal as an installation that finds dpkg's
// unfinished packages) while the last steps of a release of `ids` wait for
// dpkg to finish the packages a failed script left: no front end runs a
// package, a "post" action or a patch over them. Refuses as well while the
// note cannot be read.
void refuseBlocked(const std::string& target, const std::vector<std::string>& ids);
// The refusal's text for the releases of `ids`; empty when none is blocked
// and the note can be read.
std::string blockedRefusal(const std::string& target, const std::vector<std::string>& ids);

// What an installation of the releases `ids` would do of the note, for a
// listing of what it would do (`offered` and `dpkgSystem` as for state()).
struct to_do_t {
    // The pending last steps it would run, in a sentence; empty when none.
    std::vector<std::string> releases;
    std::string steps;
    // Why it would be refused (packages dpkg must finish first, a note that
    // cannot be read); empty when it would not.
    std::string refusal;
};
// `tree`, where given, names the "post" actions of those noted components
// alone that have one.
to_do_t toDo(const std::string& target, const std::vector<std::string>& ids, const BuildManager* offered,
             bool dpkgSystem, const ComponentManager* tree = nullptr);

// Where the releases `ids` have pending last steps: a sentence naming them
// and the command line that runs them (the releases with
// --upgrade-installed-components); empty when none is pending.
std::string pendingAdvice(const std::string& target, const std::vector<std::string>& ids);

// After a system-only run: the sentence that the "post" actions of `ids`
// left on the note were not run, and how to run them; empty when none is
// left.
std::string postActionsLeft(const std::string& target, const std::vector<std::string>& ids);

// The sentence that the packages were installed and the last steps were
// not run, with the way on of the front end: the command line's and the
// console's (the same choices again), or the web pages' ("Run the last
// steps"). The status query and the answer of a stop both tell it so.
// `patchesOnly`: the "post" actions have run, the patches alone are left.
enum way_t { way_command_line, way_pages };
std::string stepsLeft(way_t way, bool patchesOnly = false);
// The sentence that a run is running the last steps now.
std::string stepsRunning();

// The installation type the release `id` was noted with; empty where it
// was installed by other choices or is not noted.
std::string installationType(const std::string& target, const std::string& id);

// The releases whose last steps are pending now (state(target).pending):
// what a status query tells.
std::vector<std::string> pendingReleases(const std::string& target);

// The noted releases, whatever their state; none when the file is missing
// or is not root's own.
std::vector<std::string> releases(const std::string& target);
// The components noted with the releases `ids` (full names).
std::vector<std::string> components(const std::string& target, const std::vector<std::string>& ids);
// Makes the target directory where it is missing, root's and 0700 (its
// parents as any directory of the installer), before anything of the run
// is written there; a failure is logged, and the note's own write says it.
void makeTargetFolder(const std::string& target);
// Notes the releases with the run's checked components (full names), its
// packages (as dpkg, rpm or FreeBSD's pkg_info names them) and its source,
// keeping the other releases noted before. A note that cannot be read is
// left as it is, as every change below leaves it.
void note(const std::string& target, const std::vector<std::string>& ids, const std::vector<std::string>& components,
          const std::vector<package_t>& packages = std::vector<package_t>(), bool rpm = false, bool pkg = false);
// Drops the lines that cannot be proved: those without packages, and those
// noted from the run's source (or from no named source) of a release its
// catalogue does not list.
void dropStale(const std::string& target, const BuildManager& catalogue);
// Marks the noted lines of `ids` as having run their "post" actions.
void notePostRan(const std::string& target, const std::vector<std::string>& ids);
// Takes the releases off the note (the file goes with the last one).
void clear(const std::string& target, const std::vector<std::string>& ids);
// The releases of `ids` whose last steps are pending now.
std::vector<std::string> pending(const std::string& target, const std::vector<std::string>& ids);

// Marks the components noted with the selected releases whose last steps
// are pending: their settings are taken for those steps (the operator's
// values loaded, a settings page asking them) as for components being
// installed. Each front end marks them before it loads the settings. With
// `check`, where nothing is left to install, they alone are checked, as the
// last steps run for them: a settings page then asks theirs.
void markStepsPending(const std::string& target, const BuildManager& catalogue, ComponentManager& tree,
                      bool check = false);

// The objects of an installation that its end works with.
struct run_t {
    Installer& installer;
    MicroUpdateManager& microUpdates;
    const BuildManager& catalogue;
    ComponentManager& tree;
    const Repository& repository;
    // The operator's settings: exported to the files the builds name before
    // anything of the end runs (the manager removes them when it goes).
    // Null where the front end exports none.
    ParamManager* settings;
    // A system-only run: the "post" actions are skipped and stay noted.
    bool systemOnly;
};

// What an installation's end did.
enum ended_t {
    // The resolved packages were installed, with their last steps.
    packages_installed,
    // No package to install: the last steps an earlier run of the same
    // installation left were run.
    steps_run,
    // No package to install, a system-only run: the patches of the steps
    // left ran, their "post" actions stay noted (postActionsLeft).
    post_actions_left,
    // No package to install and no step left: micro-updates were applied.
    patches_applied,
    // Nothing to install, to run or to apply.
    nothing_to_do,
};

// The end of every installation, whatever its front end: the settings are
// exported, then, with packages to install, they are installed with their
// last steps, the note kept as it goes: the releases are noted with their
// packages before any package tool starts (dpkg's, rpm's and FreeBSD's: a
// run killed outright once the tool has finished leaves the note, and the
// packages in place tell), and taken off once the last steps have run, with
// those of an earlier run of the same releases whose steps were pending
// (their components' "post" actions). Without packages to install, the last
// steps of the selected releases left pending by an earlier run of the same
// installation run alone: the "post" actions of the components that run had
// checked, where they have not run yet (they alone checked now; not with
// systemOnly), then the patches; else the micro-updates alone apply. The
// "post" actions that ran are marked at once, and so is each patch the
// installation applied: the installation decides its patches, never the
// record of an earlier installation of the same release. A patch of a
// pending release that was not applied keeps the note, and the end says so.
// A failure that leaves the packages in place (a stop while dpkg finished
// its work, a failed "post" action or patch) or packages that dpkg must
// finish first (a failed script) keeps the note and sets `stepsNotRun` for a
// stop, whose answer then says so after its line (stepsLeft); any other
// failure of an installation with packages puts back what was noted before.
// The failure is thrown on. Refused while a selected release is blocked. The
// target directory is made (root's, 0700) for the note; where the note still
// cannot be written, a failure says so instead of advising the same choices
// again. From a source that is not authenticated (unless that was accepted)
// the note is left as it is, and the run is refused while a selected
// release has pending steps.
ended_t end(const std::string& target, const run_t& run, bool& stepsNotRun);

} // namespace unfinished_steps

#endif
