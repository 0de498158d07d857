#include "catalogue/mirror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <unistd.h>

#include "catalogue/addon.h"
#include "catalogue/build.h"
#include "catalogue/release.h"
#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/progress.h"
#include "system/utils.h"
#include "system/valueline.h"

namespace {

const char* const include_component = "dummy_component_name_for_include";

// The text after the last '/', the whole text when there is none.
std::string file_part(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    const std::string relative = fetcher.getSubdirs() + name;
    if (relative.empty() || relative[0] == '/') return std::string();
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = relative.find('/', start);
        if (relative.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return std::string();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string local = relative;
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
        mirror_detail::fetch(fetcher, p->getFileName(), p->getMD5String(), p->getSize() > 0 ? static_cast<uint64_t>(p->getSize()) : 0);
    }
}

} // namespace

namespace mirror_detail {

std::string fetch(const FileFetcher& fetcher, const std::string& name, const std::string& md5, uint64_t max_size) {
    const std::string path = fetcher.getMainSource().isLocal() ? std::string() : local_copy(fetcher, name);
    if (path.empty()) return fetcher.getFile(name, md5, max_size);

    // A copy fetched without a digest is downloaded again on every run;
    // it waits beside the new one until that one is complete.
    // A run stopped in between may have left the earlier copy aside only.
    std::string previous;
    if (md5.empty()) {
        previous = path + ".qv-previous";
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
        if (!previous.empty() && std::rename(previous.c_str(), path.c_str()) != 0) {
            const int err = errno;
            Log(1) << "Warning: mirror: cannot put back " << path << ": " << std::strerror(err) << std::endl;
        }
        throw;
    }
    if (!previous.empty()) ::unlink(previous.c_str());
    return result;
}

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

} // namespace mirror_detail

// ---------------------------------------------------------------- Mirror

Mirror::Mirror(const FileFetcher& fetcher, const requests_t& requested_builds)
    : fetcher(fetcher), requested_builds(requested_builds) {}

Mirror::~Mirror() = default;

void Mirror::visitRelease(boost::shared_ptr<Release> release) {
    current_release = release;
}

void Mirror::visitBuild(const Build* build) {
    if (!current_release) return;
    const std::pair<std::string, std::string> key(current_release->id, file_part(build->config));
    for (requests_t::iterator it = requested_builds.begin(); it != requested_builds.end(); ++it) {
        if (*it != key) continue;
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

void Mirror::leaveRelease(boost::shared_ptr<Release> release) {
    bool reported = false;
    for (const auto& request : requested_builds) {
        if (request.first != release->id) continue;
        Log(0) << "Unable to find build " << request.second << " in release " << request.first << std::endl;
        reported = true;
    }
    if (reported) throw error(class_user, rep_none, sys_stable, supp_maybe) << Messages::get("err_build_notfound");
}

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
            for (const Build* chosen : addons_to_mirror) known = known || chosen == best.get();
            if (!known) addons_to_mirror.push_back(best.get());
        }
    }
}

void Mirror::update() {
    // Requests for releases the catalogue does not have fail here also when
    // the catalogue has no add-on that reported them during the walk.
    reportUnknownReleases();

    std::vector<const Build*> builds;
    std::set<const Build*> seen;
    for (const auto& entry : builds_to_mirror)
        for (const Build* b : entry.second)
            if (seen.insert(b).second) builds.push_back(b);
    for (const Build* b : addons_to_mirror)
        if (seen.insert(b).second) builds.push_back(b);

    for (const Build* b : builds) {
        BuildMirror copy(fetcher, b->config);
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

BuildMirror::BuildMirror(const FileFetcher& source, const std::string& config) : BuildMirror(source, source, config) {}

BuildMirror::BuildMirror(const FileFetcher& root, const FileFetcher& source, const std::string& config)
    : fetcher(source), inf(fetch_description(fetcher, config), config), dir(dir_part(config)), root(root) {
    Log(0) << "Updating the mirror for " << config << std::endl;
}

BuildMirror::~BuildMirror() {
    deleteHandedOn(inf);
}

void BuildMirror::mirrorPatches(const std::string& path) {
    const std::string local = mirror_detail::fetch(fetcher, path, "", FileFetcher::catalogue_max_size);
    FileFetcher files(fetcher);
    files.addSubdir(dir_part(path));
    for (const std::string& name : mirror_detail::patchFileNames(local)) mirror_detail::fetch(files, name, "");
}

void BuildMirror::run() {
    if (inf.components.empty()) return;
    const std::vector<Package*>& first = inf.components.front()->packages;
    const Package* p = first.empty() ? nullptr : first.front();

    // The apt index lies at a path relative to the root of the source, also
    // for an included description.
    if (dynamic_cast<const DebPackage*>(p)) mirrorAptIndex();
    fetcher.addSubdir(dir);

    if (inf.ports_archives.empty()) {
        mirrorBuildPackages();
        mirrorUpdates();
        if (!inf.thirdparty.dir.empty()) mirrorThirdparty();
        if (dynamic_cast<const RPMPackage*>(p)) mirrorRepodata();
        return;
    }

    mirrorPortsArchives();
    mirrorIndexedFiles(inf.build.dir + "/distfiles");
    try {
        mirrorIndexedFiles(inf.build.dir + "/packages");
        mirrorIndexedFiles(inf.updates.dir + "/packages");
    } catch (const error& e) {
        if (isTerminated()) throw;
        Log(2) << "Warning (mirror for old build?): " << e.message() << std::endl;
    }
}

void BuildMirror::mirrorAptIndex() {
    if (inf.os.apt_source.empty()) {
        std::string vendor = inf.os.os_vendor;
        to_lower(vendor);
        mirror_detail::fetch(root, vendor + "/" + inf.os.apt_repository + "/Packages.gz", "");
        return;
    }
    std::vector<std::string> values;
    try {
        values = SpaceSeparatedValues(inf.os.apt_source);
    } catch (const error&) {
        values.clear();  // unbalanced quotes: a wrong reference as well
    }
    if (values.size() != 3) {
        Log(0) << Messages::get("err_apt_reference") << std::endl;
        return;
    }
    const std::string arch = inf.os.os_arch == "x86_64" ? "binary-amd64" : "binary-i386";
    mirror_detail::fetch(root, values[0] + "/dists/" + values[1] + "/" + values[2] + "/" + arch + "/Packages.gz", "");
}

void BuildMirror::mirrorBuildPackages() {
    FileFetcher packages(fetcher);
    packages.addSubdir(inf.build.dir);
    for (const boost::shared_ptr<BuildInfFile::component_t>& c : inf.components) {
        if (c->name != include_component) {
            fetch_packages(packages, c->packages);
            fetch_packages(packages, c->bootstrapper_packages);
            continue;
        }
        // The include path is relative to this description's directory.
        BuildMirror included(root, fetcher, c->description);
        included.run();
    }
    if (!inf.build.headers_file.empty()) mirror_detail::fetch(packages, inf.build.headers_file, "");
}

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
        if (isTerminated()) throw;
        Log(1) << "Warning: repomd not mirrored: " << e.message() << std::endl;
    }
}

void BuildMirror::mirrorPortsArchives() {
    FileFetcher archives(fetcher);
    archives.addSubdir(inf.build.dir);
    for (const std::string& name : inf.ports_archives) mirror_detail::fetch(archives, name, "");
}

void BuildMirror::mirrorIndexedFiles(const std::string& directory) {
    FileFetcher files(fetcher);
    files.addSubdir(directory);
    const std::string index = mirror_detail::fetch(files, "index", "");
    std::ifstream in(index.c_str());
    if (!in) throw error(class_repository, rep_none, sys_stable, supp_need) << Messages::get("err_mirror_distfiles");
    for (const std::string& word : mirror_detail::indexWords(in)) mirror_detail::fetch(files, word, "");
}
