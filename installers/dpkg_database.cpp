// What dpkg lists installed, as dpkg-query writes it.

#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "packages/version.h"
#include "sources/source_sys_deb.h"
#include "system/progress.h"

namespace package_database {

namespace {

// The packages by name and resolved version ("" where the record has none).
std::vector<package_t> named(const std::vector<const Package*>& packages) {
    std::vector<package_t> names;
    for (const Package* p : packages) {
        const Version* version = p->getVersion();
        names.emplace_back(p->getName().str(),
                           !version || version->version.empty() ? std::string() : version->toString());
    }
    return names;
}

// A query that gives no answer counts as not installed, the same as a package dpkg does not list.
bool dpkg_lists_installed(const std::vector<package_t>& wanted) {
    // Without a name, dpkg-query would list the whole package database, so an empty request ends
    // here.
    if (wanted.empty()) return false;
    std::vector<std::string> names;
    for (const package_t& p : wanted) names.push_back(p.first);
    std::string output;
    // The format yields one line of three fields per entry, such as "foo 1.0-1 ii", which
    // dpkgListsInstalled splits at blanks. The "--" keeps a name from being read as an option.
    if (!asked("dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\\n' --" + name_words(names), "dpkg",
               output))
        return false;
    return dpkgListsInstalled(output, wanted);
}

// toNote gives the same name and version pairs that listsInstalled takes, so a note can be checked
// later without the Package records; inPlace builds the pairs and checks them at once.
class DpkgFamily : public Family {
public:
    kind_t kind() const override { return dpkg_kind; }
    std::vector<package_t> toNote(const std::vector<const Package*>& expected) const override {
        return named(expected);
    }
    bool notesExactBuilds() const override { return true; }
    bool listsInstalled(const std::vector<package_t>& noted) const override { return dpkg_lists_installed(noted); }
    bool inPlace(const std::vector<const Package*>& expected) const override {
        return dpkg_lists_installed(named(expected));
    }
    std::vector<std::pair<std::string, std::string>> unfinished() const override {
        try {
            return SourceSysDeb::unfinishedList();
        } catch (const error& e) {
            // A stop while dpkg is asked is the stop, not an answer.
            if (isTerminated()) throw;
            Log(1) << "Cannot ask dpkg what is unfinished: " << e.message() << "\n";
        }
        // An empty list therefore means either nothing unfinished or a query that failed.
        return {};
    }
    bool keepsFailedScriptsNote() const override { return true; }
};

} // namespace

const Family& dpkg() {
    // Built on the first call and kept until the process exits, so the pointer
    // InstallDeb::packageDatabase hands out stays valid.
    static const DpkgFamily family;
    return family;
}

bool dpkgListsInstalled(const std::string& output, const std::vector<package_t>& wanted) {
    for (const package_t& p : wanted) {
        // With foo 1.0-1 wanted, the lines "foo 1.0-1 ii" and "foo 1.0-1 rc" set found and then
        // short_of, so the answer is false. A name with no line leaves found false.
        bool found = false, short_of = false;
        std::istringstream lines(output);
        for (std::string line; !short_of && std::getline(lines, line);) {
            std::istringstream words(line);
            std::string listed, version, status, more;
            // A package dpkg knows but has no version for gives only two words; its line is
            // skipped and cannot set found.
            if (!(words >> listed >> version >> status) || (words >> more)) continue;
            if (listed != p.first) continue;
            // Every entry dpkg lists under the name (one an architecture)
            // must be installed at the version.
            bool installed = status == "ii";
            // An empty wanted version skips the comparison: any installed version will do.
            if (installed && !p.second.empty()) {
                try {
                    const DebVersion want(p.second);
                    installed = DebVersion(version).compare(&want) == 0;
                } catch (const error&) {
                    // A version dpkg-query would not write: not the package's.
                    installed = false;
                }
            }
            if (installed)
                found = true;
            else
                short_of = true;
        }
        if (!found || short_of) {
            Log(2) << "dpkg does not list " << p.first << " installed at its resolved version\n";
            return false;
        }
    }
    // An empty wanted list also ends here, as true.
    return true;
}

bool dpkgListsInstalled(const std::string& output, const std::vector<const Package*>& wanted) {
    return dpkgListsInstalled(output, named(wanted));
}

// dpkg is asked anew at each call, so installPackages can use it after a stop to learn whether
// apt-get had finished despite a non-zero status. Nothing expected gives false.
bool dpkgInPlace(const cpkgs_t& packages, bool systemOnly) {
    return dpkg().inPlace(installed_check::expected(packages, systemOnly));
}

} // namespace package_database
