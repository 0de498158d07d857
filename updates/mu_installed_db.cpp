/*
 * Keeps the record of applied patches in memory as a list of entries, one for each pair of product
 * id and version text, and moves it to and from an XML file. The first call of instance loads the
 * file through the constructor; setInstalled and ensureProd then change the list and set the
 * changed flag, and flush must follow for the change to reach the disk. Loading and changing both
 * find or add their entry through prod, which is why prod leaves the flag alone. Saving is
 * selective, so the file can hold fewer entries than memory.
 */
#include "updates/mu_installed_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <tinyxml.h>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "system/fileops.h"
#include "updates/mu_patch.h"

std::unique_ptr<MUInstalledDB> MUInstalledDB::instance_;

namespace {

// Whether product version text a is higher than b. A text that is no
// version (empty, or nothing before its release) counts below every
// version, so one odd entry of the file never stops the database from
// being written.
bool higherProductVersion(const std::string& a, const std::string& b) {
    std::unique_ptr<Version> va, vb;
    try {
        // Parsing is itself the test: a text that Version rejects throws. Since a is tried first,
        // two unparsable texts give false and the caller keeps the one it already holds.
        va.reset(new Version(a));
    } catch (const error&) {
        return false;
    }
    try {
        vb.reset(new Version(b));
    } catch (const error&) {
        return true;
    }
    return *va > *vb;
}

// Gives the failed steps of saving one shared classification; each caller streams its own text
// onto the result before throwing it.
error writeError() {
    return error(class_system, rep_again, sys_unsure, supp_maybe);
}

} // namespace

MUInstalledDB& MUInstalledDB::instance() {
    if (!instance_) instance_.reset(new MUInstalledDB(getDbPath()));
    return *instance_;
}

std::string MUInstalledDB::getDbPath() {
    return get_home_dir() + "/" + ".velocamp/microupdates.xml";
}

MUInstalledDB::MUInstalledDB(const std::string& path) : changed(false) {
    if (fileops::exists(path)) load(path);
}

bool MUInstalledDB::isInstalled(const MUPatch& patch) const {
    for (const ProductEntry& entry : entries_) {
        // Product versions are matched as plain text, so "1.0" and "1.00" would be separate
        // entries, while the patch versions below are compared as Version objects.
        if (entry.id != patch.getProductId() || entry.version != patch.getProductVersion()) continue;
        // With a record of patch 5, patches 3 and 5 count as installed and 6 does not. This rule
        // is what lets setInstalled drop the lower records.
        for (const PatchRecord& record : entry.patches)
            if (record.version > patch.getVersion() || record.version == patch.getVersion()) return true;
        return false;
    }
    return false;
}

MUInstalledDB::ProductEntry& MUInstalledDB::prod(const std::string& id, const std::string& version) {
    for (ProductEntry& entry : entries_)
        if (entry.id == id && entry.version == version) return entry;
    Log(3) << "MUInstalledDB::prod new entry" << std::endl;
    // A list keeps references to its elements valid when it grows, so an entry handed out earlier
    // survives later additions.
    entries_.push_back(ProductEntry{id, version, records_t()});
    return entries_.back();
}

void MUInstalledDB::ensureProd(const std::string& id, const std::string& version) {
    for (const ProductEntry& entry : entries_)
        if (entry.id == id && entry.version == version) return;
    prod(id, version);
    changed = true;
}

void MUInstalledDB::setInstalled(const MUPatch& patch) {
    Log(3) << "MUInstalledDB::setInstalled: append " << patch.getName() << std::endl;
    ProductEntry& entry = prod(patch.getProductId(), patch.getProductVersion());
    entry.patches.insert(PatchRecord{patch.getVersion(), patch.getTimestamp()});
    // Every entry is trimmed, not just the one above, because load may bring in several records
    // per entry. Records 3 and 5 become 5 alone, and recording 2 beside 5 also leaves 5. The size
    // test keeps std::prev away from an empty set.
    for (ProductEntry& e : entries_)
        if (e.patches.size() > 1) e.patches.erase(e.patches.begin(), std::prev(e.patches.end()));
    changed = true;
}

void MUInstalledDB::flush() {
    Log(3) << "MUInstalledDB::flush entry" << std::endl;
    if (!changed) return;
    save_db_to_file(getDbPath());
    // Reached only when saving did not throw, so after an error the flag stays set and a later
    // flush tries again.
    changed = false;
}

void MUInstalledDB::load(const std::string& path) {
    tinybind::Document document(path);
    TiXmlElement* root = document.root("patches");
    try {
        for (tinybind::ChildIterator p = tinybind::children(root, "product"); p != tinybind::ChildIterator(); ++p) {
            const std::string version = tinybind::getAttribute(*p, "version");
            const std::string id = tinybind::getAttribute(*p, "id");
            // Repeated product elements with the same id and version merge into one entry, and of
            // equal patch versions the first one read stays.
            ProductEntry& entry = prod(id, version);
            for (tinybind::ChildIterator r = tinybind::children(*p, "patch"); r != tinybind::ChildIterator(); ++r) {
                PatchRecord record{Version(tinybind::getAttribute(*r, "version")),
                                   tinybind::getAttribute(*r, "timestamp")};
                entry.patches.insert(record);
            }
        }
    } catch (error& e) {
        e.push_back() << "Can't store installed patches DB to XML file.";
        throw;
    }
}

void MUInstalledDB::save_db_to_file(const std::string& path) {
    Log(3) << "MUInstalledDB::save_db_to_file entry" << std::endl;
    if (entries_.empty()) return;

    const std::string dir = fileops::dir_part(path);
    if (fileops::exists(dir) && !fileops::is_directory(dir)) {
        Log(0) << "ERROR: path " << dir << " exists, but it is not directory" << std::endl;
        return;
    }
    if (!fileops::exists(dir)) fileops::create_directory(dir);

    // The highest product version text of every id.
    std::map<std::string, std::string> highest;
    // Entries without records take part too. If an id has 1.0 with a patch and 1.1 with none, 1.1
    // is the highest, and the loop below then writes nothing for that id.
    for (const ProductEntry& entry : entries_) {
        auto found = highest.find(entry.id);
        if (found == highest.end())
            highest[entry.id] = entry.version;
        else if (higherProductVersion(entry.version, found->second))
            found->second = entry.version;
    }

    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
    TiXmlElement* root = new TiXmlElement("patches");
    // Linking hands the element to its parent, which deletes it later, so none of these nodes is
    // freed here.
    document.LinkEndChild(root);
    for (const ProductEntry& entry : entries_) {
        if (entry.version != highest[entry.id] || entry.patches.empty()) continue;
        TiXmlElement* product = new TiXmlElement("product");
        product->SetAttribute("id", entry.id);
        product->SetAttribute("version", entry.version);
        for (const PatchRecord& record : entry.patches) {
            TiXmlElement* patch = new TiXmlElement("patch");
            patch->SetAttribute("version", record.version.getVersionString());
            patch->SetAttribute("timestamp", record.timestamp);
            product->LinkEndChild(patch);
        }
        root->LinkEndChild(product);
    }
    TiXmlPrinter printer;
    document.Accept(&printer);
    const std::string text = printer.Str();

    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems. The call below overwrites the six X characters in this buffer with the name it
    // chose.
    std::string tmp = dir + "/mudbXXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        // Logging and building the message may change errno, so it is copied first.
        const int saved = errno;
        Log(3) << "DEBUG: mkstemp with template '" << dir + "/mudbXXXXXX" << "' failed." << std::endl;
        throw writeError() << "Can't generate unique file name with mkstemp: " << std::strerror(saved);
    }
    // The file reaches the disk before it replaces the old one, so a crash
    // leaves either database whole.
    std::size_t written = 0;
    // One write may take only part of the text; the loop continues from the offset reached and
    // repeats a call that a signal interrupted.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (written < text.size() || ::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw writeError() << "Can't store installed patches DB to XML file " << tmp;
    }
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        throw writeError() << "Can't close descriptor of tmp file: " << std::strerror(saved);
    }
    // Rename replaces the old file in one step, so a reader sees either the old database or the
    // new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        throw writeError() << "Can't overwrite " << path << ": " << std::strerror(saved);
    }
}
