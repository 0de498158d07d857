// Templates of the product's ports, step stamps and small helpers.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "common/error.h"
#include "common/log.h"
#include "configurators/bsd_ports_configurator.h"
#include "messages/messages.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

// touchStamp writes these files and isStampFresh reads their modification time; the content is
// never used. stampPath appends the name as it is, so "ports" gives /tmp/velocamp_last_ports.
const char* const stamp_prefix = "/tmp/velocamp_last_";

// Loads the pkgtools configuration and prints each entry of $pkg_sites on a line of its own, for
// readPkgSites to collect.
const char* const pkg_sites_command =
    "ruby -e 'require \"pkgtools\"; init_pkgtools_global; load_config(); $pkg_sites.map { |i| print i; print "
    "\"\\n\"}'";

// A stamp counts only as a regular file of root's: anything else in the
// shared /tmp may have been planted by another user.
bool is_trusted_stamp(const struct stat& st) {
    // This judges only the stat it is given, so a caller must take that without following a link:
    // isStampFresh uses lstat, touchStamp uses fstat on its open descriptor.
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

error stamp_error() {
    return error();
}

} // namespace

// Gives the full path of a template. An installed copy under /usr wins once reinstallPortsCommon
// has succeeded; otherwise the file comes from the unpacked product. rel must start with '/',
// since it is appended directly: "/local/a" becomes "/usr/local/a" or templates_root + "/local/a".
std::string BSDPortsConfigurator::getTemplatePath(const std::string& rel) {
    Log(3) << "Get full path for template " << rel << std::endl;
    if (rel.empty()) throw internal_error("BSDPortsConfigurator", 1404);

    if (ports_common_reinstalled) {
        const std::string candidate = "/usr" + rel;
        if (fileops::exists(candidate)) {
            Log(3) << "return " << candidate << " as existing file" << std::endl;
            return candidate;
        }
        Log(1) << "Warning: tvx-ports-common present in system, but file " << candidate << " is not exists"
               << std::endl;
    }

    // The search runs until a root is found; later calls reuse it.
    if (templates_root.empty()) {
        for (const std::string& dir : extracted_product) {
            std::string ports;
            try {
                ports = getCommandOutputLine("find " + shell_quote(dir) + " -maxdepth 2 -name ports -type d",
                                             std::string());
            } catch (error& e) {
                // A failed find ends the whole search instead of moving on to the next directory.
                e.push_back(class_repository, rep_none, sys_stable, supp_need)
                    << boost::format(Messages::get("err_ports_no_template")) % rel;
                throw;
            }
            if (ports.empty()) continue;
            const std::string parent = fileops::dir_part(ports);
            // A 'ports' directory counts only with 'local' beside it, because templates are looked
            // up from their common parent.
            if (fileops::exists(parent + "/local")) {
                templates_root = parent;
                break;
            }
        }
    }

    if (templates_root.empty())
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << "Can't find any ports archive in build with 'local' directory (where I can get templates?)";
    const std::string path = templates_root + rel;
    if (!fileops::is_file(path))
        throw error(class_repository, rep_none, sys_stable, supp_need)
            << "Can't find template for '" << rel << "' in product's ports archive";
    return path;
}

std::string BSDPortsConfigurator::stampPath(const std::string& name) {
    return stamp_prefix + name;
}

// Returns true when the stamp is missing, does not count, or is older than the given seconds. With
// 3600, an age of 3601 gives true and exactly 3600 gives false.
bool BSDPortsConfigurator::isStampFresh(const std::string& name, int seconds) {
    struct stat st;
    if (::lstat(stampPath(name).c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        throw stamp_error();
    }
    if (!is_trusted_stamp(st)) return true;
    return std::difftime(std::time(nullptr), st.st_mtime) > seconds;
}

void BSDPortsConfigurator::touchStamp(const std::string& name) {
    const std::string path = stampPath(name);
    // An existing stamp is opened without following a link; one that does
    // not count (a link, another kind of file, another owner) is replaced
    // by a new file, made without following anything either.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            throw stamp_error();
        }
        if (!is_trusted_stamp(st)) {
            ::close(fd);
            // Resetting fd sends the control on to the creation step below.
            fd = -1;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw stamp_error();
        }
    } else if (errno == ELOOP) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw stamp_error();
    } else if (errno != ENOENT) {
        throw stamp_error();
    }
    if (fd < 0) {
        // O_EXCL makes this fail if something has taken the path since the checks above.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw stamp_error();
    }
    // The result is kept so that the descriptor is closed even when setting the time fails.
    const bool touched = ::futimens(fd, nullptr) == 0;
    if (::close(fd) != 0 || !touched) throw stamp_error();
}

std::vector<std::string> BSDPortsConfigurator::readPkgSites() {
    try {
        return getCommandOutput(pkg_sites_command, std::string());
    } catch (const error&) {
        Log(2) << "Can't read binary package sources from pkgtools.conf" << std::endl;
        // The caller gets the same empty list for a failed command as for one that printed
        // nothing.
        return std::vector<std::string>();
    }
}

// Prepares text in place for the replacement part of a sed s/// command: "a/b&c" becomes
// "a\/b\&c". Call it once per text, as a second pass would escape the added backslashes too.
void BSDPortsConfigurator::escapeSedReplacement(std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '&' || c == '/' || c == '\\') escaped += '\\';
        escaped += c;
    }
    text.swap(escaped);
}
