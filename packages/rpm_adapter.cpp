/*
 * Wraps the RPM library's C interface in plain C++ strings, vectors and integers.
 * PackageHeader::read opens a package file and keeps the transaction set and header until release,
 * the next read or destruction. The typed getters then fetch one tag each through a short-lived
 * TagData, check its type and copy the values out, so that results outlive the header. The free
 * functions cover configuration, logging, file types and version comparison; the configuration has
 * to be read before macros such as the database path can be expanded.
 */
#include "packages/rpm_adapter.h"

#include <fcntl.h>

#include <cstdlib>

#include <rpm/header.h>
#include <rpm/rpmfi.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>
#include <rpm/rpmver.h>

namespace rpmadapter {

int readConfigFiles() {
    return rpmReadConfigFiles(nullptr, nullptr);
}

int whatis(uint16_t mode) {
    return static_cast<int>(rpmfiWhatis(static_cast<rpm_mode_t>(mode)));
}

void logError(const std::string& text) {
    rpmlog(RPMLOG_ERR, "%s", text.c_str());
}

std::string lastLogMessage() {
    const char* m = rpmlogMessage();
    return m ? m : "";
}

std::string databaseFolder() {
    // The macro gets its value from the configuration, so a failed read is answered like a missing
    // folder.
    if (readConfigFiles() != 0) return std::string();
    char* expanded = rpmExpand("%{_dbpath}", nullptr);
    std::string folder = expanded ? expanded : "";
    std::free(expanded);
    // An undefined macro expands to itself.
    return folder.find('%') == std::string::npos ? folder : std::string();
}

int versionCompare(const std::string& a, const std::string& b) {
    return rpmvercmp(a.c_str(), b.c_str());
}

namespace {

// One tag's data, freed when it goes.
class TagData {
public:
    // With HEADERGET_MINMEM the data may point into the header's own memory, so this object must
    // not outlive the header. A null header simply counts as a tag not found.
    TagData(Header h, int32_t tag) : td_(rpmtdNew()) {
        found_ = h != nullptr && headerGet(h, static_cast<rpmTagVal>(tag), td_, HEADERGET_MINMEM) != 0;
    }
    ~TagData() {
        // The contents go first, then the container that refers to them.
        rpmtdFreeData(td_);
        rpmtdFree(td_);
    }
    TagData(const TagData&) = delete;
    TagData& operator=(const TagData&) = delete;

    bool found() const { return found_; }
    rpmTagType type() const { return rpmtdType(td_); }
    rpmtd td() const { return td_; }
    uint32_t count() const { return rpmtdCount(td_); }

private:
    rpmtd td_;
    bool found_;
};

} // namespace

PackageHeader::PackageHeader() : ts_(nullptr), header_(nullptr) {}

PackageHeader::~PackageHeader() {
    release();
}

// Clears each pointer after freeing it, so repeated calls, including the one from the destructor,
// do nothing more.
void PackageHeader::release() {
    if (header_) {
        headerFree(static_cast<Header>(header_));
        header_ = nullptr;
    }
    if (ts_) {
        rpmtsFree(static_cast<rpmts>(ts_));
        ts_ = nullptr;
    }
}

bool PackageHeader::read(const std::string& path, int& result) {
    release();
    rpmts ts = rpmtsCreate();
    // Stored at once, so that release also frees it when the file cannot be opened.
    ts_ = ts;
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    // Fopen can return a handle that carries an error, which must still be closed. On this path
    // result is left unset.
    if (fd == nullptr || Ferror(fd)) {
        if (fd) Fclose(fd);
        return false;
    }
    // librpm opens files inheritable.
    ::fcntl(Fileno(fd), F_SETFD, FD_CLOEXEC);
    Header h = nullptr;
    rpmRC rc = rpmReadPackageFile(ts, fd, path.c_str(), &h);
    Fclose(fd);
    // Kept whatever the result code, so that release frees any header the library handed back.
    header_ = h;
    result = static_cast<int>(rc);
    return true;
}

bool PackageHeader::getString(int32_t tag, std::string& value) const {
    value.clear();
    TagData d(static_cast<Header>(header_), tag);
    if (!d.found()) return false;
    if (d.type() != RPM_STRING_TYPE && d.type() != RPM_I18NSTRING_TYPE) return false;
    const char* s = rpmtdGetString(d.td());
    if (s == nullptr) return false;
    value = s;
    return true;
}

bool PackageHeader::getInt32(int32_t tag, std::vector<int32_t>& values) const {
    values.clear();
    TagData d(static_cast<Header>(header_), tag);
    if (!d.found() || d.type() != RPM_INT32_TYPE) return false;
    const uint32_t* p = static_cast<const uint32_t*>(d.td()->data);
    values.assign(p, p + d.count());
    return true;
}

bool PackageHeader::getInt16(int32_t tag, std::vector<uint16_t>& values) const {
    values.clear();
    TagData d(static_cast<Header>(header_), tag);
    if (!d.found() || d.type() != RPM_INT16_TYPE) return false;
    const uint16_t* p = static_cast<const uint16_t*>(d.td()->data);
    values.assign(p, p + d.count());
    return true;
}

bool PackageHeader::getStringArray(int32_t tag, std::vector<std::string>& values) const {
    values.clear();
    TagData d(static_cast<Header>(header_), tag);
    if (!d.found() || d.type() != RPM_STRING_ARRAY_TYPE) return false;
    const char** p = static_cast<const char**>(d.td()->data);
    values.reserve(d.count());
    // A null entry becomes an empty string instead of being dropped, because callers match arrays
    // by index.
    for (uint32_t i = 0; i < d.count(); ++i) values.emplace_back(p[i] ? p[i] : "");
    return true;
}

} // namespace rpmadapter
