#ifndef QV_APP_PACKAGES_REPORTER_H
#define QV_APP_PACKAGES_REPORTER_H

#include <string>
#include <vector>

#include "app/reporter.h"
#include "common/checked_pointer"
#include "packages/repository.h"

class Package;

// The packages an installation of the selected components would install,
// upgrade and remove (--show-packages, and the console's packages page).
class PackagesReporter : public Reporter {
public:
    enum action_t { action_install = 0, action_upgrade = 1, action_remove = 2 };

    // One line of the answer.
    struct pkgentry {
        pkgentry(const Package* package, int action);

        const Package* package;  // not owned
        int action;
    };

    // `stepReleases` and `steps`: the releases whose pending last steps the
    // installation would run, and the sentence that names those steps
    // (printed after the packages; as XML a "last_steps" element).
    PackagesReporter(const cpkgs_t* packages, Repository* repository,
                     const std::vector<std::string>& stepReleases = std::vector<std::string>(),
                     const std::string& steps = std::string());
    std::ostream& put(std::ostream& out) const override;

    // The install and upgrade entries of the list: every package but a
    // dummy that obsoletes something.
    static void addInstallEntries(const cpkgs_t* packages, Repository* repository, std::vector<pkgentry>& entries);
    // The installed packages that packages of the list obsolete, unless a
    // package of the same name is in the list itself.
    static void addRemoveEntries(const cpkgs_t* packages, Repository* repository, std::vector<pkgentry>& entries);

private:
    const cpkgs_t* packages;  // not owned
    checked_pointer<Repository> repository;
    std::vector<std::string> stepReleases;
    std::string steps;
};

#endif
