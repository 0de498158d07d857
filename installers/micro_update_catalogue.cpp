// The reader of the patch catalogues: one XML document per catalogue name
// of a build, whose items become the patches of the manager.

#include <sys/stat.h>

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "catalogue/build.h"
#include "catalogue/product.h"
#include "catalogue/release.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "installers/micro_update_manager.h"
#include "sources/file_fetcher.h"
#include "system/fileops.h"
#include "updates/mu_entity_file.h"

namespace {

// Starts the errors for faulty catalogue items, so that they share one classification; the callers
// stream the text onto it.
error itemError() {
    return error(class_repository, rep_none, sys_stable, supp_need);
}

// An absolute path whose segments are neither "." nor "..": a patch names
// exactly the file it changes.
bool plainAbsolutePath(const std::string& path) {
    // An empty path is refused before its first character is read.
    if (path.empty() || path[0] != '/') return false;
    std::string::size_type start = 1;
    for (;;) {
        const std::string::size_type slash = path.find('/', start);
        // For "/opt/../etc" the first segment is "opt" (start 1, slash 4), the second ".." (start
        // 5, slash 7), which refuses the path. Names such as "..a" pass, since whole segments are
        // compared; empty segments from doubled or trailing slashes pass too.
        const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "." || segment == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Sets or clears the bit for exactly "true" or "false"; else leaves it.
void flag(TiXmlElement* element, const char* attribute, unsigned int bit, unsigned int& mode) {
    const std::string value = tinybind::getAttribute(element, attribute);
    if (value == "true")
        mode |= bit;
    else if (value == "false")
        mode &= ~bit;
}

} // namespace

void MicroUpdateManager::addBuild(const boost::weak_ptr<Build>& weak) {
    const boost::shared_ptr<Build> build = weak.lock();
    if (!build) throw internal_error("MicroUpdateManager", __LINE__);
    // Order counts: when two catalogues give patches that compare equal by version, the set keeps
    // the one inserted first.
    for (const std::string& name : build->patches) parseUrl(weak, name);
}

void MicroUpdateManager::parseUrl(const boost::weak_ptr<Build>& weak, const std::string& name) {
    Log(3) << "MicroUpdateManager::parseUrl: " + name + "\n";
    const boost::shared_ptr<Build> build = weak.lock();
    if (!build) throw internal_error("MicroUpdateManager", __LINE__);
    try {
        const std::string path = fetcher->getFile(name, "", FileFetcher::catalogue_max_size);
        tinybind::Document document(path);
        TiXmlElement* root = document.root("patches");
        for (TiXmlElement* product = root->FirstChildElement("product"); product;
             product = product->NextSiblingElement("product")) {
            std::string id;
            std::string version;
            // Fills id and version for the patches below. A mismatch leaves the whole catalogue,
            // later product elements included.
            if (!isCompatible(product, weak, id, version)) {
                Log(2) << "Skipping the patch " << name << " because it is incompatible with " << *build << std::endl;
                return;
            }
            for (TiXmlElement* element = product->FirstChildElement("patch"); element;
                 element = element->NextSiblingElement("patch")) {
                // Created afresh for each patch element and held only here until it is inserted
                // below.
                const boost::shared_ptr<MUPatch> patch(new MUPatch(id, version,
                                                                   tinybind::getAttribute(element, "version"),
                                                                   tinybind::getAttribute(element, "timestamp")));
                // Item names are relative to the catalogue's directory; a
                // catalogue at the top of the source gives names as written.
                std::string base = fileops::dirname(name);
                if (name.find('/') != std::string::npos) add_trailing(base, '/');
                // Parsed before the patch is registered: a faulty item throws past the insertion,
                // so a half-read patch never reaches entries, while patches read earlier from the
                // same catalogue stay.
                parsePatchItems(patch, element, base);

                // Entries are matched by the texts as written, so "1.0" and "1.00" would get
                // separate entries. Catalogues read later add to an entry that an earlier one
                // created.
                ProductEntry* entry = nullptr;
                for (ProductEntry& e : entries)
                    if (e.id == id && e.version == version) entry = &e;
                if (!entry) {
                    entries.push_back(ProductEntry{id, version, patches_t()});
                    entry = &entries.back();
                }
                entry->patches.insert(patch);
            }
        }
    } catch (const error& e) {
        // A patch catalogue the source's signed index lists is required:
        // a run without it would report success and leave the release's
        // patches out.
        if (FileFetcher::listedFileFailed(e)) throw;
        Log(0) << "Unable to process patch config: " + name + ": " + e.message() + "\n";
    }
    // Reached after a logged failure as well, so patches registered before the faulty item are
    // still cut down to one per entry.
    prune();
}

void MicroUpdateManager::prune() {
    // The set is ordered by patch version, so the last element is the highest: of versions 1, 2
    // and 3 the range from begin to prev(end) covers 1 and 2, and 3 stays. The size check keeps
    // std::prev off an empty set.
    for (ProductEntry& entry : entries)
        if (entry.patches.size() > 1) entry.patches.erase(entry.patches.begin(), std::prev(entry.patches.end()));
}

bool MicroUpdateManager::isCompatible(TiXmlElement* product, const boost::weak_ptr<Build>& weak, std::string& id,
                                      std::string& version) const {
    // Both outputs are set even when the answer is false.
    id = tinybind::getAttribute(product, "id");
    version = tinybind::getAttribute(product, "version");
    const boost::shared_ptr<Build> build = weak.lock();
    const boost::shared_ptr<Release> release = build ? build->getRelease() : boost::shared_ptr<Release>();
    if (!release || !release->prod()) throw internal_error("MicroUpdateManager", __LINE__);
    if (id != release->prod()->id) return false;
    // Ids are compared as text, versions through Version, so the comparison follows its rules
    // rather than the spelling in the catalogue.
    return Version(version) == release->version;
}

void MicroUpdateManager::parsePatchItems(const boost::weak_ptr<MUPatch>& patch, TiXmlElement* element,
                                         const std::string& base) {
    // Only the first package element is read. An empty one gives a patch without entities, a
    // missing one is an error.
    TiXmlElement* package = element->FirstChildElement("package");
    if (!package) throw internal_error("MicroUpdateManager", 177);
    for (TiXmlElement* item = package->FirstChildElement(); item; item = item->NextSiblingElement()) {
        try {
            const std::string kind = item->ValueStr();
            if (kind == "file") {
                parse_file_entity(patch, item, base);
            } else if (kind == "shell") {
                const boost::shared_ptr<MUPatch> p = patch.lock();
                if (!p) throw internal_error("MicroUpdateManager", __LINE__);
                p->addEntity(boost::shared_ptr<MUEntity>(new MUEntityCmd(tinybind::getAttribute(item, "cmd"))));
            } else {
                // Thrown inside the try, so this error also passes through the handler below and
                // gains its second message.
                throw itemError() << "Unsupported item type: " << kind << " " << xmlPositionText(item);
            }
        } catch (error& e) {
            // Caught by non-const reference so that the added text lands in the exception object
            // itself; the bare throw then passes on the same object, with the original cause still
            // in it.
            e.push_back(class_repository, rep_none, sys_stable, supp_need)
                << "Failed to parse the patch file at " << xmlPositionText(item);
            throw;
        } catch (...) {
            // Exceptions of other types become an error here, the type that parseUrl catches and
            // logs.
            throw itemError() << "Failed to parse the patch file at " << xmlPositionText(item);
        }
    }
}

void MicroUpdateManager::parse_file_entity(const boost::weak_ptr<MUPatch>& patch, TiXmlElement* element,
                                           const std::string& base) {
    const std::string md5 = tinybind::getAttribute(element, "md5");
    if (md5.empty()) throw itemError() << "parse error: attribute 'md5' is empty at " << xmlPositionText(element);
    const std::string name = tinybind::getAttribute(element, "name");
    const std::string target = tinybind::getAttribute(element, "target");
    // Checked before anything runs: a patch changes a root system.
    if (!plainAbsolutePath(target))
        throw itemError() << "parse error: target '" << target
                          << "' is not an absolute path free of '.' and '..' at " << xmlPositionText(element);
    // The joined name is checked because that is what the entity gets: base "patches/" and name
    // "a.bin" are judged as "patches/a.bin". The name alone would not show where the path ends up.
    if (!FileFetcher::isSafeName(base + name))
        throw itemError() << "parse error: file name '" << base + name << "' leaves the update source at "
                          << xmlPositionText(element);

    // Only the exact text "true" turns create_new on; a different spelling counts as false.
    const boost::shared_ptr<MUEntityFile> file(
        new MUEntityFile(fetcher, base + name, target, md5, tinybind::getAttribute(element, "create_new") == "true"));
    Log(3) << "DEBUG: parse_file_entity: " + name + "\n";
    if (TiXmlElement* permissions = element->FirstChildElement("permissions"))
        parse_unix_permissions(file.get(), permissions);
    // The entity joins the patch last, after its permissions were worked out, so an unknown user
    // or group leaves no unfinished entity behind.
    const boost::shared_ptr<MUPatch> p = patch.lock();
    if (!p) throw internal_error("MicroUpdateManager", __LINE__);
    p->addEntity(file);
}

void MicroUpdateManager::parse_unix_permissions(MUEntityFile* file, TiXmlElement* permissions) {
    // Starting values for a target that lstat cannot read. From 0644, user exec "true" gives 0744,
    // group write "true" then 0764, and others read "false" 0760.
    unsigned int mode = 0644;
    int uid = -1;
    int gid = -1;
    struct stat st;
    // An existing target supplies mode and owner, so the catalogue needs to name only what
    // differs. The values are those at the time of parsing, and lstat describes a symbolic link
    // itself, not the file it points to.
    if (::lstat(file->getTarget().c_str(), &st) == 0) {
        mode = st.st_mode;
        uid = static_cast<int>(st.st_uid);
        gid = static_cast<int>(st.st_gid);
    }
    flag(permissions, "sticky", 01000, mode);
    if (TiXmlElement* user = permissions->FirstChildElement("user")) {
        // A user element always leads to a name lookup, even when it is there only to change mode
        // bits; an unknown name fails the item.
        uid = getUserId(tinybind::getAttribute(user, "name"));
        flag(user, "read", 0400, mode);
        flag(user, "write", 0200, mode);
        flag(user, "exec", 0100, mode);
        flag(user, "suid", 04000, mode);
    }
    if (TiXmlElement* group = permissions->FirstChildElement("group")) {
        // As with the user, the group name must be known to this system. Without a group element
        // the gid found above, or -1, remains.
        gid = getGroupId(tinybind::getAttribute(group, "name"));
        flag(group, "read", 040, mode);
        flag(group, "write", 020, mode);
        flag(group, "exec", 010, mode);
        // The attribute has the same name as for the user, but in the group element it controls
        // the set-group-ID bit.
        flag(group, "suid", 02000, mode);
    }
    if (TiXmlElement* others = permissions->FirstChildElement("others")) {
        flag(others, "read", 04, mode);
        flag(others, "write", 02, mode);
        flag(others, "exec", 01, mode);
    }
    Log(3) << "DEBUG: parse_unix_permissions: mode=" << modeText(mode) << std::endl;
    file->setPermissions(uid, gid, mode);
}

int MicroUpdateManager::getUserId(const std::string& name) {
    // Holds the strings that the entry points to, so it must outlive the use of found; only the
    // number leaves this method.
    std::vector<char> buffer(4096, 0);
    struct passwd entry;
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            // ERANGE means the buffer was too small for the entry: 4096 bytes become 8192, then
            // 16384, until it fits.
            buffer.resize(buffer.size() * 2, 0);
            continue;
        }
        if (rc != 0) throw internal_error("MicroUpdateManager", 263);
        break;
    }
    // An unknown name is no failure of getpwnam_r: it may return 0 and leave found null, hence the
    // separate check after the loop.
    if (!found)
        throw error(class_system, rep_again, sys_unsure, supp_maybe)
            << "User named '" << name << "' is not exists in this system.";
    return static_cast<int>(found->pw_uid);
}

// Works like getUserId, on the group database. The buffer must also hold the member list, so large
// groups are the likely reason for another round of the loop.
int MicroUpdateManager::getGroupId(const std::string& name) {
    std::vector<char> buffer(4096, 0);
    struct group entry;
    struct group* found = nullptr;
    for (;;) {
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2, 0);
            continue;
        }
        if (rc != 0) throw internal_error("MicroUpdateManager", 296);
        break;
    }
    if (!found)
        throw error(class_system, rep_again, sys_unsure, supp_maybe)
            << "Group named '" << name << "' is not exists on this system.";
    return static_cast<int>(found->gr_gid);
}
