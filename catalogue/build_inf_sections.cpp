// The sections of a build description besides its components: disk space,
// updates, thirdparty, the package name lists and the FreeBSD ports, and
// the package-list forms inside a component.

#include "catalogue/build_inf_file.h"

#include <cctype>
#include <limits>
#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"

namespace {

// Null when the parent has no such child; the readers below test for that, so an absent section is
// told from one that is present but empty.
TiXmlElement* first(const tinybind::Element& parent, const char* name) {
    return parent->FirstChildElement(name);
}

// The leading decimal integer of a disk-space value such as "500M", "500"
// or "500MB": leading white space and a sign are accepted and whatever
// follows the digits is ignored. No digits give 0. False when the number
// does not fit in 64 bits.
bool leading_integer(const std::string& text, std::int64_t& result) {
    // For "500M" the loop below takes value through -5, -50 and -500, stops at the M, and the sign
    // is turned at the end to give 500.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number, whose range is the larger one.
    std::int64_t value = 0;
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, because signed overflow is undefined. Division truncates
        // toward zero, which makes the bound exact: with value -922337203685477580 the digit 8
        // passes and reaches the lowest number, while the digit 9 moves the bound to
        // -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest number has no positive counterpart, so 9223372036854775808 is refused
        // although the same digits with a minus sign are accepted.
        if (value == lowest) return false;
        value = -value;
    }
    // Written only on success; a refused number leaves the caller's variable untouched.
    result = value;
    return true;
}

// The KiB of a number of MiB, false on overflow.
bool mib_to_kib(std::int64_t mib, std::int64_t& kib) {
    // Compares with the divided limits so that the product is never formed when it would overflow.
    // The largest accepted input is 9007199254740991.
    if (mib > std::numeric_limits<std::int64_t>::max() / 1024 || mib < std::numeric_limits<std::int64_t>::min() / 1024)
        return false;
    kib = mib * 1024;
    return true;
}

// Appends the package names in document order and keeps duplicates. An absent section only logs
// the given text; with `required` set, a package without a name ends the read with an error.
void readNameList(const tinybind::Element& build, const char* section, const char* missing, bool required,
                  std::vector<std::string>& target) {
    TiXmlElement* list = first(build, section);
    if (!list) {
        Log(1) << missing;
        return;
    }
    for (tinybind::ChildIterator it = tinybind::children(list, "package"), end; it != end; ++it) {
        std::string name;
        if (required)
            readRequiredAttr(name, *it, "name");
        else
            name = tinybind::getAttribute(*it, "name");
        target.push_back(name);
    }
}

// A package of the `updates` or `thirdparty` directory, of that kind.
const Package* makePackage(const tinybind::Element& element, Package::type_t type) {
    Package* p = Package::createFromXml(element.get());
    // Must come before setType, which is called through the pointer. The caller stores the result
    // in a list of the record, which then owns the package.
    if (!p) throw internal_error("BuildInfFile", __LINE__);
    p->setType(type);
    return p;
}

} // namespace

void readPortsOptions(const tinybind::Element& element, BuildInfFile::options_map_t& target) {
    for (tinybind::ChildIterator port = tinybind::children(element, "port"), end; port != end; ++port) {
        std::map<std::string, std::string> options;
        for (tinybind::ChildIterator option = tinybind::children(*port, "option"); option != end; ++option)
            options[tinybind::getAttribute(*option, "name")] = tinybind::getAttribute(*option, "value");
        // Replaces the whole option map, so a second port element of the same name discards the
        // options of the first instead of merging with them.
        target[tinybind::getAttribute(*port, "name")] = options;
    }
}

void BuildInfFile::readDiskspace(const tinybind::Element& build) {
    TiXmlElement* section = first(build, "diskspace");
    if (!section) {
        Log(2) << "Warning: no 'diskspace' section in config" << "\n";
        return;
    }
    for (tinybind::ChildIterator it = tinybind::children(section, "directory_use"), end; it != end; ++it) {
        std::string path;
        std::string value;
        readRequiredAttr(path, *it, "path");
        readRequiredAttr(value, *it, "value");
        std::int64_t mib = 0;
        std::int64_t kib = 0;
        // The order matters: mib holds the parsed number only once leading_integer has succeeded.
        // "500M" gives 500 and then 512000 KiB.
        if (!leading_integer(value, mib) || !mib_to_kib(mib, kib)) {
            // GetDocument gives null for an element that is not attached to a document; the
            // message then has an empty file name.
            const std::string file = build->GetDocument() ? build->GetDocument()->ValueStr() : std::string();
            throw error(1, 1, 1, 3) << message_format("err_config_parse") % file %
                                           ("directory_use '" + path + "': the value '" + value +
                                            "' is out of range");
        }
        // A path listed twice keeps the value of its last entry; the amounts are not added up.
        diskspace[path] = kib;
    }
}

void BuildInfFile::readUpdates(const tinybind::Element& build) {
    TiXmlElement* section = first(build, "updates");
    if (!section) {
        Log(1) << "No updates section in this build\n";
        return;
    }
    // The section may be missing, but once it is there its directory is mandatory; only the
    // headers file may be left out.
    readRequiredAttr(updates.dir, section, "updates_dir");
    readOptionalAttr(updates.headers_file, section, "headers_file");
    for (tinybind::ChildIterator it = tinybind::children(section, "package"), end; it != end; ++it) {
        // A package element has two forms. With a `file` attribute it becomes a Package in
        // update_packages; without one it only supplies options for the package it names, and no
        // Package is made.
        if ((*it)->Attribute("file")) {
            update_packages.push_back(makePackage(*it, 'u'));
            continue;
        }
        std::string package;
        readRequiredAttr(package, *it, "name");
        std::map<std::string, std::string> options;
        for (tinybind::ChildIterator option = tinybind::children(*it, "option"); option != end; ++option) {
            std::string name;
            std::string value;
            readRequiredAttr(name, *option, "name");
            readRequiredAttr(value, *option, "value");
            options[name] = value;
        }
        // Stored even when there are no option children, so the name then maps to an empty set. A
        // later element with the same name replaces the earlier options.
        package_options[package] = options;
    }
}

// Unlike in the updates section, every package element here becomes a Package, with or without a
// `file` attribute, and no options are read.
void BuildInfFile::readThirdparty(const tinybind::Element& build) {
    TiXmlElement* section = first(build, "thirdparty");
    if (!section) {
        Log(1) << "No thirdparty section in this build\n";
        return;
    }
    readRequiredAttr(thirdparty.dir, section, "thirdparty_dir");
    readOptionalAttr(thirdparty.headers_file, section, "headers_file");
    for (tinybind::ChildIterator it = tinybind::children(section, "package"), end; it != end; ++it)
        thirdparty_packages.push_back(makePackage(*it, 't'));
}

void BuildInfFile::readRemovablePackages(const tinybind::Element& build) {
    readNameList(build, "removable_packages", "No removers section in this build.\n", true, removable_packages);
}

void BuildInfFile::readForceRemovePackages(const tinybind::Element& build) {
    // The false lets a package element without a name pass here, where the removable and preferred
    // lists throw.
    readNameList(build, "force_remove_packages", "No force remove packages list in this build.\n", false,
                 force_remove_packages);
}

void BuildInfFile::readPreferredPackages(const tinybind::Element& build) {
    readNameList(build, "preferred_packages", "No preferrers section in this build.\n", true, preferred_packages);
}

void BuildInfFile::readPorts(const tinybind::Element& build) {
    std::string ports_file;
    readOptionalAttr(ports_file, build, "ports_file");
    // The attribute takes precedence: when it is not empty the `ports` element is not looked at,
    // so ports_date is not set. An empty attribute counts as a missing one.
    if (!ports_file.empty()) {
        ports_archives.push_back(ports_file);
        Log(2) << "Warning: deprecated attribute in build tag: 'ports_file'" << "\n";
        return;
    }
    TiXmlElement* ports = first(build, "ports");
    if (!ports) return;
    ports_date = tinybind::getAttribute(ports, "freebsd-ports-date");
    for (tinybind::ChildIterator it = tinybind::children(ports, "archive"), end; it != end; ++it)
        ports_archives.push_back(tinybind::getAttribute(*it, "filename"));
    // A build without a `ports` element is accepted, but one that has the element must list at
    // least one archive.
    if (ports_archives.empty()) throw error(1, 1, 1, 3) << message_format("err_ports_file") % config_name;
}

// The names are added to the component's own list as plain text; no Package is created for them.
// readRmPackages works the same way on its list.
void BuildInfFile::readExPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    TiXmlElement* list = first(element, "expackages");
    if (!list) return;
    for (tinybind::ChildIterator it = tinybind::children(list, "expackage"), end; it != end; ++it)
        c->expackages.push_back(tinybind::getAttribute(*it, "name"));
}

void BuildInfFile::readRmPackages(const boost::shared_ptr<component_t>& c, const tinybind::Element& element) {
    TiXmlElement* list = first(element, "rmpackages");
    if (!list) return;
    for (tinybind::ChildIterator it = tinybind::children(list, "rmpackage"), end; it != end; ++it)
        c->rmpackages.push_back(tinybind::getAttribute(*it, "name"));
}
