#ifndef QV_INSTALLERS_INSTALL_UP2DATE_H
#define QV_INSTALLERS_INSTALL_UP2DATE_H

#include <set>
#include <string>
#include <vector>

#include "installers/installer.h"

// The back-end of Red Hat systems that install through up2date, the
// product's update packages ("tvx-updates*", "tvx-hotfix*") in a second run
// after all others. up2date keeps its signature checks on in every run: it
// has one switch for all sources, and the machine's channels must keep
// theirs. So the product's packages go to up2date-nox by name only when the
// source's repositories are signed (its index vouches for them). From a
// source trusted otherwise (HTTPS, a directory only root may change, one
// accepted unauthenticated) the installer fetches the package files itself
// and installs them with rpm; what they need that neither the machine nor
// the product's repository has, up2date installs from the machine's
// channels ("--solvedeps").
class InstallUp2date : public Installer {
public:
    enum selection_t { other_packages = 0, update_packages = 1 };

    InstallUp2date(Repository* repository, checked_pointer<ComponentManager> components,
                   SystemSpecificConfigurator* configurator);

    // The bootstrapper packages, then those of the components; once.
    cpkgs_t& resolveAll() override;
    // Refuses an update source that is not authenticated (unless one was
    // accepted) before anything changes. Unless systemOnly, the "prep"
    // actions first and the "post" actions last.
    void install(bool systemOnly) override;
    // Two parts: the other packages, then the update packages; an empty
    // part runs nothing, a failed first part stops. With systemOnly the
    // build packages are left out. A part is one up2date-nox run (signed
    // repositories), or the package files, the capabilities they lack
    // solved by up2date-nox and by other packages of the repository, and
    // one rpm group installation.
    void installPackages(cpkgs_t& packages, bool systemOnly) override;
    // Never reached: a part is installed whole.
    void installPackageGroup(cpkgs_t&) override {}
    const package_database::Family* packageDatabase() const override;

    // The names of the selected packages, each one shell word followed by a
    // blank. A name that up2date would take for an option is refused.
    static std::string getPackageList(const cpkgs_t& packages, selection_t selection, bool systemOnly = false);

    // "up2date-nox -- ": never with "--nosig".
    static std::string command();

    // The capabilities an "rpm -U --test" run reported missing, each once,
    // in the order first reported: the first word of each
    // "\t<capability> is needed by <package>" line, cut at any blank
    // (space or tab).
    static std::vector<std::string> missingCapabilities(const std::string& rpmOutput);
    // "--solvedeps=" and the capabilities joined by commas, as one shell
    // word. A capability that is empty, begins with '-', or holds a comma,
    // a blank, a control byte or DEL is refused (throws `error`).
    static std::string solvedepsArgument(const std::vector<std::string>& capabilities);

private:
    // Runs up2date-nox, reporting a failure as up2date's.
    void runUp2date(const std::string& line);
    // The records of the package directories, whose files can be fetched,
    // in place of the build description's.
    cpkgs_t fileRecords(cpkgs_t packages);
    // Fetches the files not fetched before in this run; whether there were
    // any.
    bool fetch(const cpkgs_t& packages);
    void installFiles(cpkgs_t group);
    // What "rpm -U --test" of the group's files reports missing.
    std::vector<std::string> missingFor(const cpkgs_t& group);

    // What installFiles installed in this run, and what fetch fetched.
    cpkgs_t installedFiles;
    std::set<const Package*> fetched;
};

#endif
