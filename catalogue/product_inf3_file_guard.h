#ifndef QV_CATALOGUE_PRODUCT_INF3_FILE_GUARD_H
#define QV_CATALOGUE_PRODUCT_INF3_FILE_GUARD_H

#include <string>

#include "sources/file_fetcher.h"

// Set by a guard that found its build description changed on the update
// source while a failure unwound; never cleared.
extern bool newBuildAvailable;

// One build description fetched afresh, with the MD5 digest of what was
// fetched. When the guard is released while an exception that was not yet
// in flight at its construction unwinds, it fetches the file again (quietly)
// and compares: a changed file means a new build was published during the
// run. The check never throws and never stops the failure being unwound.
class ProductInf3FileGuard {
public:
    ProductInf3FileGuard(const FileFetcher& fetcher, const std::string& fileName);
    ~ProductInf3FileGuard();
    ProductInf3FileGuard(const ProductInf3FileGuard&) = delete;
    ProductInf3FileGuard& operator=(const ProductInf3FileGuard&) = delete;

    const std::string& localPath() const { return localPath_; }
    const std::string& md5sum() const { return md5sum_; }

private:
    void check() noexcept;

    FileFetcher fetcher;  // the state of the moment of construction
    std::string fileName;
    std::string localPath_;
    std::string md5sum_;
    int exceptionsAtStart;
};

#endif
