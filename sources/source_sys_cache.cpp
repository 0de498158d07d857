/*
 * Feeds the package-cache file named at construction to the repository as installed packages of
 * this source, and turns a failure to open, read or close it into a system error that names the
 * path.
 */
#include "sources/source_sys_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/log.h"
#include "messages/messages.h"

void SourceSysCache::doGetBrief() {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        // Saved first, because the formatting and logging below may change errno before strerror
        // reads it.
        const int code = errno;
        Log(1) << (message_format("err_syscache_open") % path) << ": " << std::strerror(code) << std::endl;
        throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_syscache_open") % path);
    }
    try {
        repository->addFromCache(file, 's', Repository::dups_append, this);
    } catch (const error& e) {
        Log(1) << "Error: " << e.message() << std::endl;
        std::fclose(file);
        throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_syscache_read") % path);
    }
    if (std::fclose(file) != 0)
        throw error(class_system, rep_none, sys_stable, supp_maybe) << (message_format("err_syscache_read") % path);
}
