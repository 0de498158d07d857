// The package factory (by file name, from a `package` element) and the file
// facts every package reader ends with.

#include <cerrno>
#include <cstring>
#include <memory>

#include <tinyxml.h>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/deb_version.h"
#include "packages/package.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/utils.h"

namespace {

// A FreeBSD port origin: a category, '/' and a port, each a plain name of
// letters, digits and "-_.+" that is neither "." nor "..". The ports
// back-end builds the port from that directory of the ports tree.
bool is_port_origin(const std::string& file) {
    const std::string::size_type slash = file.find('/');
    if (slash == std::string::npos || file.find('/', slash + 1) != std::string::npos) return false;
    const std::string parts[] = {file.substr(0, slash), file.substr(slash + 1)};
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..") return false;
        for (const char c : part) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '_' || c == '.' || c == '+';
            if (!plain) return false;
        }
    }
    return true;
}

} // namespace

Package* Package::create(const std::string& name, const std::string& version, const std::string& fileName) {
    Package* p;
    if (ends_with(fileName, ".rpm")) {
        p = new RPMPackage(name, version);
    } else if (ends_with(fileName, ".deb")) {
        p = new DebPackage(name, new DebVersion(version));
    } else if (ends_with(fileName, ".sh")) {
        p = new StdPackage(name, version);
    } else if (is_port_origin(fileName)) {
        p = new PkgPackage(name, version);
    } else {
        throw error() << "Unable to create package object from file " << fileName;
    }
    p->setFileName(fileName);
    return p;
}

namespace {

// A required attribute of a `package` element, empty or not.
std::string required_attribute(const TiXmlElement* element, const char* name) {
    const char* value = element->Attribute(name);
    if (value == nullptr) {
        Log(1) << "No '" << name << "' attribute for tag 'package'" << std::endl;
        throw error(1, 1, 1, 3) << Messages::get("err_bad_pkgtag");
    }
    // A control character (such as a line feed written as &#10;) has no
    // place in any of the values, and would break the lines of the package
    // cache the record is written to.
    for (const char* p = value; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            Log(1) << "Control character in the '" << name << "' attribute of tag 'package'" << std::endl;
            throw error(1, 1, 1, 3) << Messages::get("err_bad_pkgtag");
        }
    }
    return value;
}

} // namespace

Package* Package::createFromXml(const TiXmlElement* element) {
    const std::string name = required_attribute(element, "name");
    const std::string file = required_attribute(element, "file");
    const std::string version = required_attribute(element, "version");
    const std::string release = required_attribute(element, "release");
    std::string text = version;
    if (!release.empty()) text += "-" + release;

    std::unique_ptr<Package> p(create(name, text, file));
    p->setArch(required_attribute(element, "arch"));
    if (!file.empty()) {
        p->setMD5(required_attribute(element, "md5").c_str());
        p->setBuildTime(required_attribute(element, "buildtime"));
        p->setSize(required_attribute(element, "size"));
    }
    p->setType('n');
    return p.release();
}

void Package::setSize(const std::string& text) {
    size_ = static_cast<int32_t>(str_to_int(text));
}

void Package::setBuildTime(const std::string& text) {
    buildTime_ = static_cast<int32_t>(str_to_int(text));
}

void Package::readFileInfo() {
    const std::string file = getFileName();
    fileTime_ = static_cast<int32_t>(fileops::last_write_time(file));
    char digest[33];
    if (md5_file(file.c_str(), digest) == nullptr)
        throw error(3, 1, 1, 3) << boost::format("Unable to get MD5 checksum of %s file.") % file;
    setMD5(digest);
    int32_t size = static_cast<int32_t>(fileops::file_size(file));
    if (size == 0) Log(0) << "ERROR: Can't get size for " << file << std::endl;
    size_ = size;
}
