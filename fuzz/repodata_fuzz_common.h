// Shared ground of the yum metadata fuzz targets: a private repository
// directory that holds the input as one metadata file, with an index whose
// checksums match, read through SourceRepodata from the local directory.
// A repository does not own its records, so each run frees what it read.
#ifndef QV_FUZZ_REPODATA_FUZZ_COMMON_H
#define QV_FUZZ_REPODATA_FUZZ_COMMON_H

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "common/tinybind.h"
#include "packages/repository.h"
#include "sources/source_repodata.h"

namespace repodata_fuzz {

inline const std::string& dir() {
    static std::string path = [] {
        const char* t = getenv("TMPDIR");
        std::string templ = std::string(t && *t ? t : "/tmp") + "/qv-repodata-fuzz-XXXXXX";
        char* made = mkdtemp(&templ[0]);
        std::string d = made ? made : ".";
        (void)system(("mkdir -p '" + d + "/repodata' '" + d + "/target'").c_str());
        Log::console_level = -1;
        Log::summary_level = -1;
        Log::file_level = -1;
        return d;
    }();
    return path;
}

inline void write(const std::string& name, const std::string& content) {
    std::ofstream out(dir() + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string sha256(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// An index naming primary.xml and filelists.xml with these contents.
inline void write_metadata(const std::string& primary, const std::string& filelists) {
    write("repodata/primary.xml", primary);
    write("repodata/filelists.xml", filelists);
    write("repodata/repomd.xml",
          "<repomd><data type=\"primary\"><checksum type=\"sha256\">" + sha256(primary) +
              "</checksum><location href=\"repodata/primary.xml\"/></data><data type=\"filelists\">"
              "<checksum type=\"sha256\">" + sha256(filelists) +
              "</checksum><location href=\"repodata/filelists.xml\"/></data></repomd>");
}

// Runs one load; every refusal the readers may give is expected.
template <typename Body>
void guarded(Body body) {
    Repository repository;
    try {
        SourceRepodata source(&repository, dir(), "", "", dir() + "/target");
        body(source);
    } catch (const error&) {
    } catch (const tinybind::err&) {
    }
    for (Package* p : repository.pkgList) delete p;
    repository.pkgList.clear();
}

} // namespace repodata_fuzz

#endif
