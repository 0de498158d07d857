// What FreeBSD's pkg_info lists installed.

#include <algorithm>
#include <sstream>

#include "common/log.h"
#include "installers/package_database.h"
#include "packages/package.h"

namespace package_database {

namespace {

// The FreeBSD packages installed now, as pkg_info names them; none (logged)
// where it cannot be asked.
std::vector<package_t> pkg_installed() {
    std::string output;
    if (!asked("pkg_info", "pkg_info", output)) return {};
    return pkgListed(output);
}

bool pkg_lists_installed(const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    const std::vector<package_t> listed = pkg_installed();
    for (const package_t& p : wanted) {
        // Noted before pkg_add ran, a package has no version yet (the
        // ports name their own): its name listed is enough.
        if (std::any_of(listed.begin(), listed.end(), [&](const package_t& l) {
                return l.first == p.first && (p.second.empty() || l.second == p.second);
            }))
            continue;
        Log(2) << "pkg_info does not list " << p.first << "-" << p.second << "\n";
        return false;
    }
    return true;
}

class PkgFamily : public Family {
public:
    kind_t kind() const override { return pkg_kind; }
    // By name alone: pkg_add has not named their versions yet.
    std::vector<package_t> toNote(const std::vector<const Package*>& expected) const override {
        std::vector<package_t> names;
        for (const Package* p : expected) names.emplace_back(p->getName().str(), std::string());
        return names;
    }
    bool listsInstalled(const std::vector<package_t>& noted) const override { return pkg_lists_installed(noted); }
    // pkg_info names the packages with the ports' own versions: every
    // package the run installs must be listed by its name.
    bool inPlace(const std::vector<const Package*>& expected) const override {
        std::vector<std::string> names;
        for (const Package* p : expected) names.push_back(p->getName().str());
        const std::vector<package_t> found = pkgInstalled(names);
        for (const std::string& name : names)
            if (std::none_of(found.begin(), found.end(), [&](const package_t& p) { return p.first == name; })) {
                Log(2) << "pkg_info does not list " << name << "\n";
                return false;
            }
        return !names.empty();
    }
    std::vector<package_t> installed(const std::vector<std::string>& names) const override {
        return pkgInstalled(names);
    }
};

} // namespace

const Family& pkg() {
    static const PkgFamily family;
    return family;
}

std::vector<package_t> pkgListed(const std::string& output) {
    std::vector<package_t> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // "<name>-<version>", then blanks and the comment.
        const std::string word = line.substr(0, line.find_first_of(" \t\r"));
        const std::string::size_type dash = word.rfind('-');
        if (!plain_word(word) || dash == std::string::npos || dash == 0 || dash + 1 == word.size() ||
            word.find('=') != std::string::npos || word[0] == '+' || word[0] == '!')
            continue;
        const package_t p(word.substr(0, dash), word.substr(dash + 1));
        if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
    }
    return found;
}

std::vector<package_t> pkgInstalled(const std::vector<std::string>& names) {
    std::vector<package_t> found;
    if (names.empty()) return found;
    for (const package_t& p : pkg_installed())
        if (std::find(names.begin(), names.end(), p.first) != names.end()) found.push_back(p);
    return found;
}

} // namespace package_database
