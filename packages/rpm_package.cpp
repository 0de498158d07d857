/*
 * Fills an RPM package object from the header of its package file. The constructors load the RPM
 * library's configuration, once per process, before any header is read. readInfo then reads the
 * header through rpmadapter::PackageHeader, taking the identity first and then requires, provides,
 * files, conflicts and obsoletes. The header stores each relation as parallel arrays, which are
 * checked for length, joined by index into one text and turned into dependency objects. A missing
 * mandatory tag or a short array ends the reading with an error.
 */
#include "packages/package.h"

#include <cstdio>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/dependency.h"
#include "packages/dependency_file.h"
#include "packages/rpm_adapter.h"
#include "packages/version.h"

namespace {
// The RPM library's configuration has been read in this process.
bool rpm_configured = false;
} // namespace

namespace {

// Relation bits of the dependency flags.
const int32_t sense_less = 0x02;
const int32_t sense_greater = 0x04;
// The bits combine: 0x0A, less and equal together, is written as "<=".
const int32_t sense_equal = 0x08;

// The text of one dependency entry, cut to 127 bytes as the package data
// has always been read.
std::string dependency_text(const std::string& name, const std::string& version, int32_t flags) {
    // snprintf cuts longer text and still terminates it.
    char buffer[128];
    // Without a version the flags are ignored and the entry is the bare name.
    if (version.empty()) {
        snprintf(buffer, sizeof(buffer), "%s", name.c_str());
    } else {
        // Room for all three signs and the terminator. For example foo, 1.2 and flags 0x0A give
        // "foo <= 1.2".
        char relation[4];
        int n = 0;
        if (flags & sense_less) relation[n++] = '<';
        if (flags & sense_greater) relation[n++] = '>';
        if (flags & sense_equal) relation[n++] = '=';
        relation[n] = '\0';
        snprintf(buffer, sizeof(buffer), "%s %s %s", name.c_str(), relation, version.c_str());
    }
    return buffer;
}

// One named dependency group of the header: names, versions and flags.
struct Group {
    // Entry i of each array describes the same dependency. The length of flags decides how many
    // entries are used.
    std::vector<std::string> names;
    std::vector<std::string> versions;
    std::vector<int32_t> flags;
};

} // namespace

RPMPackage::RPMPackage(const std::string& name, const std::string& version) : Package(name, version) {
    initRpmLibrary();
}

RPMPackage::RPMPackage(const std::string& name, Version* version) : Package(name, version) {
    initRpmLibrary();
}

RPMPackage::~RPMPackage() {}

void RPMPackage::initRpmLibrary() {
    if (rpm_configured) return;
    // The flag is set only on success, so after a failure the next package constructed tries
    // again.
    if (rpmadapter::readConfigFiles() == 0) {
        rpm_configured = true;
        return;
    }
    Log(1) << "rpmReadConfigFiles() failed." << std::endl;
    throw error(4, 1, 1, 2) << Messages::get("err_rpm_read_config");
}

void RPMPackage::readInfo() {
    Log(3) << "RPMPackage::readInfo(): this=" << static_cast<const void*>(this) << std::endl;
    // The file name must be set before this call; an empty one is a mistake of the program, not of
    // the package file.
    if (fileName_.empty()) throw QV_INTERNAL_ERROR();
    const std::string file = fileName_;

    rpmadapter::PackageHeader header;
    // Prepared once, because every check below that finds the file unreadable or damaged throws
    // this same error.
    error read_error(4, 1, 1, 2);
    read_error << boost::format(Messages::get("err_pkgread")) % file;

    int result = 0;
    if (!header.read(file, result)) throw read_error;
    // A missing signature key does not stop the reading, since the header is still usable. Other
    // results are logged and refused.
    if (result != rpmadapter::READ_OK && result != rpmadapter::READ_NOKEY) {
        char text[64];
        snprintf(text, sizeof(text), "%d", result);
        rpmadapter::logError(file + " cannot be read (" + text + "), " + rpmadapter::lastLogMessage() + "\n");
        throw read_error;
    }

    // Both are reused from tag to tag; each getter empties its output before it reads.
    std::string value;
    std::vector<int32_t> numbers;

    if (!header.getString(rpmadapter::TAG_NAME, value)) throw read_error;
    name_ = value;
    if (!header.getString(rpmadapter::TAG_VERSION, value)) throw read_error;
    Version* v = new Version(value);
    // The package holds the object from here on, and the release and epoch set later through v
    // reach it there.
    version_ = v;
    if (!header.getString(rpmadapter::TAG_RELEASE, value)) throw read_error;
    v->setRelease(value.c_str());
    if (!header.getString(rpmadapter::TAG_ARCH, value)) throw read_error;
    setArch(value);
    // A build time of 0 is treated like a missing one.
    if (!header.getInt32(rpmadapter::TAG_BUILDTIME, numbers) || numbers.empty() || numbers[0] == 0) throw read_error;
    setBuildTime(static_cast<int32_t>(numbers[0]));
    // The epoch is optional, and its absence differs from 0: compareEpoch ranks 1.0 without an
    // epoch below 0:1.0. Hence hasEpoch is set only when the tag has a value.
    if (header.getInt32(rpmadapter::TAG_EPOCH, numbers) && !numbers.empty()) {
        v->epoch = static_cast<uint32_t>(numbers[0]);
        v->hasEpoch = true;
    }
    // The tag must be present, but its text is not kept.
    if (!header.getString(rpmadapter::TAG_SUMMARY, value)) throw read_error;

    // Reads one named group; false when the header is damaged. A group
    // without names is empty unless `required`.
    auto read_group = [&](int32_t name_tag, int32_t version_tag, int32_t flags_tag, bool required, Group& g) {
        bool names = header.getStringArray(name_tag, g.names);
        // The flags stay empty here, so the loop that follows the call runs zero times.
        if (!names && !required) return true;
        if (!names || !header.getStringArray(version_tag, g.versions) || !header.getInt32(flags_tag, g.flags))
            return false;
        // The count is that of the flags; shorter arrays mean a damaged header.
        return g.names.size() >= g.flags.size() && g.versions.size() >= g.flags.size();
    };

    Group requires_group;
    if (!read_group(rpmadapter::TAG_REQUIRENAME, rpmadapter::TAG_REQUIREVERSION, rpmadapter::TAG_REQUIREFLAGS, false,
                    requires_group))
        throw read_error;
    for (size_t i = 0; i < requires_group.flags.size(); ++i)
        addRequire(dependency_text(requires_group.names[i], requires_group.versions[i], requires_group.flags[i]).c_str());

    // Unlike the other three groups this one is mandatory: a package without provides is refused.
    Group provides_group;
    if (!read_group(rpmadapter::TAG_PROVIDENAME, rpmadapter::TAG_PROVIDEVERSION, rpmadapter::TAG_PROVIDEFLAGS, true,
                    provides_group))
        throw read_error;
    for (size_t i = 0; i < provides_group.flags.size(); ++i)
        addProvide(dependency_text(provides_group.names[i], provides_group.versions[i], provides_group.flags[i]).c_str());

    std::vector<std::string> basenames;
    // A package without files has no such tag and skips this block. Once base names exist, all the
    // other file tags must exist too.
    if (header.getStringArray(rpmadapter::TAG_BASENAMES, basenames)) {
        std::vector<std::string> dirnames, md5s, links;
        std::vector<uint16_t> modes;
        std::vector<int32_t> dirindexes;
        if (!header.getStringArray(rpmadapter::TAG_DIRNAMES, dirnames) ||
            !header.getInt16(rpmadapter::TAG_FILEMODES, modes) ||
            !header.getStringArray(rpmadapter::TAG_FILEMD5S, md5s) ||
            !header.getStringArray(rpmadapter::TAG_FILELINKTOS, links) ||
            !header.getInt32(rpmadapter::TAG_DIRINDEXES, dirindexes))
            throw read_error;
        if (md5s.size() != dirindexes.size()) throw QV_INTERNAL_ERROR();
        size_t count = dirindexes.size();
        if (basenames.size() < count || modes.size() < count || links.size() < count) throw read_error;
        // All indexes are checked before the first file is added, so the next loop can use them on
        // dirnames directly.
        for (size_t i = 0; i < count; ++i) {
            if (dirindexes[i] < 0 || static_cast<size_t>(dirindexes[i]) >= dirnames.size()) throw read_error;
        }
        for (size_t i = 0; i < count; ++i) {
            char path[128];
            // The header keeps directories apart from base names: with directory "/usr/bin/" at
            // the file's index and base name "ls" the path is "/usr/bin/ls". It is cut to 127
            // bytes, like the dependency texts.
            snprintf(path, sizeof(path), "%s%s", dirnames[dirindexes[i]].c_str(), basenames[i].c_str());
            uint16_t mode = modes[i];
            // For a symbolic link the target is passed on, for other files the digest. The
            // reference binds to the array element, so no string is copied here.
            const std::string& text = rpmadapter::whatis(mode) == rpmadapter::FT_LINK ? links[i] : md5s[i];
            // Files are stored among the provides, so a requirement can resolve to a path, and
            // Repository::checkFileConflicts finds them there.
            addProvideDependency(new DependencyFile(path, mode, text, this));
        }
    }

    Group conflicts_group;
    if (!read_group(rpmadapter::TAG_CONFLICTNAME, rpmadapter::TAG_CONFLICTVERSION, rpmadapter::TAG_CONFLICTFLAGS, false,
                    conflicts_group))
        throw read_error;
    for (size_t i = 0; i < conflicts_group.flags.size(); ++i)
        conflicts_.push_back(createDependency(
            dependency_text(conflicts_group.names[i], conflicts_group.versions[i], conflicts_group.flags[i])));

    Group obsoletes_group;
    if (!read_group(rpmadapter::TAG_OBSOLETENAME, rpmadapter::TAG_OBSOLETEVERSION, rpmadapter::TAG_OBSOLETEFLAGS, false,
                    obsoletes_group))
        throw read_error;
    // Obsoletes are always made as logical dependencies, whereas the conflicts above leave the
    // kind to createDependency.
    for (size_t i = 0; i < obsoletes_group.flags.size(); ++i)
        obsoletes_.push_back(new DependencyLogical(
            dependency_text(obsoletes_group.names[i], obsoletes_group.versions[i], obsoletes_group.flags[i]), this));

    // All values have been copied out by now, so the library's memory can go before the file
    // itself is examined.
    header.release();
    readFileInfo();
}
