#ifndef QV_SOURCES_SOURCE_SYS_PKG_H
#define QV_SOURCES_SOURCE_SYS_PKG_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "sources/source.h"

// The FreeBSD packages installed in the running system, learnt from the
// first word (name-version) of each line that `pkg_info` prints. Only the
// brief level; reload() reads the list again after packages or ports were
// installed.
class SourceSysPkg : public Source {
public:
    explicit SourceSysPkg(Repository* repository);
    ~SourceSysPkg() override;

    // Drops this source's packages and reads them again. The load state is
    // left as it is.
    void reload();
    // Runs pkg_info and adds one installed package per line of its output.
    void readPkgInfo();
    // Adds the packages of pkg_info output read from `in` to its end.
    void addPackagesFrom(FILE* in);

    // Splits "name-version[_revision][,epoch]": returns where the version
    // begins inside `pkgname` (after its last '-', or its start when there
    // is none); optionally where the version proper ends, the port epoch and
    // the port revision (0 when absent).
    const char* split_version(const char* pkgname, const char** endname = nullptr, std::uint32_t* epoch = nullptr,
                              std::uint64_t* revision = nullptr) const;

    // The name and the version text ([epoch:]version-revision) of one
    // pkg_info word; false when the word holds no name and version.
    bool parseWord(const std::string& word, std::string* name, std::string* versionText) const;

protected:
    void doGetBrief() override;
    void doGetFull() override;
};

#endif
