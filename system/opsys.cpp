/*
 * Detects the distribution, version, kernel name, machine and container environment of the running
 * system. The record is filled from lsb-release, from the release files when vendor or version is
 * missing, then from the container tests and uname, and the overrides replace what was found. The
 * first default-made Opsys stores the result in detected_, which later default-made ones share, so
 * overrides changed after that have no effect. An Opsys made from five texts bypasses both
 * detection and cache.
 */
#include "system/opsys.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <boost/regex.hpp>

#include "system/fileops.h"

std::string Opsys::override_os_name;
std::string Opsys::override_os_vendor;
std::string Opsys::override_os_version;
std::string Opsys::override_os_arch;
std::string Opsys::override_environment;
boost::shared_ptr<const Opsys::opsys_rep> Opsys::detected_;

namespace {

struct release_file {
    const char* path;
    const char* vendor;
};

// Tested in this order; the last one present wins.
const release_file release_files[] = {
    {"/etc/debian_version", "Debian"},         {"/etc/SuSE-release", "SuSE"},
    {"/etc/mandrake-release", "Mandrake"},     {"/etc/fedora-release", "FedoraCore"},
    {"/etc/CloudLinux-release", "CloudLinux"}, {"/etc/redhat-release", "RedHat"},
};

void read_lsb_release(Opsys::opsys_rep& rep, const std::string& path) {
    std::ifstream in(path.c_str());
    if (!in) return;
    static const boost::regex key_value("^(.+)=(.+)$", boost::regex::perl);
    std::string line;
    while (std::getline(in, line)) {
        boost::smatch m;
        // Both groups need at least one character, so blank lines, lines without "=" and empty
        // values are skipped.
        if (!boost::regex_match(line, m, key_value)) continue;
        const std::string key = m[1];
        if (key == "DISTRIB_ID")
            rep.vendor = m[2];
        else if (key == "DISTRIB_RELEASE")
            rep.version = m[2];
    }
}

void read_release_line(Opsys::opsys_rep& rep, const std::string& path) {
    std::string line;
    {
        std::ifstream in(path.c_str());
        if (in) std::getline(in, line);
    }
    static const boost::regex version_re("[^0-9.]* ?([0-9.]+) ?.*", boost::regex::perl);
    boost::smatch m;
    if (!boost::regex_match(line, m, version_re)) {
        rep.version.clear();
        return;
    }
    rep.version = m[1];
    if (line.find("Enterprise Server") != std::string::npos)
        rep.version = "es" + rep.version;
    else if (line.find("Enterprise Linux") != std::string::npos)
        rep.version = "el" + rep.version;
    if (rep.vendor == "RedHat" && line.find("CentOS") != std::string::npos) rep.vendor = "CentOS";
}

// A failure while reading or matching counts as not being in a container, so detection goes on.
bool inside_container(const std::string& path) {
    try {
        std::ifstream in(path.c_str());
        if (!in) return false;
        static const boost::regex env_id("^envID:[[:space:]]*([[:digit:]]+)$", boost::regex::perl);
        std::string line;
        while (std::getline(in, line)) {
            if (boost::regex_match(line, env_id)) return true;
        }
    } catch (...) {
    }
    return false;
}

// Only an empty regular file counts; a device node or a file with content at this path does not.
bool partner_marker(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

void apply_override(std::string& value, const std::string& override_value) {
    if (!override_value.empty()) value = override_value;
}

} // namespace

namespace opsys_detail {

void detect(Opsys::opsys_rep& rep, const std::string& root) {
    rep = Opsys::opsys_rep();

    // Distribution: lsb-release first, then the release files.
    const std::string lsb = root + "/etc/lsb-release";
    if (fileops::present(lsb)) read_lsb_release(rep, lsb);
    // One missing value is enough: a release file then replaces both, but with no release file the
    // half from lsb-release stays.
    if (rep.vendor.empty() || rep.version.empty()) {
        const release_file* chosen = nullptr;
        for (const release_file& f : release_files) {
            if (fileops::present(root + f.path)) {
                chosen = &f;
                rep.vendor = f.vendor;
            }
        }
        if (chosen) read_release_line(rep, root + chosen->path);
    }

    // Container environment.
    if (inside_container(root + "/proc/self/status"))
        rep.environment = "qz";
    else if (partner_marker(root + "/dev/hdv1"))
        rep.environment = "pelko";

    struct utsname uts;
    // uname describes the running kernel whatever `root` is; when it fails, both texts stay empty
    // for the overrides to fill.
    if (::uname(&uts) == 0) {
        rep.arch = uts.machine;
        rep.name = uts.sysname;
    }

    apply_override(rep.name, Opsys::override_os_name);
    apply_override(rep.vendor, Opsys::override_os_vendor);
    apply_override(rep.version, Opsys::override_os_version);
    apply_override(rep.arch, Opsys::override_os_arch);
    apply_override(rep.environment, Opsys::override_environment);
}

} // namespace opsys_detail

std::ostream& Opsys::opsys_rep::print(std::ostream& out) const {
    out << '\'' << vendor << "' '" << name << "' '" << version << "' '" << arch << '\'';
    if (!environment.empty()) out << " under " << environment;
    return out;
}

Opsys::opsys_detect::opsys_detect() {
    opsys_detail::detect(*this, std::string());
}

Opsys::Opsys() {
    // detected_ is set only after detection has finished, so a throw leaves it empty and the next
    // construction tries again.
    if (!detected_) detected_.reset(new opsys_detect());
    rep_ = detected_;
}

Opsys::Opsys(const std::string& name, const std::string& vendor, const std::string& version,
             const std::string& arch, const std::string& environment) {
    boost::shared_ptr<opsys_rep> rep(new opsys_rep());
    rep->name = name;
    rep->vendor = vendor;
    rep->version = version;
    rep->arch = arch;
    rep->environment = environment;
    rep_ = rep;
}
