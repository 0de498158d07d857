// What rpm lists installed, as the note keeps rpm's builds.

#include <algorithm>
#include <sstream>

#include "common/error.h"
#include "common/log.h"
#include "installers/installed_check.h"
#include "installers/package_database.h"
#include "packages/package.h"
#include "packages/version.h"

namespace package_database {

const char* const rpm_query = "rpm -q --qf '%{NAME} %{EPOCHNUM}:%{VERSION}-%{RELEASE}.%{ARCH}\\n' --";

namespace {

// A build as the note keeps rpm's, in its parts: "<epoch>:<version>-<release>.<arch>".
struct rpm_build {
    std::string epoch, version, release, arch;
};

bool split_build(const std::string& build, rpm_build& parts) {
    const std::string::size_type colon = build.find(':'), dash = build.rfind('-');
    if (colon == std::string::npos || colon == 0 || dash == std::string::npos || dash < colon) return false;
    const std::string::size_type dot = build.rfind('.');
    if (dot == std::string::npos || dot < dash) return false;
    parts.epoch = build.substr(0, colon);
    parts.version = build.substr(colon + 1, dash - colon - 1);
    parts.release = build.substr(dash + 1, dot - dash - 1);
    parts.arch = build.substr(dot + 1);
    return !parts.version.empty();
}

// Whether rpm's build is the noted one: the same epoch and version, and the
// same release and architecture where the note names them, as rpm compares
// versions.
bool same_rpm_build(const std::string& noted, const std::string& listed) {
    if (noted == listed) return true;
    rpm_build want, have;
    if (!split_build(noted, want) || !split_build(listed, have)) return false;
    return want.epoch == have.epoch && Version::rpmCompare(want.version.c_str(), have.version.c_str()) == 0 &&
           (want.release.empty() || Version::rpmCompare(want.release.c_str(), have.release.c_str()) == 0) &&
           (want.arch.empty() || want.arch == have.arch);
}

bool rpm_lists_installed(const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    std::vector<std::string> names;
    for (const package_t& p : wanted) names.push_back(p.first);
    std::string output;
    if (!asked(rpm_query + name_words(names), "rpm", output)) return false;
    return rpmListsInstalled(output, wanted);
}

// The builds of the packages the run resolved, as the note keeps rpm's:
// "<epoch>:<version>-<release>.<arch>", the release or the architecture
// left empty where the resolved record names none (any then matches).
std::vector<package_t> rpm_builds(const std::vector<const Package*>& packages) {
    std::vector<package_t> builds;
    for (const Package* p : packages) {
        const Version* v = p->getVersion();
        if (!v || v->version.empty()) continue;
        builds.emplace_back(p->getName().str(), std::to_string(v->hasEpoch ? v->epoch : 0) + ":" + v->version + "-" +
                                                    v->release + "." + p->getArch().str());
    }
    return builds;
}

class RpmFamily : public Family {
public:
    kind_t kind() const override { return rpm_kind; }
    std::vector<package_t> toNote(const std::vector<const Package*>& expected) const override {
        return rpm_builds(expected);
    }
    bool listsInstalled(const std::vector<package_t>& noted) const override { return rpm_lists_installed(noted); }
    bool inPlace(const std::vector<const Package*>& expected) const override {
        if (expected.empty()) return false;
        // A stop while rpm is asked passes as the stop; rpm's answer that a
        // package is missing is "no", also after a stop (never the run's
        // answer).
        try {
            installed_check::require(expected);
            return true;
        } catch (const error& e) {
            Log(2) << e.message() << "\n";
            return false;
        }
    }
    std::vector<package_t> installed(const std::vector<std::string>& names) const override {
        return rpmInstalled(names);
    }
};

} // namespace

const Family& rpm() {
    static const RpmFamily family;
    return family;
}

std::vector<package_t> rpmListed(const std::string& output) {
    std::vector<package_t> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, build, more;
        if (!(words >> name >> build) || (words >> more)) continue;
        // "<epoch>:<version>-<release>.<arch>", as the query writes it.
        const std::string::size_type colon = build.find(':'), dash = build.rfind('-');
        if (colon == std::string::npos || colon == 0 || dash == std::string::npos || dash < colon ||
            build.find('.', dash) == std::string::npos || !plain_word(name) || name.find('=') != std::string::npos)
            continue;
        found.emplace_back(name, build);
    }
    return found;
}

bool rpmListsInstalled(const std::string& output, const std::vector<package_t>& wanted) {
    if (wanted.empty()) return false;
    const std::vector<package_t> listed = rpmListed(output);
    for (const package_t& p : wanted) {
        if (std::any_of(listed.begin(), listed.end(), [&](const package_t& l) {
                return l.first == p.first && same_rpm_build(p.second, l.second);
            }))
            continue;
        Log(2) << "rpm does not list " << p.first << " installed at its noted build " << p.second << "\n";
        return false;
    }
    return true;
}

std::vector<package_t> rpmInstalled(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string output;
    if (!asked(rpm_query + name_words(names), "rpm", output)) return {};
    std::vector<package_t> found;
    for (const package_t& p : rpmListed(output))
        if (std::find(names.begin(), names.end(), p.first) != names.end() &&
            std::find(found.begin(), found.end(), p) == found.end())
            found.push_back(p);
    return found;
}

} // namespace package_database
