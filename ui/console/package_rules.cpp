// The rules of the package and disk-space pages: the package counts, the
// kernel question and the free-space test.
#include <memory>
#include <sstream>
#include <vector>

#include "common/checked_pointer"
#include "common/error.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "packages/repository.h"
#include "system/diskspace.h"
#include "ui/console/dialog.h"
#include "ui/console/dlg_maker.h"

namespace {

// Packages of this type are never counted as new installations.
const Package::type_t kind_dummy = 'd';

} // namespace

// Sorts each package into one counter at most, the first matching test deciding. A dummy that is
// neither obsolete nor installed is counted nowhere, so the sums can fall short of the list: an
// obsolete dummy, an installed package, a new one and such a dummy give 1, 1 and 1 for four
// packages.
DlgPackages::DlgPackages(const cpkgs_t& packages, Repository* repository, bool kernel)
    : packages(packages), repository(repository), to_install(0), to_upgrade(0), to_remove(0), kernel(kernel) {
    for (const Package* package : packages) {
        const bool dummy = package->getType() == kind_dummy;
        if (dummy && package->getObsolete(0))
            ++to_remove;
        else if (checked_pointer<Repository>(repository)->getInstalledPackage(package->getName()))
            ++to_upgrade;
        else if (!dummy)
            ++to_install;
    }
}

// The flag alone decides whether to ask; the list only supplies the names shown in the question.
// Every result but result_yes keeps the operator on the page.
bool DlgPackages::canContinue() {
    if (!kernel) return true;
    std::ostringstream question;
    question << Messages::get("kernel_in_install_list");
    for (const Package* package : packages)
        if (package->providesKernel()) question << *package << "\n";
    question << Messages::get("kernel_update_question");

    std::unique_ptr<DlgMaker> maker(createTextDlgMaker());
    std::unique_ptr<DlgStrongYesNo> ask(maker->createStrongYesNo(question.str()));
    return ask->run() == Dialog::result_yes;
}

bool DlgDiskSpace::canContinue() {
    // A directory whose free space cannot be read must not pass as one
    // with enough room: the measure is taken first and a gap is an error.
    std::vector<std::string> dirs;
    std::map<std::string, int> sizes;
    for (const auto& entry : required) {
        dirs.push_back(entry.first);
        sizes[entry.first] = static_cast<int>(entry.second);
    }
    std::vector<fs_space_t> filesystems;
    get_free_space(dirs, filesystems);
    // Each directory should turn up under one file system: three directories split two and one
    // measure 3, and the search below is skipped.
    std::size_t measured = 0;
    for (const fs_space_t& fs : filesystems) measured += fs.dirs.size();
    if (measured != dirs.size()) {
        for (const std::string& dir : dirs) {
            bool found = false;
            for (const fs_space_t& fs : filesystems)
                for (const std::string& d : fs.dirs) found = found || d == dir;
            // The directories come from a map, so the error names the first missing one in path
            // order.
            if (!found)
                throw error(class_system, rep_none, sys_stable, supp_maybe)
                    << Messages::get("err_get_free_space") << dir;
        }
    }
    // The text written here is dropped; only the verdict is used.
    std::ostringstream scratch;
    return check_disk_space(sizes, scratch);
}
