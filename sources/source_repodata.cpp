/*
 * Turns a yum repository into packages. The constructor reads the index and notes where the
 * primary and filelists metadata lie; the brief load makes a package from each primary record, and
 * the full load adds file paths to those packages. Both loads go through readMetadata, which has
 * the file fetched and verified before the parser hands over one record at a time. They meet in
 * packagesByPkgid, which readPackage fills and readFileList searches, so the brief load must come
 * first. Package downloads are verified later with the checksums that readPackage stored by
 * package pointer.
 */
#include "sources/source_repodata.h"

#include <memory>
#include <utility>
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
#include "sources/metadata_stream.h"
#include "system/digest.h"
#include "system/fileops.h"
#include "system/opsys.h"
#include "system/source_url.h"
#include "system/utils.h"

namespace {

const char* const index_name = "repodata/repomd.xml";

// Packages whose versions CentOS 3, 4 and 5 compare with epoch 0 although
// their metadata gives none, or gives another one.
const std::set<std::string>& centos_epoch_names(char major) {
    // The sets are static because the function returns references to them. Each is built once, on
    // the first call.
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
    // A given "0" counts as no epoch, so the version text gets no prefix. The listed CentOS
    // packages are the exception: on version "5.4" the character '5' selects v5, and "samba" gets
    // "0" whatever the metadata said, which makes its version text start with "0:". An empty
    // version string is tested first, since its first character would select nothing.
    std::string epoch = given == "0" ? std::string() : given;
    const Opsys os;
    if (os->vendor == "CentOS" && !os->version.empty() && centos_epoch_names(os->version[0]).count(name)) epoch = "0";
    return epoch;
}

// Maps the type name of the metadata to an OpenSSL digest. The match is exact and case-sensitive,
// and "sha" means SHA-1 just as "sha1" does. Null for any other name makes fileMatches report the
// type as unknown, and verify then refuses the file.
const EVP_MD* digest_of_type(const std::string& type) {
    if (type == "md5") return EVP_md5();
    if (type == "sha" || type == "sha1") return EVP_sha1();
    if (type == "sha224") return EVP_sha224();
    if (type == "sha256") return EVP_sha256();
    if (type == "sha384") return EVP_sha384();
    if (type == "sha512") return EVP_sha512();
    return nullptr;
}

// Reads a gzip file piece by piece. Anything that is not gzip data, or
// that ends early, throws.
class GzipInput {
public:
    explicit GzipInput(const std::string& path) : in_(gzopen(path.c_str(), "rb")) {
        if (!in_) throw error() << (message_format("err_gunzip_data") % std::strerror(errno));
        // zlib accepts a new buffer size only before the first read, so this belongs right after
        // the opening. The size is 131072 bytes.
        gzbuffer(in_, 1 << 17);
    }
    ~GzipInput() {
        if (in_) gzclose(in_);
    }
    GzipInput(const GzipInput&) = delete;
    GzipInput& operator=(const GzipInput&) = delete;

    // Returns the number of bytes stored, or 0 at the end of a complete stream. Reaching the end
    // also closes the file, so a caller has to stop at the first 0.
    std::size_t read(char* buffer, std::size_t size) {
        const int n = gzread(in_, buffer, static_cast<unsigned>(size));
        if (n < 0) fail();
        // zlib passes data without a gzip header through unchanged instead of failing. gzdirect
        // tells that this happened, and the check stands before the return so that no such bytes
        // reach the parser.
        if (gzdirect(in_)) fail("not in gzip format");
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        int code = Z_OK;
        // A result of 0 can mean the end or an error zlib has kept, so the stored code is asked
        // before the end is believed.
        gzerror(in_, &code);
        if (code != Z_OK && code != Z_STREAM_END) fail();
        // A stream cut short shows only when the file is closed.
        const int closed = gzclose(in_);
        // gzclose has released the handle whatever it returned. Clearing it here, before the
        // result is examined, keeps the destructor from closing it twice and fail from asking a
        // closed file for its message.
        in_ = nullptr;
        if (closed == Z_BUF_ERROR) fail("unexpected end of file");
        if (closed != Z_OK) fail("read error");
        return 0;
    }

private:
    // With no problem given, the text is zlib's own message if there is one, else "read error". A
    // caller that has already closed the file must name the problem itself or accept the general
    // text.
    [[noreturn]] void fail(const char* problem = nullptr) {
        std::string text = problem ? problem : "read error";
        if (!problem && in_) {
            int code = 0;
            const char* message = gzerror(in_, &code);
            if (message && *message) text = message;
        }
        throw error() << (message_format("err_gunzip_data") % text);
    }

    gzFile in_;
};

std::string position(const metadata_stream::Element& element) {
    return " (line " + std::to_string(element.row()) + " column " + std::to_string(element.column()) + ")";
}

// The dependency text of one entry of the metadata.
std::string entry_text(const std::string& name, const std::string& flags, const std::string& epoch,
                       const std::string& ver, const std::string& rel, const std::string& repository) {
    if (name.empty())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_depname") % repository);
    // Without flags the entry names a package in any version, and its epoch, ver and rel
    // attributes are not looked at.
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
            << (message_format("err_repodata_badcond") % repository % flags);

    // Name "foo" with flags "GE", epoch "1", ver "2.0" and rel "3" gives "foo >= 1:2.0-3". With an
    // empty epoch it is "foo >= 2.0-3".
    std::string text = name + relation;
    if (!epoch.empty()) text += epoch + ":";
    text += ver + "-" + rel;
    return text;
}

} // namespace

bool SourceRepodata::staysInRepository(const std::string& href) {
    if (href.empty() || href[0] == '/' || href[0] == '\\') return false;
    // A scheme ("http:", "file:") makes it a URL of its own.
    const std::string::size_type colon = href.find(':');
    // A colon counts as the end of a scheme only when no slash comes before it. "file:x" is
    // refused, as find gives npos for the slash, which is greater than any position; "a/b:c" goes
    // on to the segment check because its slash comes first.
    if (colon != std::string::npos && href.find('/') > colon) return false;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = href.find('/', start);
        // Compares whole segments between slashes, so "a/../b" and a closing "/.." are refused
        // while "a..b/c" passes. For the last segment the length is npos, which compare cuts to
        // the end of the string.
        if (href.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0)
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string url_without_credentials(const std::string& url) {
    const std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::string::size_type start = scheme + 3;
    const std::string::size_type end = url.find_first_of("/?#", start);
    // The search goes backwards from the end of the host part, so the last '@' before it counts
    // and a password that itself holds an '@' is removed whole. An '@' later in the path lies
    // behind `end` and is left alone. Without a path, query or fragment the search starts at the
    // end of the string.
    const std::string::size_type at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

SourceRepodata::SourceRepodata(Repository* r, const std::string& url, const std::string& user,
                               const std::string& password, const std::string& localDir, std::uint64_t indexSize)
    : Source(r), fetcher(SourceUrl(url), localDir) {
    fetcher.user = user;
    fetcher.password = password;
    Log(1) << "Use additional source: " << url_without_credentials(url) << std::endl;
    Log(3) << "DEBUG: new SourceRepodata: " << static_cast<const void*>(this) << ", target_dir=" << localDir
           << std::endl;

    // The fetcher's user and password have to be set before this first download. If it or the
    // parsing below throws, the Source base is already built, so its destructor runs and
    // unregisters the source from the repository.
    indexFile = fetcher.getFile(index_name, "", indexSize);
    // Every other file is checked against the checksums of the index, which
    // a signed source's index, listing the index itself, vouches for.
    fetcher.checkedByCaller = true;
    tinybind::Document index(indexFile);
    tinybind::Element root(index.root("repomd"));
    for (tinybind::ChildIterator it = tinybind::children(root, "data"), end; it != end; ++it) {
        const tinybind::Element data = *it;
        const tinybind::Element location = tinybind::getRequiredChild(data, "location");
        const std::string type = tinybind::getAttribute(data, "type");
        File file;
        file.href = tinybind::getRequiredAttribute(location, "href");
        // An href is accepted only if it stays below the repository URL. A non-empty xml:base
        // would give it another base, so it is refused as well, and one bad entry of any type ends
        // the construction.
        if (!staysInRepository(file.href) || !tinybind::getAttribute(location, "xml:base").empty())
            throw error(class_repository, rep_none, sys_stable, supp_maybe)
                << (message_format("err_repodata_href") % (repositoryName() + index_name) % file.href);
        if (TiXmlElement* checksum = data->FirstChildElement("checksum")) {
            file.checksum.type = tinybind::getAttribute(checksum, "type");
            file.checksum.value = tinybind::getElementText(checksum, true);
        }
        if (TiXmlElement* size = data->FirstChildElement("size")) {
            // A size that is no number bounds nothing; the checksum still
            // holds.
            const std::string text = tinybind::getElementText(size, true);
            // At most 15 digits keeps the value below 10 to the power of 15, so stoull can neither
            // overflow nor throw. A text of 17 digits leaves the size at 0, which stands for none
            // listed.
            if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos)
                file.size = std::stoull(text);
        }
        metadata.push_back(file);
        // Every entry goes into the metadata list, but only these two types are remembered for
        // loading. If a type occurs twice, the later entry replaces the earlier one.
        std::string* href = type == "primary" ? &primaryHref : type == "filelists" ? &filelistsHref : nullptr;
        if (!href) continue;
        *href = tinybind::getRequiredAttribute(location, "href");
        Checksum& sum = type == "primary" ? primaryChecksum : filelistsChecksum;
        // Cleared first so that a repeated entry without a checksum does not keep the one of the
        // entry before it, which belongs to another file.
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
    // Settled before the file is opened: a file that cannot be read gives false with `known` true,
    // and verify reports it as a mismatch, not as a missing checksum.
    known = md != nullptr && !expected.value.empty();
    if (!known) return false;
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    char buffer[1 << 16];
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 70000 bytes is hashed as 65536 and then 4464, after which the loop ends.
    // Hence gcount is examined after every read, and bad() afterwards tells a real read error from
    // the end of the file.
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount())) != 1)
            return false;
    }
    if (in.bad()) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    const std::string text = hex_digest(digest, length);
    std::string want = expected.value;
    to_lower(want);
    return text == want;
}

void SourceRepodata::verify(const std::string& path, const std::string& href, const Checksum& checksum) const {
    const std::string shown = url_without_credentials(fetcher.getSources().front()) + href;
    bool known = false;
    if (fileMatches(path, checksum, known)) return;
    // A missing checksum or an unknown type is an error of its own, so a file that cannot be
    // verified is never accepted. The shown name is built from the URL without credentials, since
    // it ends up in messages.
    if (!known)
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_nochecksum") % shown);
    Log(2) << "SourceRepodata: " << path << " differs from its " << checksum.type << " checksum " << checksum.value
           << std::endl;
    throw error(class_repository, rep_none, sys_stable, supp_maybe)
        << (message_format("err_repodata_checksum") % checksum.type % shown);
}

void SourceRepodata::readMetadata(const std::string& href, const Checksum& checksum, bool primary,
                                  const std::string& root,
                                  const std::function<void(const metadata_stream::Tree&, const std::string&)>& onRecord) const {
    File file;
    file.href = href;
    file.checksum = checksum;
    // The size is not passed in, so it is looked up in the index entries by href. Without a match
    // it stays 0.
    for (const File& listed : metadata)
        if (listed.href == href) file.size = listed.size;
    const std::string path = fetchChecked(file);
    const auto record = [&](const metadata_stream::Tree& tree) { onRecord(tree, path); };

    // The name of the local copy decides, not the content. A file named ".gz" that holds plain
    // data fails in GzipInput instead of being read as it is.
    if (path.find(".gz") == std::string::npos) {
        std::ifstream in(path.c_str(), std::ios::binary);
        if (!in) throw tinybind::err(-1, "File " + path + " not exists");
        metadata_stream::read(
            [&](char* buffer, std::size_t size) {
                in.read(buffer, static_cast<std::streamsize>(size));
                if (in.bad()) throw tinybind::err(-1, "File " + path + " cannot be read");
                return static_cast<std::size_t>(in.gcount());
            },
            root, "package", record);
        return;
    }

    // Created on the first read inside the callback, so that a failure to open gets the same
    // message added as a failure to decompress. It lives out here because the stream position must
    // last from one call of the callback to the next.
    std::unique_ptr<GzipInput> gzip;
    metadata_stream::read(
        [&](char* buffer, std::size_t size) -> std::size_t {
            try {
                if (!gzip) gzip.reset(new GzipInput(path));
                return gzip->read(buffer, size);
            } catch (error& e) {
                // Adds which metadata file was being read to the error in flight. The catch is by
                // reference and the bare throw passes on that same object, so the first cause
                // stays with it.
                if (primary)
                    e.push_back(class_system, rep_none, sys_stable, supp_maybe)
                        << (message_format("err_ungzip_repodata_primary") % path);
                else
                    e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
                        << (message_format("err_ungzip_repodata_filelist") % path);
                throw;
            }
        },
        root, "package", record);
}

std::string SourceRepodata::repositoryName() const {
    return url_without_credentials(fetcher.getSources().front());
}

std::string SourceRepodata::parseEntry(const tinybind::Element& entry) const {
    using tinybind::getAttribute;
    return entry_text(getAttribute(entry, "name"), getAttribute(entry, "flags"), getAttribute(entry, "epoch"),
                      getAttribute(entry, "ver"), getAttribute(entry, "rel"), repositoryName());
}

std::string SourceRepodata::parseEntry(const metadata_stream::Element& entry) const {
    return entry_text(entry.getAttribute("name"), entry.getAttribute("flags"), entry.getAttribute("epoch"),
                      entry.getAttribute("ver"), entry.getAttribute("rel"), repositoryName());
}

void SourceRepodata::readPackage(const metadata_stream::Element& element, const std::string& shownPath) {
    const std::string name = element.getChild("name").getText(false);
    const metadata_stream::Element& version = element.getChild("version");
    const std::string epoch = package_epoch(name, version.getAttribute("epoch"));
    // An empty epoch leaves out the colon too: ver "1.2" and rel "3" give "1.2-3", and with epoch
    // "2" the text is "2:1.2-3".
    std::string text = epoch.empty() ? std::string() : epoch + ":";
    text += version.getAttribute("ver") + "-" + version.getAttribute("rel");

    std::unique_ptr<Package> package(new RPMPackage(name, text));
    package->setType('u');
    package->setArch(element.getChild("arch").getText(false));
    const metadata_stream::Element& checksum = element.getChild("checksum");
    const std::string pkgid = checksum.getText(false);

    const metadata_stream::Element& size = element.getChild("size");
    // An error in the number itself does not say where it stood, so the metadata file and the
    // record's line and column are added before it goes on. The times below are treated the same
    // way.
    try {
        package->setSize(size.getAttribute("package"));
    } catch (error& e) {
        e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_badnumber") % shownPath % position(element));
        throw;
    }
    const metadata_stream::Element& time = element.getChild("time");
    try {
        package->setBuildTime(time.getAttribute("build"));
        package->setFileTime(static_cast<std::int32_t>(str_to_int(time.getAttribute("file"))));
    } catch (error& e) {
        e.push_back(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_badnumber") % shownPath % position(time));
        throw;
    }
    const metadata_stream::Element& location = element.getChild("location");
    const std::string href = location.getAttribute("href");
    // The href becomes the package's file name and later the name that downloadPackage fetches, so
    // it has to pass the same test as the hrefs of the index. Here an xml:base attribute is
    // refused even when it is empty.
    if (!staysInRepository(href) || location.attribute("xml:base"))
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_href") % (repositoryName() + primaryHref) % href);
    package->setFileName(href);

    const metadata_stream::Element& format = element.getChild("format");
    // Pairs each dependency section with the Package method that takes its entries, so one loop
    // serves all four. A further kind needs only another row, provided its adder has the same
    // signature.
    typedef void (Package::*adder_t)(const char*);
    static const struct {
        const char* section;
        adder_t add;
    } sections[] = {{"rpm:provides", &Package::addProvide},
                    {"rpm:conflicts", &Package::addConflict},
                    {"rpm:obsoletes", &Package::addObsolete},
                    {"rpm:requires", &Package::addRequire}};
    for (const auto& s : sections) {
        const metadata_stream::Element* list = format.findChild(s.section);
        // A package need not have every section; a missing one simply adds nothing.
        if (!list) continue;
        for (std::size_t i = 0; i < list->childCount(); ++i) {
            const metadata_stream::Element& entry = list->child(i);
            if (entry.name() == "rpm:entry") ((*package).*(s.add))(parseEntry(entry).c_str());
        }
    }

    // The plain pointer is taken before the move, which leaves `package` empty. From then on the
    // repository holds the package, and the maps below only refer to it.
    Package* p = package.get();
    repository->adoptPackage(std::move(package), this);
    Log(3) << "DEBUG: SourceRepodata (" << static_cast<const void*>(this) << "): add " << *p << std::endl;
    // Kept by pointer because the file name changes once the package is downloaded, while the
    // pointer stays the same.
    fileChecksums[p] = Checksum{checksum.getAttribute("type"), pkgid};
    // A package size that is not positive is recorded as 0, so it is never cast to a huge unsigned
    // number.
    packages.push_back(File{p->getFileName(), fileChecksums[p],
                            p->getSize() > 0 ? static_cast<std::uint64_t>(p->getSize()) : 0});
    // This is the link for the full load, whose records name their package by this checksum. If
    // two records share it, the later one gets the file list.
    packagesByPkgid[pkgid] = p;
}

void SourceRepodata::readFileList(const metadata_stream::Element& element) {
    const std::string pkgid = element.getAttribute("pkgid");
    const std::string name = element.getAttribute("name");
    const auto found = packagesByPkgid.find(pkgid);
    // A file list for a package that the primary file did not name means that the two metadata
    // files do not belong together. The load stops there instead of skipping the record.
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
    // The pkgid alone has found the package; the name is a second test that both files describe
    // the same one.
    if (InternedString(name) != package->getName())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_sync2") % primaryHref % filelistsHref);
    for (std::size_t i = 0; i < element.childCount(); ++i) {
        const metadata_stream::Element& file = element.child(i);
        if (file.name() != "file") continue;
        const std::string path = file.getText(false);
        const std::string* type = file.attribute("type");
        // Both values are octal. A file without a type attribute, or with any type other than
        // "dir" and "ghost", gets 0.
        const int mode = !type ? 0 : *type == "dir" ? 040000 : *type == "ghost" ? 0120000 : 0;
        package->addProvideDependency(new DependencyFile(path, mode, std::string(), package));
    }
}

// The index may lack a primary entry without failing the constructor; that shows here, at the
// first load. The callback gets the local path as well, which readPackage needs for its messages.
void SourceRepodata::doGetBrief() {
    if (primaryHref.empty())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_nolocation") % (repositoryName() + index_name) % "primary");
    readMetadata(primaryHref, primaryChecksum, true, "metadata",
                 [this](const metadata_stream::Tree& tree, const std::string& path) { readPackage(tree.root(), path); });
}

// Relies on getFull having run the brief load before. Otherwise packagesByPkgid would be empty and
// the first record would be taken for a mismatch between the files.
void SourceRepodata::doGetFull() {
    if (filelistsHref.empty())
        throw error(class_repository, rep_none, sys_stable, supp_maybe)
            << (message_format("err_repodata_nolocation") % (repositoryName() + index_name) % "filelists");
    readMetadata(filelistsHref, filelistsChecksum, false, "filelists",
                 [this](const metadata_stream::Tree& tree, const std::string&) { readFileList(tree.root()); });
}

std::string SourceRepodata::fetchChecked(const File& file) const {
    const auto known = checked.find(file.href);
    // An earlier copy is used only while it still exists on disk; if it has been deleted, the file
    // is fetched and verified again.
    if (known != checked.end() && fileops::is_file(known->second)) return known->second;
    const std::string path = fetcher.getFile(file.href, "", file.size);
    verify(path, file.href, file.checksum);
    // Entered only after verify has returned, so a file that failed its check is fetched anew on
    // the next call. The map is mutable because this method is const.
    checked[file.href] = path;
    return path;
}

void SourceRepodata::downloadPackage(Package* package) const {
    // The file name must still be the href from the primary record at this point, because a
    // successful download replaces it with the local path.
    const std::string href = package->getFileName();
    Log(3) << "SourceRepodata: download " << href << std::endl;
    const auto sum = fileChecksums.find(package);
    const std::string local =
        fetcher.getFile(href, "", package->getSize() > 0 ? static_cast<uint64_t>(package->getSize()) : 0);
    // A package without a stored checksum is passed on with an empty one, which verify rejects.
    // The file name is changed only after this check, so after a failure the package keeps its
    // href and the download can be tried again.
    verify(local, href, sum == fileChecksums.end() ? Checksum() : sum->second);
    package->setFileName(local);
}
