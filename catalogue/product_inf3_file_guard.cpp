/*
 * Detects that a build description was replaced on the update source while a run was failing. The
 * constructor fetches the file and keeps its digest; the destructor, if a new exception is
 * unwinding, has check() fetch it again and compare. A differing digest sets the process-wide
 * newBuildAvailable, and trouble during the check ends up in the log.
 */
#include "catalogue/product_inf3_file_guard.h"

#include <exception>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"
#include "system/digest.h"
#include "system/progress.h"

bool newBuildAvailable = false;

ProductInf3FileGuard::ProductInf3FileGuard(const FileFetcher& f, const std::string& name)
    : fetcher(f), fileName(name), exceptionsAtStart(std::uncaught_exceptions()) {
    localPath_ = fetcher.getFile(fileName, "", FileFetcher::catalogue_max_size);
    md5sum_ = md5_file_string(localPath_);
    if (md5sum_.empty())
        throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_md5_pre") % localPath_);
}

ProductInf3FileGuard::~ProductInf3FileGuard() {
    if (isTerminated()) return;
    // Counts are compared because the guard may be built during another unwinding: built at count
    // 1, it does nothing at 1 and checks at 2.
    if (std::uncaught_exceptions() <= exceptionsAtStart) return;
    check();
}

void ProductInf3FileGuard::check() noexcept {
    try {
        // Changes the guard's own copy, so the caller's fetcher keeps its setting.
        fetcher.quiet = true;
        const std::string path = fetcher.getFile(fileName, "", FileFetcher::catalogue_max_size);
        const std::string sum = md5_file_string(path);
        if (sum.empty()) {
            Log(0) << Messages::get("err_chk_md5") << path << std::endl;
        } else if (sum != md5sum_) {
            Log(0) << Messages::get("new_build_avail") << std::endl;
            newBuildAvailable = true;
        }
    } catch (const error& e) {
        const std::string text = e.lines.empty() ? std::string() : e.lines.back();
        try {
            Log(1) << "Warning: unable to check the build description " << fileName
                   << " on the update source: " << text << std::endl;
        } catch (...) {
        }
    } catch (...) {
        try {
            Log(1) << "Warning: unable to check the build description " << fileName << " on the update source"
                   << std::endl;
        } catch (...) {
        }
    }
}
