#include "sources/source_directory.h"

#include <cstdio>
#include <memory>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "packages/package.h"
#include "system/execute.h"
#include "system/fileops.h"
#include "system/progress.h"
#include "system/systemcmd.h"
#include "system/utils.h"

namespace {

// The rpm query of one file: one package-cache record. The file name of the
// F line only selects the record class; the real path replaces it.
const char* const query_format =
    "rpm -qp --queryformat 'F:dummy_filename_in_SourceDirectory.rpm\\nN:%{NAME}\\nE:%{EPOCH}\\nV:%{VERSION}\\n"
    "L:%{RELEASE}\\nA:%{ARCH}\\nf:%{INSTALLTIME}\\nB:%{BUILDTIME}\\nX:\\n' ";

// A path as one shell word that no command takes for an option.
std::string path_word(const std::string& path) {
    return shell_quote(!path.empty() && path[0] == '-' ? "./" + path : path);
}

} // namespace

SourceDirectory::SourceDirectory(Repository* r, const std::string& dir) : Source(r), directory(dir) {}

SourceDirectory::~SourceDirectory() {}

std::vector<std::string> SourceDirectory::listPackageFiles() const {
    // Names are separated by NUL bytes, so blanks, line breaks and shell
    // characters in them come through unchanged.
    PopenPipe pipe("find " + path_word(directory) + " -type f -name '*.rpm' -print0");
    std::vector<std::string> files;
    std::string current;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.stream())) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] == '\0') {
                files.push_back(current);
                current.clear();
            } else {
                current += buffer[i];
            }
        }
    }
    pipe.close();
    if (!current.empty()) files.push_back(current);
    return files;
}

void SourceDirectory::doGetBrief() {
    const std::string title = Messages::get("read_dir_pkglist") + directory;
    Progress().step("read_dir_pkglist", title);
    Log(0) << title << std::endl;

    if (!fileops::exists(directory))
        throw error(class_system, rep_none, sys_stable, supp_maybe)
            << (message_format("err_open_missingdir") % directory);

    for (const std::string& path : listPackageFiles()) {
        try {
            SystemCmd query(query_format + path_word(path), SystemCmd::mode_read, true);
            int lines = 0;
            std::unique_ptr<Package> package;
            query.read([&](FILE* in) { package.reset(Package::createFromCache(in, &lines)); });
            package->setFileName(path);
            package->setType('u');
            repository->adoptPackage(std::move(package), this);
        } catch (const error& e) {
            Log(1) << e.message() << std::endl;
            throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_pkgread") % path);
        }
    }
}

void SourceDirectory::doGetFull() {
    const std::string title = (message_format("read_dir_pkginfo") % directory).str();
    Progress().step("read_dir_pkginfo", title);
    Log(0) << title << std::endl;

    const RepositorySource* self = this;
    // Reading a header changes no list, but walk a copy all the same.
    const std::vector<Package*> packages = repository->pkgList;
    for (Package* p : packages)
        if (p->getSource() == self) p->readInfo();
}
