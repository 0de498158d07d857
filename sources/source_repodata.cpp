#include "sources/source_repodata.h"

#include <cstring>
#include <fstream>
#include <set>

#include <openssl/evp.h>
#include <zlib.h>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind_required.h"
#include "messages/messages.h"
#include "packages/dependency_file.h"
#include "packages/package.h"
#include "sources/downloader.h"
#include "system/digest.h"
#include "system/opsys.h"
#include "system/source_url.h"
#include "system/utils.h"

namespace {

const char* const index_name = "repodata/repomd.xml";

// Packages whose versions CentOS 3, 4 and 5 compare with epoch 0 although
// their metadata gives none, or gives another one.
const std::set<std::string>& centos_epoch_names(char major) {
    static const std::set<std::string> none;
    static const std::set<std::string> v3{"samba", "samba-client", "samba-common", "samba-swat"};
    static const std::set<std::string> v4{"firefox",     "samba", "samba-client", "samba-common", "samba-swat",
                                          "thunderbird"};
    static const std::set<std::string> v5{"samba",
                                          "samba-client",
                                          "samba-common",
                                          "samba-swat",
                                          "thunderbird",
                                          "tomcat5",
                                          "tomcat5-admin-webapps",
                                          "tomcat5-common-lib",
                                          "tomcat5-jasper",
                                          "tomcat5-jasper-javadoc",
                                          "tomcat5-jsp-2.0-api",
                                          "tomcat5-jsp-2.0-api-javadoc",
                                          "tomcat5-server-lib",
                                          "tomcat5-servlet-2.4-api",
                                          "tomcat5-servlet-2.4-api-javadoc",
                                          "tomcat5-webapps"};
    switch (major) {
    case '3': return v3;
    case '4': return v4;
    case '5': return v5;
    default: return none;
    }
}

// The epoch a package version is compared with on the running system.
std::string package_epoch(const std::string& name, const std::string& given) {
    std::string epoch = given == "0" ? std::string() : given;
    const Opsys os;
    if (os->vendor == "CentOS" && !os->version.empty() && centos_epoch_names(os->version[0]).count(name)) epoch = "0";
    return epoch;
}

const EVP_MD* digest_of_type(const std::string& type) {
    if (type == "md5") return EVP_md5();
    if (type == "sha" || type == "sha1") return EVP_sha1();
    if (type == "sha224") return EVP_sha224();
    if (type == "sha256") return EVP_sha256();
    if (type == "sha384") return EVP_sha384();
    if (type == "sha512") return EVP_sha512();
    return nullptr;
}

// The whole decompressed content of a gzip file. Anything that is not gzip
// data, or that ends early, throws.
std::string gunzip_file(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) throw error() << (message_format("err_gunzip_data") % std::strerror(errno));
    gzbuffer(in, 1 << 17);
    std::string out;
    char buffer[1 << 16];
    std::string problem;
    for (;;) {
        const int n = gzread(in, buffer, sizeof buffer);
        if (n < 0) {
            int code = 0;
            const char* text = gzerror(in, &code);
            problem = text && *text ? text : "read error";
            break;
        }
        if (n == 0) break;
        if (out.empty() && gzdirect(in)) {
            problem = "not in gzip format";
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    if (problem.empty() && out.empty() && gzdirect(in) == 0) {
        // An empty member is sound; an empty file is not gzip data at all.
        std::ifstream raw(path.c_str(), std::ios::binary);
        if (raw.peek() == std::ifstream::traits_type::eof()) problem = "not in gzip format";
    }
    if (problem.empty()) {
        int code = Z_OK;
        const char* text = gzerror(in, &code);
        if (code != Z_OK && code != Z_STREAM_END) problem = text && *text ? text : "read error";
    }
    // A stream cut short shows only here.
    if (gzclose(in) == Z_BUF_ERROR && problem.empty()) problem = "unexpected end of file";
    if (!problem.empty()) throw error() << (message_format("err_gunzip_data") % problem);
    return out;
}

std::string position(const TiXmlElement* element) {
    return " (line " + std::to_string(element->Row()) + " column " + std::to_string(element->Column()) + ")";
}

} // namespace

std::string url_without_credentials(const std::string& url) {
    const std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::string::size_type start = scheme + 3;
    const std::string::size_type end = url.find_first_of("/?#", start);
    const std::string::size_type at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

SourceRepodata::SourceRepodata(Repository* r, const std::string& url, const std::string& user,
                               const std::string& password, const std::string& localDir)
    : Source(r), fetcher(SourceUrl(url), localDir) {
    fetcher.user = user;
    fetcher.password = password;
    Log(1) << "Use additional source: " << url_without_credentials(url) << std::endl;
    Log(3) << "DEBUG: new SourceRepodata: " << static_cast<const void*>(this) << ", target_dir=" << localDir
           << std::endl;

    tinybind::Document index(fetcher.getFile(index_name, ""));
    tinybind::Element root(index.root("repomd"));
    for (tinybind::ChildIterator it = tinybind::children(root, "data"), end; it != end; ++it) {
        const tinybind::Element data = *it;
        const tinybind::Element location = tinybind::getRequiredChild(data, "location");
        const std::string type = tinybind::getAttribute(data, "type");
        std::string* href = type == "primary" ? &primaryHref : type == "filelists" ? &filelistsHref : nullptr;
        if (!href) continue;
        *href = tinybind::getRequiredAttribute(location, "href");
        Checksum& sum = type == "primary" ? primaryChecksum : filelistsChecksum;
        sum = Checksum();
        if (TiXmlElement* checksum = data->FirstChildElement("checksum")) {
            sum.type = tinybind::getAttribute(checksum, "type");
            sum.value = tinybind::getElementText(checksum, true);
        }
    }
}

SourceRepodata::~SourceRepodata() {}

bool SourceRepodata::fileMatches(const std::string& path, const Checksum& expected, bool& known) {
    const EVP_MD* md = digest_of_type(expected.type);
    known = md != nullptr && !expected.value.empty();
    if (!known) return false;
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount())) != 1)
            return false;
    }
    if (in.bad()) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    std::string want = expected.value;
    to_lower(want);
    return text == want;
}

void SourceRepodata::verify(const std::string& path, const std::string& href, const Checksum& checksum) const {
    const std::string shown = url_without_credentials(fetcher.getSources().front()) + href;
    bool known = false;
    if (fileMatches(path, checksum, known)) return;
    if (!known)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_nochecksum") % shown);
    Log(2) << "SourceRepodata: " << path << " differs from its " << checksum.type << " checksum " << checksum.value
           << std::endl;
    throw error(class_repository, rep_none, sys_stable, supp_maybe)
        << (message_format("err_repodata_checksum") % checksum.type % shown);
}

std::unique_ptr<tinybind::Document> SourceRepodata::loadMetadata(const std::string& href, const Checksum& checksum,
                                                                 bool primary, std::string& shownPath) const {
    const std::string path = fetcher.getFile(href, "");
    verify(path, href, checksum);
    shownPath = path;
    if (path.find(".gz") == std::string::npos) return std::unique_ptr<tinybind::Document>(new tinybind::Document(path));

    std::string text;
    try {
        text = gunzip_file(path);
    } catch (error& e) {
        if (primary)
            e.push_back(class_system, rep_none, sys_stable, supp_maybe)
                << (message_format("err_ungzip_repodata_primary") % path);
        else
            e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
                << (message_format("err_ungzip_repodata_filelist") % path);
        throw;
    }
    return std::unique_ptr<tinybind::Document>(new tinybind::Document(tinybind::Document::FromText(), path, text));
}

std::string SourceRepodata::parseEntry(const tinybind::Element& entry) const {
    const std::string name = tinybind::getAttribute(entry, "name");
    const std::string flags = tinybind::getAttribute(entry, "flags");
    if (name.empty())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_depname") % url_without_credentials(fetcher.getSources().front()));
    if (flags.empty()) return name;

    const char* relation;
    if (flags == "LE")
        relation = " <= ";
    else if (flags == "LT")
        relation = " < ";
    else if (flags == "GE")
        relation = " >= ";
    else if (flags == "GT")
        relation = " > ";
    else if (flags == "EQ")
        relation = " = ";
    else
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_badcond") % url_without_credentials(fetcher.getSources().front()) %
                flags);

    const std::string epoch = tinybind::getAttribute(entry, "epoch");
    std::string text = name + relation;
    if (!epoch.empty()) text += epoch + ":";
    text += tinybind::getAttribute(entry, "ver") + "-" + tinybind::getAttribute(entry, "rel");
    return text;
}

void SourceRepodata::readPackage(const tinybind::Element& element, const std::string& shownPath) {
    using namespace tinybind;
    const std::string name = getElementText(getRequiredChild(element, "name"), false);
    const Element version = getRequiredChild(element, "version");
    const std::string epoch = package_epoch(name, getAttribute(version, "epoch"));
    std::string text = epoch.empty() ? std::string() : epoch + ":";
    text += getAttribute(version, "ver") + "-" + getAttribute(version, "rel");

    std::unique_ptr<Package> package(new RPMPackage(name, text));
    package->setType('u');
    package->setArch(getElementText(getRequiredChild(element, "arch"), false));
    const Element checksum = getRequiredChild(element, "checksum");
    const std::string pkgid = getElementText(checksum, false);

    const Element size = getRequiredChild(element, "size");
    try {
        package->setSize(getAttribute(size, "package"));
    } catch (error& e) {
        e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_badnumber") % shownPath % position(element.get()));
        throw;
    }
    const Element time = getRequiredChild(element, "time");
    try {
        package->setBuildTime(getAttribute(time, "build"));
        package->setFileTime(static_cast<std::int32_t>(str_to_int(getAttribute(time, "file"))));
    } catch (error& e) {
        e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_badnumber") % shownPath % position(time.get()));
        throw;
    }
    package->setFileName(getAttribute(getRequiredChild(element, "location"), "href"));

    const Element format = getRequiredChild(element, "format");
    typedef void (Package::*adder_t)(const char*);
    static const struct {
        const char* section;
        adder_t add;
    } sections[] = {{"rpm:provides", &Package::addProvide},
                    {"rpm:conflicts", &Package::addConflict},
                    {"rpm:obsoletes", &Package::addObsolete},
                    {"rpm:requires", &Package::addRequire}};
    for (const auto& s : sections) {
        TiXmlElement* list = format->FirstChildElement(s.section);
        if (!list) continue;
        for (ChildIterator it = children(list, "rpm:entry"), end; it != end; ++it)
            ((*package).*(s.add))(parseEntry(*it).c_str());
    }

    Package* p = package.release();
    repository->addPackage(p, this);
    Log(3) << "DEBUG: SourceRepodata (" << static_cast<const void*>(this) << "): add " << *p << std::endl;
    packagesByPkgid[pkgid] = p;
    fileChecksums[p] = Checksum{getAttribute(checksum, "type"), pkgid};
}

void SourceRepodata::doGetBrief() {
    if (primaryHref.empty())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_nolocation") %
                (url_without_credentials(fetcher.getSources().front()) + index_name) % "primary");
    std::string shownPath;
    std::unique_ptr<tinybind::Document> document = loadMetadata(primaryHref, primaryChecksum, true, shownPath);
    tinybind::Element root(document->root("metadata"));
    for (tinybind::ChildIterator it = tinybind::children(root, "package"), end; it != end; ++it)
        readPackage(*it, shownPath);
}

void SourceRepodata::doGetFull() {
    if (filelistsHref.empty())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_nolocation") %
                (url_without_credentials(fetcher.getSources().front()) + index_name) % "filelists");
    std::string shownPath;
    std::unique_ptr<tinybind::Document> document = loadMetadata(filelistsHref, filelistsChecksum, false, shownPath);
    tinybind::Element root(document->root("filelists"));
    for (tinybind::ChildIterator it = tinybind::children(root, "package"), end; it != end; ++it) {
        const tinybind::Element element = *it;
        const std::string pkgid = tinybind::getAttribute(element, "pkgid");
        const std::string name = tinybind::getAttribute(element, "name");
        const auto found = packagesByPkgid.find(pkgid);
        if (found == packagesByPkgid.end() || !found->second)
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << (message_format("err_repodata_sync") % primaryHref % filelistsHref);
        Package* package = found->second;
        const RepositorySource* self = this;
        if (package->getSource() != self)
            throw error(class_internal, rep_none, sys_stable, supp_maybe)
                << "pkgid " << pkgid << " comes not from this source!"
                << " (this " << static_cast<const void*>(this) << " pkgfromsource "
                << static_cast<const void*>(package->getSource()) << ")";
        if (InternedString(name) != package->getName())
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << (message_format("err_repodata_sync2") % primaryHref % filelistsHref);
        for (tinybind::ChildIterator f = tinybind::children(element, "file"), fend; f != fend; ++f) {
            const std::string path = tinybind::getElementText(*f, false);
            const std::string type = tinybind::getAttribute(*f, "type");
            const int mode = type == "dir" ? 040000 : type == "ghost" ? 0120000 : 0;
            package->addProvideDependency(new DependencyFile(path, mode, std::string(), package));
        }
    }
}

void SourceRepodata::downloadPackage(Package* package) const {
    const std::string href = package->getFileName();
    Log(3) << "SourceRepodata: download " << href << std::endl;
    const auto sum = fileChecksums.find(package);
    const std::string local = fetcher.getFile(href, "");
    verify(local, href, sum == fileChecksums.end() ? Checksum() : sum->second);
    package->setFileName(local);
}
