/*
 * Turns one directory of a build into a package source. The constructor checks the build, picks
 * the directory for the kind and points its own copy of the fetcher at it, which later downloads
 * rely on. Reading the source unpacks the headers file through a gunzip pipe and hands each record
 * to the repository; package files are fetched one at a time by a separate call.
 */
#include "catalogue/source_torvi.h"

#include <cctype>
#include <memory>

#include "catalogue/build.h"
#include "catalogue/build_inf_file.h"
#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/systemcmd.h"
#include "system/utils.h"
#include "system/secrets.h"

namespace {

// `dir` joined to `name` with one "/", or `name` alone when `dir` is empty.
std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

SourceTorvi::SourceTorvi(Repository* repository, const FileFetcher& fetcher, const boost::shared_ptr<Build>& build,
                         char kind)
    : Source(repository), fetcher(fetcher), build(build), kind(kind) {
    if (!build || !build->build_inf) throw QV_INTERNAL_ERROR();
    const BuildInfFile& inf = *build->build_inf;
    const BuildInfFile::dir_t* dir = nullptr;
    switch (kind) {
    case 'b': dir = &inf.build; break;
    case 'u': dir = &inf.updates; break;
    case 't': dir = &inf.thirdparty; break;
    default: throw QV_INTERNAL_ERROR();
    }
    if (dir->dir.empty()) throw QV_INTERNAL_ERROR();
    headersFile = dir->headers_file;
    // The prefix this-> matters: the parameter of the same name is the caller's fetcher, and only
    // the copy held here may move to the subdirectory. directoryUrl() in the log line below needs
    // this step done.
    this->fetcher.addSubdir(join(locationDir(), dir->dir));
    name = inf.product.release_id;
    Log(2) << "Use package source " << secrets::mask_url_credentials(directoryUrl()) << std::endl;
}

std::string SourceTorvi::locationDir() const {
    const std::string& location = build->build_inf->config_name;
    // For "a/b/x" the result is "a/b"; for "x" it is empty, and join() then adds no slash.
    const std::string::size_type slash = location.rfind('/');
    return slash == std::string::npos ? std::string() : location.substr(0, slash);
}

std::string SourceTorvi::directoryUrl() const {
    const std::vector<std::string>& sources = fetcher.getSources();
    return (sources.empty() ? std::string() : sources.front()) + fetcher.getSubdirs();
}

void SourceTorvi::putId(std::ostream& out) const {
    // The kind is stored as a 32-bit integer; without the cast 'b' would print as 98.
    out << "TorviSource_" << static_cast<char>(kind) << "_" << name;
}

void SourceTorvi::getFullFromHeaders() {
    Log(2) << "Get full packages info from headers." << std::endl;
    if (headersFile.empty()) return;
    const std::string local = fetcher.getFile(headersFile, std::string());
    bool failed = false;
    try {
        SystemCmd gunzip("gunzip  --stdout " + shell_quote(local), SystemCmd::mode_read, true);
        try {
            readHeaders(gunzip.file, repository, this, static_cast<char>(kind));
        } catch (const error& e) {
            Log(0) << "Error: Unable to process " << local << ": " << e.message() << std::endl;
            failed = true;
            // gunzip may end on a broken pipe now; the record's failure is
            // what the caller is told.
            try {
                // Closing the read end first lets gunzip stop on the broken pipe; waiting while it
                // still had output to write could block forever.
                std::fclose(gunzip.file);
                gunzip.file = nullptr;
                gunzip.wait();
            } catch (const error&) {
                // gunzip's own end is no news beside the failure above; a
                // stop is not swallowed here.
            }
        }
    } catch (const error&) {
        // An error is swallowed only when a reading failure is already logged, so that the failure
        // is the one reported below; otherwise it goes on unchanged.
        if (!failed) throw;
    }
    if (failed)
        throw error(class_repository, rep_none, sys_stable, supp_need) << message_format("err_prodpkg_read");
}

void SourceTorvi::readHeaders(FILE* in, Repository* repository, const RepositorySource* source, char kind) {
    int line = 0;  // counts the lines of the whole file
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) return;
        if (std::isspace(c)) continue;
        // This byte belongs to the next record, so it goes back before the record is parsed.
        std::ungetc(c, in);
        std::unique_ptr<Package> package(Package::createFromCache(in, &line));
        package->setType(kind);
        repository->adoptPackage(std::move(package), source);
    }
}

void SourceTorvi::downloadPackage(Package* package) const {
    // Null and packages that are neither RPMPackage nor StdPackage return without a download or a
    // message.
    if (!package || (!dynamic_cast<RPMPackage*>(package) && !dynamic_cast<StdPackage*>(package))) return;
    if (package->getSize() == 0) {
        Log(3) << "Warning: SourceTorvi::downloadPackage: getFileSize is 0 for " << package->getName()
               << ", skip from downloading!\n";
        return;
    }
    Log(3) << "Download\n";
    // The file may be no larger than the catalogue says.
    package->setFileName(fetcher.getFile(package->getFileName(), package->getMD5String(),
                                         package->getSize() > 0 ? static_cast<uint64_t>(package->getSize()) : 0));
}

SourceDistTorvi::SourceDistTorvi(Repository* repository, const FileFetcher& fetcher,
                                 const boost::shared_ptr<Build>& build)
    : SourceTorvi(repository, fetcher, build, 'b') {
    const BuildInfFile& inf = *build->build_inf;
    // With the description in "rel", build directory "dist" and archive "p.tgz" the path is
    // "rel/dist/p.tgz". The base constructor has already refused an empty build directory.
    for (const std::string& archive : inf.ports_archives)
        portsArchives.push_back(join(locationDir(), inf.build.dir) + "/" + archive);
}
