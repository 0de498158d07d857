/*
 * Decides which builds fit an operating system and picks one of them. A build fits when vendor and
 * name are equal and the version and architecture rules both accept the system; the version rule
 * depends on the vendor. BuildList::getBestBuild and countCompatibleBuilds both go through
 * Build::isCompatibleWith, so a change to those rules affects selection and counting alike.
 */
#include "catalogue/build.h"

#include <cctype>
#include <sstream>

#include "catalogue/build_inf_file.h"
#include "catalogue/release.h"
#include "common/log.h"

Build::Build(const boost::shared_ptr<Release>& parent_, const std::string& os_name_, const std::string& os_vendor_,
             const std::string& os_version_, const std::string& os_arch_, const std::string& os_release_name_,
             const std::string& environment_, const std::string& config_, const std::string& deprecated_)
    : os_name(os_name_),
      os_vendor(os_vendor_),
      os_version(os_version_),
      os_arch(os_arch_),
      os_release_name(os_release_name_),
      environment(environment_),
      config(config_),
      deprecated(deprecated_ == "true"),
      parent(parent_) {}

std::ostream& Build::print(std::ostream& out) const {
    out << "build for " << os_name << ' ' << os_vendor << ' ' << os_version << ' ' << os_arch;
    if (!environment.empty()) out << " under " << environment;
    if (!config.empty()) out << " (" << config << ')';
    return out;
}

bool Build::isArchCompatible(const std::string& system_arch) const {
    if (os_arch == system_arch) return true;
    // Compatibility runs one way, from newer processors to older builds: an i686 system takes an
    // i586 build, but an i586 system refuses an i686 one. Other architectures need an exact match.
    if (system_arch == "i686") return os_arch == "i586" || os_arch == "i486" || os_arch == "i386";
    if (system_arch == "i586") return os_arch == "i486" || os_arch == "i386";
    return false;
}

namespace {

std::string before_first(const std::string& text, char separator) {
    std::string::size_type at = text.find(separator);
    return at == std::string::npos ? text : text.substr(0, at);
}

bool is_alnum(char c) {
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// One Debian version is a prefix of the other, and the cut falls between
// two version components: "5.0" fits "5.0.4" and "4" fits "4.0", but "1"
// does not fit "12.11".
bool debian_prefix_fits(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    const std::string::size_type n = shorter.size();
    if (longer.compare(0, n, shorter) != 0) return false;
    // An empty version fits every Debian system, and leaving here also keeps shorter[n - 1] below
    // within bounds.
    if (n == 0 || n == longer.size()) return true;
    // The cut is refused only when it splits a run of letters or digits: "1" against "12.11" would
    // part '1' from '2', while "5.0" against "5.0.4" stops before a dot.
    return !(is_alnum(shorter[n - 1]) && is_alnum(longer[n]));
}

} // namespace

bool Build::isOsVersionCompatible(const std::string& system_version) const {
    if (os_version == system_version) return true;
    if (os_vendor == "Debian") return debian_prefix_fits(os_version, system_version);
    // For these vendors the major number decides: "7.4" and "7.9" both reduce to "7" and fit each
    // other.
    if (os_vendor == "CentOS" || os_vendor == "FreeBSD" || os_vendor == "RedHat" || os_vendor == "CloudLinux")
        return before_first(os_version, '.') == before_first(system_version, '.');
    if (os_vendor == "Microsoft") return before_first(os_version, '-') == before_first(system_version, '-');
    return false;
}

bool Build::isCompatibleWith(const Opsys& os) const {
    return os_vendor == os->vendor && os_name == os->name && isOsVersionCompatible(os->version) &&
           isArchCompatible(os->arch);
}

void Build::changeParent(const boost::shared_ptr<Release>& release) {
    // Only the log line depends on an old parent; an add-on's build has none before it is first
    // attached. An empty `release` detaches the build.
    if (parent) {
        Log(3) << "DEBUG: Build (addon?) " << *this << " change parent from " << parent->label() << " to "
               << (release ? release->label() : std::string()) << std::endl;
    }
    parent = release;
}

boost::shared_ptr<Build> BuildList::getBestBuild(const Opsys& os) const {
    {
        Log log(3);
        log << "DEBUG: BuildList::getBestBuild for ";
        std::ostringstream printed;
        os->print(printed);
        log << printed.str() << "\n";
    }
    boost::shared_ptr<Build> result;
    for (const boost::shared_ptr<Build>& build : *this) {
        if (!build->isCompatibleWith(os)) {
            Log(3) << "DEBUG: " << *build << " is not compatible\n";
            continue;
        }
        // The first compatible build is the fallback, and only an exact match replaces it. On a
        // CentOS 7.9 system with equal environments, builds for 7.1, 7.9 and 7 in that order take
        // the result from 7.1 to 7.9, where it stays.
        if (!result)
            result = build;
        else if (build->os_version == os->version && build->environment == os->environment)
            result = build;
    }
    return result;
}

int countCompatibleBuilds(BuildList::const_iterator first, BuildList::const_iterator last, const Opsys& os) {
    int count = 0;
    for (; first != last; ++first)
        if ((*first)->isCompatibleWith(os)) ++count;
    return count;
}

void Build::copyParametersFile(const BuildInfFile& description) {
    // The path is copied even when empty, replacing any earlier value.
    parameters_file = description.product.parameters_file;
}
