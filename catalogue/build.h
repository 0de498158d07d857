#ifndef QV_CATALOGUE_BUILD_H
#define QV_CATALOGUE_BUILD_H

#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "system/opsys.h"

class Release;
class BuildInfFile;

// One installable variant of a release or of an add-on for one operating
// system: a vendor, an OS version, an architecture and optionally a
// virtualization environment. The OS texts never change after construction.
class Build {
public:
    std::string os_name;
    std::string os_vendor;
    std::string os_version;
    std::string os_arch;
    std::string os_release_name;
    std::string parameters_file;
    std::string environment;
    std::string config;     // the build description, relative to the source
    std::string base_dir;   // directory of the catalogue file that lists the build
    bool deprecated;        // the catalogue said exactly "true"
    std::vector<std::string> patches;
    boost::shared_ptr<Release> parent;  // empty for an add-on's build until attached
    boost::shared_ptr<BuildInfFile> build_inf;

    Build(const boost::shared_ptr<Release>& parent, const std::string& os_name, const std::string& os_vendor,
          const std::string& os_version, const std::string& os_arch, const std::string& os_release_name,
          const std::string& environment, const std::string& config, const std::string& deprecated);

    // "build for <name> <vendor> <version> <arch>[ under <env>][ (<config>)]"
    std::ostream& print(std::ostream& out) const;

    bool isArchCompatible(const std::string& system_arch) const;
    bool isOsVersionCompatible(const std::string& system_version) const;
    // Vendor, name, version and architecture; the environment is not part of it.
    bool isCompatibleWith(const Opsys& os) const;

    // Attaches the build to another release (an add-on's build follows the
    // release it was last merged into).
    void changeParent(const boost::shared_ptr<Release>& release);
    // Takes the path of the build's settings export file from its
    // description (the `parameters_file` of its release).
    void copyParametersFile(const BuildInfFile& description);
    boost::shared_ptr<Release> getRelease() const { return parent; }
};

inline std::ostream& operator<<(std::ostream& out, const Build& build) {
    return build.print(out);
}

// The builds of a release or add-on, in catalogue order.
class BuildList : public std::vector<boost::shared_ptr<Build>> {
public:
    void add(const boost::shared_ptr<Build>& build) { push_back(build); }

    // The last compatible build that matches the system's version and
    // environment exactly, else the first compatible one, else empty.
    boost::shared_ptr<Build> getBestBuild(const Opsys& os) const;
};

int countCompatibleBuilds(BuildList::const_iterator first, BuildList::const_iterator last, const Opsys& os);

#endif
