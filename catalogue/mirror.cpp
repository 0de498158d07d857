/*
 * Copies the requested release builds, and the add-on builds that fit their systems, from an
 * update source into a local mirror tree. The catalogue walk fills two lists of builds; update()
 * then reads each build's description and fetches the packages, indexes and patches it names.
 * Downloads go through mirror_detail::fetch, which keeps an earlier copy until the new one has
 * arrived. MirrorTree supplies the staging folder the run can fetch into, and its static pointer
 * lets fetch link unchanged files from the mirror. The walk must end before update(), and commit()
 * comes after the last fetch.
 */
#include "catalogue/mirror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/filesystem.hpp>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "sources/signed_index.h"
#include "sources/source_trust.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "system/utils.h"
#include "system/valueline.h"

namespace {

// A component of this name carries no packages of its own here: its description field holds the
// path of another build description, which mirrorBuildPackages() mirrors in turn.
const char* const include_component = "dummy_component_name_for_include";

// The text after the last '/', the whole text when there is none.
std::string file_part(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a failure to mirror a part that may be missing ends the mirror
// all the same: a stop, or a file the source's signed index lists (a
// mirror without it would fail whoever uses it).
bool ends_mirror(const error& e) {
    return isTerminated() || FileFetcher::listedFileFailed(e);
}

// The text before the last '/', empty when there is none.
std::string dir_part(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The path of the fetcher's local copy of `name`, or empty when the name is
// absolute or has a ".." segment: such names are left to the fetcher's own
// judgement and never touched here.
std::string local_copy(const FileFetcher& fetcher, const std::string& name) {
    // The check covers the joined path, subdirectories included, because that is what gets
    // appended to the target directory.
    const std::string relative = fetcher.getSubdirs() + name;
    if (relative.empty() || relative[0] == '/') return std::string();
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = relative.find('/', start);
        // Whole segments are compared, so "a/../b" is turned down while "a/..b" passes. After a
        // trailing '/' start equals the length of the path, which compare() accepts as an empty
        // segment.
        if (relative.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return std::string();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string local = relative;
    // Only the relative part is rewritten, the target directory keeps its characters:
    // "pool/a_1:2.deb" becomes "pool/a_1_2.deb". The test for '\0' is needed because strchr also
    // finds the terminator of its list.
    for (char& c : local)
        if (c != '\0' && std::strchr(":*?<>|", c) != nullptr) c = '_';
    return fetcher.getTargetDir() + local;
}

// Fetches the package files of a list through the fetcher; packages of
// size 0 have no file to copy.
template <typename List>
void fetch_packages(const FileFetcher& fetcher, const List& packages) {
    for (const Package* p : packages) {
        if (p->getSize() == 0) continue;
        // A negative size is passed on as 0, the default of fetch(), since the plain cast would
        // turn it into a huge unsigned limit.
        mirror_detail::fetch(fetcher, p->getFileName(), p->getMD5String(), p->getSize() > 0 ? static_cast<uint64_t>(p->getSize()) : 0);
    }
}

} // namespace

namespace mirror_detail {

std::string fetch(const FileFetcher& fetcher, const std::string& name, const std::string& md5, uint64_t max_size) {
    // With a local source nothing is linked, set aside or deleted here, and the path getFile()
    // reports is returned directly. The same holds for names that local_copy() declines.
    const std::string path = fetcher.getMainSource().isLocal() ? std::string() : local_copy(fetcher, name);
    if (path.empty()) return fetcher.getFile(name, md5, max_size);

    // A copy fetched without a digest is downloaded again on every run;
    // it waits beside the new one until that one is complete.
    // A run stopped in between may have left the earlier copy aside only.
    std::string previous;
    // With a known digest the mirror's own copy can be linked into place first; this has to happen
    // before getFile() is called.
    if (!md5.empty()) MirrorTree::reuse(path, md5);
    if (md5.empty()) {
        previous = path + ".qv-previous";
        // When the plain copy exists it becomes the one set aside, replacing an older one. When it
        // is missing but a set-aside copy from a stopped run exists, that name is kept, so that a
        // failure below restores it. An empty name means there is nothing to restore.
        if (fileops::is_file(path)) {
            if (std::rename(path.c_str(), previous.c_str()) != 0) previous.clear();
        } else if (!fileops::is_file(previous)) {
            previous.clear();
        }
    }
    std::string result;
    try {
        result = fetcher.getFile(name, md5, max_size);
    } catch (...) {
        ::unlink(path.c_str());
        // The partial download is unlinked first, then the earlier copy returns to its name. A
        // failed rename is only logged, because the caller must see the original exception, which
        // is thrown on. errno is saved before logging can change it.
        if (!previous.empty() && std::rename(previous.c_str(), path.c_str()) != 0) {
            const int err = errno;
            Log(1) << "Warning: mirror: cannot put back " << path << ": " << std::strerror(err) << std::endl;
        }
        throw;
    }
    // The earlier copy goes only now that getFile() has returned, so until then either the old or
    // the new content can be kept.
    if (!previous.empty()) ::unlink(previous.c_str());
    return result;
}

// Walks product, patch and package with one shared end iterator, the default-constructed one
// declared in the outer loop. The children of the package are taken without a name filter and
// sorted out by element name, so other elements beside "file" are passed over.
std::vector<std::string> patchFileNames(const std::string& path) {
    tinybind::Document document(path);
    tinybind::Element root(document.root("patches"));
    std::vector<std::string> names;
    for (tinybind::ChildIterator product = tinybind::children(root, "product"), end; product != end; ++product) {
        for (tinybind::ChildIterator patch = tinybind::children(*product, "patch"); patch != end; ++patch) {
            tinybind::ChildIterator package = tinybind::children(*patch, "package");
            if (package == end) throw internal_error("Mirror", __LINE__);
            for (tinybind::ChildIterator item = tinybind::children(*package, ""); item != end; ++item) {
                if (tinybind::getElementName(*item) == "file") names.push_back(tinybind::getAttribute(*item, "name"));
            }
        }
    }
    return names;
}

std::vector<std::string> indexWords(std::istream& in) {
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Reads line by line with one bit of state: whether the current field is a checksum list. An
// unindented line sets or clears it, indented lines are entries of the field above them.
std::vector<std::string> releaseFiles(std::istream& in) {
    std::vector<std::string> files;
    std::set<std::string> seen;
    bool sums = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
            // The whole line has to match. "SHA256:" switches the list on, the next unindented
            // line such as "Date: ..." or an empty line switches it off again, and so do the
            // signature lines of an InRelease file.
            sums = line == "MD5Sum:" || line == "SHA1:" || line == "SHA256:" || line == "SHA512:";
            continue;
        }
        if (!sums) continue;
        // " <digest> <size> <path>"
        std::istringstream fields(line);
        std::string digest, size, path;
        // Entries with fewer than three fields are skipped rather than treated as an error.
        if (!(fields >> digest >> size >> path)) continue;
        // The same path normally appears once under each checksum type; the set keeps the first
        // occurrence, the vector keeps the order.
        if (seen.insert(path).second) files.push_back(path);
    }
    return files;
}

// Unpacks the whole index into memory, then parses it as stanzas separated by empty lines. Fields
// collect in one record that flush() appends and clears.
std::vector<AptPackageFile> aptPackageFiles(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) {
        const int err = errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_fileread1") % path % std::strerror(err));
    }
    std::string text;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    // The result is noted before the stream is closed, so that the handle is released on the
    // failing path too.
    const bool failed = n < 0;
    gzclose(in);
    if (failed) throw error(class_repository, rep_none, sys_stable, supp_maybe) << (message_format("err_gunzip_data") % path);
    // (gzread reads a file that is not compressed as it is.)

    std::vector<AptPackageFile> files;
    AptPackageFile file;
    std::istringstream lines(text);
    // The record is cleared even when it was not stored; otherwise the MD5 or size of a stanza
    // without a Filename would carry over into the next one.
    const auto flush = [&] {
        if (!file.name.empty()) files.push_back(file);
        file = AptPackageFile();
    };
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        const std::string::size_type colon = line.find(':');
        // Indented lines continue the field above, for instance a long description, and could
        // contain a colon, so they must not be read as fields.
        if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value of blanks only, the first search yields npos and everything is erased; the
        // second then yields npos as well, and npos + 1 wraps to 0, which is valid on the empty
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        const std::string field = line.substr(0, colon);
        if (field == "Filename") {
            file.name = value;
        } else if (field == "MD5sum") {
            file.md5 = value;
        } else if (field == "Size") {
            file.size = 0;
            // Nineteen digits at most keep stoull from overflowing: 9999999999999999999 is below
            // the 64-bit limit of 18446744073709551615. Anything longer, or with a sign or letter,
            // leaves the size at 0.
            if (!value.empty() && value.size() <= 19 && value.find_first_not_of("0123456789") == std::string::npos)
                file.size = std::stoull(value);
        }
    }
    // The last stanza need not be followed by an empty line, so it is stored here.
    flush();
    return files;
}

} // namespace mirror_detail

// ---------------------------------------------------------------- Mirror

Mirror::Mirror(const FileFetcher& fetcher, const requests_t& requested_builds)
    : fetcher(fetcher), requested_builds(requested_builds) {}

Mirror::~Mirror() = default;

namespace {

// The system of a build as --show-os-list shows it.
std::string system_name(const Build& build) {
    return build.os_vendor + build.os_version;
}

std::string lower(std::string text) {
    to_lower(text);
    return text;
}

// The file name of the release's build that `name` names, or `name` itself
// when it names none or several.
std::string build_file_name(const Release& release, const std::string& name) {
    // A file name match wins at once, while system matches are collected and count only when there
    // is exactly one. With a single build for vendor "Debian" and version "12", "debian12" gives
    // that build's file name; with two such builds the name comes back unchanged, matches no build
    // and is reported by leaveRelease().
    const std::string wanted = lower(name);
    std::vector<std::string> found;
    for (const auto& build : release.builds) {
        const std::string file = file_part(build->config);
        const std::string known = lower(file);
        if (wanted == known || wanted + ".inf3" == known) return file;
        if (wanted == lower(system_name(*build)) || wanted == lower(system_name(*build) + ":")) found.push_back(file);
    }
    return found.size() == 1 ? found.front() : name;
}

} // namespace

// Has to run before the builds of the release are visited: visitBuild() relies on current_release
// and compares names exactly, which works only after the requests have been rewritten to file
// names.
void Mirror::visitRelease(boost::shared_ptr<Release> release) {
    current_release = release;
    for (auto& request : requested_builds)
        if (request.first == release->id) request.second = build_file_name(*release, request.second);
}

void Mirror::visitBuild(const Build* build) {
    if (!current_release) return;
    // Same shape as a request, so one comparison covers the release id and the file name.
    const std::pair<std::string, std::string> key(current_release->id, file_part(build->config));
    for (requests_t::iterator it = requested_builds.begin(); it != requested_builds.end(); ++it) {
        if (*it != key) continue;
        // Erasing marks the request as met, since whatever stays in the list is later reported as
        // not found. The iterator is invalid from here on, and every path below returns without
        // using it.
        requested_builds.erase(it);
        for (auto& entry : builds_to_mirror) {
            if (entry.first == current_release) {
                entry.second.push_back(build);
                return;
            }
        }
        builds_to_mirror.emplace_back(current_release, std::vector<const Build*>(1, build));
        return;
    }
}

// Runs after the builds of the release: visitBuild() has removed the requests it matched, so those
// still carrying this id name no build. All of them are logged before the one exception is thrown.
void Mirror::leaveRelease(boost::shared_ptr<Release> release) {
    bool reported = false;
    for (const auto& request : requested_builds) {
        if (request.first != release->id) continue;
        Log(0) << "Unable to find build " << request.second << " in release " << request.first << std::endl;
        reported = true;
    }
    if (reported) {
        Log log(0);
        log << "The builds of release " << release->id << " (--mirror-os takes either name):";
        for (const auto& build : release->builds)
            log << "\n  " << file_part(build->config) << " (" << system_name(*build) << ")";
        log << std::endl;
    }
    if (reported) throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_build_notfound");
}

// Gives the right message only once the releases have been walked. leaveRelease() has by then
// thrown for leftovers of releases that exist, so a remaining request names a release that was
// never visited. The set reports an id once even if several builds were asked for under it.
void Mirror::reportUnknownReleases() const {
    if (requested_builds.empty()) return;
    std::set<std::string> ids;
    for (const auto& request : requested_builds) ids.insert(request.first);
    {
        Log log(0);
        log << "Unable to find release with ID(s) ";
        for (const std::string& id : ids) log << " '" << id << "'";
        log << std::endl;
    }
    throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_rel_notfound");
}

// Needs the finished list of release builds, so add-ons have to be visited after the releases. For
// each release the add-on applies to, the system of each chosen build is put to getBestBuild(); a
// system without a suitable build is skipped and is no error.
void Mirror::visitAddon(const Addon* addon) {
    Log(3) << "DEBUG: mirror: visit addon " << addon->id << std::endl;
    reportUnknownReleases();
    for (const auto& entry : builds_to_mirror) {
        if (!addon->applicableTo(*entry.first)) continue;
        Log(3) << "DEBUG: do mirror for " << addon->id << std::endl;
        for (const Build* b : entry.second) {
            const Opsys os(b->os_name, b->os_vendor, b->os_version, b->os_arch, b->environment);
            Log(3) << "DEBUG: iterate " << *b << " (opsys " << os << ")" << std::endl;
            const boost::shared_ptr<Build> best = addon->builds.getBestBuild(os);
            if (!best) {
                Log(3) << "DEBUG: no build for " << os << " in " << addon->id << std::endl;
                continue;
            }
            Log(3) << "DEBUG: build " << *best << " added to 'addons_to_mirror'" << std::endl;
            bool known = false;
            // Several systems can lead to the same add-on build, which is then kept once, compared
            // by address. Only the raw pointer is stored, so the catalogue's builds must stay
            // alive until update() has finished.
            for (const Build* chosen : addons_to_mirror) known = known || chosen == best.get();
            if (!known) addons_to_mirror.push_back(best.get());
        }
    }
}

void Mirror::update() {
    // Requests for releases the catalogue does not have fail here also when
    // the catalogue has no add-on that reported them during the walk.
    reportUnknownReleases();

    // Merges both lists without repeats. The set is shared by the two loops, so a build that was
    // already taken as a release build is not copied a second time.
    std::vector<const Build*> builds;
    std::set<const Build*> seen;
    for (const auto& entry : builds_to_mirror)
        for (const Build* b : entry.second)
            if (seen.insert(b).second) builds.push_back(b);
    for (const Build* b : addons_to_mirror)
        if (seen.insert(b).second) builds.push_back(b);

    for (const Build* b : builds) {
        BuildMirror copy(fetcher, b->config);
        // Patch paths start at the root of the source. They are fetched before run(), which adds
        // the description's directory to the same fetcher for good.
        for (const std::string& patches : b->patches) copy.mirrorPatches(patches);
        copy.run();
    }
}

// ----------------------------------------------------------- BuildMirror

namespace {

std::string fetch_description(const FileFetcher& fetcher, const std::string& config) {
    return mirror_detail::fetch(fetcher, config, "", FileFetcher::catalogue_max_size);
}

} // namespace

// For a top-level description one fetcher serves both as the root and as the starting point of its
// paths.
BuildMirror::BuildMirror(const FileFetcher& source, const std::string& config) : BuildMirror(source, source, config) {}

// Members are initialised in the order they are declared: fetcher must stand before inf in the
// class, because the description is downloaded through it while inf is being built. A failed
// download therefore leaves the constructor with an exception, before the message below is logged.
BuildMirror::BuildMirror(const FileFetcher& root, const FileFetcher& source, const std::string& config)
    : fetcher(source), inf(fetch_description(fetcher, config), config), dir(dir_part(config)), root(root) {
    Log(0) << "Updating the mirror for " << config << std::endl;
}

BuildMirror::~BuildMirror() {
    deleteHandedOn(inf);
}

void BuildMirror::mirrorPatches(const std::string& path) {
    const std::string local = mirror_detail::fetch(fetcher, path, "", FileFetcher::catalogue_max_size);
    // The catalogue names its files relative to its own directory. That directory is added to a
    // copy, so the next call starts from the source's root again.
    FileFetcher files(fetcher);
    files.addSubdir(dir_part(path));
    for (const std::string& name : mirror_detail::patchFileNames(local)) mirror_detail::fetch(files, name, "");
}

// Meant to be called once per object, since it changes the member fetcher. The first package of
// the first component decides the package system for the whole build; with no package there the
// pointer is null, both casts give null, and neither an apt repository nor repodata is mirrored.
void BuildMirror::run() {
    if (inf.components.empty()) return;
    const std::vector<Package*>& first = inf.components.front()->packages;
    const Package* p = first.empty() ? nullptr : first.front();

    // The apt index lies at a path relative to the root of the source, also
    // for an included description.
    if (dynamic_cast<const DebPackage*>(p)) mirrorAptRepository();
    // From here on, paths through the member fetcher are relative to the description's directory.
    // The helpers called below and the included descriptions depend on it.
    fetcher.addSubdir(dir);

    if (inf.ports_archives.empty()) {
        mirrorBuildPackages();
        mirrorUpdates();
        if (!inf.thirdparty.dir.empty()) mirrorThirdparty();
        if (dynamic_cast<const RPMPackage*>(p)) mirrorRepodata();
        return;
    }

    mirrorPortsArchives();
    // Outside the try block on purpose of the control flow: a failure to get the distfiles ends
    // the mirror, whereas the package folders below may be missing. Those two share one try block,
    // so a failure in the first skips the second.
    mirrorIndexedFiles(inf.build.dir + "/distfiles");
    try {
        mirrorIndexedFiles(inf.build.dir + "/packages");
        mirrorIndexedFiles(inf.updates.dir + "/packages");
    } catch (const error& e) {
        if (ends_mirror(e)) throw;
        Log(2) << "Warning (mirror for old build?): " << e.message() << std::endl;
    }
}

void BuildMirror::mirrorAptRepository() {
    // The folders of the repository below the source's root, each empty or
    // ending in '/': the base that package paths start from, the one of
    // the Release files, the one of the Packages index.
    std::string base, releases, packages;
    // Without a reference, the path comes from the vendor and the repository name: vendor "Debian"
    // with repository "bookworm" gives base "debian/" and "debian/bookworm/" for both the Release
    // files and the index.
    if (inf.os.apt_source.empty()) {
        base = lower(inf.os.os_vendor) + "/";
        releases = base + inf.os.apt_repository + "/";
        packages = releases;
    } else {
        std::vector<std::string> values;
        try {
            values = SpaceSeparatedValues(inf.os.apt_source);
        } catch (const error&) {
            values.clear();  // unbalanced quotes: a wrong reference as well
        }
        // A wrong reference is logged and skips only the apt part; run() goes on with the packages
        // of the description.
        if (values.size() != 3) {
            Log(0) << Messages::get("err_apt_reference") << std::endl;
            return;
        }
        // The values "debian", "stable" and "main" on x86_64 give base "debian/", releases
        // "debian/dists/stable/" and packages "debian/dists/stable/main/binary-amd64/". Any other
        // architecture takes the binary-i386 folder.
        base = values[0];
        if (!base.empty() && base.back() != '/') base += '/';
        releases = base + "dists/" + values[1] + "/";
        packages = releases + values[2] + "/" + (inf.os.os_arch == "x86_64" ? "binary-amd64" : "binary-i386") + "/";
    }
    // This index is required, and its failure is not caught: the list of package files at the end
    // is read from it.
    const std::string index = mirror_detail::fetch(root, packages + "Packages.gz", "");

    // apt trusts the repository through its signed Release files; the
    // other forms of the index that they list for the same folder are
    // taken too, since apt may choose any of them.
    std::set<std::string> listed;
    // InRelease and Release usually list the same paths; the set spans both, so a path is queued
    // once.
    std::vector<std::string> others;
    for (const char* name : {"InRelease", "Release", "Release.gpg"}) {
        try {
            const std::string local = mirror_detail::fetch(root, releases + name, "");
            // The detached signature is only copied; it has no file list to read.
            if (std::strcmp(name, "Release.gpg") == 0) continue;
            std::ifstream in(local.c_str());
            for (const std::string& file : mirror_detail::releaseFiles(in))
                if (listed.insert(file).second) others.push_back(file);
        } catch (const error& e) {
            if (ends_mirror(e)) throw;
            Log(1) << "Warning: " << releases << name << " not mirrored: " << e.message() << std::endl;
        }
    }
    {
        // packages begins with releases in both cases above, so cutting that length leaves the
        // folder as the Release files write it, such as "main/binary-amd64/", or an empty string
        // when the two are equal.
        const std::string folder = packages.substr(releases.size());
        for (const std::string& name : others) {
            // Keeps files lying directly in that folder: "main/binary-amd64/Packages.xz" is taken,
            // while other folders, deeper paths and the Packages.gz fetched above are passed over.
            if (name.compare(0, folder.size(), folder) != 0 || name.find('/', folder.size()) != std::string::npos ||
                name == folder + "Packages.gz")
                continue;
            try {
                mirror_detail::fetch(root, releases + name, "");
            } catch (const error& e) {
                // A Release file may list forms that the server does not hold, so a failure here
                // is normally just a warning.
                if (ends_mirror(e)) throw;
                Log(1) << "Warning: " << releases << name << " not mirrored: " << e.message() << std::endl;
            }
        }
    }

    // Filename entries are relative to the repository's base, not to the index or the description.
    // The MD5 from the index lets fetch() reuse copies the mirror already has.
    FileFetcher pool(root);
    pool.addSubdir(base);
    for (const mirror_detail::AptPackageFile& file : mirror_detail::aptPackageFiles(index))
        mirror_detail::fetch(pool, file.name, file.md5, file.size);
}

void BuildMirror::mirrorBuildPackages() {
    FileFetcher packages(fetcher);
    packages.addSubdir(inf.build.dir);
    for (const boost::shared_ptr<BuildInfFile::component_t>& c : inf.components) {
        // Ordinary components have their packages and bootstrapper packages copied from the build
        // directory; the include marker falls through to a nested BuildMirror.
        if (c->name != include_component) {
            fetch_packages(packages, c->packages);
            fetch_packages(packages, c->bootstrapper_packages);
            continue;
        }
        // The include path is relative to this description's directory.
        BuildMirror included(root, fetcher, c->description);
        // The nested run handles the included description's own updates, third-party packages and
        // further includes. It gets the unchanged root for apt paths, and the current fetcher as
        // the base of its other paths.
        included.run();
    }
    if (!inf.build.headers_file.empty()) mirror_detail::fetch(packages, inf.build.headers_file, "");
}

// Like the third-party copy below, works on its own copy of the fetcher, so the added directory
// does not affect the steps that follow.
void BuildMirror::mirrorUpdates() {
    FileFetcher updates(fetcher);
    updates.addSubdir(inf.updates.dir);
    fetch_packages(updates, inf.update_packages);
    if (!inf.updates.headers_file.empty()) mirror_detail::fetch(updates, inf.updates.headers_file, "");
}

void BuildMirror::mirrorThirdparty() {
    FileFetcher thirdparty(fetcher);
    thirdparty.addSubdir(inf.thirdparty.dir);
    fetch_packages(thirdparty, inf.thirdparty_packages);
    if (!inf.thirdparty.headers_file.empty()) mirror_detail::fetch(thirdparty, inf.thirdparty.headers_file, "");
}

void BuildMirror::mirrorRepodata() {
    try {
        // The first failure leaves both loops, so later directories are not tried. That is
        // reported as a warning unless ends_mirror() says otherwise.
        std::vector<std::string> dirs{inf.build.dir, inf.updates.dir};
        if (!inf.thirdparty.dir.empty()) dirs.push_back(inf.thirdparty.dir);
        for (const std::string& d : dirs) {
            FileFetcher repodata(fetcher);
            repodata.addSubdir(d);
            repodata.addSubdir("repodata");
            for (const char* name : {"repomd.xml", "primary.xml.gz", "other.xml.gz", "filelists.xml.gz"})
                mirror_detail::fetch(repodata, name, "");
        }
    } catch (const error& e) {
        if (ends_mirror(e)) throw;
        Log(1) << "Warning: repomd not mirrored: " << e.message() << std::endl;
    }
}

void BuildMirror::mirrorPortsArchives() {
    FileFetcher archives(fetcher);
    archives.addSubdir(inf.build.dir);
    for (const std::string& name : inf.ports_archives) mirror_detail::fetch(archives, name, "");
}

// Fetches the file named "index" first and then each word in it as a file name in the same
// directory. Callers add the description's directory to the fetcher beforehand.
void BuildMirror::mirrorIndexedFiles(const std::string& directory) {
    FileFetcher files(fetcher);
    files.addSubdir(directory);
    const std::string index = mirror_detail::fetch(files, "index", "");
    std::ifstream in(index.c_str());
    if (!in) throw error(class_repository, rep_none, sys_stable, supp_need) << Messages::get("err_mirror_distfiles");
    for (const std::string& word : mirror_detail::indexWords(in)) mirror_detail::fetch(files, word, "");
}

// ------------------------------------------------------------ MirrorTree

const char* const MirrorTree::staging_name = ".qv-mirror-update";
// The update under way, or null. It is how the static reuse() finds the tree, as fetch() knows
// only a path; the pointer does not own the object.
MirrorTree* MirrorTree::current = nullptr;

namespace {

namespace bfs = boost::filesystem;

// The regular files below `dir`, relative to it, leaving out the folder
// named `skip` at its top.
std::vector<std::string> regular_files(const std::string& dir, const std::string& skip) {
    std::vector<std::string> files;
    if (!fileops::is_directory(dir)) return files;
    for (bfs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        // The directory must come without a trailing '/', because one character more than its
        // length is cut: "/m" and "/m/a/b.rpm" give "a/b.rpm". An empty skip matches no entry.
        const std::string relative = it->path().string().substr(dir.size() + 1);
        if (relative == skip) {
            it.disable_recursion_pending();
            continue;
        }
        // symlink_status() looks at the entry itself, so symbolic links are not listed, even when
        // they point to a regular file.
        if (bfs::is_regular_file(it->symlink_status())) files.push_back(relative);
    }
    return files;
}

// Writes a small file of the mirror: the text goes to a temporary file
// beside it that then replaces it.
void put_text(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".qv-new";
    {
        std::ofstream out(temporary.c_str(), std::ios::trunc);
        out << text;
        // Closing before the test flushes the buffer, so a write that fails only then, as on a
        // full disk, is noticed before the rename.
        out.close();
        if (!out)
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_filewrite2") % temporary % std::strerror(EIO));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_filewrite1") % path % std::strerror(err));
    }
}

} // namespace

MirrorTree::MirrorTree(const std::string& target) : target_(target) {
    while (target_.size() > 1 && target_.back() == '/') target_.pop_back();
    // A file (or anything else that is no directory) at the target's place
    // or on its path is never taken over: it is named.
    for (size_t end = target_.find('/', 1);; end = target_.find('/', end + 1)) {
        // Checks each prefix of the path: for "/srv/mirror" first "/srv", then the whole. Missing
        // parts pass and are created below; stat() follows links, so a link to a directory is
        // accepted.
        const std::string part = target_.substr(0, end);
        struct stat st;
        if (::stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            throw error(class_user, rep_none, sys_stable, supp_none)
                << (message_format("err_mirror_target_file") % part);
        if (end == std::string::npos) break;
    }
    created_ = fileops::create_directory(target_);
    // Looks past a leftover staging folder, so a directory holding nothing else still counts as
    // empty. It must run before the new staging folder is created.
    for (bfs::directory_iterator it(target_), end; it != end && !existed_; ++it)
        existed_ = it->path().filename().string() != staging_name;
    staging_ = target_ + "/" + staging_name;
    // A run that was killed may have left its staging folder.
    fileops::remove_all(staging_);
    fileops::create_directory(staging_);
    // The slash is added last because file names are appended directly to the target directory,
    // and reuse() compares against this exact prefix.
    staging_ += "/";
    // Set as the final step, so that a constructor that throws earlier leaves no pointer to an
    // unfinished object.
    current = this;
}

MirrorTree::~MirrorTree() {
    if (!done_) {
        // An exception must not leave a destructor, so it is swallowed here.
        try {
            abandon();
        } catch (...) {
        }
    }
    // Cleared only if it still points here, which leaves a tree created later registered.
    if (current == this) current = nullptr;
}

void MirrorTree::reuse(const std::string& staged, const std::string& md5) {
    if (!current || staged.compare(0, current->staging_.size(), current->staging_) != 0) return;
    struct stat st;
    if (::lstat(staged.c_str(), &st) == 0) {
        // A file staged earlier in this run may share its data with the
        // mirror's copy: a fetch writing into it must not change that copy.
        if (st.st_nlink == 1) return;
        ::unlink(staged.c_str());
    }
    // Maps the staged path to its place in the mirror: with target "/m",
    // "/m/.qv-mirror-update/p/a.rpm" becomes "/m/p/a.rpm".
    const std::string old = current->target_ + "/" + staged.substr(current->staging_.size());
    std::string sum = md5;
    to_lower(sum);
    // The content is hashed anew instead of trusting the name, and the requested digest is lowered
    // to compare. Links and other non-regular files are not reused.
    if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || md5_file_string(old) != sum) return;
    fileops::create_directory(fileops::dirname(staged));
    // A hard link may be impossible, for instance on a file system without them. That is no error,
    // as the file is then simply downloaded.
    if (::link(old.c_str(), staged.c_str()) != 0) Log(3) << "DEBUG: mirror: " << old << " is fetched again" << std::endl;
}

void MirrorTree::commit(const std::string& index, bool unauthenticated) {
    const std::string top = target_ + "/";
    const std::string index_name = SignedIndex::file_name;
    // The new index waits in the staging folder, so that it cannot fail to
    // come once the mirror has begun to change.
    if (!index.empty()) fileops::copy_contents(index, staging_ + index_name);

    // Set before the first change to the mirror itself, because abandon() bases its answer on it.
    // A failure up to this point still leaves the old mirror as it was.
    moving_ = true;
    if (unauthenticated)
        put_text(top + SourceTrust::unauthenticated_mirror_marker,
                 "This mirror was made from an update source that was not authenticated (the mirror run was told\n"
                 "--allow-unauthenticated): its files were copied unchecked. An installation from it needs\n"
                 "--allow-unauthenticated, as one from its origin does.\n");
    // With the old index gone first, an interruption during the moves cannot leave it beside files
    // it does not match.
    fileops::remove(top + index_name);

    // A file the run did not fetch goes where the new index lists it with
    // other content; files the index does not list are not the mirror's
    // concern (and are never read from it).
    std::set<std::string> staged;
    for (const std::string& f : regular_files(target_ + "/" + staging_name, std::string())) staged.insert(f);
    size_t dropped = 0;
    for (const std::string& f : regular_files(target_, staging_name)) {
        // Staged files are about to replace the old ones, so the old content needs no check;
        // without an index there is nothing to check against.
        if (staged.count(f) || index.empty()) continue;
        try {
            SourceTrust::checkFetched(SourceTrust::root() + f, top + f, true);
        } catch (const error& e) {
            Log(2) << "Mirror: " << f << " removed: " << e.message() << std::endl;
            fileops::remove(top + f);
            ++dropped;
        }
    }
    if (dropped)
        Log(0) << "Removed " << dropped
               << " file(s) of the mirror that differ from the source's signed index; mirror their builds again "
                  "where they are still needed."
               << std::endl;

    for (const std::string& f : staged) {
        // The index is held back for the end, once the files it describes are in place.
        if (f == index_name) continue;
        fileops::create_directory(fileops::dirname(top + f));
        // The staging folder lies inside the mirror, so this is normally a rename within one file
        // system. For a file linked by reuse() both names share one inode; rename() then succeeds
        // and leaves both, and the extra name goes with the staging folder.
        if (std::rename((staging_ + f).c_str(), (top + f).c_str()) != 0) {
            const int err = errno;
            throw error(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_filewrite1") % (top + f) % std::strerror(err));
        }
    }
    if (!index.empty() && std::rename((staging_ + index_name).c_str(), (top + index_name).c_str()) != 0) {
        const int err = errno;
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_filewrite1") % (top + index_name) % std::strerror(err));
    }
    if (!unauthenticated) fileops::remove(top + SourceTrust::unauthenticated_mirror_marker);
    // Set before the clean-up, so that the destructor does not abandon a finished update if
    // removing the folder throws.
    done_ = true;
    fileops::remove_all(target_ + "/" + staging_name);
}

std::string MirrorTree::abandon() {
    // Set first, so the destructor does not repeat the work. A failed removal is logged and the
    // sentence for the operator is returned all the same.
    done_ = true;
    try {
        fileops::remove_all(target_ + "/" + staging_name);
    } catch (const std::exception& e) {
        Log(1) << "Warning: mirror: cannot remove " << staging_ << ": " << e.what() << std::endl;
    }
    // Asked before existed_, since a mirror that held files before is no longer as it was once
    // commit() has begun to change it.
    if (moving_)
        return "The mirror in " + target_ +
               " is incomplete and holds no signed index: run the mirror again before anyone installs from it.";
    if (existed_) return "The mirror in " + target_ + " was left as it was.";
    // (Only a directory this run created, and only when it is empty.)
    if (created_) ::rmdir(target_.c_str());
    return "Nothing was left in " + target_ + ".";
}
