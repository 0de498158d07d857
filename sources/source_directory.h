#ifndef QV_SOURCES_SOURCE_DIRECTORY_H
#define QV_SOURCES_SOURCE_DIRECTORY_H

#include <string>

#include "sources/source.h"

// The RPM package files found anywhere below a local directory. The brief
// load asks the rpm tool for each file's name, epoch, version, release,
// architecture and build time; the full load reads each package's header.
// The packages are used where they lie: nothing is downloaded.
class SourceDirectory : public Source {
public:
    // Stores the directory; reads nothing.
    SourceDirectory(Repository* repository, const std::string& directory);
    ~SourceDirectory() override;

    const std::string& getDirectory() const { return directory; }

    // The regular files whose names end in ".rpm" below the directory, in
    // the order find lists them. Any name is kept whole.
    std::vector<std::string> listPackageFiles() const;

protected:
    void doGetBrief() override;
    void doGetFull() override;

private:
    std::string directory;
};

#endif
