/*
 * Answers two queries: which kinds of additional source this system accepts, and which additional
 * sources the options hold. Each put builds a TinyXML element for putXml when xml_output is set,
 * and otherwise writes a table straight to the stream. The first reporter works out its list from
 * the system's vendor at each call, while the second reads the vector it was given.
 */
#include "app/add_sources_reporter.h"

#include <iomanip>

#include <tinyxml.h>

#include "sources/downloader.h"
#include "system/opsys.h"

namespace {

struct source_type_t {
    const char* name;
    // Index into url_type_words, so it must be 0 or 1: the "directory" entry holds 1 and prints
    // "local".
    int url_type;
    bool auth;
};

const char* const url_type_words[] = {"network", "local"};

} // namespace

AddSourceTypesReporter::AddSourceTypesReporter() = default;

std::ostream& AddSourceTypesReporter::put(std::ostream& out) const {
    std::vector<source_type_t> types;
    const std::string vendor = Opsys()->vendor;
    // On these four vendors the list stays empty, and the answer is the table's heading alone or a
    // sources element without children.
    if (vendor != "FreeBSD" && vendor != "MacOS" && vendor != "Debian" && vendor != "Ubuntu") {
        types.push_back({"repomd", 0, true});
        types.push_back({"directory", 1, false});
    }

    if (xml_output) {
        TiXmlElement list("sources");
        for (const source_type_t& type : types) {
            TiXmlElement element("source");
            element.SetAttribute("type", type.name);
            element.SetAttribute("url_type", url_type_words[type.url_type]);
            element.SetAttribute("auth", type.auth ? "possible" : "impossible");
            list.InsertEndChild(element);
        }
        return putXml(out, &list);
    }

    // std::left stays set on the stream but setw holds for one field only, so the rows repeat the
    // widths and not the alignment.
    out << std::left << std::setw(16) << "Typename" << std::setw(16) << "Type of URL" << std::setw(20)
        << "Authentification" << "\n";
    for (const source_type_t& type : types)
        out << std::setw(16) << type.name << std::setw(16) << url_type_words[type.url_type] << std::setw(20)
            << (type.auth ? "possible" : "impossible") << "\n";
    return out;
}

// Only the pointer is kept, so the vector must outlive the reporter.
AddSourcesReporter::AddSourcesReporter(const sources_t* sources) : sources(sources) {}

std::ostream& AddSourcesReporter::put(std::ostream& out) const {
    const sources_t& list = *sources;
    if (xml_output) {
        TiXmlElement element("sources");
        for (const Options::additional_source_t& source : list) {
            TiXmlElement s("source");
            s.SetAttribute("type", source.type);
            s.SetAttribute("priority", std::to_string(source.priority));
            s.SetAttribute("url", url_without_password(source.url));
            element.InsertEndChild(s);
        }
        return putXml(out, &element);
    }

    out << std::left << std::setw(16) << "Type" << std::setw(16) << "Priority" << std::setw(16) << "URL" << "\n";
    for (const Options::additional_source_t& source : list)
        out << std::setw(16) << source.type << std::setw(16) << source.priority << std::setw(16)
            << url_without_password(source.url) << "\n";
    return out;
}
